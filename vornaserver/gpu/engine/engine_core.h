// The engine core: one worker serving drive-group queues. It takes a
// command from a drive-group queue, turns it into member commands on the
// members' I/O queues row by row, keeps parity right, waits for the members,
// and posts the group's completion.
//
// Commands address the group in 4 KiB blocks (the kernel driver has already
// moved a virtual drive's blocks by its offset); the data is named by PRPs
// holding driver addresses of kernel-pool pages, each 4 KiB aligned.
//
// Each worker owns its member queues (queue id worker + 1 on every member)
// and its drive-group queues (see serves_queue), so no queue is shared
// between workers; what workers do share is the rows of a group, which the
// stripe locks order. A member command that fails marks the member failed
// (pd_state 3), one that never answers or a queue that cannot be used marks
// it missing (6); the command then goes on without the member when the
// level's redundancy allows it.
#pragma once

#include <cstdint>

#include "vornaserver/gpu/engine/background_walker.h"
#include "vornaserver/gpu/engine/block_parity.h"
#include "vornaserver/gpu/engine/dma_translate.h"
#include "vornaserver/gpu/engine/group_view.h"
#include "vornaserver/gpu/engine/nvme_commands.h"
#include "vornaserver/gpu/engine/nvme_status.h"
#include "vornaserver/gpu/engine/parity.h"
#include "vornaserver/gpu/engine/queue_io.h"
#include "vornaserver/gpu/engine/raid_layout.h"
#include "vornaserver/gpu/engine/run_limits.h"
#include "vornaserver/gpu/engine/stripe_lock.h"
#include "vornaserver/gpu/engine/write_plan.h"
#include "vornaserver/gpu/shared/device_compat.h"
#include "vornaserver/gpu/shared/ipc_page.h"
#include "vornaserver/gpu/shared/nvme_entries.h"
#include "vornaserver/gpu/shared/nvme_queue_pair.h"

// The row paths each keep a row's worth of member commands in local memory;
// kept out of line on the GPU, their frames share the stack instead of adding up.
#if defined(__CUDACC__)
#define VORNA_ROW_PATH __noinline__
#else
#define VORNA_ROW_PATH
#endif

namespace vorna::engine {

// What every worker of a run shares.
struct EngineShared {
  IPCPage* page;
  NvmeQueuePair* qps;       // kNvmeQueuePairCount descriptors
  DmaTables dma;
  StripeLocks locks;
  FailedMembers failed;
  int dg_queues;            // drive-group queues served per group, 1 to 128
  int workers;              // 1 to kMaxMemberQueues
  std::uint64_t member_timeout_ns;
  CheckEvents cc_events{nullptr, nullptr};  // none: no consistency check runs
};

// The walk over a command's data pages, in order.
struct PrpWalk {
  std::uint64_t prp1;
  std::uint64_t prp2;
  std::uint32_t total;
  std::uint32_t given;
  std::uint64_t list;  // driver address of the next list entry
};

template <class Env>
class EngineWorker {
 public:
  VORNA_HD EngineWorker(const Env& env, const EngineShared& shared, int index)
      : env_(env), s_(shared), index_(index) {
    ready_ = index >= 0 && index < shared.workers && shared.workers <= kMaxMemberQueues &&
             shared.dg_queues >= 1 && shared.dg_queues <= NVMeMaxDGQNR && shared.locks.words != nullptr;
    for (int k = 0; ready_ && k < kScratchPagesPerWorker; ++k) {
      scratch_[k] = gpu_pool_page(env_, s_.dma,
                                  static_cast<std::uint64_t>(index) * kScratchPagesPerWorker + k);
      ready_ = scratch_[k].data != nullptr;
    }
  }

  // False when the run's tables leave this worker nothing to work with.
  VORNA_HD bool ready() const { return ready_; }

  VORNA_HD bool serves_queue(int dg, int qid) const {
    return ready_ && ((dg * s_.dg_queues + qid - 1) % s_.workers) == index_;
  }

  // One pass over the worker's drive-group queues; the commands served.
  VORNA_HD int poll() {
    if (!ready_) return 0;
    int served = 0;
    for (int dg = 0; dg < kIpcDriveGroups; ++dg) {
      for (int qid = 1; qid <= s_.dg_queues; ++qid) {
        if (serves_queue(dg, qid) && serve_one(dg, qid)) ++served;
      }
    }
    // The first worker also walks the groups' background work, on its own
    // member queues, between its passes.
    if (index_ == 0 && walker_.step(*this)) ++served;
    return served;
  }

  // When the background walk this worker runs steps next (0: none).
  VORNA_HD std::uint64_t walk_due_ns() const { return index_ == 0 && ready_ ? walker_.next_step_ns() : 0; }

  // Serves the next command waiting in queue `qid` of group `dg`, if any.
  VORNA_HD VORNA_ROW_PATH bool serve_one(int dg, int qid) {
    if (!ready_ || dg < 0 || dg >= kIpcDriveGroups || qid < 1 || qid > s_.dg_queues) return false;
    GroupView gv;
    if (!read_group(env_, s_.page, s_.failed, dg, &gv)) return false;
    reassert_failures(gv);
    QueueView q;
    if (!open_queue(env_, &s_.qps[dg_queue_pair_number(dg, qid)], static_cast<std::uint16_t>(qid),
                    kDgQueueDepth, &q)) {
      return false;
    }
    // A command is taken only with room for its completion: the driver gets
    // an answer for every command the engine consumed.
    if (!dg_completion_room(env_, q)) return false;
    NvmeSubmission cmd;
    if (!dg_take_command(env_, q, &cmd)) return false;
    dg_post_completion(env_, q, cmd.command_id, execute(gv, cmd));
    return true;
  }

 private:
  friend class BackgroundWalker<Env, EngineWorker>;

  // Kept small: a row's worth of these sits in a GPU lane's local memory.
  struct MemberIo {
    std::uint64_t block;  // first member block (4 KiB)
    std::uint64_t bus;    // the first data page (PRP1)
    std::uint64_t prp2;   // the second page, or the list of the others (a run)
    std::uint16_t blocks; // member blocks from `block`, 1 to kMaxRunPages
    std::uint16_t command_id;
    std::int8_t member;
    std::uint8_t opcode;
    std::int8_t place;    // the row place it serves (RAID 0/1/10 writes)
    bool posted;
    bool done;
    bool ok;
  };

