// Thread starts that fail as they do when the system has no thread left to
// give (pthread_create answers EAGAIN, so std::thread's constructor throws
// std::system_error). Only the starts made by one chosen thread fail: the
// rest of the process, the simulated machine's own threads among them, goes
// on as before. Link this library only into the test executables that use
// it: it stands in for pthread_create in the whole executable.
#pragma once

#include <pthread.h>

namespace vorna::test {

class ThreadStartRefusal {
 public:
  // The next `count` thread starts made by `starter` fail.
  ThreadStartRefusal(pthread_t starter, int count);
  // Disarms whatever is left.
  ~ThreadStartRefusal();
  ThreadStartRefusal(const ThreadStartRefusal&) = delete;
  ThreadStartRefusal& operator=(const ThreadStartRefusal&) = delete;

  // The starts refused so far.
  int refused() const;
};

}  // namespace vorna::test
