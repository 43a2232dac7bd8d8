// The background work of the drive groups, done by one worker between its
// queue passes: rebuilding the members the host marks rebuilding,
// initialising (zeroing, or computing parity in the background), resyncing
// from the record's position, and checking a group's copies or parity under
// the check's policy.
//
// One job runs at a time, one unit (a row, or a member block for a rebuild
// or a zeroing) after another, each under its row's stripe lock, so that a
// foreground write of the row never interleaves with it. The job's group,
// position and end go to the page as the host's worker reads them
// (cc_dg_id, cc_pos, cc_end in 512-byte sectors of one member, and the
// rebuilt members' instances). A job that reached its end, or stopped, is
// held as it is until the run ends: the host reads the end, rewrites the
// records and starts another run, whose walker looks for work afresh.
#pragma once

#include <cstdint>

#include "vornaserver/gpu/engine/dma_translate.h"
#include "vornaserver/gpu/engine/group_view.h"
#include "vornaserver/gpu/engine/parity.h"
#include "vornaserver/gpu/engine/raid_layout.h"
#include "vornaserver/gpu/engine/stripe_lock.h"
#include "vornaserver/gpu/engine/write_plan.h"
#include "vornaserver/gpu/shared/cc_events.h"
#include "vornaserver/gpu/shared/device_compat.h"
#include "vornaserver/gpu/shared/ipc_page.h"
#include "vornaserver/gpu/shared/nvme_entries.h"

// Units keep a row's worth of member commands in local memory; kept out of
// line on the GPU, their frames share the stack instead of adding up.
#if defined(__CUDACC__)
#define VORNA_WALK_PATH __noinline__
#else
#define VORNA_WALK_PATH
#endif

namespace vorna::engine {

// Group states as the record carries them.
inline constexpr std::uint16_t kDgOptimal = 2;
inline constexpr std::uint16_t kDgPartiallyDegraded = 4;
inline constexpr std::uint16_t kDgInit = 7;
inline constexpr std::uint16_t kDgResync = 8;

// The device-side list of consistency-check findings.
struct CheckEvents {
  std::uint64_t* list;    // kCcEventCapacity entries
  std::uint32_t* count;
};

// Each pacing period a job does as many units as the record's speed byte
// says (1 low, 4 normal, 16 high, 32 extreme), at least one, at most 32.
inline constexpr std::uint64_t kWalkPeriodNs = 250'000;
inline constexpr int kMaxWalkSpeed = 32;

enum class WalkKind : std::uint8_t { kNone, kRebuild, kZero, kParity, kCheck };

// A record's check-policy byte the walker acts on. Any other value, 0
// included, is taken as none: no check runs on the group.
VORNA_HD constexpr bool check_policy_known(std::uint8_t policy) {
  return policy == _CCP_STOP_ON_ERROR || policy == _CCP_AUTO_FIX;
}

template <class Env, class Worker>
class BackgroundWalker {
 public:
  // One paced step of the current job, looking for one when there is none.
  // True when it did work.
  VORNA_HD VORNA_WALK_PATH bool step(Worker& w) {
    if (held_) return false;
    const std::uint64_t now = w.env_.now_ns();
    if (kind_ != WalkKind::kNone && now < next_ns_) return false;
    GroupView gv;
    if (kind_ == WalkKind::kNone) {
      if (!choose(w, &gv)) return false;
    } else if (!read_group(w.env_, w.s_.page, w.s_.failed, dg_, &gv)) {
      hold(w);
      return false;
    }
    w.force_unit_access_ = false;
    for (int done = 0; done < speed_ && !held_; ++done) {
      if (pos_ >= end_) {
        finish(w);
        break;
      }
      if (!unit(w, gv)) break;
    }
    if (!held_) report(w, false);
    next_ns_ = now + kWalkPeriodNs;
    return true;
  }

 private:
  using MemberIo = typename Worker::MemberIo;