  VORNA_HD static MemberIo member_io(int member, std::uint8_t opcode, std::uint64_t block,
                                     std::uint64_t bus, int place = 0) {
    return MemberIo{block, bus, 0, 1, 0, static_cast<std::int8_t>(member), opcode,
                    static_cast<std::int8_t>(place), false, false, false};
  }

  // ---- Commands.

  VORNA_HD std::uint16_t execute(GroupView& gv, const NvmeSubmission& cmd) {
    // Fused commands and SGLs are not offered.
    if (cmd.flags != 0) return kNvmeInvalidField;
    switch (cmd.opcode) {
      case kNvmeOpRead:
      case kNvmeOpWrite:
        return read_write(gv, cmd);
      case kNvmeOpFlush:
        return flush(gv);
      case kNvmeOpDatasetManagement:
        return deallocate(gv, cmd);
      default:
        return kNvmeInvalidOpcode;
    }
  }

  VORNA_HD std::uint16_t read_write(GroupView& gv, const NvmeSubmission& cmd) {
    const bool write = cmd.opcode == kNvmeOpWrite;
    force_unit_access_ = write && (cmd.cdw12 & kNvmeForceUnitAccess) != 0;
    const std::uint64_t start = cmd.cdw10 | (std::uint64_t{cmd.cdw11} << 32);
    const std::uint32_t blocks = (cmd.cdw12 & 0xFFFFu) + 1;
    const std::uint64_t capacity = layout_blocks(gv.geo);
    if (start >= capacity || blocks > capacity - start) return kNvmeLbaOutOfRange;
    if (write && gv.read_only) return kNvmeWriteProtected;
    PrpWalk walk{cmd.prp1, cmd.prp2, blocks, 0, cmd.prp2};
    DmaPage pages[kMaxGroupMembers];
    const std::uint64_t end = start + blocks;
    for (std::uint64_t b = start; b < end;) {
      // With every member up, whole rows (and any blocks of a read) go as
      // runs: one member command per member and run, all posted before
      // any is waited for.
      const std::uint64_t pass = run_pass_blocks(gv, write, b, end);
      if (pass > 0) {
        const std::uint16_t status = degraded_parity_read(gv, write)
                                         ? degraded_run_pass(gv, b, b + pass, &walk)
                                         : run_pass(gv, write, b, b + pass, &walk);
        if (status != kNvmeSuccess) return status;
        b += pass;
        continue;
      }
      const RowSpan span = row_span_at(gv.geo, b, end);
      for (int k = 0; k < span.places; ++k) {
        pages[span.first_place + k] = next_page(&walk);
        if (pages[span.first_place + k].data == nullptr) return kNvmeDataTransferError;
      }
      const std::uint16_t status = one_row(gv, write, span, pages);
      if (status != kNvmeSuccess) return status;
      b += static_cast<std::uint64_t>(span.places);
    }
    return kNvmeSuccess;
  }

  // ---- Runs: several rows at once.

  VORNA_HD static bool all_members_up(const GroupView& gv) {
    for (int m = 0; m < gv.geo.members; ++m) {
      if (!gv.members[m].readable || !gv.members[m].writable) return false;
    }
    return true;
  }

  // Group blocks from `b` (before `end`) that one pass of runs takes: 0 when
  // the row path serves block `b` (a member down, but for reads of a parity
  // group; a parity write not starting a whole row; a read of one block). A
  // parity write takes whole rows only, as many as the scratch holds the
  // parity of.
  VORNA_HD std::uint64_t run_pass_blocks(const GroupView& gv, bool write, std::uint64_t b,
                                         std::uint64_t end) const {
    if (degraded_parity_read(gv, write)) return degraded_run_blocks(gv, b, end);
    if (!all_members_up(gv)) return 0;
    const auto d = static_cast<std::uint64_t>(row_width(gv.geo));
    const int parities = parity_count(gv.geo.mode);
    const std::uint64_t left = end - b;
    if (write && parities > 0) {
      if (b % d != 0) return 0;
      const auto room = static_cast<std::uint64_t>((kScratchPagesPerWorker - kRunListPages) / parities);
      std::uint64_t rows = left / d;
      if (rows > room) rows = room;
      if (rows * d > kRunBlocks) rows = kRunBlocks / d;
      return rows * d;
    }
    const std::uint64_t take = left < kRunBlocks ? left : kRunBlocks;
    return !write && take < 2 ? 0 : take;
  }

  // Which copy member block `mb` of `member` holds (0 without copies).
  VORNA_HD static int copy_held(const RaidGeometry& g, int member, std::uint64_t mb) {
    if (g.mode == RaidMode::kRaid1) return member;
    if (g.mode == RaidMode::kRaid10) return mb >= layout_rows(g) ? 1 : 0;
    return 0;
  }

