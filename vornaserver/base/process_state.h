// Process-wide state set up by the process entry and read across the server.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "vornaserver/base/shutdown_cleaner.h"
#include "vornaserver/platform/os/service_control.h"

namespace vorna {

// The process cleaner: every lazily created singleton adds its reset here.
// Valid from the start of the process entry until its last callback clears it.
extern ShutdownCleaner* process_cleaner;
// Held by a lazily created singleton for the whole of its creation. Recursive,
// so one singleton's creation may create another on the same thread.
extern std::recursive_mutex* singleton_creation_mutex;

inline constexpr std::int32_t kDefaultApiPort = 50056;
extern std::atomic<std::int32_t> api_port;
extern std::atomic<bool> console_mode;

// Windows service states as recorded in `service_state`.
inline constexpr std::uint32_t kServiceStopped = os::service::kStopped;
inline constexpr std::uint32_t kServiceStartPending = os::service::kStartPending;
inline constexpr std::uint32_t kServiceStopPending = os::service::kStopPending;
inline constexpr std::uint32_t kServiceRunning = os::service::kRunning;
extern std::atomic<std::uint32_t> service_state;

inline constexpr char server_version[] = "1.2.6-164.ge8143bdf.ve75";

// Holds `singleton_creation_mutex` (or, before the process entry has set it
// up, as in unit tests, a process-wide stand-in) for a singleton's creation.
std::unique_lock<std::recursive_mutex> lock_singleton_creation();

// Adds `reset` to the process cleaner when it exists. Singletons call this
// while holding their creation mutex (lock order: that mutex, then the cleaner's).
void register_process_reset(ShutdownCleaner::Callback reset);

}  // namespace vorna