  // The first group, in slot order, with background work.
  VORNA_HD bool choose(Worker& w, GroupView* gv) {
    for (int dg = 0; dg < kIpcDriveGroups; ++dg) {
      if (!read_group(w.env_, w.s_.page, w.s_.failed, dg, gv)) continue;
      const IpcDgRecord& r = w.s_.page->active_dg[dg];
      const std::uint16_t state = record_field<Env, std::uint16_t>(w.env_, r, kDgRecordState);
      const bool zero = record_field<Env, std::uint8_t>(w.env_, r, kDgRecordZeroInit) == 1;
      const std::uint8_t policy = record_field<Env, std::uint8_t>(w.env_, r, kDgRecordCcPolicy);
      const std::uint64_t position = record_field<Env, std::uint64_t>(w.env_, r, kDgRecordPosition);
      const RaidGeometry& g = gv->geo;
      const bool redundant = g.mode != RaidMode::kRaid0;
      std::uint64_t sync_sectors = member_sync_sectors(g.mode, g.members, g.block_num, zero);
      WalkKind kind = WalkKind::kNone;
      std::uint64_t start_sectors = position;
      if (redundant && rebuilding(*gv) != 0) {
        kind = WalkKind::kRebuild;
        sync_sectors = member_required_sectors(g.mode, g.members, g.block_num);
        start_sectors = rebuild_start(w, *gv, sync_sectors);
      } else if (redundant && state == kDgInit) {
        kind = zero ? WalkKind::kZero : WalkKind::kParity;
      } else if (redundant && state == kDgResync) {
        kind = WalkKind::kParity;
      } else if (redundant && check_policy_known(policy) && w.s_.cc_events.list != nullptr &&
                 w.s_.cc_events.count != nullptr &&
                 (state == kDgOptimal || state == kDgPartiallyDegraded)) {
        kind = WalkKind::kCheck;
        policy_ = policy;
      }
      if (kind == WalkKind::kNone) continue;
      kind_ = kind;
      dg_ = dg;
      end_sectors_ = sync_sectors;
      // A rebuild and a zeroing walk member blocks, the others rows (on
      // RAID10 the rows of the first copies, whose blocks hold the others).
      const std::uint64_t units =
          kind == WalkKind::kRebuild || kind == WalkKind::kZero ? member_blocks_used(g) : layout_rows(g);
      const std::uint64_t sector_units = end_sectors_ / kSectorsPerBlock;
      end_ = units < sector_units ? units : sector_units;
      // A position past the end (all ones: complete) leaves nothing to do.
      const std::uint64_t start = start_sectors / kSectorsPerBlock;
      pos_ = start < end_ ? start : end_;
      const IpcDgRecord& rec = w.s_.page->active_dg[dg];
      const int speed = record_field<Env, std::uint8_t>(w.env_, rec, kDgRecordRebuildSpeed);
      speed_ = speed < 1 ? 1 : speed > kMaxWalkSpeed ? kMaxWalkSpeed : speed;
      rebuild_mask_ = kind == WalkKind::kRebuild ? rebuilding(*gv) : 0;
      // The rebuilt members go to the page now; the host takes them as its
      // once report() names the group.
      rebuild_count_ = 0;
      for (int m = 0; m < g.members; ++m) {
        if ((rebuild_mask_ & (1u << m)) != 0) {
          w.env_.store(&w.s_.page->rebuild_members[rebuild_count_++], gv->members[m].instance);
        }
      }
      return true;
    }
    return false;
  }

  // Members taking writes but holding stale blocks: the ones being rebuilt.
  VORNA_HD static std::uint32_t rebuilding(const GroupView& gv) {
    std::uint32_t mask = 0;
    for (int m = 0; m < gv.geo.members; ++m) {
      if (gv.members[m].writable && !gv.members[m].readable) mask |= 1u << m;
    }
    return mask;
  }

  // Where the rebuilt members stand (the host keeps each one's position):
  // the lowest of them, a position past the end counting as none yet.
  VORNA_HD std::uint64_t rebuild_start(Worker& w, const GroupView& gv, std::uint64_t end) const {
    std::uint64_t start = end;
    for (int m = 0; m < gv.geo.members; ++m) {
      if ((rebuilding(gv) & (1u << m)) == 0 || gv.members[m].instance >= kIpcDriveInstances) continue;
      std::uint64_t pos = w.env_.load(&w.s_.page->pd_rebuild_pos[gv.members[m].instance]);
      if (pos > end) pos = 0;
      if (pos < start) start = pos;
    }
    return start;
  }

  // ---- Progress as the host reads it.