  // Blocks [b, e) of the command as runs. Writes of parity and mirrored rows
  // hold the rows' locks; the parity of every row is computed in one pass
  // before anything is posted. A read or mirrored write that fails goes
  // again the row way, around the failed member.
  VORNA_HD VORNA_ROW_PATH std::uint16_t run_pass(GroupView& gv, bool write, std::uint64_t b,
                                                 std::uint64_t e, PrpWalk* walk) {
    const RaidGeometry& g = gv.geo;
    const auto d = static_cast<std::uint64_t>(row_width(g));
    const int parities = parity_count(g.mode);
    const int copies = copy_count(g);
    DmaPage pages[kRunBlocks];
    if (!next_pages(walk, e - b, pages)) return kNvmeDataTransferError;
    const std::uint64_t r0 = b / d;
    const std::uint64_t r1 = (e - 1) / d;
    const bool locked = write && (parities > 0 || copies > 1);
    if (locked) lock_rows(gv.dg, r0, r1);
    if (write && parities > 0) run_parity(gv, r0, r1, pages, b);

    // A read takes one copy of a pass, the next pass the next copy.
    const int read_copy = static_cast<int>((b / kRunBlocks) % static_cast<std::uint64_t>(copies));
    const std::uint8_t opcode = write ? kNvmeOpWrite : kNvmeOpRead;
    RunBuilder runs;
    for (int m = 0; m < g.members; ++m) {
      const int halves = g.mode == RaidMode::kRaid10 ? 2 : 1;
      for (int h = 0; h < halves; ++h) {
        const std::uint64_t base = h == 0 ? 0 : layout_rows(g);
        for (std::uint64_t r = r0; r <= r1; ++r) {
          const std::uint64_t mb = base + r;
          std::uint64_t bus = 0;
          const std::uint64_t gb = group_block_at(g, m, mb);
          if (gb == kNotGroupData) {
            if (write && parities > 0 && mb < layout_rows(g)) {
              const int place = row_place_of_member(g, mb, m);
              bus = parity_page(r - r0, place - static_cast<int>(d), parities).bus;
            }
          } else if (gb >= b && gb < e && (write || copy_held(g, m, mb) == read_copy)) {
            bus = pages[gb - b].bus;
          }
          if (bus == 0) {
            runs.close();
          } else {
            runs.add(*this, m, opcode, mb, bus);
          }
        }
        runs.close();
      }
    }
    if (!runs.overflow) run_ios(gv, runs.ios, runs.count);
    if (locked) unlock_rows(gv.dg, r0, r1);
    if (runs.overflow) return rows_again(gv, write, b, e, pages);

    bool all = true;
    for (int i = 0; i < runs.count; ++i) all = all && runs.ios[i].ok;
    if (all) return kNvmeSuccess;
    if (write && parities > 0) {
      // Every member still up took its share of every row: the rows stand
      // while no more members are lost than parity covers.
      int lost = 0;
      for (int m = 0; m < g.members; ++m) lost += gv.members[m].writable ? 0 : 1;
      return lost <= parities ? kNvmeSuccess : kNvmeWriteFault;
    }
    // The failed members are out of the view now: the blocks go again row
    // by row, around them.
    return rows_again(gv, write, b, e, pages);
  }

  // Member commands of a pass as they are found: consecutive blocks of one
  // member extend the open run, its pages past the first listed in the
  // scratch's PRP-list pages (a list never crosses its page).
  struct RunBuilder {
    static constexpr std::uint32_t kEntriesPerPage =
        static_cast<std::uint32_t>(kDmaPage / sizeof(std::uint64_t));
    MemberIo ios[kMaxRunIos];
    int count = 0;
    bool open = false;
    std::uint32_t list_at = 0;     // next free entry over the list pages
    std::uint32_t run_list = 0;    // the open run's first entry
    std::uint64_t second = 0;      // the open run's second page

    bool overflow = false;         // more commands than ios: the pass goes the row way

    VORNA_HD void add(EngineWorker& w, int member, std::uint8_t opcode, std::uint64_t block,
                      std::uint64_t bus) {
      if (open) {
        const MemberIo& io = ios[count];
        const bool next = io.member == member && io.block + io.blocks == block && io.blocks < kMaxRunPages &&
                          list_at < kRunListPages * kEntriesPerPage &&
                          !(io.blocks >= 2 && list_at % kEntriesPerPage == 0);
        if (!next) close();
      }
      if (!open) {
        if (count == kMaxRunIos) {
          overflow = true;
          return;
        }
        ios[count] = member_io(member, opcode, block, bus);
        open = true;
        return;
      }
      MemberIo& io = ios[count];
      if (io.blocks == 1) {
        second = bus;
        run_list = list_at;
      }
      const DmaPage& page = w.scratch_[kScratchPagesPerWorker - 1 - static_cast<int>(list_at / kEntriesPerPage)];
      reinterpret_cast<std::uint64_t*>(page.data)[list_at % kEntriesPerPage] = bus;
      if (io.blocks == 1) io.prp2 = page.bus + std::uint64_t{list_at % kEntriesPerPage} * sizeof(std::uint64_t);
      ++list_at;
      ++io.blocks;
    }
    VORNA_HD void close() {
      if (!open) return;
      MemberIo& io = ios[count];
      // Two pages need no list: PRP2 names the second one.
      if (io.blocks == 2) {
        io.prp2 = second;
        list_at = run_list;
      }
      ++count;
      open = false;
    }
  };

  // ---- Degraded reads of a parity group as runs.

  VORNA_HD bool degraded_parity_read(const GroupView& gv, bool write) const {
    return !write && parity_count(gv.geo.mode) > 0 && !all_members_up(gv);
  }

  // Scratch pages a degraded pass may give its rows' blocks; the PRP lists
  // keep the last ones.
  static constexpr int kDegradedScratchPages = kScratchPagesPerWorker - kRunListPages;
  static constexpr std::uint8_t kNoRebuild = 0xFF;
  static_assert(kDegradedScratchPages < kNoRebuild);

  // The requested places of row `row` within blocks [b, e): [*lo, *hi).
  VORNA_HD static void requested_places(const RaidGeometry& g, std::uint64_t row, std::uint64_t b,
                                        std::uint64_t e, int* lo, int* hi) {
    const auto d = static_cast<std::uint64_t>(row_width(g));
    const std::uint64_t first = row * d;
    *lo = b > first ? static_cast<int>(b - first) : 0;
    *hi = e < first + d ? static_cast<int>(e - first) : static_cast<int>(d);
  }

  // Scratch pages a degraded row takes: none when none of its requested
  // places is lost (those are read straight), else one for every place not
  // requested (the survivors read for the rebuild, and the lost ones it
  // fills).
  VORNA_HD int degraded_row_scratch(const GroupView& gv, std::uint64_t row, int lo, int hi) const {
    const std::uint32_t wanted = low_bits(hi - lo) << lo;
    if ((lost_places(gv, row) & wanted) == 0) return 0;
    return row_width(gv.geo) + parity_count(gv.geo.mode) - (hi - lo);
  }

