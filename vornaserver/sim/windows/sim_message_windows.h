// Hidden message windows of the simulated machine: window classes, windows
// owned by the thread that made them, and one message queue per thread.
// The machine posts device changes and power broadcasts to them as the host
// does; the record a device change points at lives in the queue until the
// receiving thread asks for its next message.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vornaserver/platform/os/message_windows.h"
#include "vornaserver/sim/faults/faults.h"

namespace vorna::sim {

using os::DWord;

enum class WindowCall { kRegisterClass, kCreateWindow, kGetMessage };

inline constexpr FaultName<WindowCall> kWindowFaultNames[] = {
    {"register_class", WindowCall::kRegisterClass},
    {"create_window", WindowCall::kCreateWindow},
    {"get_message", WindowCall::kGetMessage},
};

inline constexpr DWord kErrorClassAlreadyExists = 1410;
inline constexpr DWord kErrorCannotFindWindowClass = 1407;
inline constexpr DWord kErrorInvalidWindowHandle = 1400;

class SimMessageWindows final : public os::MessageWindows {
 public:
  bool register_class(os::WStringView class_name, os::WindowProcedure procedure) override;
  os::Handle create_window(os::WStringView class_name, DWord style) override;
  int get_message(os::WindowMessage* message) override;
  std::intptr_t dispatch_message(const os::WindowMessage& message) override;
  bool post_message(os::Handle window, DWord message, std::uintptr_t wparam,
                    std::intptr_t lparam) override;
  void post_quit_message(int exit_code) override;
  std::intptr_t def_window_proc(os::Handle window, DWord message, std::uintptr_t wparam,
                                std::intptr_t lparam) override;
  bool destroy_window(os::Handle window) override;

  // The machine's side: WM_DEVICECHANGE of `event_type` pointing at `record`.
  bool post_device_change(os::Handle window, DWord event_type, std::vector<std::uint8_t> record);
  // WM_POWERBROADCAST to every window.
  void broadcast_power(DWord power_event);
  // Windows not yet destroyed, and their class names.
  std::vector<std::pair<os::Handle, os::WString>> windows() const;
  Faults<WindowCall, DWord>& faults() { return faults_; }

 private:
  struct Entry {
    os::WindowMessage message;
    std::shared_ptr<const std::vector<std::uint8_t>> data;
  };
  struct Queue {
    std::deque<Entry> entries;
    std::shared_ptr<const std::vector<std::uint8_t>> current;  // of the last message taken
  };
  struct Window {
    os::WString class_name;
    std::thread::id owner;
  };
  // Callers hold the mutex.
  bool post(os::Handle window, Entry entry);

  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::map<os::WString, os::WindowProcedure> classes_;  // by folded name
  std::map<os::Handle, Window> windows_;
  std::map<std::thread::id, Queue> queues_;
  os::Handle next_handle_ = 0x000A0010;
  Faults<WindowCall, DWord> faults_;
};

}  // namespace vorna::sim
