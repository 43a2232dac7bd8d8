/*
 * Checks the event catalogue: the built-in JSON catalogue must parse into two views, eventjson_map
 * keyed by type name with the JSON fields as written, and event_types keyed by numeric code with a
 * numeric severity and the message of the highest version. kBuiltinTypes is the expected content
 * row by row, and kSampleKeys fills every placeholder so each row's expanded text can be compared.
 * The other tests pin down ExpandEventText's single left-to-right substitution, how
 * ParseEventCatalogue reads version names, severities, duplicate and float codes and what it
 * refuses, the state-to-code tables, and how LoadEventCatalogue chooses between the localisation
 * file on the simulated machine and the built-in catalogue.
 */
#include "vornaserver/events/event_catalogue.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/log_capture.h"
#include "tests/support/sim_fixture.h"
#include "vornaserver/events/event_codes.h"
#include "vornaserver/platform/os/path_mapper.h"

namespace vorna {
namespace {

// One expected catalogue row: name is the JSON key, constant the event_code value used in code,
// code the number the JSON must carry, severity_text the JSON severity string and severity its
// mapped number, message the version-0 template and expanded that template filled from
// kSampleKeys.
struct BuiltinType {
  const char* name;
  std::uint64_t constant;
  std::uint64_t code;
  const char* severity_text;
  std::int32_t severity;
  const char* message;
  const char* expanded;
};

// Every type of the built-in catalogue, and its message with kSampleKeys filled in.
const BuiltinType kBuiltinTypes[] = {
    {"bm.raid.legacy", event_code::kLegacy, 0, "info", 10,
     "",
     ""},
    {"bm.raid.pd.state_unconfigured_bad", event_code::kPdStateUnconfiguredBad, 10000, "warning", 20,
     "Physical Drive ${pd_id} state has transitioned from ${st_old} to unconfigure bad.",
     "Physical Drive 5 state has transitioned from online to unconfigure bad."},
    {"bm.raid.pd.state_failed", event_code::kPdStateFailed, 10001, "critical", 40,
     "Physical Drive ${pd_id} state has transitioned from ${st_old} to failed.",
     "Physical Drive 5 state has transitioned from online to failed."},
    {"bm.raid.pd.state_offline", event_code::kPdStateOffline, 10002, "warning", 20,
     "Physical Drive ${pd_id} state has transitioned from ${st_old} to offline.",
     "Physical Drive 5 state has transitioned from online to offline."},
    {"bm.raid.pd.state_missing", event_code::kPdStateMissing, 10003, "critical", 40,
     "Physical Drive ${pd_id} state has transitioned from ${st_old} to missing.",
     "Physical Drive 5 state has transitioned from online to missing."},
    {"bm.raid.pd.state_online", event_code::kPdStateOnline, 10004, "info", 10,
     "Physical Drive ${pd_id} state has transitioned from ${st_old} to online.",
     "Physical Drive 5 state has transitioned from online to online."},
    {"bm.raid.pd.state_rebuild", event_code::kPdStateRebuild, 10005, "info", 10,
     "Physical Drive ${pd_id} state has transitioned from ${st_old} to rebuild.",
     "Physical Drive 5 state has transitioned from online to rebuild."},
    {"bm.raid.pd.state_unconfigured_good", event_code::kPdStateUnconfiguredGood, 10006, "info", 10,
     "Physical Drive ${pd_id} state has transitioned from ${st_old} to unconfigured good.",
     "Physical Drive 5 state has transitioned from online to unconfigured good."},
    {"bm.raid.pd.created", event_code::kPdCreated, 10007, "info", 10,
     "Physical Drive ${pd_id} has been successfully created.",
     "Physical Drive 5 has been successfully created."},
    {"bm.raid.pd.deleted", event_code::kPdDeleted, 10008, "info", 10,
     "Physical Drive ${pd_id} has been deleted.",
     "Physical Drive 5 has been deleted."},
    {"bm.raid.pd.hot_plugged", event_code::kPdHotPlugged, 10009, "info", 10,
     "Physical Drive ${pd_id} has been hot-plugged.",
     "Physical Drive 5 has been hot-plugged."},
    {"bm.raid.pd.hot_removed", event_code::kPdHotRemoved, 10010, "warning", 20,
     "Physical Drive ${pd_id} has been hot-removed.",
     "Physical Drive 5 has been hot-removed."},
    {"bm.raid.pd.smart_temperature_warning", event_code::kPdSmartTemperatureWarning, 10011, "warning", 20,
     "The temperature of Physical Drive ${pd_id} is currently ${curr_temp} degrees, which exceeds the warning threshold of ${threshold_temp} degrees. Critical Warning error code: ${error_code}.",
     "The temperature of Physical Drive 5 is currently 81 degrees, which exceeds the warning threshold of 75 degrees. Critical Warning error code: 0x2."},
    {"bm.raid.pd.smart_temperature_critical", event_code::kPdSmartTemperatureCritical, 10012, "critical", 40,
     "The temperature of Physical Drive ${pd_id} is currently ${curr_temp} degrees, which exceeds the critical threshold of ${threshold_temp} degrees. Critical Warning error code: ${error_code}.",
     "The temperature of Physical Drive 5 is currently 81 degrees, which exceeds the critical threshold of 75 degrees. Critical Warning error code: 0x2."},
    {"bm.raid.pd.smart_falls_below_spare_threshold", event_code::kPdSmartFallsBelowSpareThreshold, 10013, "critical", 40,
     "The available spare capacity ${avail_spare}% of Physical Drive ${pd_id} has fallen below the threshold ${spare_thresh}%. Critical Warning error code: ${error_code}.",
     "The available spare capacity 4% of Physical Drive 5 has fallen below the threshold 10%. Critical Warning error code: 0x2."},
    {"bm.raid.pd.smart_degraded", event_code::kPdSmartDegraded, 10014, "critical", 40,
     "The NVM subsystem reliability of Physical Drive ${pd_id} has been degraded due to significant media related errors or any internal error that degrades NVM subsystem reliability. Critical Warning error code: ${error_code}.",
     "The NVM subsystem reliability of Physical Drive 5 has been degraded due to significant media related errors or any internal error that degrades NVM subsystem reliability. Critical Warning error code: 0x2."},
    {"bm.raid.pd.smart_read_only", event_code::kPdSmartReadOnly, 10015, "critical", 40,
     "All of the media of Physical Drive ${pd_id} has been placed in read only mode. Critical Warning error code: ${error_code}.",
     "All of the media of Physical Drive 5 has been placed in read only mode. Critical Warning error code: 0x2."},
    {"bm.raid.pd.smart_backup_device_failed", event_code::kPdSmartBackupDeviceFailed, 10016, "critical", 40,
     "The volatile memory backup device of Physical Drive ${pd_id} has failed. Critical Warning error code: ${error_code}.",
     "The volatile memory backup device of Physical Drive 5 has failed. Critical Warning error code: 0x2."},
    {"bm.raid.pd.smart_persistent_memory_region_read_only", event_code::kPdSmartPersistentMemoryRegionReadOnly, 10017, "critical", 40,
     "The Persistent Memory Region of Physical Drive ${pd_id} has become read-only or unreliable. Critical Warning error code: ${error_code}.",
     "The Persistent Memory Region of Physical Drive 5 has become read-only or unreliable. Critical Warning error code: 0x2."},
    {"bm.raid.pd.smart_wearout_warning", event_code::kPdSmartWearoutWarning, 10018, "warning", 20,
     "Physical Drive ${pd_id} is currently experiencing a wearout level of ${wearout}, surpassing the warning threshold of ${threshold_wearout}.",
     "Physical Drive 5 is currently experiencing a wearout level of 91, surpassing the warning threshold of 90."},
    {"bm.raid.pd.smart_wearout_critical", event_code::kPdSmartWearoutCritical, 10019, "critical", 40,
     "Physical Drive ${pd_id} is currently experiencing a wearout level of ${wearout}, surpassing the critical threshold of ${threshold_wearout}.",
     "Physical Drive 5 is currently experiencing a wearout level of 91, surpassing the critical threshold of 90."},
    {"bm.raid.dg.state_failed", event_code::kDgStateFailed, 20000, "fatal", 50,
     "Drive Group ${dg_id} state has transitioned from ${st_old} to failed.",
     "Drive Group 2 state has transitioned from online to failed."},
    {"bm.raid.dg.state_offline", event_code::kDgStateOffline, 20001, "critical", 40,
     "Drive Group ${dg_id} state has transitioned from ${st_old} to offline.",
     "Drive Group 2 state has transitioned from online to offline."},
    {"bm.raid.dg.state_degraded", event_code::kDgStateDegraded, 20002, "critical", 40,
     "Drive Group ${dg_id} state has transitioned from ${st_old} to degraded.",
     "Drive Group 2 state has transitioned from online to degraded."},
    {"bm.raid.dg.state_rescue", event_code::kDgStateRescue, 20003, "warning", 20,
     "Drive Group ${dg_id} state has transitioned from ${st_old} to rescue.",
     "Drive Group 2 state has transitioned from online to rescue."},
    {"bm.raid.dg.state_partially_degraded", event_code::kDgStatePartiallyDegraded, 20004, "warning", 20,
     "Drive Group ${dg_id} state has transitioned from ${st_old} to partially degraded.",
     "Drive Group 2 state has transitioned from online to partially degraded."},
    {"bm.raid.dg.state_optimal", event_code::kDgStateOptimal, 20005, "info", 10,
     "Drive Group ${dg_id} state has transitioned from ${st_old} to optimal.",
     "Drive Group 2 state has transitioned from online to optimal."},
    {"bm.raid.dg.state_recovery", event_code::kDgStateRecovery, 20006, "info", 10,
     "Drive Group ${dg_id} state has transitioned from ${st_old} to recovery.",
     "Drive Group 2 state has transitioned from online to recovery."},
    {"bm.raid.dg.state_init", event_code::kDgStateInit, 20007, "info", 10,
     "Drive Group ${dg_id} state has transitioned from ${st_old} to init.",
     "Drive Group 2 state has transitioned from online to init."},
    {"bm.raid.dg.state_resync", event_code::kDgStateResync, 20008, "info", 10,
     "Drive Group ${dg_id} state has transitioned from ${st_old} to resync.",
     "Drive Group 2 state has transitioned from online to resync."},
    {"bm.raid.dg.created", event_code::kDgCreated, 20009, "info", 10,
     "Drive Group ${dg_id} has been successfully created.",
     "Drive Group 2 has been successfully created."},
    {"bm.raid.dg.deleted", event_code::kDgDeleted, 20010, "info", 10,
     "Drive Group ${dg_id} has been deleted.",
     "Drive Group 2 has been deleted."},
    {"bm.raid.dg.cc_aborted_manually", event_code::kDgCcAbortedManually, 20011, "info", 10,
     "Consistency Check for Drive Group ${dg_id} has been manually aborted.",
     "Consistency Check for Drive Group 2 has been manually aborted."},
    {"bm.raid.dg.cc_aborted_dg_deletion", event_code::kDgCcAbortedDgDeletion, 20012, "info", 10,
     "Consistency Check for Drive Group ${dg_id} has been aborted due to the deletion of the Drive Group.",
     "Consistency Check for Drive Group 2 has been aborted due to the deletion of the Drive Group."},
    {"bm.raid.dg.cc_aborted_cx_migration", event_code::kDgCcAbortedCxMigration, 20013, "info", 10,
     "Consistency Check for Drive Group ${dg_id} was aborted due to the Drive Group migrating from Controller ${cx_old} to ${cx_new}.",
     "Consistency Check for Drive Group 2 was aborted due to the Drive Group migrating from Controller 0 to 1."},
    {"bm.raid.dg.cc_aborted_dg_inactive", event_code::kDgCcAbortedDgInactive, 20014, "info", 10,
     "Consistency Check for Drive Group ${dg_id} has been aborted due to the Drive Group's state transitioning to ${dg_st}.",
     "Consistency Check for Drive Group 2 has been aborted due to the Drive Group's state transitioning to failed."},
    {"bm.raid.dg.cc_completed_manual", event_code::kDgCcCompletedManual, 20015, "info", 10,
     "Manual Consistency Check for Drive Group ${dg_id} has been completed.",
     "Manual Consistency Check for Drive Group 2 has been completed."},
    {"bm.raid.dg.cc_completed_scheduled", event_code::kDgCcCompletedScheduled, 20016, "info", 10,
     "Scheduled Consistency Check for Drive Group ${dg_id} has completed.",
     "Scheduled Consistency Check for Drive Group 2 has completed."},
    {"bm.raid.dg.cc_started_manual", event_code::kDgCcStartedManual, 20017, "info", 10,
     "Manual Consistency Check for Drive Group ${dg_id} has started.",
     "Manual Consistency Check for Drive Group 2 has started."},
    {"bm.raid.dg.cc_started_scheduled", event_code::kDgCcStartedScheduled, 20018, "info", 10,
     "Scheduled Consistency Check for Drive Group ${dg_id} has started.",
     "Scheduled Consistency Check for Drive Group 2 has started."},
    {"bm.raid.dg.cc_inconsist_fixed", event_code::kDgCcInconsistFixed, 20019, "info", 10,
     "Inconsistency in Drive Group ${dg_id} has been fixed at: Drive Group block range: ${dg_inters}.",
     "Inconsistency in Drive Group 2 has been fixed at: Drive Group block range: 0~64."},
    {"bm.raid.dg.cc_inconsist_found", event_code::kDgCcInconsistFound, 20020, "critical", 40,
     "Inconsistency detected in Drive Group ${dg_id} at: Drive Group block range: ${dg_inters}.",
     "Inconsistency detected in Drive Group 2 at: Drive Group block range: 0~64."},
    {"bm.raid.dg.cc_aborted_stop_on_error", event_code::kDgCcAbortedStopOnError, 20021, "critical", 40,
     "Consistency Check for Drive Group ${dg_id} has been aborted due to the 'stop_on_error' policy.",
     "Consistency Check for Drive Group 2 has been aborted due to the 'stop_on_error' policy."},
    {"bm.raid.dg.cc_aborted_inconsist", event_code::kDgCcAbortedInconsist, 20022, "critical", 40,
     "Consistency Check for Drive Group ${dg_id} has been aborted due to numerous inconsistencies found and fixed.",
     "Consistency Check for Drive Group 2 has been aborted due to numerous inconsistencies found and fixed."},
    {"bm.raid.dg.jr_started", event_code::kDgJrStarted, 20023, "info", 10,
     "Journal Replay for Drive Group ${dg_id} has started.",
     "Journal Replay for Drive Group 2 has started."},
    {"bm.raid.dg.jr_done", event_code::kDgJrDone, 20024, "info", 10,
     "Journal Replay for Drive Group ${dg_id} has been completed. Entry replayed ${replaynr}.",
     "Journal Replay for Drive Group 2 has been completed. Entry replayed 12."},
    {"bm.raid.dg.jr_waited", event_code::kDgJrWaited, 20025, "critical", 40,
     "Journal Replay for Drive Group ${dg_id} has been waiting Physical Drive ${pd_ids} to be active.",
     "Journal Replay for Drive Group 2 has been waiting Physical Drive 3,4 to be active."},
    {"bm.raid.dg.jr_corrupted", event_code::kDgJrCorrupted, 20026, "critical", 40,
     "Journal Replay for Drive Group ${dg_id} has been aborted due to inconsistency detected on journal.",
     "Journal Replay for Drive Group 2 has been aborted due to inconsistency detected on journal."},
    {"bm.raid.dg.1_2_x_cc_start", event_code::kDg12xCcStart, 20027, "info", 10,
     "DG${dg_id} CC has started.",
     "DG2 CC has started."},
    {"bm.raid.dg.1_2_x_inconsist_fixed", event_code::kDg12xInconsistFixed, 20028, "info", 10,
     "DG${dg_id} inconsistency fixed at block ${dg_offset}",
     "DG2 inconsistency fixed at block 96~98"},
    {"bm.raid.dg.1_2_x_inconsist_found", event_code::kDg12xInconsistFound, 20029, "critical", 40,
     "DG${dg_id} inconsistency found at: DG block range: ${dg_offset}",
     "DG2 inconsistency found at: DG block range: 96~98"},
    {"bm.raid.dg.1_2_x_cc_completed", event_code::kDg12xCcCompleted, 20030, "info", 10,
     "DG${dg_id} CC has completed.",
     "DG2 CC has completed."},
    {"bm.raid.vd.inconsist_fixed", event_code::kVdInconsistFixed, 30000, "info", 10,
     "Inconsistency for Virtual Drive ${vd_id} within Drive Group ${dg_id} has been fixed at: Virtual Drive block range: ${vd_offsets}.",
     "Inconsistency for Virtual Drive 1 within Drive Group 2 has been fixed at: Virtual Drive block range: 0~8."},
    {"bm.raid.vd.inconsist_found", event_code::kVdInconsistFound, 30001, "critical", 40,
     "Inconsistency found in Virtual Drive ${vd_id} of Drive Group ${dg_id} at: Virtual Drive block range: ${vd_offsets}.",
     "Inconsistency found in Virtual Drive 1 of Drive Group 2 at: Virtual Drive block range: 0~8."},
    {"bm.raid.vd.created", event_code::kVdCreated, 30002, "info", 10,
     "Virtual Drive ${vd_id} for Drive Group ${dg_id} has been created successfully.",
     "Virtual Drive 1 for Drive Group 2 has been created successfully."},
    {"bm.raid.vd.deleted", event_code::kVdDeleted, 30003, "info", 10,
     "Virtual Drive ${vd_id} for Drive Group ${dg_id} has been deleted.",
     "Virtual Drive 1 for Drive Group 2 has been deleted."},
    {"bm.raid.vd.stripe_cache_deleted", event_code::kVdStripeCacheDeleted, 30004, "info", 10,
     "Stripe cache for Virtual Drive ${vd_id} on Drive Group ${dg_id} has been deleted.",
     "Stripe cache for Virtual Drive 1 on Drive Group 2 has been deleted."},
    {"bm.raid.vd.stripe_cache_created", event_code::kVdStripeCacheCreated, 30005, "info", 10,
     "Stripe cache for Virtual Drive ${vd_id} on Drive Group ${dg_id} has been created successfully.",
     "Stripe cache for Virtual Drive 1 on Drive Group 2 has been created successfully."},
    {"bm.raid.vd.1_2_x_inconsist_fixed", event_code::kVd12xInconsistFixed, 30006, "info", 10,
     "DG${dg_id} inconsistency fixed at block ${dg_offset}: VD${vd_id} block ${vd_offset}",
     "DG2 inconsistency fixed at block 96~98: VD1 block 32~34"},
    {"bm.raid.vd.1_2_x_inconsist_found", event_code::kVd12xInconsistFound, 30007, "critical", 40,
     "DG${dg_id} inconsistency found at block ${dg_offset}: VD${vd_id} block ${vd_offset}",
     "DG2 inconsistency found at block 96~98: VD1 block 32~34"},
    {"bm.raid.ctlr.temperature_over_gpu_max", event_code::kCtlrTemperatureOverGpuMax, 40001, "warning", 20,
     "The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, which exceeds the GPU threshold of ${threshold_temp} degrees.",
     "The temperature of Controller 0 is currently 81 degrees, which exceeds the GPU threshold of 75 degrees."},
    {"bm.raid.ctlr.temperature_over_mem_max", event_code::kCtlrTemperatureOverMemMax, 40002, "warning", 20,
     "The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, which exceeds the GPU memory threshold of ${threshold_temp} degrees.",
     "The temperature of Controller 0 is currently 81 degrees, which exceeds the GPU memory threshold of 75 degrees."},
    {"bm.raid.ctlr.temperature_over_slowdown", event_code::kCtlrTemperatureOverSlowdown, 40003, "warning", 20,
     "The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, it will cause controller slowdown.",
     "The temperature of Controller 0 is currently 81 degrees, it will cause controller slowdown."},
    {"bm.raid.ctlr.temperature_over_shutdown", event_code::kCtlrTemperatureOverShutdown, 40004, "critical", 40,
     "The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, it will cause controller shutdown.",
     "The temperature of Controller 0 is currently 81 degrees, it will cause controller shutdown."},
    {"bm.raid.ctlr.throttle_application_clock_setting", event_code::kCtlrThrottleApplicationClockSetting, 40005, "warning", 20,
     "Controller ${ctlr_id} clocks are limited by current setting of applications clocks. Throttle error code: ${error_code}.",
     "Controller 0 clocks are limited by current setting of applications clocks. Throttle error code: 0x2."},
    {"bm.raid.ctlr.throttle_display_clock_setting", event_code::kCtlrThrottleDisplayClockSetting, 40006, "warning", 20,
     "Controller ${ctlr_id} clocks are constrained by the current setting of display clocks. Throttle error code: ${error_code}.",
     "Controller 0 clocks are constrained by the current setting of display clocks. Throttle error code: 0x2."},
    {"bm.raid.ctlr.throttle_hw_power_brake_slowdown", event_code::kCtlrThrottleHwPowerBrakeSlowdown, 40007, "warning", 20,
     "Controller ${ctlr_id} is experiencing a power brake slowdown due to external power brake assertion. Throttle error code: ${error_code}.",
     "Controller 0 is experiencing a power brake slowdown due to external power brake assertion. Throttle error code: 0x2."},
    {"bm.raid.ctlr.throttle_hw_slowdown", event_code::kCtlrThrottleHwSlowdown, 40008, "warning", 20,
     "Controller ${ctlr_id} is currently experiencing throttling and hardware slowdown. Throttle error code: ${error_code}.",
     "Controller 0 is currently experiencing throttling and hardware slowdown. Throttle error code: 0x2."},
    {"bm.raid.ctlr.throttle_hw_thermal_slowdown", event_code::kCtlrThrottleHwThermalSlowdown, 40009, "warning", 20,
     "The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, Controller ${ctlr_id} is undergoing thermal slowdown because of excessive hardware temperature. Throttle error code: ${error_code}.",
     "The temperature of Controller 0 is currently 81 degrees, Controller 0 is undergoing thermal slowdown because of excessive hardware temperature. Throttle error code: 0x2."},
    {"bm.raid.ctlr.throttle_sw_power_brake_slowdown", event_code::kCtlrThrottleSwPowerBrakeSlowdown, 40010, "warning", 20,
     "Controller ${ctlr_id}'s Software Power Scaling algorithm is actively reducing clock speeds below the requested levels. Throttle error code: ${error_code}.",
     "Controller 0's Software Power Scaling algorithm is actively reducing clock speeds below the requested levels. Throttle error code: 0x2."},
    {"bm.raid.ctlr.throttle_sw_thermal_slowdown", event_code::kCtlrThrottleSwThermalSlowdown, 40011, "warning", 20,
     "The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, Controller ${ctlr_id} is currently experiencing a software-triggered thermal slowdown. Throttle error code: ${error_code}.",
     "The temperature of Controller 0 is currently 81 degrees, Controller 0 is currently experiencing a software-triggered thermal slowdown. Throttle error code: 0x2."},
    {"bm.raid.ctlr.throttle_sync_boost", event_code::kCtlrThrottleSyncBoost, 40012, "warning", 20,
     "Controller ${ctlr_id} has been included in a Sync boost group, set up using nvidia-smi or DCGM. Throttle error code: ${error_code}.",
     "Controller 0 has been included in a Sync boost group, set up using nvidia-smi or DCGM. Throttle error code: 0x2."},
};

const EventKeys kSampleKeys = {
    {"avail_spare", "4"},
    {"ctlr_id", "0"},
    {"curr_temp", "81"},
    {"cx_new", "1"},
    {"cx_old", "0"},
    {"dg_id", "2"},
    {"dg_inters", "0~64"},
    {"dg_offset", "96~98"},
    {"dg_st", "failed"},
    {"error_code", "0x2"},
    {"pd_id", "5"},
    {"pd_ids", "3,4"},
    {"replaynr", "12"},
    {"spare_thresh", "10"},
    {"st_old", "online"},
    {"threshold_temp", "75"},
    {"threshold_wearout", "90"},
    {"vd_id", "1"},
    {"vd_offset", "32~34"},
    {"vd_offsets", "0~8"},
    {"wearout", "91"}
};

// Copies the protobuf message map into an ordered std::map so comparisons do not depend on the
// protobuf map's iteration order.
std::map<std::string, std::string> messages_of(const vornapi::EventJsonEntity& entity) {
  return {entity.messages().begin(), entity.messages().end()};
}

// Parses the built-in catalogue text and reports the parser's error on failure; an empty catalogue
// is returned then, so the callers' size checks fail instead of value() throwing.
EventCatalogue builtin() {
  std::string error;
  auto catalogue = ParseEventCatalogue(builtin_event_catalogue(), &error);
  EXPECT_TRUE(catalogue.has_value()) << error;
  return catalogue.value_or(EventCatalogue{});
}

TEST(BuiltinCatalogue, HoldsEveryTypeWithItsCodeSeverityAndMessage) {
  const EventCatalogue catalogue = builtin();
  // Both views hold exactly one entry per row, 72 in all; equal sizes in the code-keyed map also
  // mean no two built-in types share a code.
  EXPECT_EQ(catalogue.eventjson_map.size(), std::size(kBuiltinTypes));
  EXPECT_EQ(catalogue.event_types.size(), std::size(kBuiltinTypes));
  for (const BuiltinType& type : kBuiltinTypes) {
    // Tags every failure in this iteration with the type's name.
    SCOPED_TRACE(type.name);
    // The named constant must equal the row's number, tying event_codes.h to the catalogue.
    EXPECT_EQ(type.constant, type.code);

    const auto entity = catalogue.eventjson_map.find(type.name);
    ASSERT_NE(entity, catalogue.eventjson_map.end());
    // The JSON view keeps the severity as its original text, which the code-keyed view maps to a
    // number.
    EXPECT_EQ(entity->second.code(), type.code);
    EXPECT_EQ(entity->second.severity(), type.severity_text);
    // Each built-in type carries only message version "0".
    EXPECT_EQ(messages_of(entity->second),
              (std::map<std::string, std::string>{{"0", type.message}}));

    const auto entry = catalogue.event_types.find(type.code);
    ASSERT_NE(entry, catalogue.event_types.end());
    EXPECT_EQ(entry->second.severity, type.severity);
    // With only version 0 present, that version is the highest and supplies the message.
    EXPECT_EQ(entry->second.message_version, 0u);
    EXPECT_EQ(entry->second.message, type.message);
    // Expanding with the sample keys must reproduce the row's expanded text exactly.
    EXPECT_EQ(ExpandEventText(entry->second.message, kSampleKeys), type.expanded);
  }
}

TEST(ExpandEventText, FillsPlaceholdersInOnePassFromLeftToRight) {
  const struct {
    const char* text;
    EventKeys keys;
    const char* expanded;
  } cases[] = {
      {"Physical Drive ${pd_id} has been deleted.", {{"pd_id", "5"}},
       "Physical Drive 5 has been deleted."},
      {"Physical Drive ${pd_id} has been deleted.", {}, "Physical Drive ??? has been deleted."},
      {"DG${dg_id} inconsistency found at: DG block range: ${dg_offset}",
       {{"dg_id", "2"}, {"dg_offset", "96~98"}},
       "DG2 inconsistency found at: DG block range: 96~98"},
      {"${a}${a}-${b}", {{"a", "x"}, {"b", "y"}}, "xx-y"},
      // A value holding its own placeholder, or another one, stays as it is.
      {"PD ${pd_id}", {{"pd_id", "${pd_id}"}}, "PD ${pd_id}"},
      {"${a} ${b}", {{"a", "${b}"}, {"b", "2"}}, "${b} 2"},
      // What is not a placeholder stays text.
      {"${} $ {x} ${unclosed", {{"x", "1"}}, "${} $ {x} ${unclosed"},
      {"$${x}}", {{"x", "1"}}, "$1}"},
      // The name runs to the first closing brace.
      {"${a ${b}", {{"a ${b", "z"}}, "z"},
      {"", {{"a", "1"}}, ""},
  };
  for (const auto& c : cases) {
    // The input text goes into the failure message so the failing case can be told apart.
    EXPECT_EQ(ExpandEventText(c.text, c.keys), c.expanded) << c.text;
  }
}

TEST(ExpandEventText, HandlesLongValuesAndManyPlaceholders) {
  const std::string value(10000, 'v');
  std::string text;
  // 100 placeholders, each followed by a literal dot.
  for (int i = 0; i < 100; ++i) text += "${k}.";
  // Each placeholder becomes 10000 v's, plus its dot, so the result is 100 × 10001 = 1,000,100
  // characters.
  EXPECT_EQ(ExpandEventText(text, {{"k", value}}).size(), (value.size() + 1) * 100);
}

// Lets tests that only check success call without an error string, while ParseEventCatalogue still
// gets a pointer to a real string.
std::optional<EventCatalogue> parse(const std::string& text, std::string* error = nullptr) {
  std::string ignored;
  return ParseEventCatalogue(text, error != nullptr ? error : &ignored);
}

TEST(ParseEventCatalogue, TakesTheHighestMessageVersion) {
  // The version names "0", "2", "007" and " 1" read as 0, 2, 7 and 1, so "007" is the highest.
  const auto catalogue = parse(R"({"bm.raid.x": {"code": 7, "severity": "error",
      "messages": {"0": "old", "2": "new ${pd_id}", "007": "newest", " 1": "blank"}}})");
  ASSERT_TRUE(catalogue);
  const EventTypeEntry& entry = catalogue->event_types.at(7);
  // "error" maps to EVS_ERROR, 30 in the severity table below.
  EXPECT_EQ(entry.severity, vornapi::EVS_ERROR);
  EXPECT_EQ(entry.message_version, 7u);
  // The message comes from the highest version, not from the last one written or the longest one.
  EXPECT_EQ(entry.message, "newest");
  const std::map<std::string, std::string> messages = {
      {"0", "old"}, {"1", "blank"}, {"2", "new ${pd_id}"}, {"7", "newest"}};
  // eventjson_map keeps every version, keyed by the number written back in decimal, so "007"
  // becomes "7" and " 1" becomes "1".
  EXPECT_EQ(messages_of(catalogue->eventjson_map.at("bm.raid.x")), messages);
}