  // Group blocks from `b` that one degraded pass takes: whole spans of rows
  // while their scratch fits, at most kRunBlocks; 0 (the row way) for one
  // block, or with more members lost than parity covers.
  VORNA_HD std::uint64_t degraded_run_blocks(const GroupView& gv, std::uint64_t b, std::uint64_t end) const {
    int lost = 0;
    for (int m = 0; m < gv.geo.members; ++m) lost += gv.members[m].readable ? 0 : 1;
    if (lost > parity_count(gv.geo.mode)) return 0;
    const std::uint64_t limit = end - b < kRunBlocks ? end : b + kRunBlocks;
    int scratch = 0;
    std::uint64_t at = b;
    while (at < limit) {
      const RowSpan span = row_span_at(gv.geo, at, limit);
      const int need = degraded_row_scratch(gv, span.row, span.first_place, span.first_place + span.places);
      if (scratch + need > kDegradedScratchPages) break;
      scratch += need;
      at += static_cast<std::uint64_t>(span.places);
    }
    return at - b < 2 ? 0 : at - b;
  }

  // Where place `place` of row `row` lands in a degraded pass over [b, e):
  // a requested place in the command's page, any other place of a rebuilt
  // row in its scratch page (from `first`, in place order), else nowhere.
  VORNA_HD DmaPage degraded_page(const RaidGeometry& g, std::uint64_t row, int place, std::uint64_t b,
                                 std::uint64_t e, const DmaPage* pages, std::uint8_t first) const {
    int lo = 0;
    int hi = 0;
    requested_places(g, row, b, e, &lo, &hi);
    if (place >= lo && place < hi) {
      return pages[row * static_cast<std::uint64_t>(row_width(g)) + static_cast<std::uint64_t>(place) - b];
    }
    if (first == kNoRebuild) return DmaPage{nullptr, 0};
    return scratch_[first + (place < lo ? place : place - (hi - lo))];
  }

  // Blocks [b, e) of a read with members down: every readable member reads
  // its blocks of the pass's rows in one command per run, then each row
  // that lost a requested place is rebuilt from what was read. The rows
  // stay locked while they are read, so that no write lands between a
  // row's data and its parity. A read that fails sends the blocks the row
  // way, around the failed member.
  VORNA_HD VORNA_ROW_PATH std::uint16_t degraded_run_pass(GroupView& gv, std::uint64_t b, std::uint64_t e,
                                                          PrpWalk* walk) {
    const RaidGeometry& g = gv.geo;
    const auto d = static_cast<std::uint64_t>(row_width(g));
    DmaPage pages[kRunBlocks];
    if (!next_pages(walk, e - b, pages)) return kNvmeDataTransferError;
    const std::uint64_t r0 = b / d;
    const std::uint64_t r1 = (e - 1) / d;
    // Each rebuilt row's first scratch page (kNoRebuild: the row is read straight).
    std::uint8_t first[kRunBlocks];
    int used = 0;
    bool rebuilt = false;
    for (std::uint64_t r = r0; r <= r1; ++r) {
      int lo = 0;
      int hi = 0;
      requested_places(g, r, b, e, &lo, &hi);
      const int need = degraded_row_scratch(gv, r, lo, hi);
      first[r - r0] = need > 0 ? static_cast<std::uint8_t>(used) : kNoRebuild;
      used += need;
      rebuilt = rebuilt || need > 0;
    }
    if (rebuilt) lock_rows(gv.dg, r0, r1);
    RunBuilder runs;
    for (int m = 0; m < g.members; ++m) {
      if (!gv.members[m].readable) continue;
      for (std::uint64_t r = r0; r <= r1; ++r) {
        const DmaPage page = degraded_page(g, r, row_place_of_member(g, r, m), b, e, pages, first[r - r0]);
        if (page.data == nullptr) {
          runs.close();
        } else {
          runs.add(*this, m, kNvmeOpRead, r, page.bus);
        }
      }
      runs.close();
    }
    if (!runs.overflow) run_ios(gv, runs.ios, runs.count);
    if (rebuilt) unlock_rows(gv.dg, r0, r1);
    bool all = !runs.overflow;
    for (int i = 0; i < runs.count; ++i) all = all && runs.ios[i].ok;
    if (!all) return rows_again(gv, false, b, e, pages);

    // Every read is in the worker's own pages: the rebuilds need no lock.
    const int parities = parity_count(g.mode);
    for (std::uint64_t r = r0; r <= r1; ++r) {
      if (first[r - r0] == kNoRebuild) continue;
      std::uint8_t* row[kMaxGroupMembers + 2];
      for (int k = 0; k < static_cast<int>(d) + parities; ++k) {
        row[k] = degraded_page(g, r, k, b, e, pages, first[r - r0]).data;
      }
      rebuild(row, static_cast<int>(d), parities, lost_places(gv, r));
    }
    return kNvmeSuccess;
  }

  VORNA_HD std::uint16_t rows_again(GroupView& gv, bool write, std::uint64_t b, std::uint64_t e,
                                    const DmaPage* pages) {
    DmaPage row_pages[kMaxGroupMembers];
    for (std::uint64_t at = b; at < e;) {
      const RowSpan span = row_span_at(gv.geo, at, e);
      for (int k = 0; k < span.places; ++k) row_pages[span.first_place + k] = pages[at - b + static_cast<std::uint64_t>(k)];
      const std::uint16_t status = one_row(gv, write, span, row_pages);
      if (status != kNvmeSuccess) return status;
      at += static_cast<std::uint64_t>(span.places);
    }
    return kNvmeSuccess;
  }

  // Scratch page of parity `which` of the pass's row `i`; the PRP lists
  // take the last pages.
  VORNA_HD const DmaPage& parity_page(std::uint64_t i, int which, int parities) const {
    return scratch_[i * static_cast<std::uint64_t>(parities) + static_cast<std::uint64_t>(which)];
  }

