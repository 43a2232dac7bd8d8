#include "tests/support/thread_start_refusal.h"

#include <dlfcn.h>

#include <atomic>
#include <cerrno>

namespace {

using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<bool> refusal_armed{false};
std::atomic<pthread_t> refused_starter{};
std::atomic<int> refusals_left{0};
std::atomic<int> refusals_made{0};

bool refuse_this_start() {
  if (!refusal_armed.load() || !pthread_equal(pthread_self(), refused_starter.load())) return false;
  int left = refusals_left.load();
  while (left > 0) {
    if (refusals_left.compare_exchange_weak(left, left - 1)) {
      ++refusals_made;
      return true;
    }
  }
  return false;
}

}  // namespace

// A sanitizer linked into the executable gives its own pthread_create as a
// weak symbol, which the one below overrides: its interceptor must still see
// every thread, so it is the next in line where it exists.
extern "C" int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*),
                                            void*) __attribute__((weak));

// Found before the C library's own by every caller in the executable,
// std::thread's among them; the real one (or a sanitizer's) is the next.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*routine)(void*), void* argument) {
  if (refuse_this_start()) return EAGAIN;
  static const PthreadCreate next =
      __interceptor_pthread_create != nullptr
          ? &__interceptor_pthread_create
          : reinterpret_cast<PthreadCreate>(dlsym(RTLD_NEXT, "pthread_create"));
  return next(thread, attributes, routine, argument);
}

namespace vorna::test {

ThreadStartRefusal::ThreadStartRefusal(pthread_t starter, int count) {
  refusals_made = 0;
  refused_starter = starter;
  refusals_left = count;
  refusal_armed = true;
}

ThreadStartRefusal::~ThreadStartRefusal() {
  refusal_armed = false;
  refusals_left = 0;
}

int ThreadStartRefusal::refused() const { return refusals_made.load(); }

}  // namespace vorna::test
