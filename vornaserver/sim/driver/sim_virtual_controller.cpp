#include "vornaserver/sim/driver/sim_virtual_controller.h"

#include <algorithm>
#include <array>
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
// How long a waiting command sleeps when no completion wakes it. The GPU's
// posts wake it, so the pause only bounds a missed wake-up; at 200 us two
// waits in three ended without a completion (a 128 KiB command takes
// longer), each a needless thread switch.
constexpr auto kPollPause = std::chrono::milliseconds(2);
// A command of 128 KiB takes the engine some 50-150 us: the caller looks for
// its completion that long before it sleeps.
constexpr auto kAnswerSpin = std::chrono::microseconds(250);
// The activity event tells the server that work waits for GPU kernels that
// are not running. A command the running kernels take up completes well
// within kUntakenAfter; one still waiting then raises the event, and again
// every kRaiseAgain. Raised for every command instead, the event reached the
// server after the command had completed and found nothing pending, and the
// server let the running kernels exit, to launch them again for the next
// command: a stream of transfers relaunched the kernels many times a second.
constexpr auto kUntakenAfter = std::chrono::milliseconds(5);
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
    std::atomic_ref<std::uint64_t>(*word_).fetch_add(1, std::memory_order_acq_rel);
  }
  ~PendingWork() {
    std::atomic_ref<std::uint64_t> count(*word_);
    std::uint64_t now = count.load(std::memory_order_acquire);
    while (now != 0 && !count.compare_exchange_weak(now, now - 1, std::memory_order_acq_rel)) {
    }
  }
  PendingWork(const PendingWork&) = delete;
  PendingWork& operator=(const PendingWork&) = delete;

 private:
  std::uint64_t* word_;
};

}  // namespace

// Where a group's queues and their data pages are: fixed for as long as the
// driver keeps its DMA memory, so worked out once.
struct SimVirtualController::Layout {
  std::shared_ptr<SimDmaMemory> dma;
  std::uint32_t queues = 0;  // the kernel pool holds pages for this many of the group's queues
  std::uint32_t command_bytes = 0;  // a queue's data pages
  struct QueueAt {
    std::uint8_t* sq = nullptr;
    std::uint8_t* cq = nullptr;
    std::uint32_t* sq_tail = nullptr;
    std::uint32_t* cq_head = nullptr;
    std::uint64_t data = 0;         // physical; the data pages, then the PRP-list page
    std::uint8_t* bytes = nullptr;  // the same pages as the driver sees them
  };
  std::array<QueueAt, kQueuesPerGroup> at{};
  std::uint64_t* pending_work = nullptr;  // the IPC page's
};

// What one transfer goes by.
struct SimVirtualController::Place {
  const Layout* layout = nullptr;
  std::uint64_t creation = 0;
  std::uint32_t queues = 0;  // usable: 1 to kQueuesPerGroup
  std::uint64_t first_block = 0;  // the drive's, within the group
  std::uint64_t blocks = 0;
  std::uint32_t nsid = 0;
};

// One command on its way.
struct SimVirtualController::InFlight {
  int queue = 0;
  std::uint16_t id = 0;
  std::unique_ptr<PendingWork> pending;
  std::chrono::steady_clock::time_point raise_at;  // when the activity event is due
  std::uint64_t at = 0;     // byte of the transfer it carries
  std::uint32_t bytes = 0;
};

SimVirtualController::SimVirtualController(std::weak_ptr<SimKernelDriver> driver,
                                           std::chrono::milliseconds timeout,
                                           std::function<void()> work_waiting)
    : driver_(std::move(driver)),
      timeout_(timeout),
      work_waiting_(std::move(work_waiting)) {}

SimVirtualController::~SimVirtualController() = default;