  // P (and Q) of rows r0..r1, whose data are the pass's pages from group block b.
  VORNA_HD void run_parity(const GroupView& gv, std::uint64_t r0, std::uint64_t r1, const DmaPage* pages,
                           std::uint64_t b) {
    const int d = row_width(gv.geo);
    const int parities = parity_count(gv.geo.mode);
    for (std::uint64_t row = r0; row <= r1; ++row) {
      const std::uint8_t* data[kMaxGroupMembers];
      for (int k = 0; k < d; ++k) data[k] = pages[row * static_cast<std::uint64_t>(d) + static_cast<std::uint64_t>(k) - b].data;
      std::uint8_t* p = parity_page(row - r0, 0, parities).data;
      if (parities == 1) {
        BlockParity<Env>::xor_into(env_, data, d, p);
      } else {
        BlockParity<Env>::pq(env_, data, d, p, parity_page(row - r0, 1, parities).data);
      }
    }
  }

  // The lock words of rows r0..r1, each once, taken in the order of their
  // index: every holder of several words took them in that one order, so
  // no two writers wait for each other in a circle.
  VORNA_HD int row_lock_words(int dg, std::uint64_t r0, std::uint64_t r1, std::uint32_t* words) const {
    int n = 0;
    for (std::uint64_t r = r0; r <= r1; ++r) {
      const std::uint32_t w = stripe_lock_index(s_.locks, dg, r);
      int j = n;
      bool seen = false;
      while (j > 0 && words[j - 1] >= w) {
        if (words[j - 1] == w) {
          seen = true;
          break;
        }
        --j;
      }
      if (seen) continue;
      for (int k = n; k > j; --k) words[k] = words[k - 1];
      words[j] = w;
      ++n;
    }
    return n;
  }

  VORNA_HD void lock_rows(int dg, std::uint64_t r0, std::uint64_t r1) {
    std::uint32_t words[kRunBlocks];
    const int n = row_lock_words(dg, r0, r1, words);
    for (int i = 0; i < n; ++i) stripe_lock_word(env_, s_.locks, words[i]);
  }

  VORNA_HD void unlock_rows(int dg, std::uint64_t r0, std::uint64_t r1) {
    std::uint32_t words[kRunBlocks];
    const int n = row_lock_words(dg, r0, r1, words);
    for (int i = 0; i < n; ++i) stripe_unlock_word(env_, s_.locks, words[i]);
  }

  VORNA_HD VORNA_ROW_PATH std::uint16_t flush(GroupView& gv) {
    MemberIo ios[kMaxGroupMembers];
    int n = 0;
    for (int m = 0; m < gv.geo.members; ++m) {
      if (gv.members[m].writable) ios[n++] = member_io(m, kNvmeOpFlush, 0, 0);
    }
    run_ios(gv, ios, n);
    return group_survives(gv) ? kNvmeSuccess : kNvmeWriteFault;
  }

  // Deallocation is advisory: the blocks keep their content (a parity row
  // stays consistent), the command checks its ranges and succeeds.
  VORNA_HD std::uint16_t deallocate(GroupView& gv, const NvmeSubmission& cmd) {
    const std::uint32_t ranges = (cmd.cdw10 & 0xFFu) + 1;
    if (cmd.prp1 % 16 != 0) return kNvmeInvalidField;
    const DmaPage page = kern_pool_page(env_, s_.dma, cmd.prp1 & ~(kDmaPage - 1));
    const std::uint64_t within = cmd.prp1 % kDmaPage;
    if (page.data == nullptr || within + ranges * sizeof(NvmeDsmRange) > kDmaPage) {
      return kNvmeDataTransferError;
    }
    const std::uint64_t capacity = layout_blocks(gv.geo);
    for (std::uint32_t i = 0; i < ranges; ++i) {
      const auto* r = reinterpret_cast<const NvmeDsmRange*>(page.data + within) + i;
      const std::uint64_t first = env_.load(&r->start_lba);
      const std::uint32_t count = env_.load(&r->block_count);
      if (first > capacity || count > capacity - first) return kNvmeLbaOutOfRange;
    }
    return kNvmeSuccess;
  }

  // One row's member commands, the way the group's level carries a row.
  VORNA_HD std::uint16_t one_row(GroupView& gv, bool write, const RowSpan& span, const DmaPage* pages) {
    if (parity_count(gv.geo.mode) == 0) return mirror_or_stripe_row(gv, write, span, pages);
    return write ? parity_row_write(gv, span, pages) : parity_row_read(gv, span, pages);
  }

  // ---- Rows of RAID 0, 1 and 10: each place goes to its copies.

  // Writers of one mirrored row take turns, so that racing writes of a block
  // reach its copies in the same order and the copies stay alike.
  VORNA_HD std::uint16_t mirror_or_stripe_row(GroupView& gv, bool write, const RowSpan& span,
                                              const DmaPage* pages) {
    if (!write || copy_count(gv.geo) < 2) return plain_row(gv, write, span, pages);
    stripe_lock(env_, s_.locks, gv.dg, span.row);
    const std::uint16_t status = plain_row(gv, write, span, pages);
    stripe_unlock(env_, s_.locks, gv.dg, span.row);
    return status;
  }

  VORNA_HD VORNA_ROW_PATH std::uint16_t plain_row(GroupView& gv, bool write, const RowSpan& span,
                                   const DmaPage* pages) {
    const int copies = copy_count(gv.geo);
    const auto d = static_cast<std::uint64_t>(row_width(gv.geo));
    for (int attempt = 0; attempt <= copies; ++attempt) {
      MemberIo ios[kMaxRowIos];
      int n = 0;
      for (int k = span.first_place; k < span.first_place + span.places; ++k) {
        const std::uint64_t b = span.row * d + static_cast<std::uint64_t>(k);
        const int first_copy = static_cast<int>(span.row % static_cast<std::uint64_t>(copies));
        bool chosen = false;
        for (int t = 0; t < copies && !(chosen && !write); ++t) {
          const MemberBlock mb = locate_block(gv.geo, b, (first_copy + t) % copies);
          const MemberView& m = gv.members[mb.member];
          if (write ? !m.writable : !m.readable) continue;
          ios[n++] = member_io(mb.member, write ? kNvmeOpWrite : kNvmeOpRead, mb.block, pages[k].bus, k);
          chosen = true;
        }
        if (!chosen) return write ? kNvmeWriteFault : kNvmeUnrecoveredReadError;
      }
      run_ios(gv, ios, n);
      if (write) {
        // A place is written once any of its copies is.
        for (int k = span.first_place; k < span.first_place + span.places; ++k) {
          bool any = false;
          for (int i = 0; i < n; ++i) any = any || (ios[i].place == k && ios[i].ok);
          if (!any) return kNvmeWriteFault;
        }
        return kNvmeSuccess;
      }
      bool all = true;
      for (int i = 0; i < n; ++i) all = all && ios[i].ok;
      if (all) return kNvmeSuccess;
      // The failed members are out of the view now: read their places from another copy.
    }
    return write ? kNvmeWriteFault : kNvmeUnrecoveredReadError;
  }