  VORNA_HD void report(Worker& w, bool at_end) {
    IPCPage* page = w.s_.page;
    std::uint64_t sectors = pos_ * kSectorsPerBlock;
    if (at_end || sectors > end_sectors_) sectors = end_sectors_;
    w.env_.store(&page->cc_end, end_sectors_);
    w.env_.store(&page->cc_pos, sectors);
    if (!reported_) {
      const int n = rebuild_count_;
      w.env_.store(&page->rebuild_member_count, static_cast<std::int32_t>(n));
      // The host takes the group as the sign that the fields above are its.
      w.env_.fence();
      w.env_.store(&page->cc_dg_id, static_cast<std::int16_t>(dg_));
      reported_ = true;
    }
    w.env_.fence();
  }

  VORNA_HD void finish(Worker& w) {
    pos_ = end_;
    report(w, true);
    held_ = true;
  }

  // A job that cannot go on (too few members left, the group gone) stays
  // where it was; the host sees no end and decides.
  VORNA_HD void hold(Worker& w) {
    if (kind_ != WalkKind::kNone) report(w, false);
    held_ = true;
  }

  // ---- Units.

  VORNA_HD bool unit(Worker& w, GroupView& gv) {
    const std::uint64_t u = pos_;
    bool ok = false;
    switch (kind_) {
      case WalkKind::kRebuild: ok = rebuild_unit(w, gv, u); break;
      case WalkKind::kZero: ok = zero_unit(w, gv, u); break;
      case WalkKind::kParity: ok = parity_unit(w, gv, u); break;
      case WalkKind::kCheck: ok = check_unit(w, gv, u); break;
      default: break;
    }
    if (ok && !held_) ++pos_;
    return ok;
  }

  // The row whose lock covers member block `mb`.
  VORNA_HD static std::uint64_t row_of_member_block(const RaidGeometry& g, std::uint64_t mb) {
    const std::uint64_t rows = layout_rows(g);
    return g.mode == RaidMode::kRaid10 && mb >= rows ? mb - rows : mb;
  }

  VORNA_HD std::uint64_t locked(Worker& w, std::uint64_t row) {
    stripe_lock(w.env_, w.s_.locks, dg_, row);
    return row;
  }
  VORNA_HD void unlock(Worker& w, std::uint64_t row) { stripe_unlock(w.env_, w.s_.locks, dg_, row); }

  VORNA_HD static MemberIo io(int member, std::uint8_t opcode, std::uint64_t block, std::uint64_t bus) {
    return Worker::member_io(member, opcode, block, bus);
  }

  VORNA_HD VORNA_WALK_PATH bool rebuild_unit(Worker& w, GroupView& gv, std::uint64_t mb) {
    const RaidGeometry& g = gv.geo;
    const std::uint64_t row = locked(w, row_of_member_block(g, mb));
    const bool ok = parity_count(g.mode) > 0 ? rebuild_parity_row(w, gv, row) : rebuild_copies(w, gv, mb);
    unlock(w, row);
    if (!ok) hold(w);
    return ok;
  }

  // The lost places of a parity row from the rest, written to the members
  // being rebuilt.
  VORNA_HD bool rebuild_parity_row(Worker& w, GroupView& gv, std::uint64_t row) {
    const int d = row_width(gv.geo);
    const int parities = parity_count(gv.geo.mode);
    for (int attempt = 0; attempt <= parities; ++attempt) {
      const std::uint32_t lost = w.lost_places(gv, row);
      if (count_bits(lost) > parities) return false;
      MemberIo ios[kMaxGroupMembers];
      std::uint8_t* places[kMaxGroupMembers + 2];
      int n = 0;
      for (int k = 0; k < d + parities; ++k) {
        places[k] = w.scratch_[k].data;
        if ((lost & (1u << k)) == 0) ios[n++] = w.place_io(gv, row, k, kNvmeOpRead, w.scratch_[k].bus);
      }
      if (!w.run_all_ok(gv, ios, n)) continue;
      w.rebuild(places, d, parities, lost);
      n = 0;
      for (int k = 0; k < d + parities; ++k) {
        const int member = w.member_of_place(gv, row, k);
        if ((lost & (1u << k)) != 0 && gv.members[member].writable) {
          ios[n++] = w.place_io(gv, row, k, kNvmeOpWrite, w.scratch_[k].bus);
        }
      }
      return w.run_all_ok(gv, ios, n);
    }
    return false;
  }

