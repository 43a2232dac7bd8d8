#include "vornaserver/base/task_group.h"

#include "vornaserver/platform/os/error_codes.h"

namespace vorna {

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::Run(Task task) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry& entry = tasks_.emplace_back();
  entry.task = std::packaged_task<int()>(std::move(task));
  entry.result = entry.task.get_future();
  try {
    entry.thread = std::thread([&entry] { entry.task(); });
  } catch (...) {
    tasks_.pop_back();  // never started: Wait must not wait for it
    throw;
  }
}

int TaskGroup::Wait() {
  std::lock_guard<std::mutex> lock(mutex_);
  int result = 0;
  for (Entry& entry : tasks_) {
    int value;
    try {
      value = entry.result.get();
    } catch (...) {
      // A task reports failure by its value; one that throws instead has
      // failed all the same, and the other threads must still be joined.
      value = -os::kEIO;
    }
    entry.thread.join();
    if (value != 0) result = value;
  }
  // Destroying the entries releases what the tasks captured.
  tasks_.clear();
  return result;
}

}  // namespace vorna
