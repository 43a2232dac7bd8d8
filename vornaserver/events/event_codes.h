// Event codes: the numbers by which every part of the server records what
// happened. Each one is a type of the event catalogue, named after it
// ("bm.raid.pd.created" is kPdCreated).
#pragma once

#include <cstdint>

namespace vorna {
namespace event_code {

// Code 0 sits apart from the numbered ranges below. Like any code, it is only stored when the
// loaded catalogue holds a type with that code.
inline constexpr std::uint64_t kLegacy = 0;
// Drive codes take the 10000 range. The state codes are not in enum order, because
// pd_state_event_code picks each one by name. Renumbering one here must be matched by the
// catalogue's "code" for that type, since AddEvent finds a type only by its number.
inline constexpr std::uint64_t kPdStateUnconfiguredBad = 10000;
inline constexpr std::uint64_t kPdStateFailed = 10001;
inline constexpr std::uint64_t kPdStateOffline = 10002;
inline constexpr std::uint64_t kPdStateMissing = 10003;
inline constexpr std::uint64_t kPdStateOnline = 10004;
inline constexpr std::uint64_t kPdStateRebuild = 10005;
inline constexpr std::uint64_t kPdStateUnconfiguredGood = 10006;
// Drive lifecycle and hot-plug codes follow the states. 10011 to 10019 are the Smart codes, each a
// separate type with its own message.
inline constexpr std::uint64_t kPdCreated = 10007;
inline constexpr std::uint64_t kPdDeleted = 10008;
inline constexpr std::uint64_t kPdHotPlugged = 10009;
inline constexpr std::uint64_t kPdHotRemoved = 10010;
inline constexpr std::uint64_t kPdSmartTemperatureWarning = 10011;
inline constexpr std::uint64_t kPdSmartTemperatureCritical = 10012;
inline constexpr std::uint64_t kPdSmartFallsBelowSpareThreshold = 10013;
inline constexpr std::uint64_t kPdSmartDegraded = 10014;
inline constexpr std::uint64_t kPdSmartReadOnly = 10015;
inline constexpr std::uint64_t kPdSmartBackupDeviceFailed = 10016;
inline constexpr std::uint64_t kPdSmartPersistentMemoryRegionReadOnly = 10017;
inline constexpr std::uint64_t kPdSmartWearoutWarning = 10018;
inline constexpr std::uint64_t kPdSmartWearoutCritical = 10019;
// Drive group codes take the 20000 range, again with the states first; dg_state_event_code maps
// them by name.
inline constexpr std::uint64_t kDgStateFailed = 20000;
inline constexpr std::uint64_t kDgStateOffline = 20001;
inline constexpr std::uint64_t kDgStateDegraded = 20002;
inline constexpr std::uint64_t kDgStateRescue = 20003;
inline constexpr std::uint64_t kDgStatePartiallyDegraded = 20004;
inline constexpr std::uint64_t kDgStateOptimal = 20005;
inline constexpr std::uint64_t kDgStateRecovery = 20006;
inline constexpr std::uint64_t kDgStateInit = 20007;
inline constexpr std::uint64_t kDgStateResync = 20008;
inline constexpr std::uint64_t kDgCreated = 20009;
inline constexpr std::uint64_t kDgDeleted = 20010;
// The Cc codes are split by cause and by manual or scheduled start, so each outcome is its own
// catalogue type with its own text.
inline constexpr std::uint64_t kDgCcAbortedManually = 20011;
inline constexpr std::uint64_t kDgCcAbortedDgDeletion = 20012;
inline constexpr std::uint64_t kDgCcAbortedCxMigration = 20013;
inline constexpr std::uint64_t kDgCcAbortedDgInactive = 20014;
inline constexpr std::uint64_t kDgCcCompletedManual = 20015;
inline constexpr std::uint64_t kDgCcCompletedScheduled = 20016;
inline constexpr std::uint64_t kDgCcStartedManual = 20017;
inline constexpr std::uint64_t kDgCcStartedScheduled = 20018;
inline constexpr std::uint64_t kDgCcInconsistFixed = 20019;
inline constexpr std::uint64_t kDgCcInconsistFound = 20020;
inline constexpr std::uint64_t kDgCcAbortedStopOnError = 20021;
inline constexpr std::uint64_t kDgCcAbortedInconsist = 20022;
inline constexpr std::uint64_t kDgJrStarted = 20023;
inline constexpr std::uint64_t kDgJrDone = 20024;
inline constexpr std::uint64_t kDgJrWaited = 20025;
inline constexpr std::uint64_t kDgJrCorrupted = 20026;
inline constexpr std::uint64_t kDg12xCcStart = 20027;
inline constexpr std::uint64_t kDg12xInconsistFixed = 20028;
inline constexpr std::uint64_t kDg12xInconsistFound = 20029;
inline constexpr std::uint64_t kDg12xCcCompleted = 20030;
// Vd codes take the 30000 range, starting at 30000 like the drive and drive group ranges.
inline constexpr std::uint64_t kVdInconsistFixed = 30000;
inline constexpr std::uint64_t kVdInconsistFound = 30001;
inline constexpr std::uint64_t kVdCreated = 30002;
inline constexpr std::uint64_t kVdDeleted = 30003;
inline constexpr std::uint64_t kVdStripeCacheDeleted = 30004;
inline constexpr std::uint64_t kVdStripeCacheCreated = 30005;
inline constexpr std::uint64_t kVd12xInconsistFixed = 30006;
inline constexpr std::uint64_t kVd12xInconsistFound = 30007;
// Ctlr codes start at 40001; 40000 is not assigned here.
inline constexpr std::uint64_t kCtlrTemperatureOverGpuMax = 40001;
inline constexpr std::uint64_t kCtlrTemperatureOverMemMax = 40002;
inline constexpr std::uint64_t kCtlrTemperatureOverSlowdown = 40003;
inline constexpr std::uint64_t kCtlrTemperatureOverShutdown = 40004;
inline constexpr std::uint64_t kCtlrThrottleApplicationClockSetting = 40005;
inline constexpr std::uint64_t kCtlrThrottleDisplayClockSetting = 40006;
inline constexpr std::uint64_t kCtlrThrottleHwPowerBrakeSlowdown = 40007;
inline constexpr std::uint64_t kCtlrThrottleHwSlowdown = 40008;
inline constexpr std::uint64_t kCtlrThrottleHwThermalSlowdown = 40009;
inline constexpr std::uint64_t kCtlrThrottleSwPowerBrakeSlowdown = 40010;
inline constexpr std::uint64_t kCtlrThrottleSwThermalSlowdown = 40011;
// Every code here fits a signed 32-bit number. This matters because ListEvents reads stored codes
// back through int32 and the state mappers return int, so a code at or above 2147483648 would not
// come back as written.
inline constexpr std::uint64_t kCtlrThrottleSyncBoost = 40012;

}  // namespace event_code

// The state event of a drive entering `state` (a PhysicalDriveState value), or
// -1 for a state without one. Passed on to AddEvent unchanged, -1 becomes a
// code no catalogue holds: the transition is logged as unknown, not stored.
int pd_state_event_code(std::int32_t state);
// The same for a drive group entering `state` (a DriveGroupState value).
int dg_state_event_code(std::int32_t state);

}  // namespace vorna