const SimVirtualController::Layout* SimVirtualController::lay_out(std::uint32_t dg,
                                                                 const std::shared_ptr<SimDmaMemory>& memory) {
  std::lock_guard lock(layouts_mutex_);
  Group& g = groups_[dg];
  if (const Layout* known = g.layout.load(std::memory_order_acquire); known != nullptr && known->dma == memory) {
    return known;
  }
  auto layout = std::make_unique<Layout>();
  layout->dma = memory;
  SimDmaMemory& dma = *memory;
  const auto table = dma.prealloc_addresses();
  layout->pending_work = reinterpret_cast<std::uint64_t*>(
      dma.own_view(table[dma_table::kIpcPage] + offsetof(IPCPage, pending_work), sizeof(std::uint64_t)));
  const std::uint64_t doorbells = table[dma_table::kFirstDgDoorbell + dg];
  // The queues' pages: each queue of each group its share of the kernel
  // pool, node after node. A pool too small for every group's queues gives
  // each group fewer, and one that cannot hold a whole command per group
  // smaller commands.
  const DmaPoolInfo pool = dma.pool_info();
  const std::uint32_t nodes = std::min<std::uint32_t>(pool.node_count, kDmaPoolMaxNodes);
  const auto groups = static_cast<std::uint32_t>(groups_.size());
  std::uint32_t queue_pages = std::min(kPagesPerQueue, pool.kern_node_data_pages);
  if (nodes > 0 && queue_pages > 0 && pool.kern_node_data_pages / queue_pages * nodes < groups) {
    queue_pages = pool.kern_node_data_pages / ((groups + nodes - 1) / nodes);
  }
  // A data page and the list page at the least.
  const std::uint32_t per_node = queue_pages >= 2 ? pool.kern_node_data_pages / queue_pages : 0;
  layout->queues = std::min(kQueuesPerGroup, per_node * nodes / groups);
  layout->command_bytes = queue_pages >= 2 ? (queue_pages - 1) * static_cast<std::uint32_t>(kPage) : 0;
  if (layout->pending_work == nullptr) layout->queues = 0;
  for (std::uint32_t i = 0; i < layout->queues; ++i) {
    const std::uint32_t qid = i + 1;
    const std::size_t pair = std::size_t{dg} * NVMeMaxDGQNR + qid;
    Layout::QueueAt& q = layout->at[i];
    q.sq = dma.own_view(table[dma_table::kFirstDgSq - 1 + pair], kDgSqBytes);
    q.cq = dma.own_view(table[dma_table::kFirstDgCq - 1 + pair], kDgCqBytes);
    q.sq_tail = doorbell(dma, doorbells + 2u * qid * kStride);
    q.cq_head = doorbell(dma, doorbells + (2u * qid + 1) * kStride);
    const std::uint32_t slot = dg * layout->queues + i;
    const std::uint8_t node = pool.node_list[slot / per_node];
    q.data = pool.kern_node_addr[node] + std::uint64_t{slot % per_node} * queue_pages * kPage;
    q.bytes = dma.own_view(q.data, std::uint64_t{queue_pages} * kPage);
    if (q.sq == nullptr || q.cq == nullptr || q.sq_tail == nullptr || q.cq_head == nullptr ||
        q.bytes == nullptr) {
      return nullptr;
    }
  }
  g.layout.store(layout.get(), std::memory_order_release);
  layouts_.push_back(std::move(layout));
  return layouts_.back().get();
}

