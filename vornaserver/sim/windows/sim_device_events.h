// Device-interface arrivals and removals of the simulated machine. A part of
// the machine posts an event where the host would raise one; the machine's
// event thread delivers it to every listener later, never inside the call
// that caused it (the server's handlers take locks its callers may hold).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vornaserver/platform/os/types.h"

namespace vorna::sim {

struct SimDeviceEvent {
  enum class Kind { kInterfaceArrival, kInterfaceRemoval };
  Kind kind = Kind::kInterfaceArrival;
  os::Guid interface_class;
  std::string path;  // the interface's device path

  friend bool operator==(const SimDeviceEvent&, const SimDeviceEvent&) = default;
};

class SimDeviceEvents {
 public:
  using Listener = std::function<void(const SimDeviceEvent&)>;

  SimDeviceEvents();
  ~SimDeviceEvents();
  SimDeviceEvents(const SimDeviceEvents&) = delete;
  SimDeviceEvents& operator=(const SimDeviceEvents&) = delete;

  // Queues an event for delivery on the event thread.
  void post(SimDeviceEvent event);
  // Adds a listener; returns its id. After unsubscribe() returns, the listener
  // is not called again (unless unsubscribe runs inside that very listener).
  int subscribe(Listener listener);
  void unsubscribe(int id);
  // Waits until every event posted so far has been delivered.
  void wait_idle();
  // Every event posted, in order.
  std::vector<SimDeviceEvent> history() const;

 private:
  void run();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<SimDeviceEvent> queue_;
  std::vector<SimDeviceEvent> history_;
  std::map<int, Listener> listeners_;
  int next_id_ = 1;
  bool delivering_ = false;
  bool stopping_ = false;
  int listener_running_ = 0;  // the id whose listener runs now; 0: none
  std::thread thread_;
};

}  // namespace vorna::sim