  // Member block `mb` of every member being rebuilt, from a readable copy.
  VORNA_HD bool rebuild_copies(Worker& w, GroupView& gv, std::uint64_t mb) {
    const RaidGeometry& g = gv.geo;
    for (int m = 0; m < g.members; ++m) {
      if ((rebuild_mask_ & (1u << m)) == 0 || !gv.members[m].writable) continue;
      const std::uint64_t b = group_block_at(g, m, mb);
      if (b == kNotGroupData) continue;
      if (!copy_block(w, gv, b, m, mb)) return false;
    }
    return true;
  }

  // Group block `b` from a readable copy other than member `to` into member
  // block `to_block` of `to`.
  VORNA_HD bool copy_block(Worker& w, GroupView& gv, std::uint64_t b, int to, std::uint64_t to_block) {
    for (int c = 0; c < copy_count(gv.geo); ++c) {
      const MemberBlock from = locate_block(gv.geo, b, c);
      if (from.member == to || !gv.members[from.member].readable) continue;
      MemberIo read = io(from.member, kNvmeOpRead, from.block, w.scratch_[0].bus);
      if (!w.run_all_ok(gv, &read, 1)) continue;
      MemberIo write = io(to, kNvmeOpWrite, to_block, w.scratch_[0].bus);
      return w.run_all_ok(gv, &write, 1);
    }
    return false;
  }

  // Zeros in member block `mb` of every member (zeros are their own parity).
  VORNA_HD VORNA_WALK_PATH bool zero_unit(Worker& w, GroupView& gv, std::uint64_t mb) {
    const DmaPage& zeros = w.scratch_[0];
    for (std::uint64_t i = 0; i < kBlockBytes; ++i) zeros.data[i] = 0;
    MemberIo ios[kMaxGroupMembers];
    int n = 0;
    for (int m = 0; m < gv.geo.members; ++m) {
      if (gv.members[m].writable) ios[n++] = io(m, kNvmeOpWrite, mb, zeros.bus);
    }
    const std::uint64_t row = locked(w, row_of_member_block(gv.geo, mb));
    w.run_ios(gv, ios, n);
    unlock(w, row);
    return true;
  }

  // Initialisation by parity and resync: the row's parity from its data, or
  // its first readable copies onto the others.
  VORNA_HD VORNA_WALK_PATH bool parity_unit(Worker& w, GroupView& gv, std::uint64_t row) {
    const std::uint64_t held = locked(w, row);
    bool ok = true;
    if (parity_count(gv.geo.mode) > 0) {
      const int d = row_width(gv.geo);
      ok = read_places(w, gv, row, d) && write_parity(w, gv, row);
    } else {
      ok = sync_copies(w, gv, row);
    }
    unlock(w, held);
    if (!ok) hold(w);
    return ok;
  }

  // Places 0 to count - 1 of the row into scratch; false when one cannot be read.
  VORNA_HD bool read_places(Worker& w, GroupView& gv, std::uint64_t row, int count) {
    MemberIo ios[kMaxGroupMembers + 2];
    int n = 0;
    for (int k = 0; k < count; ++k) {
      if (!gv.members[w.member_of_place(gv, row, k)].readable) return false;
      ios[n++] = w.place_io(gv, row, k, kNvmeOpRead, w.scratch_[k].bus);
    }
    return w.run_all_ok(gv, ios, n);
  }

  // P (and Q) of the data in scratch 0..d-1, computed into scratch d (and d + 1).
  VORNA_HD void compute_parity(Worker& w, const GroupView& gv, int at) {
    const int d = row_width(gv.geo);
    const std::uint8_t* data[kMaxGroupMembers];
    for (int k = 0; k < d; ++k) data[k] = w.scratch_[k].data;
    const WordRange r = w.env_.word_range(kBlockBytes);
    if (parity_count(gv.geo.mode) == 1) {
      xor_blocks<typename Env::Word>(data, d, w.scratch_[at].data, r);
    } else {
      gen_pq<typename Env::Word>(data, d, w.scratch_[at].data, w.scratch_[at + 1].data, r);
    }
  }

  // The row's parity afresh from the data in scratch, onto its members.
  VORNA_HD bool write_parity(Worker& w, GroupView& gv, std::uint64_t row) {
    const int d = row_width(gv.geo);
    const int parities = parity_count(gv.geo.mode);
    compute_parity(w, gv, d);
    MemberIo ios[2];
    int n = 0;
    for (int k = d; k < d + parities; ++k) {
      if (gv.members[w.member_of_place(gv, row, k)].writable) {
        ios[n++] = w.place_io(gv, row, k, kNvmeOpWrite, w.scratch_[k].bus);
      }
    }
    return w.run_all_ok(gv, ios, n);
  }

