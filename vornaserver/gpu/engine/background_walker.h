// The background work of the drive groups, done by one worker between its
// queue passes: rebuilding the members the host marks rebuilding,
// initialising (zeroing, or computing parity in the background), resyncing
// from the record's position, and checking a group's copies or parity under
// the check's policy.
//
// One job runs at a time. Each paced step takes a run of units (rows, or
// member blocks for a rebuild or a zeroing) under the locks of their rows,
// taken in the order of their index, so that a foreground write of a row
// never interleaves with the walk: one member command per member and
// stretch of the run (PRP lists in the walk's pages), every row of the run
// computed in one pass, the results written the same way. The position only
// moves past units that are done. The job's group, position and end go to
// the page as the host's worker reads them (cc_dg_id, cc_pos, cc_end in
// 512-byte sectors of one member, and the rebuilt members' instances). A job
// that reached its end, or stopped, is held as it is until the run ends: the
// host reads the end, rewrites the records and starts another run, whose
// walker looks for work afresh.
#pragma once

#include <cstdint>

#include "vornaserver/gpu/engine/block_parity.h"
#include "vornaserver/gpu/engine/dma_translate.h"
#include "vornaserver/gpu/engine/group_view.h"
#include "vornaserver/gpu/engine/parity.h"
#include "vornaserver/gpu/engine/raid_layout.h"
#include "vornaserver/gpu/engine/run_limits.h"
#include "vornaserver/gpu/engine/stripe_lock.h"
#include "vornaserver/gpu/engine/write_plan.h"
#include "vornaserver/gpu/shared/cc_events.h"
#include "vornaserver/gpu/shared/device_compat.h"
#include "vornaserver/gpu/shared/ipc_page.h"
#include "vornaserver/gpu/shared/nvme_entries.h"

// A run's member commands sit in local memory; kept out of line on the GPU,
// the frames of the run paths share the stack instead of adding up.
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

// Each pacing period a job moves kWalkRowsPerSpeed units per step of the
// record's speed byte (1 low, 4 normal, 16 high, 32 extreme; bounded to 1 to
// 32). A step that moves fewer units (its run was cut short by the pages,
// the commands or the job's end) waits that much less for the next. At the
// top speed that is 256 units of 4 KiB per member every 250 us, 4 GiB/s of
// each member: more than a member drive moves, so the members and not the
// pacing bound a rebuild of an idle group.
inline constexpr std::uint64_t kWalkPeriodNs = 250'000;
inline constexpr int kMaxWalkSpeed = 32;
inline constexpr std::uint64_t kWalkRowsPerSpeed = 8;

// A run is at most this many units ...
inline constexpr std::uint64_t kMaxWalkRows = 256;
// ... carried by at most this many member commands of at most
// kMaxRunPages blocks each ...
inline constexpr int kWalkIos = 64;
// ... whose PRP lists take the first walk pages (a slot of 32 entries per
// command), then a page of the run's lock words, then two pages a job uses
// whole (zeros, syndromes), then the run's blocks.
inline constexpr int kWalkListPages = 4;
inline constexpr std::uint64_t kWalkListSlot = 32;
inline constexpr std::uint64_t kWalkLockPage = kWalkListPages;
inline constexpr std::uint64_t kWalkSharedPages = 2;
inline constexpr std::uint64_t kWalkBlockPages = kWalkLockPage + 1 + kWalkSharedPages;
// The walk takes the GPU pool's pages past every worker's scratch, up to
// this many; a pool without room for a worker's scratch more leaves the
// walk the walking worker's own scratch.
inline constexpr std::uint64_t kMaxWalkPages = 1024;

enum class WalkKind : std::uint8_t { kNone, kRebuild, kZero, kParity, kCheck };

// A record's check-policy byte the walker acts on. Any other value, 0
// included, is taken as none: no check runs on the group.
VORNA_HD constexpr bool check_policy_known(std::uint8_t policy) {
  return policy == _CCP_STOP_ON_ERROR || policy == _CCP_AUTO_FIX;
}

