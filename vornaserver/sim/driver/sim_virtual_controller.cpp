#include "vornaserver/sim/driver/sim_virtual_controller.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "vornaserver/gpu/shared/dma_table.h"
#include "vornaserver/gpu/shared/ipc_page.h"
#include "vornaserver/sim/driver/sim_kernel_driver.h"

namespace vorna::sim {
namespace {

constexpr std::uint64_t kPage = 4096;
constexpr std::uint32_t kStride = 4;  // the drive-group doorbell pages' stride
constexpr auto kPollPause = std::chrono::microseconds(50);
constexpr auto kRaiseAgain = std::chrono::milliseconds(100);

std::uint32_t* doorbell(SimDmaMemory& dma, std::uint64_t address) {
  return reinterpret_cast<std::uint32_t*>(dma.own_view(address, 4));
}

void store(std::uint32_t* doorbell, std::uint32_t value) {
  std::atomic_ref<std::uint32_t>(*doorbell).store(value, std::memory_order_release);
}

// One command counted in the IPC page's pending_work while it waits. The
// count never goes below 0 (the server clears the page at activation).
class PendingWork {
 public:
  explicit PendingWork(std::uint64_t* word) : word_(word) {
    first_ = std::atomic_ref<std::uint64_t>(*word_).fetch_add(1, std::memory_order_acq_rel) == 0;
  }
  ~PendingWork() {
    std::atomic_ref<std::uint64_t> count(*word_);
    std::uint64_t now = count.load(std::memory_order_acquire);
    while (now != 0 && !count.compare_exchange_weak(now, now - 1, std::memory_order_acq_rel)) {
    }
  }
  PendingWork(const PendingWork&) = delete;
  PendingWork& operator=(const PendingWork&) = delete;
  bool first() const { return first_; }

