#include "vornaserver/sim/base/sim_signals.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <map>

#include "vornaserver/sim/base/sim_help_desk.h"

namespace vorna::sim {
namespace {

std::uint32_t* futex_word(std::atomic<std::uint32_t>& a) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  return reinterpret_cast<std::uint32_t*>(&a);
}

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Spinning pays only while another processor does the work being waited
// for: the process spins on at most one processor fewer than it may run on
// (none on one), however many threads wait.
std::atomic<int> spinning{0};

struct SpinTurn {
  static bool take() {
    int now = spinning.load(std::memory_order_relaxed);
    while (now < sim_spin_limit()) {
      if (spinning.compare_exchange_weak(now, now + 1, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  ~SpinTurn() { spinning.fetch_sub(1, std::memory_order_relaxed); }
};

}  // namespace

int sim_spin_limit() {
  static const int limit = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return std::max(0, CPU_COUNT(&set) - 1);
  }();
  return limit;
}

int sim_spin_turns_left() { return std::max(0, sim_spin_limit() - spinning.load(std::memory_order_relaxed)); }

bool sim_spin_pays(std::uint64_t commands_waiting) {
  return commands_waiting <= static_cast<std::uint64_t>(sim_spin_limit());
}

void SimEventCount::bump() {
  value_.fetch_add(1, std::memory_order_seq_cst);
  if (waiters_.load(std::memory_order_seq_cst) != 0) {
    ::syscall(SYS_futex, futex_word(value_), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
  }
}

void SimEventCount::wait(std::uint32_t seen, std::chrono::nanoseconds timeout, std::chrono::nanoseconds spin) {
  if (timeout.count() <= 0) return;
  if (spin.count() > 0 && SpinTurn::take()) {
    SpinTurn turn;
    // The processor is ours meanwhile: it serves what others hand over.
    SimHelpDesk::Helper helper(sim_help_desk());
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto until = std::min(std::chrono::steady_clock::now() + spin, deadline);
    for (unsigned looks = 1;; ++looks) {
      if (value_.load(std::memory_order_acquire) != seen) return;
      if (helper.help()) {
        // Time at work is no time spun: the look starts over.
        until = std::min(std::chrono::steady_clock::now() + spin, deadline);
        continue;
      }
      relax();
      if (looks % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
    }
    timeout = deadline - std::chrono::steady_clock::now();
    if (timeout.count() <= 0) return;
  }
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
  // Work handed to helpers answers within microseconds: looked for, not slept on.
  SimHelpDesk& desk = sim_help_desk();
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (desk.busy() && line.value() == now) {
    if (!desk.take_back()) relax();
    if (std::chrono::steady_clock::now() >= until) break;
  }
  if (line.value() == now) line.wait(now, until - std::chrono::steady_clock::now());
  it->second = line.value();
}

}  // namespace vorna::sim
