/*
 * Serves NVMe-style I/O queue pairs that live in simulated DMA memory, on behalf of an
 * IoQueueDevice. reset maps each queue's rings and doorbells to host pointers and records the
 * device's removal count. Each serve pass first posts held completions that have come due, then
 * reads new submissions up to the tail doorbell, decodes them, runs them against the namespace's
 * backing file and writes completions carrying the phase tag. The consumed SQ head, produced CQ
 * tail, phase and held completions exist only here, while the consumer's positions are read from
 * the doorbells. The device's fault hooks can remove it, delay a completion or replace a command's
 * status.
 */
#include "vornaserver/sim/storage/sim_io_queues.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "vornaserver/gpu/engine/nvme_commands.h"
#include "vornaserver/gpu/shared/dma_table.h"
#include "vornaserver/sim/base/sim_wake_lines.h"
#include "vornaserver/sim/storage/sim_nvme_prp.h"

namespace vorna::sim {
namespace {

namespace status = nvme_status;

// An acquire load, so entries that the ringer published with a release store before ringing are
// visible once the new doorbell value is.
std::uint32_t load_doorbell(std::uint32_t* doorbell) {
  return std::atomic_ref<std::uint32_t>(*doorbell).load(std::memory_order_acquire);
}

// One past the last block of the range, saturated at the maximum instead of wrapping. With first =
// 2^64 - 2 and count 5, ~first is 1 and count exceeds it, so the result is 2^64 - 1, which still
// compares greater than any namespace size.
std::uint64_t range_end(std::uint64_t first, std::uint64_t count) {
  return count > ~first ? ~std::uint64_t{0} : first + count;
}

// The status word of a completion: the status field above the phase tag.
std::uint16_t status_word(std::uint16_t field, std::uint16_t phase) {
  // The field moves up one bit; the phase, masked with kNvmePhaseBit, fills the position the
  // consumer polls for new entries.
  return static_cast<std::uint16_t>(field << 1 | (phase & kNvmePhaseBit));
}

bool is_transfer(std::uint8_t opcode) { return opcode == kNvmeOpRead || opcode == kNvmeOpWrite; }

}  // namespace

// Builds sites for queues 1 through count, capped at kDriveQueuePairs, with depth capped at
// kDriveQueueDepth. Each instance's pairs sit contiguously in the preallocated-address table at
// pair = instance * kDriveQueuePairs + q, so queue 1 of instance 0 takes the kFirstDriveSq and
// kFirstDriveCq entries. With stride 4, queue 1's SQ tail doorbell is at doorbell_page + 8 and its
// CQ head doorbell at + 12.
std::vector<NvmeQueueSite> drive_queue_sites(SimDmaMemory& dma, std::uint32_t instance,
                                             std::uint32_t count, std::uint32_t depth,
                                             std::uint64_t doorbell_page, std::uint32_t stride) {
  const auto table = dma.prealloc_addresses();
  std::vector<NvmeQueueSite> sites;
  for (std::uint32_t q = 1; q <= count && q <= static_cast<std::uint32_t>(kDriveQueuePairs); ++q) {
    const std::size_t pair = std::size_t{instance} * kDriveQueuePairs + q;
    NvmeQueueSite site;
    site.queue_id = static_cast<std::uint16_t>(q);
    site.depth = std::min(depth, kDriveQueueDepth);
    site.sq = table[dma_table::kFirstDriveSq - 1 + pair];
    site.cq = table[dma_table::kFirstDriveCq - 1 + pair];
    site.sq_tail_doorbell = doorbell_page + std::uint64_t{2} * q * stride;
    site.cq_head_doorbell = doorbell_page + (std::uint64_t{2} * q + 1) * stride;
    sites.push_back(site);
  }
  return sites;
}

void zero_doorbells(SimDmaMemory& dma, const std::vector<NvmeQueueSite>& sites) {
  for (const auto& site : sites) {
    for (const std::uint64_t doorbell : {site.sq_tail_doorbell, site.cq_head_doorbell}) {
      // A doorbell that own_view cannot map is skipped. The release store pairs with the acquire
      // load that the queues use to read it.
      if (auto* p = reinterpret_cast<std::uint32_t*>(dma.own_view(doorbell, 4))) {
        std::atomic_ref<std::uint32_t>(*p).store(0, std::memory_order_release);
      }
    }
  }
}

SimIoQueues::SimIoQueues(std::shared_ptr<SimDmaMemory> dma, std::shared_ptr<IoQueueDevice> device,
                         Now now)
    : dma_(std::move(dma)), device_(std::move(device)), now_(std::move(now)) {}

// Each Queue starts with sq_head and cq_tail at 0 and phase 1 from its member defaults. removals_
// is captured here so that alive() can detect a later removal, even one followed by a return.
void SimIoQueues::reset(const std::vector<NvmeQueueSite>& sites) {
  queues_.clear();
  removals_ = device_->removals();
  for (const auto& site : sites) {
    // A site with depth under 2 gets no queue.
    if (site.depth < 2) continue;
    Queue q;
    q.site = site;
    q.sq = dma_->own_view(site.sq, std::uint64_t{site.depth} * sizeof(NvmeSubmission));
    q.cq = dma_->own_view(site.cq, std::uint64_t{site.depth} * sizeof(NvmeCompletion));
    q.sq_tail = reinterpret_cast<std::uint32_t*>(dma_->own_view(site.sq_tail_doorbell, 4));
    q.cq_head = reinterpret_cast<std::uint32_t*>(dma_->own_view(site.cq_head_doorbell, 4));
    // If any ring or doorbell is unmapped, the whole site is dropped, so queue_count() can be
    // smaller than sites.size().
    if (q.sq == nullptr || q.cq == nullptr || q.sq_tail == nullptr || q.cq_head == nullptr) continue;
    queues_.push_back(std::move(q));
  }
}

bool SimIoQueues::alive() const {
  // present() alone is not enough: a device that left and came back reports a higher removal
  // count, and these queues stay dead.
  return device_->present() && device_->removals() == removals_;
}

bool SimIoQueues::serve() {
  bool worked = false;
  for (auto& q : queues_) {
    if (!alive()) {
      // Nothing comes back from a device that is gone.
      q.held.clear();
      continue;
    }
    // Due completions go first so they claim completion slots before new commands do. The bitwise
    // | makes serve_queue run even when post_due already worked.
    worked = post_due(q) | worked;
    worked = serve_queue(q) | worked;
    if (q.posted) {
      // Whoever waits on this completion queue hears of its new entries.
      q.posted = false;
      sim_wake_lines().wrote(q.cq);
    }
  }
  return worked;
}

bool SimIoQueues::settled() const {
  // A device that is gone will never post again, so nothing is counted as pending.
  if (!alive()) return true;
  return std::all_of(queues_.begin(), queues_.end(),
                     [](const Queue& q) { return q.held.empty() && !q.stalled; });
}

std::uint32_t SimIoQueues::free_completion_slots(const Queue& q) const {
  const std::uint32_t head = load_doorbell(q.cq_head);
  // A head the consumer never could have written leaves the queue stalled.
  if (!engine::queue_index_valid(head, q.site.depth)) return 0;
  // Counts the free slots between the consumer's head doorbell and this side's tail, using the
  // queue's depth.
  return engine::sq_free_slots(head, q.cq_tail, q.site.depth);
}

void SimIoQueues::post(Queue& q, NvmeCompletion entry) {
  // Reports the SQ head as it stands after the commands taken so far, which lets the consumer
  // reuse those submission slots.
  entry.sq_head = static_cast<std::uint16_t>(q.sq_head);
  entry.sq_id = q.site.queue_id;
  const std::uint16_t word = status_word(entry.status, q.phase);
  auto* slot = q.cq + std::size_t{q.cq_tail} * sizeof(NvmeCompletion);
  // Everything but the status first: the phase tag makes the entry visible.
  std::memcpy(slot, &entry, offsetof(NvmeCompletion, status));
  // The release store comes after the memcpy, so a consumer that sees the new phase also sees the
  // rest of the entry.
  std::atomic_ref<std::uint16_t>(*reinterpret_cast<std::uint16_t*>(slot + offsetof(NvmeCompletion, status)))
      .store(word, std::memory_order_release);
  q.cq_tail = engine::queue_next(q.cq_tail, q.site.depth);
  // Wrapping flips the phase. With depth 4, posting at slot 3 sets cq_tail to 0 and phase 1
  // becomes 0, so old entries still tagged 1 no longer look new.
  if (q.cq_tail == 0) q.phase ^= 1;
  q.posted = true;
}

bool SimIoQueues::post_due(Queue& q) {
  if (q.held.empty()) return false;
  const auto now = now_();
  bool posted = false;
  // Holds are appended in arrival order but carry different delays. The stable sort orders them by
  // due time and keeps equal due times in submission order.
  std::stable_sort(q.held.begin(), q.held.end(),
                   [](const Held& a, const Held& b) { return a.due < b.due; });
  // Stops at the first entry not yet due or when the CQ is full; the rest wait for a later pass.
  while (!q.held.empty() && q.held.front().due <= now && free_completion_slots(q) > 0) {
    post(q, q.held.front().entry);
    q.held.erase(q.held.begin());
    posted = true;
  }
  return posted;
}

bool SimIoQueues::serve_queue(Queue& q) {
  // Cleared on every pass, so settled() reflects only this one.
  q.stalled = false;
  const std::uint32_t tail = load_doorbell(q.sq_tail);
  // A tail doorbell outside the ring's range takes nothing and leaves stalled false.
  if (!engine::queue_index_valid(tail, q.site.depth)) return false;
  bool took = false;
  while (q.sq_head != tail && alive()) {
    // Every command taken has a completion slot kept for it.
    if (free_completion_slots(q) <= q.held.size()) {
      q.stalled = true;
      break;
    }
    NvmeSubmission command;
    std::memcpy(&command, q.sq + std::size_t{q.sq_head} * sizeof(NvmeSubmission), sizeof command);
    // The head advances before the command runs, so a command that ends in device removal still
    // counts as consumed.
    q.sq_head = engine::queue_next(q.sq_head, q.site.depth);
    took = true;
    const Outcome outcome = run(command);
    // On a removal fault no completion is written, and because alive() is now false no further
    // command is taken.
    if (!outcome.completes) break;
    NvmeCompletion entry{};
    entry.command_id = command.command_id;
    entry.status = outcome.status;  // the field; post() adds the phase
    if (outcome.hold.count() > 0) {
      // The delay runs from now_(); a later post_due posts the completion once it is due.
      q.held.push_back(Held{now_() + outcome.hold, entry});
    } else {
      post(q, entry);
    }
  }
  return took;
}

// A decode failure completes with its own status before any fault is consulted. Otherwise faults
// are checked in this order: remove; slow, which only holds the completion for the given
// milliseconds; then a status fault keyed by the decoded call, which replaces execution.
SimIoQueues::Outcome SimIoQueues::run(const NvmeSubmission& command) {
  Outcome out;
  const Decoded d = decode(command);
  if (d.status != status::kSuccess) {
    out.status = d.status;
    return out;
  }
  auto& faults = device_->queue_faults();
  // A copy, so the call kind can be switched to ask about remove and slow faults on the same block
  // range.
  QueueCommandMade ask = d.made;
  ask.call = QueueCall::kRemove;
  if (faults.take(ask)) {
    device_->remove();
    out.completes = false;
    return out;
  }
  ask.call = QueueCall::kSlow;
  if (const auto hold = faults.take(ask)) out.hold = std::chrono::milliseconds(*hold);
  if (const auto failed = faults.take(d.made)) {
    out.status = static_cast<std::uint16_t>(*failed);
    return out;
  }
  out.status = execute(command, d);
  return out;
}

SimIoQueues::Decoded SimIoQueues::decode(const NvmeSubmission& c) const {
  Decoded d;
  // Only PRPs are supported for data, and no fused operations.
  if (c.flags != 0) {
    d.status = status::kInvalidField;
    return d;
  }
  const bool known = is_transfer(c.opcode) || c.opcode == kNvmeOpFlush ||
                     c.opcode == kNvmeOpDatasetManagement;
  if (!known) {
    d.status = status::kInvalidOpcode;
    return d;
  }
  // A flush naming every namespace (NSID all ones) skips the namespace lookup.
  if (c.opcode == kNvmeOpFlush && c.nsid == 0xFFFFFFFFu) {
    d.made = {QueueCall::kFlush, 0, 0};
    return d;
  }
  const auto ns = device_->find_namespace(c.nsid);
  // A namespace with no block size or no backing is treated as absent.
  if (!ns || ns->block_size == 0 || !ns->backing) {
    d.status = status::kInvalidNamespace;
    return d;
  }
  d.ns = *ns;
  if (is_transfer(c.opcode)) {
    decode_transfer(c, d);
  } else if (c.opcode == kNvmeOpDatasetManagement) {
    decode_deallocate(c, d);
  } else {
    d.made = {QueueCall::kFlush, 0, 0};
  }
  return d;
}

void SimIoQueues::decode_transfer(const NvmeSubmission& c, Decoded& d) const {
  // The starting LBA is cdw11:cdw10. The block count is zero-based in the low 16 bits of cdw12, so
  // 7 means 8 blocks.
  const std::uint64_t first = std::uint64_t{c.cdw11} << 32 | c.cdw10;
  const std::uint64_t blocks = (c.cdw12 & 0xFFFF) + 1u;
  d.made = {c.opcode == kNvmeOpRead ? QueueCall::kRead : QueueCall::kWrite, first, blocks};
  if (range_end(first, blocks) > d.ns.blocks) {
    d.status = status::kLbaOutOfRange;
    return;
  }
  const std::uint64_t limit = device_->max_transfer_bytes();
  const std::uint32_t align = std::max<std::uint32_t>(d.ns.alignment, 1);
  // A limit of 0 means no limit. With an alignment of 8, first block 16 with 8 blocks passes,
  // while first block 4 fails.
  if ((limit != 0 && blocks * d.ns.block_size > limit) || first % align != 0 || blocks % align != 0) {
    d.status = status::kInvalidField;
  }
}

void SimIoQueues::decode_deallocate(const NvmeSubmission& c, Decoded& d) const {
  if (!d.ns.deallocate) {
    d.status = status::kInvalidOpcode;
    return;
  }
  // The range count is zero-based in the low byte of cdw10, allowing 1 to 256 ranges.
  const std::uint32_t count = (c.cdw10 & 0xFF) + 1;
  const auto walk = walk_prps(*dma_, c.prp1, c.prp2, std::uint64_t{count} * sizeof(NvmeDsmRange));
  if (walk.status != status::kSuccess) {
    d.status = walk.status;
    return;
  }
  std::vector<std::uint8_t> bytes;
  // The PRP pieces are joined in order into one buffer, which holds the range list.
  for (const auto& piece : walk.pieces) bytes.insert(bytes.end(), piece.begin(), piece.end());
  d.ranges.resize(count);
  std::memcpy(d.ranges.data(), bytes.data(), bytes.size());
  std::uint64_t low = ~std::uint64_t{0};
  std::uint64_t high = 0;
  for (const auto& r : d.ranges) {
    if (r.block_count == 0) continue;
    if (range_end(r.start_lba, r.block_count) > d.ns.blocks) {
      d.status = status::kLbaOutOfRange;
      return;
    }
    low = std::min(low, r.start_lba);
    high = std::max(high, r.start_lba + r.block_count);
  }
  // The recorded range spans the lowest start to the highest end. Ranges [10, +5) and [100, +2)
  // give first 10 and 92 blocks; with no non-empty range, both are 0.
  d.made = {QueueCall::kDeallocate, high > low ? low : 0, high > low ? high - low : 0};
}

std::uint16_t SimIoQueues::execute(const NvmeSubmission& c, const Decoded& d) {
  switch (c.opcode) {
    case kNvmeOpRead:
    case kNvmeOpWrite:
      return transfer(c, d);
    case kNvmeOpDatasetManagement: {
      if ((c.cdw11 & kNvmeDsmDeallocate) == 0) return status::kSuccess;  // hints only
      const std::uint64_t block = d.ns.block_size;
      for (const auto& r : d.ranges) {
        if (r.block_count == 0) continue;
        // Ranges are scaled to byte offsets by block size. A failure returns an internal error,
        // and the ranges zeroed before it stay zeroed.
        if (d.ns.backing->zero(r.start_lba * block, std::uint64_t{r.block_count} * block) !=
            os::err::kSuccess) {
          return status::kInternalError;
        }
      }
      return status::kSuccess;
    }
    default:
      // Every byte written is in the backing file already: a flush has nothing to do.
      return status::kSuccess;
  }
}

std::uint16_t SimIoQueues::transfer(const NvmeSubmission& c, const Decoded& d) {
  const std::uint64_t block = d.ns.block_size;
  // Decode already checked the counts. For example, 8 blocks of 4096 bytes at LBA 2 move 32768
  // bytes from byte offset 8192.
  const std::uint64_t bytes = d.made.blocks * block;
  const std::uint64_t offset = d.made.first_block * block;
  const auto walk = walk_prps(*dma_, c.prp1, c.prp2, bytes);
  if (walk.status != status::kSuccess) return walk.status;
  // Straight between the backing file and the pages, as a drive's DMA does.
  const bool write = c.opcode == kNvmeOpWrite;
  if (d.ns.backing->transfer(write, offset, walk.pieces) == os::err::kSuccess) return status::kSuccess;
  // A backing failure maps to the NVMe media error for the direction.
  return write ? status::kWriteFault : status::kUnrecoveredReadError;
}

}  // namespace vorna::sim