// A version name is read as the C library reads an unsigned number: a sign
// is taken, so "-1" is the largest version there is.
TEST(ParseEventCatalogue, ASignedVersionIsReadAsAnUnsignedNumber) {
  const auto catalogue = parse(R"({"bm.raid.x": {"code": 7, "severity": "error",
      "messages": {"0": "old", "-1": "minus one", "+3": "plus three"}}})");
  ASSERT_TRUE(catalogue);
  const EventTypeEntry& entry = catalogue->event_types.at(7);
  // "-1" wraps to 2^64 − 1, the largest version, so its text is chosen over "+3", which reads as
  // 3.
  EXPECT_EQ(entry.message_version, 18446744073709551615u);
  EXPECT_EQ(entry.message, "minus one");
  const std::map<std::string, std::string> messages = {
      {"0", "old"}, {"3", "plus three"}, {"18446744073709551615", "minus one"}};
  EXPECT_EQ(messages_of(catalogue->eventjson_map.at("bm.raid.x")), messages);
}

TEST(ParseEventCatalogue, MapsSeverityTexts) {
  // Matching is exact and case-sensitive: "Warning", the empty string and unknown names all fall
  // back to 10, the value for info.
  const struct {
    const char* text;
    std::int32_t severity;
  } cases[] = {{"info", 10},   {"warning", 20}, {"error", 30}, {"critical", 40},
               {"fatal", 50},  {"Warning", 10}, {"", 10},      {"panic", 10}};
  for (const auto& c : cases) {
    // Builds a catalogue with one type whose severity string is the case's text.
    const auto catalogue = parse(std::string(R"({"t": {"code": 1, "severity": ")") + c.text +
                                 R"(", "messages": {"0": "m"}}})");
    ASSERT_TRUE(catalogue) << c.text;
    EXPECT_EQ(catalogue->event_types.at(1).severity, c.severity) << c.text;
    // Whatever number it maps to, the JSON view keeps the severity text unchanged.
    EXPECT_EQ(catalogue->eventjson_map.at("t").severity(), c.text);
  }
}

