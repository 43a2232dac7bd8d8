/*
 * Defines the process-wide globals with their starting values and the two helpers for use before
 * the process entry has set things up: a function-local mutex stands in for the creation mutex,
 * and resets are dropped when no cleaner exists.
 */
#include "vornaserver/base/process_state.h"

namespace vorna {

ShutdownCleaner* process_cleaner = nullptr;
std::recursive_mutex* singleton_creation_mutex = nullptr;
std::atomic<std::int32_t> api_port{kDefaultApiPort};
std::atomic<bool> console_mode{false};
std::atomic<std::uint32_t> service_state{kServiceStopped};

std::unique_lock<std::recursive_mutex> lock_singleton_creation() {
  static std::recursive_mutex stand_in;
  return std::unique_lock(singleton_creation_mutex != nullptr ? *singleton_creation_mutex
                                                              : stand_in);
}

void register_process_reset(ShutdownCleaner::Callback reset) {
  if (process_cleaner != nullptr) process_cleaner->Add(std::move(reset));
}

}  // namespace vorna