IoResult SimVirtualController::transfer(std::uint32_t vd_key, bool write, std::uint64_t offset,
                                        void* buffer, DWord length) {
  const std::uint32_t dg = vd_key >> 16;
  if (dg >= groups_.size() || offset % kSectorBytes != 0 || length % kSectorBytes != 0) {
    return IoResult::fail(os::err::kInvalidParameter);
  }
  auto driver = driver_.lock();
  if (!driver) return IoResult::fail(os::err::kDeviceNotConnected);
  Group& g = groups_[dg];

  Place place;
  place.nsid = (vd_key & 0xFFFF) + 1;
  DWord refused = os::err::kSuccess;
  std::uint32_t cpus = 0;
  std::shared_ptr<SimDmaMemory> new_memory;
  // A look only: a transfer changes nothing the driver's other parts keep a
  // look at (the member drives' service looks again after every change).
  driver->look_state([&](const DriverState& s, std::uint64_t) {
    const auto group = s.drive_groups.find(dg);
    const auto vd = s.virtual_drives.find(vd_key);
    if (group == s.drive_groups.end() || vd == s.virtual_drives.end() || !s.dma) {
      refused = os::err::kDeviceNotConnected;
      return;
    }
    place.layout = g.layout.load(std::memory_order_acquire);
    if (place.layout == nullptr || place.layout->dma != s.dma) new_memory = s.dma;
    place.creation = group->second.queues;
    place.first_block = vd->second.record.first_block;
    place.blocks = vd->second.record.blocks;
    cpus = s.cpu_count;
  });
  if (refused != os::err::kSuccess) return IoResult::fail(refused);
  const std::uint64_t drive_bytes = place.blocks * kBlockBytes;
  if (offset > drive_bytes || length > drive_bytes - offset) {
    return IoResult::fail(os::err::kInvalidParameter);
  }
  if (new_memory) place.layout = lay_out(dg, new_memory);
  if (place.layout == nullptr || place.layout->queues == 0) return IoResult::fail(driver_error::kNoResources);
  place.queues = std::min(std::clamp<std::uint32_t>(cpus, 1, kQueuesPerGroup), place.layout->queues);

  auto* bytes = static_cast<std::uint8_t*>(buffer);
  if (offset % kBlockBytes != 0 || length % kBlockBytes != 0) {
    std::unique_lock lock(g.transfers);
    return sector_transfer(g, place, write, offset, bytes, length);
  }
  std::shared_lock lock(g.transfers);
  return block_transfer(g, place, write, offset, bytes, length);
}

int SimVirtualController::take_queue(Group& g, std::uint32_t usable) {
  std::unique_lock lock(g.queues_mutex);
  for (;;) {
    for (std::uint32_t i = 0; i < usable; ++i) {
      if (!g.busy[i]) {
        g.busy[i] = true;
        return static_cast<int>(i);
      }
    }
    g.queue_freed.wait(lock);
  }
}

void SimVirtualController::give_queue(Group& g, int index) {
  {
    std::lock_guard lock(g.queues_mutex);
    g.busy[static_cast<std::size_t>(index)] = false;
  }
  g.queue_freed.notify_one();
}

std::uint32_t SimVirtualController::piece_bytes(const Place& place, DWord length) const {
  // As few commands as the transfer fits in: each command costs the engine a
  // pass and its member commands, and two halves served side by side moved
  // less than the whole in one command on every processor count measured
  // (1 to 8), once neither side of a command sleeps while the other works.
  const std::uint32_t most_blocks = place.layout->command_bytes / kBlockBytes;
  return std::min(length / kBlockBytes, most_blocks) * kBlockBytes;
}