TEST(ParseEventCatalogue, SameCodeTwiceTheLaterNameDecides) {
  // Both names carry code 5; b.second comes first in the text but sorts after a.first.
  const auto catalogue = parse(R"({
      "b.second": {"code": 5, "severity": "fatal", "messages": {"0": "from b"}},
      "a.first": {"code": 5, "severity": "info", "messages": {"0": "from a"}}})");
  ASSERT_TRUE(catalogue);
  // The code-keyed view holds a single entry for the shared code, taken from b.second, the name
  // that sorts later.
  EXPECT_EQ(catalogue->event_types.size(), 1u);
  EXPECT_EQ(catalogue->event_types.at(5).message, "from b");
  EXPECT_EQ(catalogue->event_types.at(5).severity, vornapi::EVS_FATAL);
  // The name-keyed view still holds both types.
  EXPECT_EQ(catalogue->eventjson_map.size(), 2u);
}

TEST(ParseEventCatalogue, AFloatCodeIsConverted) {
  const auto catalogue =
      parse(R"({"t": {"code": 10007.0, "severity": "info", "messages": {"0": "m"}}})");
  ASSERT_TRUE(catalogue);
  // A float with no fraction gives the same integer, 10007.
  EXPECT_EQ(catalogue->eventjson_map.at("t").code(), 10007u);
  // A fraction is dropped, as the conversion to an integer drops it.
  const auto fractions = parse(
      R"({"t": {"code": 10007.5, "severity": "info", "messages": {"0": "m"}},)"
      R"( "u": {"code": 0.99, "severity": "info", "messages": {"0": "m"}},)"
      R"( "v": {"code": -0.5, "severity": "info", "messages": {"0": "m"}}})");
  ASSERT_TRUE(fractions);
  // 10007.5 is truncated to 10007.
  EXPECT_EQ(fractions->eventjson_map.at("t").code(), 10007u);
  // The code-keyed entry is filed under the truncated integer.
  EXPECT_EQ(fractions->event_types.count(10007), 1u);
  EXPECT_EQ(fractions->eventjson_map.at("u").code(), 0u);
  // 0.99 and -0.5 both truncate toward zero to 0 and are accepted, while -1 and -1.0 are refused
  // further down.
  EXPECT_EQ(fractions->eventjson_map.at("v").code(), 0u);
  // The largest whole numbers on either side of the range's end.
  const auto top = parse(
      R"({"t": {"code": 18446744073709551615, "severity": "info", "messages": {"0": "m"}},)"
      R"( "u": {"code": 1.8446744073709550e19, "severity": "info", "messages": {"0": "m"}}})");
  ASSERT_TRUE(top);
  // Written as an integer, 2^64 − 1 is taken exactly.
  EXPECT_EQ(top->eventjson_map.at("t").code(), 18446744073709551615u);
  // Read as a double, the literal becomes the largest double below 2^64, 2^64 − 2048 =
  // 18446744073709549568, still in range.
  EXPECT_EQ(top->eventjson_map.at("u").code(), 18446744073709549568u);
}

