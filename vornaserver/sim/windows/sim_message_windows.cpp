/*
 * Keeps window classes, windows and per-thread queues under one mutex, with one condition variable
 * that wakes threads blocked in get_message whenever anything is posted. A window is owned by the
 * thread that created it, and posting appends to that owner's queue. Window procedures run outside
 * the mutex in dispatch_message and destroy_window, so they may post or create windows themselves.
 */
#include "vornaserver/sim/windows/sim_message_windows.h"

#include "vornaserver/platform/os/errors.h"
#include "vornaserver/sim/base/sim_text.h"

namespace vorna::sim {

bool SimMessageWindows::register_class(os::WStringView class_name,
                                       os::WindowProcedure procedure) {
  if (auto code = faults_.take(WindowCall::kRegisterClass)) {
    os::set_last_error(*code);
    return false;
  }
  if (class_name.empty() || !procedure) {
    os::set_last_error(os::err::kInvalidParameter);
    return false;
  }
  std::lock_guard lock(mutex_);
  // Class names are compared folded, so registering the same name in another letter case fails as
  // a duplicate.
  if (!classes_.emplace(folded_name(class_name), std::move(procedure)).second) {
    os::set_last_error(kErrorClassAlreadyExists);
    return false;
  }
  return true;
}

os::Handle SimMessageWindows::create_window(os::WStringView class_name, DWord /*style*/) {
  if (auto code = faults_.take(WindowCall::kCreateWindow)) {
    os::set_last_error(*code);
    return os::kNullHandle;
  }
  std::lock_guard lock(mutex_);
  if (classes_.count(folded_name(class_name)) == 0) {
    os::set_last_error(kErrorCannotFindWindowClass);
    return os::kNullHandle;
  }
  // Handles start at the member's initial value and grow by two, so each window gets a handle no
  // earlier window had.
  const os::Handle window = next_handle_;
  next_handle_ += 2;
  windows_[window] = Window{os::WString(class_name), std::this_thread::get_id()};
  return window;
}

int SimMessageWindows::get_message(os::WindowMessage* message) {
  if (auto code = faults_.take(WindowCall::kGetMessage)) {
    os::set_last_error(*code);
    return -1;
  }
  std::unique_lock lock(mutex_);
  Queue& queue = queues_[std::this_thread::get_id()];
  // The reference into queues_ stays valid while the lock is released, since std::map never moves
  // its elements; a thread with nothing posted blocks here indefinitely.
  posted_.wait(lock, [&] { return !queue.entries.empty(); });
  Entry entry = std::move(queue.entries.front());
  queue.entries.pop_front();
  // Holding the entry's data here keeps a device-change record alive after the entry leaves the
  // queue, until this thread takes its next message.
  queue.current = std::move(entry.data);
  *message = entry.message;
  return message->message == os::window_message::kQuit ? 0 : 1;
}

std::intptr_t SimMessageWindows::dispatch_message(const os::WindowMessage& message) {
  os::WindowProcedure procedure;
  {
    std::lock_guard lock(mutex_);
    auto window = windows_.find(message.window);
    if (window == windows_.end()) return 0;
    // The procedure is copied under the lock and called after releasing it; an unknown window
    // yields 0 without calling anything.
    procedure = classes_.at(folded_name(window->second.class_name));
  }
  return procedure(message.window, message.message, message.wparam, message.lparam);
}

bool SimMessageWindows::post(os::Handle window, Entry entry) {
  auto it = windows_.find(window);
  if (it == windows_.end()) {
    os::set_last_error(kErrorInvalidWindowHandle);
    return false;
  }
  // The message goes to the owner's queue, not the caller's; notify_all wakes every waiting
  // thread, and each rechecks its own queue.
  queues_[it->second.owner].entries.push_back(std::move(entry));
  posted_.notify_all();
  return true;
}

bool SimMessageWindows::post_message(os::Handle window, DWord message, std::uintptr_t wparam,
                                     std::intptr_t lparam) {
  std::lock_guard lock(mutex_);
  return post(window, Entry{{window, message, wparam, lparam}, nullptr});
}

void SimMessageWindows::post_quit_message(int exit_code) {
  std::lock_guard lock(mutex_);
  queues_[std::this_thread::get_id()].entries.push_back(
      Entry{{os::kNullHandle, os::window_message::kQuit, static_cast<std::uintptr_t>(exit_code), 0},
            nullptr});
  posted_.notify_all();
}

std::intptr_t SimMessageWindows::def_window_proc(os::Handle, DWord, std::uintptr_t,
                                                 std::intptr_t) {
  return 0;
}

bool SimMessageWindows::destroy_window(os::Handle window) {
  os::WindowProcedure procedure;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end()) {
      os::set_last_error(kErrorInvalidWindowHandle);
      return false;
    }
    procedure = classes_.at(folded_name(it->second.class_name));
    // The window is erased before its procedure sees the destroy message, so posting to it from
    // inside the procedure fails with an invalid handle.
    windows_.erase(it);
  }
  procedure(window, os::window_message::kDestroy, 0, 0);
  return true;
}

bool SimMessageWindows::post_device_change(os::Handle window, DWord event_type,
                                           std::vector<std::uint8_t> record) {
  auto data = std::make_shared<const std::vector<std::uint8_t>>(std::move(record));
  // lparam points into the vector's buffer, which the shared_ptr keeps at the same address while
  // the entry is moved into the queue.
  const auto lparam = reinterpret_cast<std::intptr_t>(data->data());
  std::lock_guard lock(mutex_);
  return post(window, Entry{{window, os::window_message::kDeviceChange, event_type, lparam},
                            std::move(data)});
}

void SimMessageWindows::broadcast_power(DWord power_event) {
  std::lock_guard lock(mutex_);
  std::vector<os::Handle> all;
  for (const auto& [window, w] : windows_) all.push_back(window);
  for (const os::Handle window : all) {
    post(window, Entry{{window, os::window_message::kPowerBroadcast, power_event, 0}, nullptr});
  }
}

std::vector<std::pair<os::Handle, os::WString>> SimMessageWindows::windows() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<os::Handle, os::WString>> out;
  for (const auto& [window, w] : windows_) out.emplace_back(window, w.class_name);
  return out;
}

}  // namespace vorna::sim
