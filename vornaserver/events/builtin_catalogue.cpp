// The built-in English event catalogue: 72 types, each with one message of
// version "0". The legacy type (code 0) has an empty message: rows carried
// over from the old table hold their text in their keys.
#include "vornaserver/events/event_catalogue.h"

namespace vorna {

// Returns the event catalogue as JSON text. It is an object keyed by dotted type names, each with
// a numeric code, a severity word and messages keyed by version. Codes are grouped by subject:
// 10000s for physical drives, 20000s for drive groups, 30000s for virtual drives and 40001 upward
// for controllers.
std::string_view builtin_event_catalogue() {
  // The raw literal with the json delimiter lets quotes, apostrophes and parentheses appear
  // unescaped, and the text begins with a newline. Each ${name} in a message names an event key.
  // update_state records pd_id and st_old, which matches the placeholders of the pd.state entries.
  // A new entry needs its placeholders to match the keys its caller passes. Because JSON forbids a
  // trailing comma, the entry before the closing brace carries none.
  static constexpr std::string_view kText = R"json(
{
  "bm.raid.legacy": {"code": 0, "severity": "info", "messages": {"0": ""}},
  "bm.raid.pd.state_unconfigured_bad": {"code": 10000, "severity": "warning", "messages": {"0": "Physical Drive ${pd_id} state has transitioned from ${st_old} to unconfigure bad."}},
  "bm.raid.pd.state_failed": {"code": 10001, "severity": "critical", "messages": {"0": "Physical Drive ${pd_id} state has transitioned from ${st_old} to failed."}},
  "bm.raid.pd.state_offline": {"code": 10002, "severity": "warning", "messages": {"0": "Physical Drive ${pd_id} state has transitioned from ${st_old} to offline."}},
  "bm.raid.pd.state_missing": {"code": 10003, "severity": "critical", "messages": {"0": "Physical Drive ${pd_id} state has transitioned from ${st_old} to missing."}},
  "bm.raid.pd.state_online": {"code": 10004, "severity": "info", "messages": {"0": "Physical Drive ${pd_id} state has transitioned from ${st_old} to online."}},
  "bm.raid.pd.state_rebuild": {"code": 10005, "severity": "info", "messages": {"0": "Physical Drive ${pd_id} state has transitioned from ${st_old} to rebuild."}},
  "bm.raid.pd.state_unconfigured_good": {"code": 10006, "severity": "info", "messages": {"0": "Physical Drive ${pd_id} state has transitioned from ${st_old} to unconfigured good."}},
  "bm.raid.pd.created": {"code": 10007, "severity": "info", "messages": {"0": "Physical Drive ${pd_id} has been successfully created."}},
  "bm.raid.pd.deleted": {"code": 10008, "severity": "info", "messages": {"0": "Physical Drive ${pd_id} has been deleted."}},
  "bm.raid.pd.hot_plugged": {"code": 10009, "severity": "info", "messages": {"0": "Physical Drive ${pd_id} has been hot-plugged."}},
  "bm.raid.pd.hot_removed": {"code": 10010, "severity": "warning", "messages": {"0": "Physical Drive ${pd_id} has been hot-removed."}},
  "bm.raid.pd.smart_temperature_warning": {"code": 10011, "severity": "warning", "messages": {"0": "The temperature of Physical Drive ${pd_id} is currently ${curr_temp} degrees, which exceeds the warning threshold of ${threshold_temp} degrees. Critical Warning error code: ${error_code}."}},
  "bm.raid.pd.smart_temperature_critical": {"code": 10012, "severity": "critical", "messages": {"0": "The temperature of Physical Drive ${pd_id} is currently ${curr_temp} degrees, which exceeds the critical threshold of ${threshold_temp} degrees. Critical Warning error code: ${error_code}."}},
  "bm.raid.pd.smart_falls_below_spare_threshold": {"code": 10013, "severity": "critical", "messages": {"0": "The available spare capacity ${avail_spare}% of Physical Drive ${pd_id} has fallen below the threshold ${spare_thresh}%. Critical Warning error code: ${error_code}."}},
  "bm.raid.pd.smart_degraded": {"code": 10014, "severity": "critical", "messages": {"0": "The NVM subsystem reliability of Physical Drive ${pd_id} has been degraded due to significant media related errors or any internal error that degrades NVM subsystem reliability. Critical Warning error code: ${error_code}."}},
  "bm.raid.pd.smart_read_only": {"code": 10015, "severity": "critical", "messages": {"0": "All of the media of Physical Drive ${pd_id} has been placed in read only mode. Critical Warning error code: ${error_code}."}},
  "bm.raid.pd.smart_backup_device_failed": {"code": 10016, "severity": "critical", "messages": {"0": "The volatile memory backup device of Physical Drive ${pd_id} has failed. Critical Warning error code: ${error_code}."}},
  "bm.raid.pd.smart_persistent_memory_region_read_only": {"code": 10017, "severity": "critical", "messages": {"0": "The Persistent Memory Region of Physical Drive ${pd_id} has become read-only or unreliable. Critical Warning error code: ${error_code}."}},
  "bm.raid.pd.smart_wearout_warning": {"code": 10018, "severity": "warning", "messages": {"0": "Physical Drive ${pd_id} is currently experiencing a wearout level of ${wearout}, surpassing the warning threshold of ${threshold_wearout}."}},
  "bm.raid.pd.smart_wearout_critical": {"code": 10019, "severity": "critical", "messages": {"0": "Physical Drive ${pd_id} is currently experiencing a wearout level of ${wearout}, surpassing the critical threshold of ${threshold_wearout}."}},
  "bm.raid.dg.state_failed": {"code": 20000, "severity": "fatal", "messages": {"0": "Drive Group ${dg_id} state has transitioned from ${st_old} to failed."}},
  "bm.raid.dg.state_offline": {"code": 20001, "severity": "critical", "messages": {"0": "Drive Group ${dg_id} state has transitioned from ${st_old} to offline."}},
  "bm.raid.dg.state_degraded": {"code": 20002, "severity": "critical", "messages": {"0": "Drive Group ${dg_id} state has transitioned from ${st_old} to degraded."}},
  "bm.raid.dg.state_rescue": {"code": 20003, "severity": "warning", "messages": {"0": "Drive Group ${dg_id} state has transitioned from ${st_old} to rescue."}},
  "bm.raid.dg.state_partially_degraded": {"code": 20004, "severity": "warning", "messages": {"0": "Drive Group ${dg_id} state has transitioned from ${st_old} to partially degraded."}},
  "bm.raid.dg.state_optimal": {"code": 20005, "severity": "info", "messages": {"0": "Drive Group ${dg_id} state has transitioned from ${st_old} to optimal."}},
  "bm.raid.dg.state_recovery": {"code": 20006, "severity": "info", "messages": {"0": "Drive Group ${dg_id} state has transitioned from ${st_old} to recovery."}},
  "bm.raid.dg.state_init": {"code": 20007, "severity": "info", "messages": {"0": "Drive Group ${dg_id} state has transitioned from ${st_old} to init."}},
  "bm.raid.dg.state_resync": {"code": 20008, "severity": "info", "messages": {"0": "Drive Group ${dg_id} state has transitioned from ${st_old} to resync."}},
  "bm.raid.dg.created": {"code": 20009, "severity": "info", "messages": {"0": "Drive Group ${dg_id} has been successfully created."}},
  "bm.raid.dg.deleted": {"code": 20010, "severity": "info", "messages": {"0": "Drive Group ${dg_id} has been deleted."}},
  "bm.raid.dg.cc_aborted_manually": {"code": 20011, "severity": "info", "messages": {"0": "Consistency Check for Drive Group ${dg_id} has been manually aborted."}},
  "bm.raid.dg.cc_aborted_dg_deletion": {"code": 20012, "severity": "info", "messages": {"0": "Consistency Check for Drive Group ${dg_id} has been aborted due to the deletion of the Drive Group."}},
  "bm.raid.dg.cc_aborted_cx_migration": {"code": 20013, "severity": "info", "messages": {"0": "Consistency Check for Drive Group ${dg_id} was aborted due to the Drive Group migrating from Controller ${cx_old} to ${cx_new}."}},
  "bm.raid.dg.cc_aborted_dg_inactive": {"code": 20014, "severity": "info", "messages": {"0": "Consistency Check for Drive Group ${dg_id} has been aborted due to the Drive Group's state transitioning to ${dg_st}."}},
  "bm.raid.dg.cc_completed_manual": {"code": 20015, "severity": "info", "messages": {"0": "Manual Consistency Check for Drive Group ${dg_id} has been completed."}},
  "bm.raid.dg.cc_completed_scheduled": {"code": 20016, "severity": "info", "messages": {"0": "Scheduled Consistency Check for Drive Group ${dg_id} has completed."}},
  "bm.raid.dg.cc_started_manual": {"code": 20017, "severity": "info", "messages": {"0": "Manual Consistency Check for Drive Group ${dg_id} has started."}},
  "bm.raid.dg.cc_started_scheduled": {"code": 20018, "severity": "info", "messages": {"0": "Scheduled Consistency Check for Drive Group ${dg_id} has started."}},
  "bm.raid.dg.cc_inconsist_fixed": {"code": 20019, "severity": "info", "messages": {"0": "Inconsistency in Drive Group ${dg_id} has been fixed at: Drive Group block range: ${dg_inters}."}},
  "bm.raid.dg.cc_inconsist_found": {"code": 20020, "severity": "critical", "messages": {"0": "Inconsistency detected in Drive Group ${dg_id} at: Drive Group block range: ${dg_inters}."}},
  "bm.raid.dg.cc_aborted_stop_on_error": {"code": 20021, "severity": "critical", "messages": {"0": "Consistency Check for Drive Group ${dg_id} has been aborted due to the 'stop_on_error' policy."}},
  "bm.raid.dg.cc_aborted_inconsist": {"code": 20022, "severity": "critical", "messages": {"0": "Consistency Check for Drive Group ${dg_id} has been aborted due to numerous inconsistencies found and fixed."}},
  "bm.raid.dg.jr_started": {"code": 20023, "severity": "info", "messages": {"0": "Journal Replay for Drive Group ${dg_id} has started."}},
  "bm.raid.dg.jr_done": {"code": 20024, "severity": "info", "messages": {"0": "Journal Replay for Drive Group ${dg_id} has been completed. Entry replayed ${replaynr}."}},
  "bm.raid.dg.jr_waited": {"code": 20025, "severity": "critical", "messages": {"0": "Journal Replay for Drive Group ${dg_id} has been waiting Physical Drive ${pd_ids} to be active."}},
  "bm.raid.dg.jr_corrupted": {"code": 20026, "severity": "critical", "messages": {"0": "Journal Replay for Drive Group ${dg_id} has been aborted due to inconsistency detected on journal."}},
  "bm.raid.dg.1_2_x_cc_start": {"code": 20027, "severity": "info", "messages": {"0": "DG${dg_id} CC has started."}},
  "bm.raid.dg.1_2_x_inconsist_fixed": {"code": 20028, "severity": "info", "messages": {"0": "DG${dg_id} inconsistency fixed at block ${dg_offset}"}},
  "bm.raid.dg.1_2_x_inconsist_found": {"code": 20029, "severity": "critical", "messages": {"0": "DG${dg_id} inconsistency found at: DG block range: ${dg_offset}"}},
  "bm.raid.dg.1_2_x_cc_completed": {"code": 20030, "severity": "info", "messages": {"0": "DG${dg_id} CC has completed."}},
  "bm.raid.vd.inconsist_fixed": {"code": 30000, "severity": "info", "messages": {"0": "Inconsistency for Virtual Drive ${vd_id} within Drive Group ${dg_id} has been fixed at: Virtual Drive block range: ${vd_offsets}."}},
  "bm.raid.vd.inconsist_found": {"code": 30001, "severity": "critical", "messages": {"0": "Inconsistency found in Virtual Drive ${vd_id} of Drive Group ${dg_id} at: Virtual Drive block range: ${vd_offsets}."}},
  "bm.raid.vd.created": {"code": 30002, "severity": "info", "messages": {"0": "Virtual Drive ${vd_id} for Drive Group ${dg_id} has been created successfully."}},
  "bm.raid.vd.deleted": {"code": 30003, "severity": "info", "messages": {"0": "Virtual Drive ${vd_id} for Drive Group ${dg_id} has been deleted."}},
  "bm.raid.vd.stripe_cache_deleted": {"code": 30004, "severity": "info", "messages": {"0": "Stripe cache for Virtual Drive ${vd_id} on Drive Group ${dg_id} has been deleted."}},
  "bm.raid.vd.stripe_cache_created": {"code": 30005, "severity": "info", "messages": {"0": "Stripe cache for Virtual Drive ${vd_id} on Drive Group ${dg_id} has been created successfully."}},
  "bm.raid.vd.1_2_x_inconsist_fixed": {"code": 30006, "severity": "info", "messages": {"0": "DG${dg_id} inconsistency fixed at block ${dg_offset}: VD${vd_id} block ${vd_offset}"}},
  "bm.raid.vd.1_2_x_inconsist_found": {"code": 30007, "severity": "critical", "messages": {"0": "DG${dg_id} inconsistency found at block ${dg_offset}: VD${vd_id} block ${vd_offset}"}},
  "bm.raid.ctlr.temperature_over_gpu_max": {"code": 40001, "severity": "warning", "messages": {"0": "The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, which exceeds the GPU threshold of ${threshold_temp} degrees."}},
  "bm.raid.ctlr.temperature_over_mem_max": {"code": 40002, "severity": "warning", "messages": {"0": "The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, which exceeds the GPU memory threshold of ${threshold_temp} degrees."}},
  "bm.raid.ctlr.temperature_over_slowdown": {"code": 40003, "severity": "warning", "messages": {"0": "The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, it will cause controller slowdown."}},
  "bm.raid.ctlr.temperature_over_shutdown": {"code": 40004, "severity": "critical", "messages": {"0": "The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, it will cause controller shutdown."}},
  "bm.raid.ctlr.throttle_application_clock_setting": {"code": 40005, "severity": "warning", "messages": {"0": "Controller ${ctlr_id} clocks are limited by current setting of applications clocks. Throttle error code: ${error_code}."}},
  "bm.raid.ctlr.throttle_display_clock_setting": {"code": 40006, "severity": "warning", "messages": {"0": "Controller ${ctlr_id} clocks are constrained by the current setting of display clocks. Throttle error code: ${error_code}."}},
  "bm.raid.ctlr.throttle_hw_power_brake_slowdown": {"code": 40007, "severity": "warning", "messages": {"0": "Controller ${ctlr_id} is experiencing a power brake slowdown due to external power brake assertion. Throttle error code: ${error_code}."}},
  "bm.raid.ctlr.throttle_hw_slowdown": {"code": 40008, "severity": "warning", "messages": {"0": "Controller ${ctlr_id} is currently experiencing throttling and hardware slowdown. Throttle error code: ${error_code}."}},
  "bm.raid.ctlr.throttle_hw_thermal_slowdown": {"code": 40009, "severity": "warning", "messages": {"0": "The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, Controller ${ctlr_id} is undergoing thermal slowdown because of excessive hardware temperature. Throttle error code: ${error_code}."}},
  "bm.raid.ctlr.throttle_sw_power_brake_slowdown": {"code": 40010, "severity": "warning", "messages": {"0": "Controller ${ctlr_id}'s Software Power Scaling algorithm is actively reducing clock speeds below the requested levels. Throttle error code: ${error_code}."}},
  "bm.raid.ctlr.throttle_sw_thermal_slowdown": {"code": 40011, "severity": "warning", "messages": {"0": "The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, Controller ${ctlr_id} is currently experiencing a software-triggered thermal slowdown. Throttle error code: ${error_code}."}},
  "bm.raid.ctlr.throttle_sync_boost": {"code": 40012, "severity": "warning", "messages": {"0": "Controller ${ctlr_id} has been included in a Sync boost group, set up using nvidia-smi or DCGM. Throttle error code: ${error_code}."}}
}
)json";
  // Both the view and the literal it refers to have static storage, so every call returns the same
  // text without allocating, and the view stays valid for the whole program.
  return kText;
}

}  // namespace vorna