IoResult SimVirtualController::block_transfer(Group& g, const Place& place, bool write, std::uint64_t offset,
                                              std::uint8_t* bytes, DWord length) {
  const std::uint32_t piece = piece_bytes(place, length);
  std::vector<InFlight> flying;
  DWord failure = os::err::kSuccess;
  std::uint64_t next = 0;
  while (next < length || !flying.empty()) {
    // As many commands as there are free queues, at least one.
    while (next < length && failure == os::err::kSuccess) {
      int index = -1;
      if (flying.empty()) {
        index = take_queue(g, place.queues);
      } else {
        std::lock_guard lock(g.queues_mutex);
        for (std::uint32_t i = 0; i < place.queues && index < 0; ++i) {
          if (!g.busy[i]) {
            g.busy[i] = true;
            index = static_cast<int>(i);
          }
        }
      }
      if (index < 0) break;
      const auto chunk = static_cast<std::uint32_t>(std::min<std::uint64_t>(piece, length - next));
      if (write) std::memcpy(place.layout->at[static_cast<std::size_t>(index)].bytes, bytes + next, chunk);
      InFlight command;
      command.at = next;
      command.bytes = chunk;
      const std::uint64_t block = place.first_block + (offset + next) / kBlockBytes;
      if (const DWord e = submit(g, place, index, write, block, chunk / kBlockBytes, &command)) {
        give_queue(g, index);
        failure = e;
        break;
      }
      flying.push_back(std::move(command));
      next += chunk;
    }
    if (flying.empty()) break;
    InFlight& oldest = flying.front();
    const DWord e = finish(g, place, oldest);
    if (e == os::err::kSuccess && !write) {
      std::memcpy(bytes + oldest.at, place.layout->at[static_cast<std::size_t>(oldest.queue)].bytes, oldest.bytes);
    }
    if (e != os::err::kSuccess && failure == os::err::kSuccess) failure = e;
    give_queue(g, oldest.queue);
    flying.erase(flying.begin());
  }
  if (failure != os::err::kSuccess) return IoResult::fail(failure);
  return IoResult::ok(length);
}

IoResult SimVirtualController::sector_transfer(Group& g, const Place& place, bool write, std::uint64_t offset,
                                               std::uint8_t* bytes, DWord length) {
  const int index = take_queue(g, place.queues);
  std::uint8_t* pages = place.layout->at[static_cast<std::size_t>(index)].bytes;
  for (DWord done = 0; done < length;) {
    const std::uint64_t at = offset + done;
    const std::uint64_t block = at / kBlockBytes;
    const std::uint32_t within = static_cast<std::uint32_t>(at % kBlockBytes);
    const DWord left = length - done;
    DWord e = os::err::kSuccess;
    if (within != 0 || left < kBlockBytes) {
      // Sectors of one block: the whole block travels, a write after a read.
      const std::uint32_t part = std::min<std::uint32_t>(kBlockBytes - within, left);
      e = run_command(g, place, index, false, place.first_block + block, 1);
      if (e == os::err::kSuccess && write) {
        std::memcpy(pages + within, bytes + done, part);
        e = run_command(g, place, index, true, place.first_block + block, 1);
      } else if (e == os::err::kSuccess) {
        std::memcpy(bytes + done, pages + within, part);
      }
      done += part;
    } else {
      const std::uint32_t chunk = std::min<std::uint32_t>(place.layout->command_bytes, left - left % kBlockBytes);
      if (write) std::memcpy(pages, bytes + done, chunk);
      e = run_command(g, place, index, write, place.first_block + block, chunk / kBlockBytes);
      if (e == os::err::kSuccess && !write) std::memcpy(bytes + done, pages, chunk);
      done += chunk;
    }
    if (e != os::err::kSuccess) {
      give_queue(g, index);
      return IoResult::fail(e);
    }
  }
  give_queue(g, index);
  return IoResult::ok(length);
}

DWord SimVirtualController::run_command(Group& g, const Place& place, int index, bool write,
                                        std::uint64_t block, std::uint32_t blocks) {
  InFlight command;
  if (const DWord e = submit(g, place, index, write, block, blocks, &command)) return e;
  return finish(g, place, command);
}