  // Each block of the row from its first readable copy onto the others.
  VORNA_HD bool sync_copies(Worker& w, GroupView& gv, std::uint64_t row) {
    const RaidGeometry& g = gv.geo;
    const int d = row_width(g);
    for (int k = 0; k < d; ++k) {
      const std::uint64_t b = row * static_cast<std::uint64_t>(d) + static_cast<std::uint64_t>(k);
      int source = kNone;
      for (int c = 0; c < copy_count(g) && source == kNone; ++c) {
        if (gv.members[locate_block(g, b, c).member].readable) source = c;
      }
      if (source == kNone) return false;
      const MemberBlock from = locate_block(g, b, source);
      MemberIo read = io(from.member, kNvmeOpRead, from.block, w.scratch_[0].bus);
      if (!w.run_all_ok(gv, &read, 1)) return false;
      MemberIo ios[kMaxGroupMembers];
      int n = 0;
      for (int c = 0; c < copy_count(g); ++c) {
        const MemberBlock to = locate_block(g, b, c);
        if (c != source && gv.members[to.member].writable) {
          ios[n++] = io(to.member, kNvmeOpWrite, to.block, w.scratch_[0].bus);
        }
      }
      if (!w.run_all_ok(gv, ios, n)) return false;
    }
    return true;
  }

