/*
 * Delivers posted device events on one background thread. post() appends each event to history_
 * and queue_. run() pops events one at a time and calls each listener with mutex_ released. While
 * it does, listener_running_ holds the running id and delivering_ marks the delivery, so
 * unsubscribe() and wait_idle() can wait on changed_. Each state change notifies changed_, which
 * serves every waiter.
 */
#include "vornaserver/sim/windows/sim_device_events.h"

namespace vorna::sim {

// thread_ is declared last, so every other member is constructed before run() starts.
SimDeviceEvents::SimDeviceEvents() : thread_([this] { run(); }) {}

// Events still queued are delivered before join returns, because run() exits only once the queue
// is empty.
SimDeviceEvents::~SimDeviceEvents() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void SimDeviceEvents::post(SimDeviceEvent event) {
  {
    std::lock_guard lock(mutex_);
    history_.push_back(event);
    queue_.push_back(std::move(event));
  }
  changed_.notify_all();
}

int SimDeviceEvents::subscribe(Listener listener) {
  std::lock_guard lock(mutex_);
  // Ids start at 1, so none equals the 0 that listener_running_ uses for no listener.
  const int id = next_id_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void SimDeviceEvents::unsubscribe(int id) {
  std::unique_lock lock(mutex_);
  listeners_.erase(id);
  // Wait out this listener's delivery in progress, unless we are that
  // delivery; one lock only, so no order between locks to keep.
  if (std::this_thread::get_id() == thread_.get_id()) return;
  changed_.wait(lock, [&] { return listener_running_ != id; });
}

void SimDeviceEvents::wait_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return queue_.empty() && !delivering_; });
}

std::vector<SimDeviceEvent> SimDeviceEvents::history() const {
  std::lock_guard lock(mutex_);
  return history_;
}

void SimDeviceEvents::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping with nothing left to deliver
    const SimDeviceEvent event = std::move(queue_.front());
    queue_.pop_front();
    delivering_ = true;
    std::vector<int> ids;
    // Ids are snapshotted and each listener is looked up again before its call. A listener
    // unsubscribed during this event is skipped; one subscribed during it first gets the next
    // event.
    for (const auto& [id, listener] : listeners_) ids.push_back(id);
    for (int id : ids) {
      Listener listener;
      if (auto it = listeners_.find(id); it != listeners_.end()) listener = it->second;
      if (!listener) continue;
      listener_running_ = id;
      // The listener runs unlocked so it may post, subscribe or unsubscribe; the local copy stays
      // callable even if its map entry is erased meanwhile.
      lock.unlock();
      listener(event);
      lock.lock();
      listener_running_ = 0;
      changed_.notify_all();
    }
    delivering_ = false;
    changed_.notify_all();
  }
}

}  // namespace vorna::sim