DWord SimVirtualController::submit(Group& g, const Place& place, int index, bool write,
                                   std::uint64_t block, std::uint32_t blocks, InFlight* out) {
  Queue& q = g.queues[static_cast<std::size_t>(index)];
  const Layout::QueueAt& at = place.layout->at[static_cast<std::size_t>(index)];
  if (q.creation != place.creation) {
    // The group's queues were created anew: both start over.
    q.creation = place.creation;
    q.sq_tail = 0;
    q.cq = engine::cq_start();
    q.in_queue = 0;
    store(at.sq_tail, 0);
    store(at.cq_head, 0);
  }
  if (q.heard_cq != at.cq) {
    q.heard_cq = at.cq;
    q.heard = SimWakeListener(at.cq, kDgCqBytes, &q.completions);
  }
  const std::uint32_t chunk = blocks * kBlockBytes;
  std::array<std::uint64_t, kCommandBytes / kPage> pages{};
  for (std::size_t i = 0; i < pages.size(); ++i) pages[i] = at.data + i * kPage;
  const std::uint32_t data_pages = place.layout->command_bytes / kPage;
  const std::uint64_t list = at.data + std::uint64_t{data_pages} * kPage;
  engine::PrpPair prps{};
  NvmeSubmission command{};
  const std::uint16_t id = q.next_command++;
  if (!engine::build_prps(pages.data(), 0, chunk,
                          reinterpret_cast<std::uint64_t*>(at.bytes + std::size_t{data_pages} * kPage), list,
                          &prps) ||
      !engine::nvme_build_rw(write ? kNvmeOpWrite : kNvmeOpRead, id, place.nsid, block, blocks, prps,
                             &command)) {
    return os::err::kInvalidParameter;
  }
  // One more entry would make the tail meet the head: the commands
  // waiting there would be lost to the engine.
  if (q.in_queue >= kDgQueueDepth - 1) return os::err::kIoDevice;
  std::memcpy(at.sq + std::size_t{q.sq_tail} * sizeof command, &command, sizeof command);
  q.sq_tail = engine::queue_next(q.sq_tail, kDgQueueDepth);
  ++q.in_queue;
  store(at.sq_tail, engine::sq_tail_doorbell_value(q.sq_tail));
  sim_wake_lines().wrote(at.sq_tail);
  out->queue = index;
  out->id = id;
  out->pending = std::make_unique<PendingWork>(place.layout->pending_work);
  out->raise_at = std::chrono::steady_clock::now() + kUntakenAfter;
  return os::err::kSuccess;
}

DWord SimVirtualController::finish(Group& g, const Place& place, InFlight& command) {
  Queue& q = g.queues[static_cast<std::size_t>(command.queue)];
  const Layout::QueueAt& at = place.layout->at[static_cast<std::size_t>(command.queue)];
  // Its completion; a late one of a command that timed out before is passed over.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  DWord result = os::err::kIoDevice;
  for (;;) {
    // Read before the look: a completion posted after it cuts the sleep short.
    const std::uint32_t seen = q.completions.value();
    auto* slot = at.cq + std::size_t{q.cq.head} * sizeof(NvmeCompletion);
    const std::uint16_t word =
        std::atomic_ref<std::uint16_t>(*reinterpret_cast<std::uint16_t*>(slot + offsetof(NvmeCompletion, status)))
            .load(std::memory_order_acquire);
    if (engine::cq_entry_ready(word, q.cq)) {
      NvmeCompletion entry;
      std::memcpy(&entry, slot, sizeof entry);
      q.cq = engine::cq_advance(q.cq, kDgQueueDepth);
      if (q.in_queue > 0) --q.in_queue;
      store(at.cq_head, engine::cq_head_doorbell_value(q.cq));
      if (entry.command_id == command.id) {
        result = engine::nvme_status_code(word) == 0 ? os::err::kSuccess : os::err::kIoDevice;
        break;
      }
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    // Not taken up: the kernels are stopped, or the event met them on
    // their way out; told again while the command waits, the server
    // launches them anew.
    if (now >= command.raise_at && work_waiting_) {
      command.raise_at = now + kRaiseAgain;
      work_waiting_();
    }
    if (now >= deadline) break;
    const bool spin =
        sim_spin_pays(std::atomic_ref<std::uint64_t>(*place.layout->pending_work).load(std::memory_order_relaxed));
    q.completions.wait(seen, kPollPause, spin ? kAnswerSpin : std::chrono::nanoseconds{0});
  }
  command.pending.reset();
  return result;
}

}  // namespace vorna::sim
