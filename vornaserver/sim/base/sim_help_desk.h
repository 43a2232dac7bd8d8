// Spare hands. A thread that spins in a wait (SimEventCount::wait with a
// spin) holds a processor with nothing to do on it until the other side
// answers; meanwhile it takes up jobs another thread hands over here. The
// GPU engine hands over its rings of member drives' doorbells: the member
// transfers of one command are then served on two processors at once
// instead of one after another on the engine's.
//
// A job handed over is always done: by a helper, by the thread that handed
// it over if it takes it back while it waits (take_back), or by the last
// helper that leaves.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>

namespace vorna::sim {

class SimHelpDesk {
 public:
  using Job = void (*)(const void* argument);

  // Hands the job over while a helper spins; false when none does (the
  // caller then does it itself). The giver takes back what is still
  // waiting when it comes to wait itself, so helper and giver share the
  // jobs as each is free.
  bool offer(Job job, const void* argument);
  // Whether jobs are being done or wait to be: a thread waiting for their
  // outcome may then spin instead of sleeping.
  bool busy() const { return outstanding_.load(std::memory_order_acquire) != 0; }
  // Does one job that waits, if any, on the calling thread.
  bool take_back();

  // The calling thread is a helper while this lives (it spins in a wait).
  class Helper {
   public:
    explicit Helper(SimHelpDesk& desk);
    ~Helper();
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;
    // Does one job that waits, if any: true when it did.
    bool help();

   private:
    SimHelpDesk& desk_;
  };

 private:
  struct Handed {
    Job job = nullptr;
    const void* argument = nullptr;
  };
  static constexpr std::size_t kMostWaiting = 16;

  // Takes the newest waiting job; lock_ is held.
  bool take(Handed* out);
  void run(const Handed& handed);

  // Held for a few instructions by a giver and a helper on two processors
  // at once, over and over: a lock that sleeps at the first contention cost
  // each of them a system call (tens of thousands a second).
  class SpinLock {
   public:
    void lock();
    void unlock() { held_.store(false, std::memory_order_release); }

   private:
    std::atomic<bool> held_{false};
  };

  SpinLock lock_;
  std::array<Handed, kMostWaiting> waiting_{};  // a stack; under lock_
  std::size_t count_ = 0;                      // under lock_
  std::atomic<int> helpers_{0};                // spinning or at a job; changed under lock_
  std::atomic<std::size_t> queued_{0};         // count_, for a look without the lock
  std::atomic<std::size_t> outstanding_{0};    // handed over and not done yet
};

// The process's desk.
SimHelpDesk& sim_help_desk();

}  // namespace vorna::sim