template <class Env, class Worker>
class BackgroundWalker {
 public:
  // When the current job's next paced step is due (steady nanoseconds), or
  // 0 without a job that steps on its own: a worker with nothing else to do
  // need not sleep past it.
  VORNA_HD std::uint64_t next_step_ns() const {
    return kind_ == WalkKind::kNone || held_ ? 0 : next_ns_;
  }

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
    if (pages_ == 0) find_pages(w);
    w.force_unit_access_ = false;
    const std::uint64_t budget = static_cast<std::uint64_t>(speed_) * kWalkRowsPerSpeed;
    std::uint64_t moved = 0;
    if (pos_ < end_) run(w, gv, budget, &moved);
    if (!held_ && pos_ >= end_) finish(w);
    if (!held_) report(w, false);
    next_ns_ = now + (moved == 0 ? kWalkPeriodNs : kWalkPeriodNs * moved / budget);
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

  VORNA_HD void report(Worker& w, bool at_end) { report_at(w, pos_, at_end); }

  // The position as unit `unit` (the next one to do).
  VORNA_HD void report_at(Worker& w, std::uint64_t unit, bool at_end) {
    IPCPage* page = w.s_.page;
    std::uint64_t sectors = unit * kSectorsPerBlock;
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

  // ---- The walk's pages.

  // Once per walker: the GPU pool's pages past the workers' scratch, each
  // one usable, or the walking worker's own scratch.
  VORNA_HD void find_pages(Worker& w) {
    const DmaPoolInfo& pool = *w.s_.dma.pool;
    const std::uint64_t per_node =
        dma_detail::described_pages(pool.gpu_node_pages, pool.gpu_node_data_pages);
    const std::uint64_t total = per_node * dma_detail::listed_nodes(pool);
    const std::uint64_t first = static_cast<std::uint64_t>(w.s_.workers) * kScratchPagesPerWorker;
    std::uint64_t count = total > first ? total - first : 0;
    if (count > kMaxWalkPages) count = kMaxWalkPages;
    std::uint64_t usable = 0;
    while (usable < count && gpu_pool_page(w.env_, w.s_.dma, first + usable).data != nullptr) ++usable;
    if (usable >= static_cast<std::uint64_t>(kScratchPagesPerWorker)) {
      pool_base_ = first;
      pages_ = usable;
    } else {
      pool_base_ = kNoPoolPages;
      pages_ = kScratchPagesPerWorker;
    }
  }

  VORNA_HD DmaPage page(Worker& w, std::uint64_t i) const {
    if (pool_base_ == kNoPoolPages) return w.scratch_[i];
    return gpu_pool_page(w.env_, w.s_.dma, pool_base_ + i);
  }

  // Page `which` of those a job uses whole (0: zeros or P's syndrome, 1: Q's).
  VORNA_HD DmaPage shared_page(Worker& w, std::uint64_t which) const {
    return page(w, kWalkLockPage + 1 + which);
  }

  // The block of unit `i` of the run in slot `slot` (a member, or a copy of
  // a place, as the job numbers them).
  VORNA_HD DmaPage block_page(Worker& w, int slot, std::uint64_t i) const {
    return page(w, kWalkBlockPages + static_cast<std::uint64_t>(slot) * run_units_ + i);
  }

  // ---- Runs.

  // How a job's run uses pages and member commands: slots of blocks per
  // unit, and commands per kMaxRunPages units (per unit for writes that
  // go block by block).
  struct RunShape {
    int slots;
    int ios_per_stretch;
    int ios_per_unit;
  };

  VORNA_HD RunShape shape(const GroupView& gv) const {
    const RaidGeometry& g = gv.geo;
    const int n = g.members;
    const int parities = parity_count(g.mode);
    const int d = row_width(g);
    const int copies = copy_count(g);
    switch (kind_) {
      case WalkKind::kZero: return RunShape{0, n, 0};
      case WalkKind::kRebuild: return RunShape{n, n, 0};
      case WalkKind::kParity:
        return parities > 0 ? RunShape{n, n, parities} : RunShape{d, copies * d, 0};
      case WalkKind::kCheck: return parities > 0 ? RunShape{n, n, 0} : RunShape{copies * d, copies * d, 0};
      default: return RunShape{1, n, 0};
    }
  }

  // Units the next run takes: the speed's budget, bounded by the job's end,
  // the pages, the member commands, and (for member blocks of RAID10) the
  // half of the member the first one is in, so that its rows follow each
  // other.
  VORNA_HD std::uint64_t run_length(const GroupView& gv, std::uint64_t budget) const {
    const RaidGeometry& g = gv.geo;
    std::uint64_t units = budget < kMaxWalkRows ? budget : kMaxWalkRows;
    if (units > end_ - pos_) units = end_ - pos_;
    const std::uint64_t half = layout_rows(g);
    if (g.mode == RaidMode::kRaid10 && pos_ < half && pos_ + units > half) units = half - pos_;
    const RunShape s = shape(gv);
    if (s.slots > 0) {
      const std::uint64_t room = pages_ > kWalkBlockPages ? (pages_ - kWalkBlockPages) / s.slots : 0;
      if (units > room) units = room;
    }
    const std::uint64_t stretches = static_cast<std::uint64_t>(kWalkIos / s.ios_per_stretch);
    if (units > stretches * kMaxRunPages) units = stretches * kMaxRunPages;
    if (s.ios_per_unit > 0 && units > static_cast<std::uint64_t>(kWalkIos / s.ios_per_unit)) {
      units = static_cast<std::uint64_t>(kWalkIos / s.ios_per_unit);
    }
    return units;
  }

  // The row whose lock covers member block `mb`.
  VORNA_HD static std::uint64_t row_of_member_block(const RaidGeometry& g, std::uint64_t mb) {
    const std::uint64_t rows = layout_rows(g);
    return g.mode == RaidMode::kRaid10 && mb >= rows ? mb - rows : mb;
  }

  // The lock words of rows [row, row + count), each once, in the order of
  // their index (a foreground pass takes its rows' words the same way, so
  // the two never wait for each other in a circle); kept in the lock page.
  VORNA_HD int lock_rows(Worker& w, std::uint64_t row, std::uint64_t count) {
    auto* words = reinterpret_cast<std::uint32_t*>(page(w, kWalkLockPage).data);
    // count >= 1: a run holds at least one unit.
    const int n = w.row_lock_words(dg_, row, row + count - 1, words);
    for (int i = 0; i < n; ++i) stripe_lock_word(w.env_, w.s_.locks, words[i]);
    return n;
  }

  VORNA_HD void unlock_rows(Worker& w, int n) {
    const auto* words = reinterpret_cast<const std::uint32_t*>(page(w, kWalkLockPage).data);
    for (int i = 0; i < n; ++i) stripe_unlock_word(w.env_, w.s_.locks, words[i]);
  }

  // Member commands of a run as they are found: consecutive blocks of one
  // member and opcode extend the open command up to kMaxRunPages, its pages
  // past the second listed in its own slot of the list pages.
  struct RunIos {
    MemberIo ios[kWalkIos];
    int count = 0;
    bool open = false;

    // False when the run needs more commands than there are (run_length
    // keeps every job's runs within them).
    VORNA_HD bool add(BackgroundWalker& walker, Worker& w, int member, std::uint8_t opcode,
                      std::uint64_t block, std::uint64_t bus) {
      if (open) {
        MemberIo& io = ios[count];
        if (io.member == member && io.opcode == opcode && io.block + io.blocks == block &&
            io.blocks < kMaxRunPages) {
          if (io.blocks == 1) {
            io.prp2 = bus;  // two pages need no list
          } else {
            const DmaPage list = walker.page(w, static_cast<std::uint64_t>(count) * kWalkListSlot / kEntriesPerPage);
            const std::uint64_t at = static_cast<std::uint64_t>(count) * kWalkListSlot % kEntriesPerPage;
            auto* entries = reinterpret_cast<std::uint64_t*>(list.data) + at;
            if (io.blocks == 2) {
              entries[0] = io.prp2;
              io.prp2 = list.bus + at * sizeof(std::uint64_t);
            }
            entries[io.blocks - 1] = bus;
          }
          ++io.blocks;
          return true;
        }
        close();
      }
      if (count == kWalkIos) return false;
      ios[count] = Worker::member_io(member, opcode, block, bus);
      open = true;
      return true;
    }

    VORNA_HD void close() {
      if (!open) return;
      ++count;
      open = false;
    }

    // Empty again for the run's next phase (one set of commands per frame).
    VORNA_HD void clear() {
      count = 0;
      open = false;
    }
  };
  static constexpr std::uint64_t kEntriesPerPage = kDmaPage / sizeof(std::uint64_t);
  static_assert(kWalkIos * kWalkListSlot <= kWalkListPages * kEntriesPerPage);
  static_assert(kMaxRunPages <= kWalkListSlot);
  static_assert(kMaxWalkRows * sizeof(std::uint32_t) <= kDmaPage);

  // The next run of the job under its rows' locks; the position moves past
  // the units that are done, and a job that cannot go on is held.
  VORNA_HD VORNA_WALK_PATH void run(Worker& w, GroupView& gv, std::uint64_t budget, std::uint64_t* moved) {
    const std::uint64_t units = run_length(gv, budget);
    *moved = 0;
    if (units == 0) {
      hold(w);
      return;
    }
    run_units_ = units;
    const RaidGeometry& g = gv.geo;
    const int locks = lock_rows(w, row_of_member_block(g, pos_), units);
    std::uint64_t done = 0;
    const bool parity = parity_count(g.mode) > 0;
    switch (kind_) {
      case WalkKind::kRebuild: done = parity ? rebuild_parity_run(w, gv) : rebuild_copies_run(w, gv); break;
      case WalkKind::kZero: done = zero_run(w, gv); break;
      case WalkKind::kParity: done = parity ? parity_run(w, gv) : sync_copies_run(w, gv); break;
      case WalkKind::kCheck: done = parity ? check_parity_run(w, gv) : check_copies_run(w, gv); break;
      default: break;
    }
    unlock_rows(w, locks);
    pos_ += done;
    *moved = done;
    if (done == 0 && kind_ != WalkKind::kCheck) hold(w);
  }

  // Reads (or writes) units [pos_, pos_ + run_units_) of every member in
  // `members` between their block pages; `on_member` names the slot.
  VORNA_HD bool whole_members(Worker& w, GroupView& gv, std::uint32_t members, std::uint8_t opcode,
                              RunIos& runs) {
    for (int m = 0; m < gv.geo.members; ++m) {
      if ((members & (1u << m)) == 0) continue;
      for (std::uint64_t i = 0; i < run_units_; ++i) {
        if (!runs.add(*this, w, m, opcode, pos_ + i, block_page(w, m, i).bus)) return false;
      }
      runs.close();
    }
    return true;
  }

  VORNA_HD static std::uint32_t readable_members(const GroupView& gv) {
    std::uint32_t mask = 0;
    for (int m = 0; m < gv.geo.members; ++m) mask |= gv.members[m].readable ? 1u << m : 0u;
    return mask;
  }

  VORNA_HD static std::uint32_t writable_members(const GroupView& gv) {
    std::uint32_t mask = 0;
    for (int m = 0; m < gv.geo.members; ++m) mask |= gv.members[m].writable ? 1u << m : 0u;
    return mask;
  }

  // The places of unit `i` of the run (a parity row), by place.
  VORNA_HD void row_places(Worker& w, const GroupView& gv, std::uint64_t i, std::uint8_t** places) const {
    const int count = row_width(gv.geo) + parity_count(gv.geo.mode);
    for (int k = 0; k < count; ++k) {
      places[k] = block_page(w, w.member_of_place(gv, pos_ + i, k), i).data;
    }
  }

  // Parity rows: what every readable member holds of the run, the lost
  // places of each row from the rest, onto the members being rebuilt. A
  // member that fails on the way is one more lost place: the run is read
  // again without it while parity covers the losses.
  VORNA_HD VORNA_WALK_PATH std::uint64_t rebuild_parity_run(Worker& w, GroupView& gv) {
    const int d = row_width(gv.geo);
    const int parities = parity_count(gv.geo.mode);
    RunIos runs;
    for (int attempt = 0; attempt <= parities; ++attempt) {
      const std::uint32_t readable = readable_members(gv);
      if (gv.geo.members - count_bits(readable) > parities) return 0;
      runs.clear();
      if (!whole_members(w, gv, readable, kNvmeOpRead, runs)) return 0;
      if (!w.run_all_ok(gv, runs.ios, runs.count)) continue;
      for (std::uint64_t i = 0; i < run_units_; ++i) {
        std::uint8_t* places[kMaxGroupMembers + 2];
        row_places(w, gv, i, places);
        w.rebuild(places, d, parities, w.lost_places(gv, pos_ + i));
      }
      runs.clear();
      if (!whole_members(w, gv, rebuild_mask_ & writable_members(gv), kNvmeOpWrite, runs)) return 0;
      return w.run_all_ok(gv, runs.ios, runs.count) ? run_units_ : 0;
    }
    return 0;
  }

  // The readable copy of group block `b` other than member `to`, or kNone.
  VORNA_HD static int source_copy(const GroupView& gv, std::uint64_t b, int to) {
    for (int c = 0; c < copy_count(gv.geo); ++c) {
      const MemberBlock from = locate_block(gv.geo, b, c);
      if (from.member != to && gv.members[from.member].readable) return c;
    }
    return kNone;
  }

  // Copies: the run's member blocks of every member being rebuilt, each
  // from a readable copy. The run ends before a block that has none.
  VORNA_HD VORNA_WALK_PATH std::uint64_t rebuild_copies_run(Worker& w, GroupView& gv) {
    const RaidGeometry& g = gv.geo;
    RunIos runs;
    for (int attempt = 0; attempt <= copy_count(g); ++attempt) {
      const std::uint32_t rebuilt = rebuild_mask_ & writable_members(gv);
      std::uint64_t units = run_units_;
      for (int m = 0; m < g.members; ++m) {
        if ((rebuilt & (1u << m)) == 0) continue;
        for (std::uint64_t i = 0; i < units; ++i) {
          const std::uint64_t b = group_block_at(g, m, pos_ + i);
          if (b != kNotGroupData && source_copy(gv, b, m) == kNone) units = i;
        }
      }
      if (units == 0) return 0;
      runs.clear();
      for (int m = 0; m < g.members; ++m) {
        if ((rebuilt & (1u << m)) == 0) continue;
        for (std::uint64_t i = 0; i < units; ++i) {
          const std::uint64_t b = group_block_at(g, m, pos_ + i);
          if (b == kNotGroupData) {
            runs.close();
            continue;
          }
          const MemberBlock from = locate_block(g, b, source_copy(gv, b, m));
          if (!runs.add(*this, w, from.member, kNvmeOpRead, from.block, block_page(w, m, i).bus)) return 0;
        }
        runs.close();
      }
      if (!w.run_all_ok(gv, runs.ios, runs.count)) continue;
      runs.clear();
      for (int m = 0; m < g.members; ++m) {
        if ((rebuilt & (1u << m)) == 0) continue;
        for (std::uint64_t i = 0; i < units; ++i) {
          if (group_block_at(g, m, pos_ + i) == kNotGroupData) {
            runs.close();
            continue;
          }
          if (!runs.add(*this, w, m, kNvmeOpWrite, pos_ + i, block_page(w, m, i).bus)) return 0;
        }
        runs.close();
      }
      return w.run_all_ok(gv, runs.ios, runs.count) ? units : 0;
    }
    return 0;
  }

  // Zeros in the run's member blocks of every member (zeros are their own
  // parity). A member that fails is reported and left out; the walk goes on.
  VORNA_HD VORNA_WALK_PATH std::uint64_t zero_run(Worker& w, GroupView& gv) {
    const DmaPage zeros = shared_page(w, 0);
    for (std::uint64_t i = 0; i < kBlockBytes; ++i) zeros.data[i] = 0;
    RunIos writes;
    for (int m = 0; m < gv.geo.members; ++m) {
      if (!gv.members[m].writable) continue;
      for (std::uint64_t i = 0; i < run_units_; ++i) {
        if (!writes.add(*this, w, m, kNvmeOpWrite, pos_ + i, zeros.bus)) return 0;
      }
      writes.close();
    }
    w.run_ios(gv, writes.ios, writes.count);
    return run_units_;
  }

  // P (and Q) of the data places of unit `i` into `p` (and `q`).
  VORNA_HD void row_parity(Worker& w, const GroupView& gv, std::uint8_t* const* places, std::uint8_t* p,
                           std::uint8_t* q) const {
    const int d = row_width(gv.geo);
    const std::uint8_t* data[kMaxGroupMembers];
    for (int k = 0; k < d; ++k) data[k] = places[k];
    if (parity_count(gv.geo.mode) == 1) {
      BlockParity<Env>::xor_into(w.env_, data, d, p);
    } else {
      BlockParity<Env>::pq(w.env_, data, d, p, q);
    }
  }

  // Initialisation by parity and resync of parity rows: each row's parity
  // afresh from its data. The run ends before a row whose data cannot be
  // read; only the parity blocks are written.
  VORNA_HD VORNA_WALK_PATH std::uint64_t parity_run(Worker& w, GroupView& gv) {
    const RaidGeometry& g = gv.geo;
    const int d = row_width(g);
    const int parities = parity_count(g.mode);
    std::uint64_t units = run_units_;
    for (std::uint64_t i = 0; i < units; ++i) {
      for (int k = 0; k < d; ++k) {
        if (!gv.members[w.member_of_place(gv, pos_ + i, k)].readable) units = i;
      }
    }
    if (units == 0) return 0;
    run_units_ = units;
    RunIos runs;
    if (!whole_members(w, gv, readable_members(gv), kNvmeOpRead, runs)) return 0;
    if (!w.run_all_ok(gv, runs.ios, runs.count)) return 0;
    runs.clear();
    for (std::uint64_t i = 0; i < units; ++i) {
      std::uint8_t* places[kMaxGroupMembers + 2];
      row_places(w, gv, i, places);
      row_parity(w, gv, places, places[d], parities == 2 ? places[d + 1] : nullptr);
      for (int k = d; k < d + parities; ++k) {
        const int member = w.member_of_place(gv, pos_ + i, k);
        if (!gv.members[member].writable) continue;
        if (!runs.add(*this, w, member, kNvmeOpWrite, pos_ + i, block_page(w, member, i).bus)) return 0;
        runs.close();
      }
    }
    return w.run_all_ok(gv, runs.ios, runs.count) ? units : 0;
  }

  // Resync of mirrored rows: each place of the run from its first readable
  // copy onto the others (slot k holds place k).
  VORNA_HD VORNA_WALK_PATH std::uint64_t sync_copies_run(Worker& w, GroupView& gv) {
    const RaidGeometry& g = gv.geo;
    const int d = row_width(g);
    const auto wide = static_cast<std::uint64_t>(d);
    RunIos runs;
    for (int k = 0; k < d; ++k) {
      const int source = source_copy(gv, pos_ * wide + static_cast<std::uint64_t>(k), kNone);
      if (source == kNone) return 0;
      for (std::uint64_t i = 0; i < run_units_; ++i) {
        const MemberBlock from = locate_block(g, (pos_ + i) * wide + static_cast<std::uint64_t>(k), source);
        if (!runs.add(*this, w, from.member, kNvmeOpRead, from.block, block_page(w, k, i).bus)) return 0;
      }
      runs.close();
    }
    if (!w.run_all_ok(gv, runs.ios, runs.count)) return 0;
    runs.clear();
    for (int k = 0; k < d; ++k) {
      const int source = source_copy(gv, pos_ * wide + static_cast<std::uint64_t>(k), kNone);
      for (int c = 0; c < copy_count(g); ++c) {
        if (c == source) continue;
        for (std::uint64_t i = 0; i < run_units_; ++i) {
          const MemberBlock to = locate_block(g, (pos_ + i) * wide + static_cast<std::uint64_t>(k), c);
          if (!gv.members[to.member].writable) break;
          if (!runs.add(*this, w, to.member, kNvmeOpWrite, to.block, block_page(w, k, i).bus)) return 0;
        }
        runs.close();
      }
    }
    return w.run_all_ok(gv, runs.ios, runs.count) ? run_units_ : 0;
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

  // ---- Consistency check. A run returns the units done: all of them, or
  // those before a finding the check stops at or cannot report yet.

  // A row that lost a place cannot be judged and is passed over (the
  // members of every row of a run are the same). A RAID-6 row whose
  // syndromes point at one block has that block rewritten from the others
  // (repaired); any other inconsistent row can only be made consistent
  // again, its parity written afresh from its data (resynced): which block
  // went bad cannot be told.
  VORNA_HD VORNA_WALK_PATH std::uint64_t check_parity_run(Worker& w, GroupView& gv) {
    const int d = row_width(gv.geo);
    const int parities = parity_count(gv.geo.mode);
    const std::uint32_t all = low_bits(gv.geo.members);
    if (readable_members(gv) != all) return run_units_;
    RunIos reads;
    if (!whole_members(w, gv, all, kNvmeOpRead, reads)) return 0;
    if (!w.run_all_ok(gv, reads.ios, reads.count)) return run_units_;
    std::uint8_t* syndromes[2] = {shared_page(w, 0).data, shared_page(w, 1).data};
    const bool fix = policy_ == _CCP_AUTO_FIX;
    for (std::uint64_t i = 0; i < run_units_; ++i) {
      const std::uint64_t row = pos_ + i;
      std::uint8_t* places[kMaxGroupMembers + 2];
      row_places(w, gv, i, places);
      // The parity of the data as read, then the syndromes: stored ^ computed.
      row_parity(w, gv, places, syndromes[0], syndromes[1]);
      bool consistent = true;
      for (int k = 0; k < parities; ++k) {
        const std::uint8_t* both[2] = {places[d + k], syndromes[k]};
        BlockParity<Env>::xor_into(w.env_, both, 2, syndromes[k]);
        consistent = consistent && zero(syndromes[k]);
      }
      if (consistent) continue;
      const int bad = parities == 2
                          ? locate_bad_place(w.env_.gf_tables(), syndromes[0], syndromes[1], kBlockBytes, d)
                          : kNoBlock;
      const std::int32_t kind = !fix ? CCE_FOUND_INCONSISTENT : bad >= 0 ? CCE_REPAIRED : CCE_FORCE_RESYNCED;
      if (!found(w, row, kind, row) || !fix) return i;
      // A block changed by e shows e in P's syndrome (a data block or P) or
      // in Q's (Q): XOR it out. With no block located both parities take theirs.
      MemberIo ios[2];
      int n = 0;
      for (int k = 0; k < d + parities; ++k) {
        const bool rewrite = bad >= 0 ? k == bad : k >= d;
        if (!rewrite) continue;
        const std::uint8_t* with[2] = {places[k], syndromes[k == d + 1 ? 1 : 0]};
        BlockParity<Env>::xor_into(w.env_, with, 2, places[k]);
        ios[n++] = w.place_io(gv, row, k, kNvmeOpWrite, block_page(w, w.member_of_place(gv, row, k), i).bus);
      }
      w.run_ios(gv, ios, n);
    }
    return run_units_;
  }

  // Mirrored blocks: each block of each row against its first readable
  // copy (slot c * d + k holds copy c of place k); an event names the group
  // block. A copy that fails to be read leaves the others to compare.
  VORNA_HD VORNA_WALK_PATH std::uint64_t check_copies_run(Worker& w, GroupView& gv) {
    const RaidGeometry& g = gv.geo;
    const int d = row_width(g);
    const auto wide = static_cast<std::uint64_t>(d);
    const int copies = copy_count(g);
    bool read = false;
    RunIos reads;
    for (int attempt = 0; attempt <= copies && !read; ++attempt) {
      reads.clear();
      for (int c = 0; c < copies; ++c) {
        for (int k = 0; k < d; ++k) {
          for (std::uint64_t i = 0; i < run_units_; ++i) {
            const MemberBlock mb = locate_block(g, (pos_ + i) * wide + static_cast<std::uint64_t>(k), c);
            if (!gv.members[mb.member].readable) break;
            if (!reads.add(*this, w, mb.member, kNvmeOpRead, mb.block, block_page(w, c * d + k, i).bus)) return 0;
          }
          reads.close();
        }
      }
      read = w.run_all_ok(gv, reads.ios, reads.count);
    }
    if (!read) return run_units_;
    const bool fix = policy_ == _CCP_AUTO_FIX;
    for (std::uint64_t i = 0; i < run_units_; ++i) {
      for (int k = 0; k < d; ++k) {
        const std::uint64_t b = (pos_ + i) * wide + static_cast<std::uint64_t>(k);
        const int source = source_copy(gv, b, kNone);
        if (source == kNone) continue;
        const DmaPage from = block_page(w, source * d + k, i);
        bool differs[kMaxGroupMembers] = {};
        bool any = false;
        for (int c = source + 1; c < copies; ++c) {
          if (!gv.members[locate_block(g, b, c).member].readable) continue;
          differs[c] = !same(block_page(w, c * d + k, i).data, from.data);
          any = any || differs[c];
        }
        if (!any) continue;
        // Two copies that differ do not say which one is right: the first
        // readable one is taken.
        if (!found(w, b, fix ? CCE_FORCE_RESYNCED : CCE_FOUND_INCONSISTENT, pos_ + i) || !fix) return i;
        MemberIo ios[kMaxGroupMembers];
        int n = 0;
        for (int c = 0; c < copies; ++c) {
          if (!differs[c]) continue;
          const MemberBlock to = locate_block(g, b, c);
          ios[n++] = Worker::member_io(to.member, kNvmeOpWrite, to.block, from.bus);
        }
        w.run_ios(gv, ios, n);
      }
    }
    return run_units_;
  }

  // Tells the host of an inconsistency at `position` (a stripe of a parity
  // group, a group block of a mirrored one) found in unit `unit`, and what
  // is done about it: found only, repaired, or resynced. False when the
  // list is full: the unit is done again once the host has emptied it.
  // Stopping on error holds the check at the unit.
  VORNA_HD bool found(Worker& w, std::uint64_t position, std::int32_t kind, std::uint64_t unit) {
    if (!append_event(w, kind, position)) return false;
    if (policy_ == _CCP_STOP_ON_ERROR) {
      report_at(w, unit, false);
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
  std::uint64_t pos_ = 0;  // the next unit, the first of the run being done
  std::uint64_t run_units_ = 0;
  static constexpr std::uint64_t kNoPoolPages = ~std::uint64_t{0};
  std::uint64_t pool_base_ = kNoPoolPages;  // the walk's first pool page, or none: the worker's scratch
  std::uint64_t pages_ = 0;                 // walk pages, found on the first step
  std::uint64_t end_ = 0;  // units
  std::uint64_t end_sectors_ = 0;
  std::uint64_t next_ns_ = 0;
};

}  // namespace vorna::engine
