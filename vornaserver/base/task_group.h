// Runs independent tasks in parallel, one thread each, started the moment a
// task is added, and collects one result from them. For per-drive work that
// may block for long (initialisation, metadata writes, resets); a group holds
// at most one task per drive, so there is no pool and no limit.
#pragma once

#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <thread>

namespace vorna {

class TaskGroup {
 public:
  // 0 for success, a negative errno value for failure.
  using Task = std::function<int()>;

  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Waits for tasks still running: a running thread must not outlive the group.
  ~TaskGroup();

  // Starts `task` on a new thread and returns at once. When no thread can be
  // created the task is dropped and std::system_error reaches the caller.
  void Run(Task task);

  // Waits for every task in the order they were added and joins its thread.
  // Returns the value of the last task in that order whose value is not 0
  // (0 when all returned 0). The group is then empty and can be used again.
  // Blocks Run on the same group until it returns. A task must not need a
  // lock the caller holds while it waits.
  int Wait();

 private:
  struct Entry {
    std::future<int> result;
    std::packaged_task<int()> task;
    std::thread thread;
  };

  std::mutex mutex_;
  std::list<Entry> tasks_;  // in the order added; a list keeps entries in place
};

}  // namespace vorna