  // ---- Rows of RAID 5 and 6.

  VORNA_HD int member_of_place(const GroupView& gv, std::uint64_t row, int place) const {
    const int d = row_width(gv.geo);
    if (place < d) return data_member(gv.geo, row, place);
    return parity_member(gv.geo, row, place == d ? kParityP : kParityQ);
  }

  // Places of the row whose member cannot be read.
  VORNA_HD std::uint32_t lost_places(const GroupView& gv, std::uint64_t row) const {
    const int places = row_width(gv.geo) + parity_count(gv.geo.mode);
    std::uint32_t lost = 0;
    for (int k = 0; k < places; ++k) {
      if (!gv.members[member_of_place(gv, row, k)].readable) lost |= 1u << k;
    }
    return lost;
  }

  // Places of the row whose member takes writes (online or being rebuilt).
  VORNA_HD std::uint32_t writable_places(const GroupView& gv, std::uint64_t row) const {
    const int places = row_width(gv.geo) + parity_count(gv.geo.mode);
    std::uint32_t writable = 0;
    for (int k = 0; k < places; ++k) {
      if (gv.members[member_of_place(gv, row, k)].writable) writable |= 1u << k;
    }
    return writable;
  }

  VORNA_HD MemberIo place_io(const GroupView& gv, std::uint64_t row, int place, std::uint8_t opcode,
                             std::uint64_t bus) const {
    return member_io(member_of_place(gv, row, place), opcode, row, bus, place);
  }

  VORNA_HD std::uint16_t parity_row_read(GroupView& gv, const RowSpan& span, const DmaPage* pages) {
    const std::uint32_t wanted = low_bits(span.places) << span.first_place;
    if ((lost_places(gv, span.row) & wanted) == 0 && direct_read(gv, span, pages)) return kNvmeSuccess;
    stripe_lock(env_, s_.locks, gv.dg, span.row);
    const std::uint16_t status = degraded_read(gv, span, pages);
    stripe_unlock(env_, s_.locks, gv.dg, span.row);
    return status;
  }

  // The requested places straight from their members, unlocked: a
  // concurrent write of the same blocks may land before or after, as NVMe
  // allows. False when any read failed.
  VORNA_HD VORNA_ROW_PATH bool direct_read(GroupView& gv, const RowSpan& span, const DmaPage* pages) {
    MemberIo ios[kMaxGroupMembers];
    int n = 0;
    for (int k = span.first_place; k < span.first_place + span.places; ++k) {
      ios[n++] = place_io(gv, span.row, k, kNvmeOpRead, pages[k].bus);
    }
    return run_all_ok(gv, ios, n);
  }

  // Reads what survives of the row and rebuilds the lost places; the
  // requested places land in the command's pages, the rest in scratch.
  VORNA_HD VORNA_ROW_PATH std::uint16_t degraded_read(GroupView& gv, const RowSpan& span, const DmaPage* pages) {
    const int d = row_width(gv.geo);
    const int parities = parity_count(gv.geo.mode);
    for (int attempt = 0; attempt <= parities; ++attempt) {
      const std::uint32_t lost = lost_places(gv, span.row);
      if (count_bits(lost) > parities) return kNvmeUnrecoveredReadError;
      std::uint8_t* row[kMaxGroupMembers + 2];
      MemberIo ios[kMaxGroupMembers];
      int n = 0;
      for (int k = 0; k < d + parities; ++k) {
        const bool requested = k >= span.first_place && k < span.first_place + span.places;
        const DmaPage& page = requested ? pages[k] : scratch_[k];
        row[k] = page.data;
        if ((lost & (1u << k)) == 0) ios[n++] = place_io(gv, span.row, k, kNvmeOpRead, page.bus);
      }
      if (!run_all_ok(gv, ios, n)) continue;
      rebuild(row, d, parities, lost);
      return kNvmeSuccess;
    }
    return kNvmeUnrecoveredReadError;
  }

  VORNA_HD std::uint16_t parity_row_write(GroupView& gv, const RowSpan& span, const DmaPage* pages) {
    stripe_lock(env_, s_.locks, gv.dg, span.row);
    const std::uint16_t status = locked_row_write(gv, span, pages);
    stripe_unlock(env_, s_.locks, gv.dg, span.row);
    return status;
  }

