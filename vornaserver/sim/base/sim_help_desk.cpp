#include "vornaserver/sim/base/sim_help_desk.h"

#include <mutex>
#include <thread>

namespace vorna::sim {

void SimHelpDesk::SpinLock::lock() {
  for (unsigned looks = 1;; ++looks) {
    if (!held_.load(std::memory_order_relaxed) && !held_.exchange(true, std::memory_order_acquire)) return;
    // The holder may have lost its processor: let it have it back.
    if (looks % 64 == 0) std::this_thread::yield();
  }
}

bool SimHelpDesk::offer(Job job, const void* argument) {
  // Nobody spins (a deep queue keeps every processor at work): no lock taken.
  if (helpers_.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard lock(lock_);
  if (helpers_.load(std::memory_order_relaxed) == 0 || count_ == waiting_.size()) return false;
  waiting_[count_++] = Handed{job, argument};
  queued_.store(count_, std::memory_order_release);
  outstanding_.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

bool SimHelpDesk::take(Handed* out) {
  if (count_ == 0) return false;
  *out = waiting_[--count_];
  queued_.store(count_, std::memory_order_release);
  return true;
}

void SimHelpDesk::run(const Handed& handed) {
  handed.job(handed.argument);
  outstanding_.fetch_sub(1, std::memory_order_acq_rel);
}

bool SimHelpDesk::take_back() {
  if (queued_.load(std::memory_order_acquire) == 0) return false;
  Handed handed;
  {
    std::lock_guard lock(lock_);
    if (!take(&handed)) return false;
  }
  run(handed);
  return true;
}

SimHelpDesk::Helper::Helper(SimHelpDesk& desk) : desk_(desk) {
  std::lock_guard lock(desk_.lock_);
  desk_.helpers_.fetch_add(1, std::memory_order_relaxed);
}

SimHelpDesk::Helper::~Helper() {
  std::unique_lock lock(desk_.lock_);
  // The last helper does what is left before it goes.
  if (desk_.helpers_.fetch_sub(1, std::memory_order_relaxed) != 1) return;
  Handed handed;
  while (desk_.take(&handed)) {
    lock.unlock();
    desk_.run(handed);
    lock.lock();
  }
}

bool SimHelpDesk::Helper::help() { return desk_.take_back(); }

SimHelpDesk& sim_help_desk() {
  // Never destroyed: helpers may wait on threads that outlive statics.
  static SimHelpDesk* const desk = new SimHelpDesk;
  return *desk;
}

}  // namespace vorna::sim
