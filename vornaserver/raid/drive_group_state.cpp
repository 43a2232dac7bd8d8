/*
 * Derives a drive group's state and flags from its mode, flags and members alone. UpdateState
 * picks the scan for the RAID mode, which walks the members into a ScanResult. It then applies the
 * rescue, init and resync rules in that order and resets a failed group's flags. ScanContext hands
 * the input's flags to the scans, which share no other state. RecordDGStateChange separately turns
 * a state change into an event.
 */
#include "vornaserver/raid/drive_group_state.h"

#include <spdlog/spdlog.h>

#include <cstddef>
#include <string>

#include "vornaserver/api/proto/vornaapi_private.pb.h"
#include "vornaserver/api/proto/vornaapi_public.pb.h"
#include "vornaserver/events/event_codes.h"
#include "vornaserver/events/event_db.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/states/state_text.h"

namespace vorna {
namespace {

// Dropped together when a group fails, with DGF_INCONSISTENT set in their place.
constexpr std::uint32_t kBackgroundFlags =
    vornapi::DGF_INIT | vornapi::DGF_RESYNC | vornapi::DGF_ZERO_INIT;

bool is_online(const DriveGroupMemberState& m) { return m.state == vornapi::PDS_ONLINE; }
bool is_rebuilding(const DriveGroupMemberState& m) { return m.state == vornapi::PDS_REBUILD; }

// What a member scan leaves for the rules after it.
struct ScanResult {
  std::int32_t state = vornapi::DGS_OPTIMAL;
  // A stale member ended the scan: the rescue rule does not apply.
  bool skip_rescue = false;
  // A second copy of the data exists, so a mirrored group can resync.
  bool resync_possible = false;
};

class ScanContext {
 public:
  explicit ScanContext(const DriveGroupStateInput& input) : input_(input) {}
  bool has(std::uint32_t flag) const { return (input_.flags & flag) != 0; }
  bool rescue() const { return has(vornapi::DGF_RESCUE); }
  bool init() const { return has(vornapi::DGF_INIT); }
  bool resync() const { return has(vornapi::DGF_RESYNC); }
  // Under rescue a rebuilding member still serves, unless the group is
  // already offline.
  bool counts_as_lost(const DriveGroupMemberState& m, std::int32_t state) const {
    // Example: under DGF_RESCUE a rebuilding member of a degraded group is not lost, but once the
    // scan has reached offline the same member is.
    return !(rescue() && is_rebuilding(m) && state != vornapi::DGS_OFFLINE);
  }
  const DriveGroupStateInput& input() const { return input_; }