  VORNA_HD VORNA_ROW_PATH std::uint16_t locked_row_write(GroupView& gv, const RowSpan& span, const DmaPage* pages) {
    const int d = row_width(gv.geo);
    const int parities = parity_count(gv.geo.mode);
    const std::uint32_t written = low_bits(span.places) << span.first_place;
    const std::uint32_t parity_places = low_bits(d + parities) & ~low_bits(d);
    for (int attempt = 0; attempt <= parities; ++attempt) {
      const std::uint32_t lost = lost_places(gv, span.row);
      WritePlan plan = plan_row_write(RowWriteState{d, parities, written, lost});
      if (plan.method == WriteMethod::kUnrecoverable) return kNvmeWriteFault;
      // Parity on a member being rebuilt is written but cannot be read, so it
      // cannot be updated by difference: compute the row's parity afresh.
      const bool stale_parity = (parity_places & lost & writable_places(gv, span.row)) != 0;
      if (stale_parity && (plan.method == WriteMethod::kReadModifyWrite ||
                           plan.method == WriteMethod::kDataOnly)) {
        const std::uint32_t rest = low_bits(d) & ~written;
        plan = (rest & lost) == 0
                   ? WritePlan{WriteMethod::kReconstructWrite, rest}
                   : WritePlan{WriteMethod::kRebuildFirst, low_bits(d + parities) & ~lost};
      }

      // Old blocks into scratch, each at its place.
      MemberIo ios[kMaxGroupMembers];
      int n = 0;
      for (int k = 0; k < d + parities; ++k) {
        if ((plan.reads & (1u << k)) != 0) {
          ios[n++] = place_io(gv, span.row, k, kNvmeOpRead, scratch_[k].bus);
        }
      }
      if (!run_all_ok(gv, ios, n)) continue;  // plan again without the failed member

      std::uint32_t parity_out = 0;
      if (plan.method == WriteMethod::kReadModifyWrite) {
        parity_out = plan.reads & parity_places;
        update_parity(span, pages, d, parities);
      } else if (plan.method != WriteMethod::kDataOnly) {
        parity_out = parity_places;
        if (plan.method == WriteMethod::kRebuildFirst) {
          std::uint8_t* row[kMaxGroupMembers + 2];
          for (int k = 0; k < d + parities; ++k) row[k] = scratch_[k].data;
          rebuild(row, d, parities, lost);
        }
        compute_parity(span, pages, d, parities);
      }

      n = 0;
      for (int k = 0; k < d + parities; ++k) {
        const bool data = (written & (1u << k)) != 0;
        const bool parity = (parity_out & (1u << k)) != 0;
        if (!data && !parity) continue;
        const int member = member_of_place(gv, span.row, k);
        if (!gv.members[member].writable) continue;
        ios[n++] = place_io(gv, span.row, k, kNvmeOpWrite, data ? pages[k].bus : scratch_[k].bus);
      }
      run_ios(gv, ios, n);
      // The row stays readable while no more places are lost than parity covers.
      return count_bits(lost_places(gv, span.row)) <= parities ? kNvmeSuccess : kNvmeWriteFault;
    }
    return kNvmeWriteFault;
  }

  // P (and Q) of the row from the written pages and the other places' scratch.
  VORNA_HD void compute_parity(const RowSpan& span, const DmaPage* pages, int d, int parities) {
    const std::uint8_t* data[kMaxGroupMembers];
    for (int k = 0; k < d; ++k) {
      const bool written = k >= span.first_place && k < span.first_place + span.places;
      data[k] = written ? pages[k].data : scratch_[k].data;
    }
    if (parities == 1) {
      BlockParity<Env>::xor_into(env_, data, d, scratch_[d].data);
    } else {
      BlockParity<Env>::pq(env_, data, d, scratch_[d].data, scratch_[d + 1].data);
    }
  }

  // Old data of the written places is in scratch at their places, old P and
  // Q at d and d + 1; the difference of each written place goes into both.
  VORNA_HD void update_parity(const RowSpan& span, const DmaPage* pages, int d, int parities) {
    for (int k = span.first_place; k < span.first_place + span.places; ++k) {
      BlockParity<Env>::update(env_, scratch_[k].data, pages[k].data, k, scratch_[d].data,
                               parities == 2 ? scratch_[d + 1].data : nullptr);
    }
  }

  VORNA_HD void rebuild(std::uint8_t* const* row, int d, int parities, std::uint32_t lost) {
    if (lost == 0) return;
    int a = kNoBlock;
    int b = kNoBlock;
    for (int k = 0; k < d + parities; ++k) {
      if ((lost & (1u << k)) == 0) continue;
      if (a == kNoBlock) {
        a = k;
      } else {
        b = k;
      }
    }
    BlockParity<Env>::rebuild(env_, row, d, parities, a, b);
  }

  VORNA_HD bool group_survives(const GroupView& gv) const {
    const int n = gv.geo.members;
    int unwritable = 0;
    for (int m = 0; m < n; ++m) unwritable += gv.members[m].writable ? 0 : 1;
    switch (gv.geo.mode) {
      case RaidMode::kRaid0: return unwritable == 0;
      case RaidMode::kRaid1: return unwritable < n;
      case RaidMode::kRaid10:
        for (int m = 0; m < n / 2; ++m) {
          if (!gv.members[m].writable && !gv.members[n - 1 - m].writable) return false;
        }
        return true;
      default: return unwritable <= parity_count(gv.geo.mode);
    }
  }

  // ---- Data pages of a command.

  // The walk's next `n` pages; false when one cannot be reached.
  VORNA_HD bool next_pages(PrpWalk* w, std::uint64_t n, DmaPage* pages) {
    for (std::uint64_t i = 0; i < n; ++i) {
      pages[i] = next_page(w);
      if (pages[i].data == nullptr) return false;
    }
    return true;
  }

  VORNA_HD DmaPage next_page(PrpWalk* w) {
    const DmaPage none{nullptr, 0};
    if (w->given >= w->total) return none;
    std::uint64_t driver = 0;
    if (w->given == 0) {
      driver = w->prp1;
    } else if (w->total == 2) {
      driver = w->prp2;
    } else {
      // The last entry of a list page points to the next list page when
      // more than one page remains.
      if (w->list % kDmaPage == kDmaPage - sizeof(std::uint64_t) && w->total - w->given > 1) {
        if (!read_list_entry(w->list, &w->list) || w->list % sizeof(std::uint64_t) != 0) return none;
      }
      if (!read_list_entry(w->list, &driver)) return none;
      w->list += sizeof(std::uint64_t);
    }
    ++w->given;
    return kern_pool_page(env_, s_.dma, driver);
  }

  VORNA_HD bool read_list_entry(std::uint64_t driver, std::uint64_t* out) {
    if (driver % sizeof(std::uint64_t) != 0) return false;
    const DmaPage page = kern_pool_page(env_, s_.dma, driver & ~(kDmaPage - 1));
    if (page.data == nullptr) return false;
    *out = env_.load(reinterpret_cast<const std::uint64_t*>(page.data + driver % kDmaPage));
    return true;
  }

  // ---- Member commands.

