// The simulated machine's interrupt lines: each part that waits for another
// (a controller for its doorbells, a GPU block for commands and member
// completions, a virtual drive's caller for its command's end) sleeps on an
// event count of its own that the other side bumps after it made something
// visible (sim_wake_lines.h finds the line), instead of polling on a timer. A
// wait is always bounded: a writer that bumps nothing (a test writing a
// doorbell by hand) is seen at the latest when the wait times out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vorna::sim {

class SimEventCount {
 public:
  std::uint32_t value() const { return value_.load(std::memory_order_seq_cst); }
  // Something changed: wakes every waiter.
  void bump();
  // Sleeps while the count is still `seen`, at most `timeout`. With `spin`,
  // it first looks at the count for up to that long without sleeping: the
  // other side of a hand-off that is about to answer is then seen without a
  // thread switch on either side (a sleeping processor woken by another is
  // the slowest way to pass a command on, on a virtual machine above all).
  void wait(std::uint32_t seen, std::chrono::nanoseconds timeout,
            std::chrono::nanoseconds spin = std::chrono::nanoseconds{0});

 private:
  std::atomic<std::uint32_t> value_{0};
  std::atomic<std::uint32_t> waiters_{0};
};

// How many threads of the process may spin in a wait at once: one
// processor fewer than the process may run on.
int sim_spin_limit();
// Whether a wait with `commands_waiting` commands in flight (the IPC page's
// pending work) should spin: only while they fit the spare processors; with
// more, the processors are wanted by the workers and the waiter sleeps.
bool sim_spin_pays(std::uint64_t commands_waiting);
// How many more threads may spin now.
int sim_spin_turns_left();

// A wait for work on `line` in a loop that polls something: it sleeps only
// when nothing was signalled since the previous call on this thread for the
// same line, so a signal between the poll and the wait is never lost.
void sim_idle_wait(SimEventCount& line, std::chrono::nanoseconds timeout);

}  // namespace vorna::sim