 private:
  const DriveGroupStateInput& input_;
};

// Once a scan has reached recovery it stays there: a later member that is merely out gives
// recovery, not degraded.
std::int32_t recovery_or_degraded(const DriveGroupMemberState& m, std::int32_t state) {
  return is_rebuilding(m) || state == vornapi::DGS_RECOVERY ? vornapi::DGS_RECOVERY
                                                            : vornapi::DGS_DEGRADED;
}

// Ends a scan once more members are stale, or lost, than the group tolerates.
template <typename Count>
bool too_many_losses(ScanResult& r, Count stale, Count lost, Count tolerated) {
  // Stale is checked first, so failed wins when both limits are passed. For a two-way mirror the
  // tolerance is 1, so a second stale member fails the group.
  if (stale > tolerated) {
    r.state = vornapi::DGS_FAILED;
    return true;
  }
  if (lost > tolerated) {
    r.state = vornapi::DGS_OFFLINE;
    return true;
  }
  return false;
}

// A degraded group that still holds a full copy somewhere is only partially so.
ScanResult with_partial_mark(ScanResult r, bool partial) {
  if (r.state == vornapi::DGS_DEGRADED && partial) r.state = vornapi::DGS_PARTIALLY_DEGRADED;
  return r;
}

ScanResult scan_raid0(const ScanContext& ctx) {
  ScanResult r;
  for (const auto& m : ctx.input().members) {
    if (is_online(m)) continue;
    // Under rescue the stale check is skipped: a rebuilding member passes, and any other one sets
    // offline without ending the scan.
    if (ctx.rescue()) {
      if (!is_rebuilding(m)) r.state = vornapi::DGS_OFFLINE;
      continue;
    }
    if (m.stale) {
      r.state = vornapi::DGS_FAILED;
      r.skip_rescue = true;
      return r;
    }
    r.state = vornapi::DGS_OFFLINE;
  }
  return r;
}

ScanResult scan_raid1(const ScanContext& ctx) {
  ScanResult r;
  const std::size_t n = ctx.input().members.size();
  // copies counts online and rebuilding members. A second copy means a resync has a source, and a
  // second online member also marks the group partial.
  std::size_t online = 0, copies = 0, stale = 0, lost = 0;
  bool partial = false;
  for (const auto& m : ctx.input().members) {
    if (is_online(m)) {
      if (++copies == 2) r.resync_possible = true;
      if (++online == 2) partial = r.resync_possible = true;
      continue;
    }
    if (is_rebuilding(m) && ++copies == 2) r.resync_possible = true;
    if (!ctx.rescue() && m.stale) {
      ++stale;
      // Under init the first stale member fails the group at once, and a lost one sets offline and
      // skips the tolerance check.
      if (ctx.init()) {
        r.state = vornapi::DGS_FAILED;
        r.skip_rescue = true;
        return r;
      }
    }
    if (ctx.counts_as_lost(m, r.state)) {
      ++lost;
      if (ctx.init()) {
        r.state = vornapi::DGS_OFFLINE;
        continue;
      }
    }
    // Every member stale, or every member lost.
    if (too_many_losses(r, stale, lost, n - 1)) return r;
    r.state = recovery_or_degraded(m, r.state);
  }
  return with_partial_mark(r, partial);
}

ScanResult scan_raid10(const ScanContext& ctx) {
  ScanResult r;
  const auto& members = ctx.input().members;
  const std::size_t n = members.size();
  bool partial = false;
  // Members pair from both ends: for n = 4 the pairs are 0 with 3, then 1 with 2.
  for (std::size_t i = 0; i < n / 2; ++i) {
    const auto& a = members[i];
    const auto& b = members[n - 1 - i];
    // Under init a stale member fails the group and any other gap sets offline. Once offline,
    // every later pair only checks for stale members.
    if (ctx.init()) {
      if (a.stale || b.stale) {
        r.state = vornapi::DGS_FAILED;
        return r;
      }
      if (r.state == vornapi::DGS_OFFLINE || !is_online(a) || !is_online(b)) {
        r.state = vornapi::DGS_OFFLINE;
        continue;
      }
    }
    if (is_online(a) && is_online(b)) {
      partial = r.resync_possible = true;
    } else if (is_online(a) || is_online(b)) {
      // With one member online, a rebuilding partner or an earlier pair in recovery gives recovery
      // with a resync source; otherwise the pair gives degraded.
      const auto& other = is_online(a) ? b : a;
      if (is_rebuilding(other) || r.state == vornapi::DGS_RECOVERY) {
        r.state = vornapi::DGS_RECOVERY;
        r.resync_possible = true;
      } else {
        r.state = vornapi::DGS_DEGRADED;
      }
    } else {
      // Neither member is online. Under rescue, a pair with no rebuilding member sets offline and
      // the scan goes on; otherwise the pair ends the scan, failed only when both members are
      // stale.
      if (ctx.rescue() && !is_rebuilding(a) && !is_rebuilding(b)) {
        r.state = vornapi::DGS_OFFLINE;
        continue;
      }
      r.state = a.stale && b.stale ? vornapi::DGS_FAILED : vornapi::DGS_OFFLINE;
      return r;
    }
  }
  return with_partial_mark(r, partial);
}

ScanResult scan_parity(const ScanContext& ctx) {
  ScanResult r;
  const auto n = static_cast<std::int64_t>(ctx.input().members.size());
  const std::int64_t p = ctx.input().parity_count;
  std::int64_t online_left = n, stale = 0, lost = 0;
  // Cleared once parity_count members are out. For RAID6 with n = 6 and parity_count 2, one member
  // out leaves 5 > 4 online and keeps it; a second leaves 4 and clears it.
  bool partial = true;
  for (const auto& m : ctx.input().members) {
    if (is_online(m)) continue;
    --online_left;
    if (!ctx.rescue() && m.stale) {
      ++stale;
      // Init or resync needs every member: a stale one fails the group, and a lost one sets
      // offline and skips the partial and tolerance checks.
      if (ctx.init() || ctx.resync()) {
        r.state = vornapi::DGS_FAILED;
        r.skip_rescue = true;
        return r;
      }
    }
    if (ctx.counts_as_lost(m, r.state)) {
      ++lost;
      if (ctx.init() || ctx.resync()) {
        r.state = vornapi::DGS_OFFLINE;
        continue;
      }
    }
    if (online_left <= n - p) partial = false;
    if (too_many_losses(r, stale, lost, p)) return r;
    r.state = recovery_or_degraded(m, r.state);
  }
  return with_partial_mark(r, partial);
}

DriveGroupStateResult unchanged(const DriveGroupStateInput& input) {
  return {input.state, input.flags};
}

}  // namespace

DriveGroupStateResult UpdateState(const DriveGroupStateInput& input) {
  const ScanContext ctx(input);
  std::uint32_t flags = input.flags;
  // The flag is set by an earlier failed result, so such a group stays failed unless a rescue is
  // asked for.
  if (ctx.has(vornapi::DGF_INCONSISTENT) && !ctx.rescue()) {
    return {vornapi::DGS_FAILED, flags};
  }

  ScanResult scan;
  switch (input.mode) {
    case vornapi::DGM_RAID0: scan = scan_raid0(ctx); break;
    case vornapi::DGM_RAID1: scan = scan_raid1(ctx); break;
    case vornapi::DGM_RAID10: scan = scan_raid10(ctx); break;
    case vornapi::DGM_RAID5:
    case vornapi::DGM_RAID6: scan = scan_parity(ctx); break;
    default:
      spdlog::error("Unknown DG{} mode: {}", input.dg_id, input.mode);
      return unchanged(input);
  }
  std::int32_t state = scan.state;

  // Unless a stale member ended the scan, rescue turns offline into failed and any other scanned
  // state into rescue.
  if (ctx.rescue() && !scan.skip_rescue) {
    state = state == vornapi::DGS_OFFLINE ? vornapi::DGS_FAILED : vornapi::DGS_RESCUE;
  }
  if (ctx.init() && state == vornapi::DGS_OPTIMAL) state = vornapi::DGS_INIT;

  const bool parity_mode = input.mode == vornapi::DGM_RAID5 || input.mode == vornapi::DGM_RAID6;
  if (ctx.resync() && state != vornapi::DGS_FAILED && state != vornapi::DGS_OFFLINE &&
      state != vornapi::DGS_RESCUE) {
    // A parity group resyncs only from optimal, and any other state here, INIT included, fails. A
    // mirrored group resyncs when its scan found a second copy, and a degraded one without a
    // second copy drops DGF_RESYNC.
    if (parity_mode) {
      state = state == vornapi::DGS_OPTIMAL ? vornapi::DGS_RESYNC : vornapi::DGS_FAILED;
    } else if (scan.resync_possible) {
      state = vornapi::DGS_RESYNC;
    } else if (state == vornapi::DGS_DEGRADED) {
      flags &= ~static_cast<std::uint32_t>(vornapi::DGF_RESYNC);
    } else {
      spdlog::error("Unexpected DG{} state: {}", input.dg_id, state);
      return unchanged(input);
    }
  }

  // This flag is what the inconsistency check at the top catches on later calls.
  if (state == vornapi::DGS_FAILED) {
    flags = (flags & ~kBackgroundFlags) | vornapi::DGF_INCONSISTENT;
  }
  return {state, flags};
}

// The event code follows the new state, and the old state goes in as text; AddEvent's result is
// returned as it is.
int RecordDGStateChange(std::int32_t dg_id, std::int32_t old_state, std::int32_t new_state) {
  if (old_state == new_state) return 0;
  auto db = VornaEventDB::GetInstance();
  if (!db) return -os::kENODEV;
  return db->AddEvent(static_cast<std::uint64_t>(dg_state_event_code(new_state)),
                      {{"dg_id", std::to_string(dg_id)}, {"st_old", dg_state_str(old_state)}});
}

}  // namespace vorna
