/*
 * Host-side bodies of CpuEnv's out-of-line members: device addresses become host pointers through
 * the owner's translator (or are taken as host addresses), doorbells are fenced, stored and then
 * reported to the machine's signals, and backoff defers to the machine's idle hook or else yields,
 * then sleeps.
 */
#include "vornaserver/gpu/engine/cpu_env.h"

#include <chrono>
#include <thread>

namespace vorna::engine {

std::uint8_t* CpuEnv::device_ptr(std::uint64_t device, std::size_t bytes) const {
  // Device address 0 maps to null before any translator is asked.
  if (device == 0) return nullptr;
  if (translator_ != nullptr) return translator_(context_, device, bytes);
  return reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(device));
}

std::uint32_t* CpuEnv::write_doorbell(std::uint64_t device, std::uint32_t value) const {
  // Everything written for the controller (entries, data) is visible before
  // the doorbell says there is more to read.
  fence();
  auto* doorbell = reinterpret_cast<std::uint32_t*>(device_ptr(device, sizeof(std::uint32_t)));
  // An unreachable doorbell is not stored to, yet its null is still returned and handed on to the
  // signals.
  if (doorbell != nullptr) store(doorbell, value);
  return doorbell;
}

void CpuEnv::ring_doorbell(std::uint64_t device, std::uint32_t value) const {
  std::uint32_t* doorbell = write_doorbell(device, value);
  if (signals_ != nullptr && signals_->rang != nullptr) signals_->rang(signals_->context, doorbell);
}

void CpuEnv::ring_head_doorbell(std::uint64_t device, std::uint32_t value) const {
  std::uint32_t* doorbell = write_doorbell(device, value);
  if (signals_ == nullptr) return;
  // Falling back to `rang` lets a machine that gives only `rang` hear of head doorbells too.
  const auto tell = signals_->head_rang != nullptr ? signals_->head_rang : signals_->rang;
  if (tell != nullptr) tell(signals_->context, doorbell);
}

std::uint64_t CpuEnv::now_ns() const {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void CpuEnv::backoff(unsigned round) const {
  if (signals_ != nullptr && signals_->idle != nullptr) {
    signals_->idle(signals_->context, round);
  } else if (round < 16) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::microseconds(round < 64 ? 10 : 100));
  }
}

}  // namespace vorna::engine
