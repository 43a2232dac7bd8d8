#include "vornaserver/sim/base/sim_signals.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#include <map>

namespace vorna::sim {
namespace {

std::uint32_t* futex_word(std::atomic<std::uint32_t>& a) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  return reinterpret_cast<std::uint32_t*>(&a);
}

}  // namespace

void SimEventCount::bump() {
  value_.fetch_add(1, std::memory_order_seq_cst);
  if (waiters_.load(std::memory_order_seq_cst) != 0) {
    ::syscall(SYS_futex, futex_word(value_), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
  }
}

void SimEventCount::wait(std::uint32_t seen, std::chrono::nanoseconds timeout) {
  if (timeout.count() <= 0) return;
  waiters_.fetch_add(1, std::memory_order_seq_cst);
  if (value_.load(std::memory_order_seq_cst) == seen) {
    timespec t{};
    t.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000'000);
    t.tv_nsec = static_cast<long>(timeout.count() % 1'000'000'000);
    // The kernel sleeps only while the word still holds `seen`.
    ::syscall(SYS_futex, futex_word(value_), FUTEX_WAIT_PRIVATE, seen, &t, nullptr, 0);
  }
  waiters_.fetch_sub(1, std::memory_order_seq_cst);
}

void sim_idle_wait(SimEventCount& line, std::chrono::nanoseconds timeout) {
  // What this thread last saw of each line.
  thread_local std::map<const SimEventCount*, std::uint32_t> seen;
  const std::uint32_t now = line.value();
  auto [it, fresh] = seen.try_emplace(&line, now);
  if (fresh || it->second != now) {
    it->second = now;
    return;
  }
  line.wait(now, timeout);
  it->second = line.value();
}

}  // namespace vorna::sim