TEST(ParseEventCatalogue, RefusesMalformedCatalogues) {
  // Each text must both fail and leave a non-empty error. The cases are bad JSON; a non-object top
  // level or entity; text after the closing brace, including a // comment; a missing or wrongly
  // typed code, severity or messages; codes outside the unsigned 64-bit range; an empty messages
  // object; version names that are not numbers or that overflow; and message text that is not a
  // string.
  const char* cases[] = {
      "",
      "not json",
      R"([1, 2])",
      R"({"t": {"code": 1, "severity": "info", "messages": {"0": "m"}}} // note)",
      R"({"t": 5})",
      R"({"t": {"severity": "info", "messages": {"0": "m"}}})",
      R"({"t": {"code": "1", "severity": "info", "messages": {"0": "m"}}})",
      R"({"t": {"code": true, "severity": "info", "messages": {"0": "m"}}})",
      // Codes no unsigned 64-bit integer holds.
      R"({"": {"code": 3e77}})",
      R"({"t": {"code": 3e77, "severity": "info", "messages": {"0": "m"}}})",
      R"({"t": {"code": 18446744073709551616, "severity": "info", "messages": {"0": "m"}}})",
      R"({"t": {"code": -1, "severity": "info", "messages": {"0": "m"}}})",
      R"({"t": {"code": -1.0, "severity": "info", "messages": {"0": "m"}}})",
      R"({"t": {"code": 1, "messages": {"0": "m"}}})",
      R"({"t": {"code": 1, "severity": 10, "messages": {"0": "m"}}})",
      R"({"t": {"code": 1, "severity": "info"}})",
      R"({"t": {"code": 1, "severity": "info", "messages": ["m"]}})",
      R"({"t": {"code": 1, "severity": "info", "messages": {}}})",
      R"({"t": {"code": 1, "severity": "info", "messages": {"v1": "m"}}})",
      R"({"t": {"code": 1, "severity": "info", "messages": {"-": "m"}}})",
      R"({"t": {"code": 1, "severity": "info", "messages": {"99999999999999999999": "m"}}})",
      R"({"t": {"code": 1, "severity": "info", "messages": {"0": 3}}})",
  };
  for (const char* text : cases) {
    std::string error;
    // parse returns an optional, so EXPECT_FALSE checks that no catalogue came back.
    EXPECT_FALSE(parse(text, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(EventCodes, StateTransitionsHaveTheirCodes) {
  // Each pair is a PD state and the code expected, with -1 meaning no event. States 1 and 3 to 8
  // map to state_online, state_failed, state_offline, state_rebuild, state_missing,
  // state_unconfigured_good and state_unconfigured_bad in kBuiltinTypes; 0, 2, 9, 10 and -1 have
  // none.
  const std::pair<std::int32_t, int> pd_cases[] = {
      {0, -1},     {1, 10004}, {2, -1},    {3, 10001}, {4, 10002}, {5, 10005},
      {6, 10003},  {7, 10006}, {8, 10000}, {9, -1},    {10, -1},   {-1, -1}};
  for (const auto& [state, code] : pd_cases) EXPECT_EQ(pd_state_event_code(state), code) << state;

  // DG states 1 to 9 map to offline, optimal, degraded, partially degraded, recovery, failed,
  // init, resync and rescue; 0, 10 and -7 have none.
  const std::pair<std::int32_t, int> dg_cases[] = {
      {0, -1},    {1, 20001}, {2, 20005}, {3, 20002}, {4, 20004}, {5, 20006},
      {6, 20000}, {7, 20007}, {8, 20008}, {9, 20003}, {10, -1},   {-7, -1}};
  for (const auto& [state, code] : dg_cases) EXPECT_EQ(dg_state_event_code(state), code) << state;
}

// The localisation file on the simulated machine.
class CatalogueFile : public test::SimMachineTest {
 protected:
  // Writes the text at the host path that os::to_host_path gives for kEventCatalogueFile, creating
  // its directories first; binary mode keeps the bytes unchanged.
  void write_file(const std::string& text) {
    const auto path = os::to_host_path(kEventCatalogueFile);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // Captures the log lines emitted during each test for the checks below.
  test::LogCapture logs;
};

TEST_F(CatalogueFile, AbsentFileMeansTheBuiltInCatalogue) {
  // With no file present, loading falls back to the built-in catalogue.
  const auto catalogue = LoadEventCatalogue();
  ASSERT_TRUE(catalogue);
  // 72 is the row count of kBuiltinTypes.
  EXPECT_EQ(catalogue->eventjson_map.size(), 72u);
  // The fallback is logged at info level.
  EXPECT_TRUE(logs.contains(spdlog::level::info, "No L10N file found, using built-in EN-US"));
}

TEST_F(CatalogueFile, UnopenableFileMeansTheBuiltInCatalogue) {
  write_file("{}");
  // The file exists, but every attempt to open it fails with access denied.
  machine().handles().host_file_faults().fail({sim::HostFileOp::kCreate, kEventCatalogueFile},
                                              os::err::kAccessDenied, sim::kAlways);
  const auto catalogue = LoadEventCatalogue();
  ASSERT_TRUE(catalogue);
  // An unopenable file is treated like an absent one, not as a parse failure.
  EXPECT_EQ(catalogue->eventjson_map.size(), 72u);
  EXPECT_TRUE(logs.contains(spdlog::level::info, "No L10N file found, using built-in EN-US"));
}

TEST_F(CatalogueFile, PresentFileReplacesTheBuiltInCatalogueWhole) {
  write_file(R"({"bm.raid.pd.created": {"code": 10007, "severity": "warning",
      "messages": {"0": "Laufwerk ${pd_id} angelegt.", "1": "Laufwerk ${pd_id} ist da."}}})");
  const auto catalogue = LoadEventCatalogue();
  ASSERT_TRUE(catalogue);
  // The file replaces the catalogue rather than merging with it: only its one type is present, and
  // pd.deleted's code 10008 is gone.
  EXPECT_EQ(catalogue->eventjson_map.size(), 1u);
  EXPECT_EQ(catalogue->event_types.count(10008), 0u);
  const EventTypeEntry& entry = catalogue->event_types.at(10007);
  // The highest version, "1", supplies the message.
  EXPECT_EQ(entry.message_version, 1u);
  // The file says "warning", while the built-in pd.created is info.
  EXPECT_EQ(entry.severity, vornapi::EVS_WARN);
  // The chosen version-1 text is the one expanded.
  EXPECT_EQ(ExpandEventText(entry.message, {{"pd_id", "3"}}), "Laufwerk 3 ist da.");
  // A file that loaded produces no fallback message.
  EXPECT_FALSE(logs.mentions("No L10N file found"));
}

TEST_F(CatalogueFile, InvalidFileFailsWithoutFallingBack) {
  write_file(R"({"bm.raid.pd.created": {"code": 10007, "severity": "info"}})");
  // A file that fails to parse yields no catalogue at all; the built-in one is not used in its
  // place.
  EXPECT_FALSE(LoadEventCatalogue());
  bool logged = false;
  for (const auto& line : logs.lines()) {
    // rfind from position 0 only matches at the start, so this checks for an error-level line
    // starting with the prefix.
    logged |= line.level == spdlog::level::err &&
              line.text.rfind("Parsing L10N json file failed: ", 0) == 0;
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace vorna