 private:
  std::uint64_t* word_;
  bool first_ = false;
};

}  // namespace

// Where one group's queue 1 and its data pages are.
struct SimVirtualController::Place {
  std::shared_ptr<SimDmaMemory> dma;
  std::uint64_t creation = 0;
  std::uint8_t* sq = nullptr;
  std::uint8_t* cq = nullptr;
  std::uint32_t* sq_tail = nullptr;
  std::uint32_t* cq_head = nullptr;
  std::uint64_t* pending_work = nullptr;  // the IPC page's
  std::uint64_t data = 0;        // physical; kPagesPerGroup pages
  std::uint8_t* bytes = nullptr;  // the same pages as the driver sees them
  std::uint64_t first_block = 0;  // the drive's, within the group
  std::uint64_t blocks = 0;
  std::uint32_t nsid = 0;
};

SimVirtualController::SimVirtualController(std::weak_ptr<SimKernelDriver> driver,
                                           std::chrono::milliseconds timeout,
                                           std::function<void()> work_waiting)
    : driver_(std::move(driver)), timeout_(timeout), work_waiting_(std::move(work_waiting)) {}

IoResult SimVirtualController::transfer(std::uint32_t vd_key, bool write, std::uint64_t offset,
                                        void* buffer, DWord length) {
  const std::uint32_t dg = vd_key >> 16;
  if (dg >= groups_.size() || offset % kSectorBytes != 0 || length % kSectorBytes != 0) {
    return IoResult::fail(os::err::kInvalidParameter);
  }
  auto driver = driver_.lock();
  if (!driver) return IoResult::fail(os::err::kDeviceNotConnected);
  GroupQueue& q = groups_[dg];
  std::lock_guard lock(q.mutex);

  Place place;
  place.nsid = (vd_key & 0xFFFF) + 1;
  DWord refused = os::err::kSuccess;
  driver->with_state([&](DriverState& s) {
    const auto group = s.drive_groups.find(dg);
    if (group == s.drive_groups.end() || s.virtual_drives.count(vd_key) == 0 || !s.dma) {
      refused = os::err::kDeviceNotConnected;
      return;
    }
    const auto& vd = s.virtual_drives.at(vd_key).record;
    place.dma = s.dma;
    place.creation = group->second.queues;
    place.first_block = vd.first_block;
    place.blocks = vd.blocks;
  });
  if (refused != os::err::kSuccess) return IoResult::fail(refused);
  const std::uint64_t drive_bytes = place.blocks * kBlockBytes;
  if (offset > drive_bytes || length > drive_bytes - offset) {
    return IoResult::fail(os::err::kInvalidParameter);
  }
  SimDmaMemory& dma = *place.dma;
  const auto table = dma.prealloc_addresses();
  const std::size_t pair = std::size_t{dg} * NVMeMaxDGQNR + kQueueId;
  place.sq = dma.own_view(table[dma_table::kFirstDgSq - 1 + pair], kDgSqBytes);
  place.cq = dma.own_view(table[dma_table::kFirstDgCq - 1 + pair], kDgCqBytes);
  place.pending_work = reinterpret_cast<std::uint64_t*>(
      dma.own_view(table[dma_table::kIpcPage] + offsetof(IPCPage, pending_work), sizeof(std::uint64_t)));
  const std::uint64_t doorbells = table[dma_table::kFirstDgDoorbell + dg];
  place.sq_tail = doorbell(dma, doorbells + 2u * kQueueId * kStride);
  place.cq_head = doorbell(dma, doorbells + (2u * kQueueId + 1) * kStride);
  // The group's data pages: its share of the first listed node's kernel pool.
  const DmaPoolInfo pool = dma.pool_info();
  if (pool.node_count == 0 || pool.kern_node_data_pages < groups_.size() * kPagesPerGroup) {
    return IoResult::fail(driver_error::kNoResources);
  }
  place.data = pool.kern_node_addr[pool.node_list[0]] + std::uint64_t{dg} * kPagesPerGroup * kPage;
  place.bytes = dma.own_view(place.data, std::uint64_t{kPagesPerGroup} * kPage);
  if (place.sq == nullptr || place.cq == nullptr || place.sq_tail == nullptr ||
      place.cq_head == nullptr || place.bytes == nullptr || place.pending_work == nullptr) {
    return IoResult::fail(driver_error::kNoResources);
  }
  if (q.creation != place.creation) {
    // The group's queues were created anew: both start over.
    q.creation = place.creation;
    q.sq_tail = 0;
    q.cq = engine::cq_start();
    q.in_queue = 0;
    store(place.sq_tail, 0);
    store(place.cq_head, 0);
  }

  auto* bytes = static_cast<std::uint8_t*>(buffer);
  for (DWord done = 0; done < length;) {
    const std::uint64_t at = offset + done;
    const std::uint64_t block = at / kBlockBytes;
    const std::uint32_t within = static_cast<std::uint32_t>(at % kBlockBytes);
    const DWord left = length - done;
    if (within != 0 || left < kBlockBytes) {
      // Sectors of one block: the whole block travels, a write after a read.
      const std::uint32_t part = std::min<std::uint32_t>(kBlockBytes - within, left);
      if (const DWord e = run_command(q, place, false, place.first_block + block, 1)) {
        return IoResult::fail(e);
      }
      if (write) {
        std::memcpy(place.bytes + within, bytes + done, part);
        if (const DWord e = run_command(q, place, true, place.first_block + block, 1)) {
          return IoResult::fail(e);
        }
      } else {
        std::memcpy(bytes + done, place.bytes + within, part);
      }
      done += part;
      continue;
    }
    const std::uint32_t chunk = std::min<std::uint32_t>(kCommandBytes, left - left % kBlockBytes);
    if (write) std::memcpy(place.bytes, bytes + done, chunk);
    if (const DWord e = run_command(q, place, write, place.first_block + block, chunk / kBlockBytes)) {
      return IoResult::fail(e);
    }
    if (!write) std::memcpy(bytes + done, place.bytes, chunk);
    done += chunk;
  }
  return IoResult::ok(length);
}

DWord SimVirtualController::run_command(GroupQueue& q, const Place& place, bool write,
                                        std::uint64_t block, std::uint32_t blocks) {
  const std::uint32_t chunk = blocks * kBlockBytes;
  std::vector<std::uint64_t> pages(kCommandBytes / kPage);
  for (std::size_t i = 0; i < pages.size(); ++i) pages[i] = place.data + i * kPage;
  const std::uint64_t list = place.data + (kPagesPerGroup - 1) * kPage;
  engine::PrpPair prps{};
  NvmeSubmission command{};
  const std::uint16_t id = q.next_command++;
  if (!engine::build_prps(pages.data(), 0, chunk,
                          reinterpret_cast<std::uint64_t*>(place.bytes + (kPagesPerGroup - 1) * kPage),
                          list, &prps) ||
      !engine::nvme_build_rw(write ? kNvmeOpWrite : kNvmeOpRead, id, place.nsid, block, blocks, prps,
                             &command)) {
    return os::err::kInvalidParameter;
  }
  // One more entry would make the tail meet the head: the commands
  // waiting there would be lost to the engine.
  if (q.in_queue >= kDgQueueDepth - 1) return os::err::kIoDevice;
  std::memcpy(place.sq + std::size_t{q.sq_tail} * sizeof command, &command, sizeof command);
  q.sq_tail = engine::queue_next(q.sq_tail, kDgQueueDepth);
  ++q.in_queue;
  store(place.sq_tail, engine::sq_tail_doorbell_value(q.sq_tail));
  const PendingWork pending(place.pending_work);
  auto raised = std::chrono::steady_clock::now();
  if (pending.first() && work_waiting_) work_waiting_();

  // Its completion; a late one of a command that timed out before is passed over.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  for (;;) {
    auto* slot = place.cq + std::size_t{q.cq.head} * sizeof(NvmeCompletion);
    const std::uint16_t word =
        std::atomic_ref<std::uint16_t>(*reinterpret_cast<std::uint16_t*>(slot + offsetof(NvmeCompletion, status)))
            .load(std::memory_order_acquire);
    if (engine::cq_entry_ready(word, q.cq)) {
      NvmeCompletion entry;
      std::memcpy(&entry, slot, sizeof entry);
      q.cq = engine::cq_advance(q.cq, kDgQueueDepth);
      if (q.in_queue > 0) --q.in_queue;
      store(place.cq_head, engine::cq_head_doorbell_value(q.cq));
      if (entry.command_id == id) {
        return engine::nvme_status_code(word) == 0 ? os::err::kSuccess : os::err::kIoDevice;
      }
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    // The event may have met kernels on their way out: told again while
    // the command waits, the server launches them anew.
    if (now - raised >= kRaiseAgain && work_waiting_) {
      raised = now;
      work_waiting_();
    }
    if (now >= deadline) return os::err::kIoDevice;
    std::this_thread::sleep_for(kPollPause);
  }
}

}  // namespace vorna::sim