  VORNA_HD bool run_all_ok(GroupView& gv, MemberIo* ios, int n) {
    run_ios(gv, ios, n);
    for (int i = 0; i < n; ++i) {
      if (!ios[i].ok) return false;
    }
    return true;
  }

  VORNA_HD bool member_queue(const GroupView& gv, int member, QueueView* q) {
    const MemberView& m = gv.members[member];
    const int qid = index_ + 1;
    return open_queue(env_, &s_.qps[drive_queue_pair_number(m.instance, qid)],
                      static_cast<std::uint16_t>(qid), m.queue_depth, q);
  }

  VORNA_HD NvmeSubmission member_command(const GroupView& gv, const MemberIo& io) const {
    const MemberView& m = gv.members[io.member];
    if (io.opcode == kNvmeOpFlush) return nvme_build_flush(0, m.nsid);
    const std::uint32_t per_block = 12 - m.lba_shift;
    NvmeSubmission c{};
    nvme_build_rw(io.opcode, 0, m.nsid, io.block << per_block,
                  static_cast<std::uint32_t>(io.blocks) << per_block, PrpPair{io.bus, io.prp2}, &c);
    // A write the driver wants on stable media before it completes takes
    // every member write of it there, the parity's included.
    if (io.opcode == kNvmeOpWrite && force_unit_access_) c.cdw12 |= kNvmeForceUnitAccess;
    return c;
  }

  // Runs the member commands together and waits for them; each io's `ok`
  // says how it ended. Members that fail are reported and leave the view.
  VORNA_HD void run_ios(GroupView& gv, MemberIo* ios, int n) {
    for (int i = 0; i < n; ++i) {
      MemberIo& io = ios[i];
      io.posted = io.done = io.ok = false;
      const MemberView& m = gv.members[io.member];
      if (!(io.opcode == kNvmeOpRead ? m.readable : m.writable)) {
        io.done = true;
        continue;
      }
      QueueView q;
      if (!member_queue(gv, io.member, &q)) {
        member_failed(gv, io.member, kPdMissing);
        io.done = true;
        continue;
      }
      const std::uint64_t deadline = env_.now_ns() + s_.member_timeout_ns;
      for (unsigned round = 0;; ++round) {
        if (member_post(env_, q, member_command(gv, io), &io.command_id)) {
          io.posted = true;
          break;
        }
        // Full: what completes makes room.
        reap(ios, n, io.member, q);
        if (env_.now_ns() > deadline) break;
        env_.backoff(round);
      }
      if (!io.posted) {
        member_failed(gv, io.member, kPdMissing);
        io.done = true;
        continue;
      }
      member_ring(env_, q);
    }
    const std::uint64_t deadline = env_.now_ns() + s_.member_timeout_ns;
    for (unsigned round = 0;; ++round) {
      bool waiting = false;
      for (int i = 0; i < n; ++i) {
        if (ios[i].done) continue;
        QueueView q;
        if (member_queue(gv, ios[i].member, &q)) reap(ios, n, ios[i].member, q);
        waiting = waiting || !ios[i].done;
      }
      if (!waiting) break;
      // The end of a run does not cut this short: the members answer (or
      // time out) and the command completes before the worker leaves.
      if (env_.now_ns() > deadline) {
        for (int i = 0; i < n; ++i) {
          if (!ios[i].done) {
            ios[i].done = true;
            member_failed(gv, ios[i].member, kPdMissing);
          }
        }
        break;
      }
      env_.backoff(round);
    }
    for (int i = 0; i < n; ++i) {
      if (ios[i].posted && !ios[i].ok && gv.members[ios[i].member].writable) {
        member_failed(gv, ios[i].member, kPdFailed);
      }
    }
  }

  VORNA_HD void reap(MemberIo* ios, int n, int member, QueueView& q) {
    member_reap(env_, q, [&](std::uint16_t id, std::uint16_t status) {
      for (int i = 0; i < n; ++i) {
        MemberIo& io = ios[i];
        if (io.member == member && io.posted && !io.done && io.command_id == id) {
          io.done = true;
          io.ok = status == kNvmeSuccess;
          return;
        }
      }
    });
  }

  // A member this run found failed stays reported while the page says it
  // is online again (a drive rewriting its own state must not erase the
  // report before the host has read it); the engine keeps it out meanwhile.
  VORNA_HD void reassert_failures(const GroupView& gv) {
    const std::uint32_t failed = env_.load(s_.failed.mask);
    if (failed == 0) return;
    const int n = gv.geo.members;
    for (int m = 0; m < n; ++m) {
      const std::uint8_t instance = gv.members[m].instance;
      if (instance >= kIpcDriveInstances || (failed & (1u << instance)) == 0) continue;
      std::int32_t* state = &s_.page->pd_state[instance];
      if (env_.load(state) == kPdOnline) env_.store(state, kPdFailed);
    }
  }

  // Reports a member the engine cannot use any more: its state in the page
  // (the host turns it into the drive's state), its error count, and the
  // engine's own mask, which keeps it out of later commands of this run.
  VORNA_HD void member_failed(GroupView& gv, int member, std::int32_t state) {
    MemberView& m = gv.members[member];
    if (!m.writable && !m.readable) return;
    m.writable = m.readable = false;
    if (m.instance >= kIpcDriveInstances) return;
    const std::uint32_t bit = 1u << m.instance;
    for (std::uint32_t seen = env_.load(s_.failed.mask); (seen & bit) == 0;) {
      const std::uint32_t found = env_.cas(s_.failed.mask, seen, seen | bit);
      if (found == seen) break;
      seen = found;
    }
    env_.store(&s_.page->pd_state[m.instance], state);
    env_.fetch_add(reinterpret_cast<std::uint32_t*>(&s_.page->dma_error_count[m.instance]), 1u);
    env_.fence();
  }

  Env env_;
  EngineShared s_;
  int index_;
  bool ready_ = false;
  bool force_unit_access_ = false;  // of the command being served
  DmaPage scratch_[kScratchPagesPerWorker];
  BackgroundWalker<Env, EngineWorker> walker_;
};

}  // namespace vorna::engine