  VORNA_HD static bool same(const std::uint8_t* a, const std::uint8_t* b) {
    for (std::uint64_t i = 0; i < kBlockBytes; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }

  VORNA_HD static bool zero(const std::uint8_t* a) {
    for (std::uint64_t i = 0; i < kBlockBytes; ++i) {
      if (a[i] != 0) return false;
    }
    return true;
  }

  // ---- Consistency check.

  VORNA_HD VORNA_WALK_PATH bool check_unit(Worker& w, GroupView& gv, std::uint64_t row) {
    const std::uint64_t held = locked(w, row);
    const bool ok = parity_count(gv.geo.mode) > 0 ? check_parity_row(w, gv, row) : check_copies(w, gv, row);
    unlock(w, held);
    return ok;
  }

  // A row that lost a place cannot be judged and is passed over. A RAID-6
  // row whose syndromes point at one block has that block rewritten from
  // the others (repaired); any other inconsistent row can only be made
  // consistent again, its parity written afresh from its data (resynced):
  // which block went bad cannot be told.
  VORNA_HD bool check_parity_row(Worker& w, GroupView& gv, std::uint64_t row) {
    const int d = row_width(gv.geo);
    const int parities = parity_count(gv.geo.mode);
    if (w.lost_places(gv, row) != 0) return true;
    if (!read_places(w, gv, row, d + parities)) return true;
    // The parity of the data as read, then the syndromes: stored ^ computed.
    compute_parity(w, gv, d + parities);
    const WordRange r = w.env_.word_range(kBlockBytes);
    bool consistent = true;
    for (int k = 0; k < parities; ++k) {
      std::uint8_t* syndrome = w.scratch_[d + parities + k].data;
      const std::uint8_t* both[2] = {w.scratch_[d + k].data, syndrome};
      xor_blocks<typename Env::Word>(both, 2, syndrome, r);
      consistent = consistent && zero(syndrome);
    }
    if (consistent) return true;
    const std::uint8_t* sp = w.scratch_[d + parities].data;
    const std::uint8_t* sq = parities == 2 ? w.scratch_[d + 3].data : nullptr;
    const int bad = parities == 2 ? locate_bad_place(w.env_.gf_tables(), sp, sq, kBlockBytes, d) : kNoBlock;
    const bool fix = policy_ == _CCP_AUTO_FIX;
    const std::int32_t kind = !fix ? CCE_FOUND_INCONSISTENT : bad >= 0 ? CCE_REPAIRED : CCE_FORCE_RESYNCED;
    if (!found(w, row, kind)) return false;
    if (!fix) return true;
    // A block changed by e shows e in P's syndrome (a data block or P) or in
    // Q's (Q): XOR it out. With no block located both parities take theirs.
    MemberIo ios[2];
    int n = 0;
    for (int k = 0; k < d + parities; ++k) {
      const bool rewrite = bad >= 0 ? k == bad : k >= d;
      if (!rewrite) continue;
      std::uint8_t* block = w.scratch_[k].data;
      const std::uint8_t* with[2] = {block, w.scratch_[d + parities + (k == d + 1 ? 1 : 0)].data};
      xor_blocks<typename Env::Word>(with, 2, block, r);
      ios[n++] = w.place_io(gv, row, k, kNvmeOpWrite, w.scratch_[k].bus);
    }
    w.run_ios(gv, ios, n);
    return true;
  }

  // Mirrored blocks: each block of the row against its first copy; an
  // event names the group block.
  VORNA_HD bool check_copies(Worker& w, GroupView& gv, std::uint64_t row) {
    const RaidGeometry& g = gv.geo;
    const int d = row_width(g);
    for (int k = 0; k < d; ++k) {
      const std::uint64_t b = row * static_cast<std::uint64_t>(d) + static_cast<std::uint64_t>(k);
      int source = kNone;
      bool differs[kMaxGroupMembers] = {};
      MemberIo ios[kMaxGroupMembers];
      int n = 0;
      for (int c = 0; c < copy_count(g); ++c) {
        const MemberBlock mb = locate_block(g, b, c);
        if (!gv.members[mb.member].readable) continue;
        if (source == kNone) source = c;
        ios[n++] = io(mb.member, kNvmeOpRead, mb.block, w.scratch_[c].bus);
      }
      if (source == kNone || !w.run_all_ok(gv, ios, n)) continue;
      bool any = false;
      for (int c = source + 1; c < copy_count(g); ++c) {
        const MemberBlock mb = locate_block(g, b, c);
        if (!gv.members[mb.member].readable) continue;
        differs[c] = !same(w.scratch_[c].data, w.scratch_[source].data);
        any = any || differs[c];
      }
      if (!any) continue;
      // Two copies that differ do not say which one is right: the first
      // readable one is taken.
      if (!found(w, b, policy_ == _CCP_AUTO_FIX ? CCE_FORCE_RESYNCED : CCE_FOUND_INCONSISTENT))
        return false;
      if (policy_ != _CCP_AUTO_FIX) {
        if (held_) return true;
        continue;
      }
      n = 0;
      for (int c = 0; c < copy_count(g); ++c) {
        if (!differs[c]) continue;
        const MemberBlock mb = locate_block(g, b, c);
        ios[n++] = io(mb.member, kNvmeOpWrite, mb.block, w.scratch_[source].bus);
      }
      w.run_ios(gv, ios, n);
    }
    return true;
  }

  // Tells the host of an inconsistency at `position` (a stripe of a parity
  // group, a group block of a mirrored one) and what is done about it:
  // found only, repaired, or resynced. False when the list is full: the unit
  // is done again once the host has emptied it. Stopping on error holds the
  // check there.
  VORNA_HD bool found(Worker& w, std::uint64_t position, std::int32_t kind) {
    if (!append_event(w, kind, position)) return false;
    if (policy_ == _CCP_STOP_ON_ERROR) {
      report(w, false);
      held_ = true;
    }
    return true;
  }

  // One writer (this walker): the entry is in place before the count says
  // so, and the count before the page's flag.
  VORNA_HD bool append_event(Worker& w, std::int32_t kind, std::uint64_t position) {
    const CheckEvents& e = w.s_.cc_events;
    std::uint32_t n = w.env_.load(e.count);
    if (n >= kCcEventCapacity) return false;
    w.env_.store(&e.list[n], cc_event_entry(kind, position));
    w.env_.fence();
    w.env_.store(e.count, n + 1);
    w.env_.fence();
    w.env_.store(&w.s_.page->cc_event_pending, std::uint16_t{1});
    return true;
  }

  WalkKind kind_ = WalkKind::kNone;
  bool held_ = false;
  bool reported_ = false;
  int dg_ = 0;
  int speed_ = 1;
  std::uint8_t policy_ = 0;
  std::uint32_t rebuild_mask_ = 0;
  int rebuild_count_ = 0;
  std::uint64_t pos_ = 0;  // the next unit
  std::uint64_t end_ = 0;  // units
  std::uint64_t end_sectors_ = 0;
  std::uint64_t next_ns_ = 0;
};

}  // namespace vorna::engine
