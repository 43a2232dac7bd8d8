/*
 * Serves the I/O queues of the members the kernel driver registered itself, from a poller thread,
 * with one set of queues per instance. The constructor takes the driver's DMA memory under the
 * driver's lock and reads each instance's forwarded doorbell page from the preallocated address
 * table. It then installs a hook that the driver calls whenever it creates a member's queues: the
 * hook zeroes the doorbells, builds fresh queues over the member's device and puts a wake listener
 * on its doorbell page. `serve_once` takes a snapshot of the registered instances and the creation
 * count, then serves under `serve_mutex_`. `creations_` lets a pass see that a hook ran between
 * its snapshot and its lock.
 */
#include "vornaserver/sim/storage/sim_block_queue_service.h"

#include <vector>

#include "vornaserver/gpu/shared/dma_table.h"
#include "vornaserver/platform/driver_records.h"
#include "vornaserver/sim/storage/sim_block_queue_devices.h"

namespace vorna::sim {
namespace {

// The doorbell stride `drive_queue_sites` lays each instance's queue doorbells out with, inside
// its forwarded doorbell page.
constexpr std::uint32_t kForwardedStride = 4;

}  // namespace

SimBlockQueueService::SimBlockQueueService(SimKernelDriver& driver, SimStorage& storage,
                                           SimClock& clock)
    : driver_(driver), storage_(storage), clock_(clock) {
  driver_.with_state([&](DriverState& state) {
    dma_ = state.dma;
    // Without DMA memory no doorbell pages or hook are set up, `start` leaves the poller idle and
    // `serve_once` returns false.
    if (!dma_) return;
    const auto table = dma_->prealloc_addresses();
    for (std::uint32_t i = 0; i < InstanceIds::kCount; ++i) {
      // The table holds one drive doorbell page per instance, counted from `kFirstDriveDoorbell`.
      doorbell_pages_[i] = table[dma_table::kFirstDriveDoorbell + i];
    }
    state.member_queues_created = [this](const DriverState& s, std::uint32_t instance) {
      // The driver's lock is held: a pass never waits for it while it serves.
      std::lock_guard lock(serve_mutex_);
      // Counted under both locks, so any pass whose snapshot came before this creation sees its
      // count differ and drops that snapshot.
      ++creations_;
      // The old queues go first, so a member that now has no device is left with no queues at all
      // rather than stale ones.
      served_.erase(instance);
      const auto sites = sites_of(instance);
      // The doorbells are zeroed before the new queues are reset over the same sites; an instance
      // of `kCount` or more has no sites, so nothing is touched.
      zero_doorbells(*dma_, sites);
      if (auto device = device_of(s, instance)) {
        auto queues = std::make_unique<SimIoQueues>(dma_, std::move(device),
                                                    [this] { return clock_.steady_now(); });
        queues->reset(sites);
        served_[instance] = std::move(queues);
        // `doorbell_pages_` has only `kCount` entries, so a higher instance gets queues but no
        // wake listener.
        if (instance < InstanceIds::kCount) {
          listening_[instance] = SimWakeListener(dma_->own_view(doorbell_pages_[instance], SimWakeLines::kPage),
                                                 SimWakeLines::kPage, &poller_.line());
        }
      }
    };
  });
}

SimBlockQueueService::~SimBlockQueueService() {
  // The poller stops first, so no pass is running while the hook is taken out of the driver's
  // state.
  stop();
  driver_.with_state([](DriverState& state) { state.member_queues_created = nullptr; });
}

void SimBlockQueueService::start() {
  if (dma_) poller_.start();
}

void SimBlockQueueService::stop() { poller_.stop(); }

std::vector<NvmeQueueSite> SimBlockQueueService::sites_of(std::uint32_t instance) const {
  // An instance beyond the doorbell table has no sites.
  if (instance >= InstanceIds::kCount) return {};
  return drive_queue_sites(*dma_, instance, driver::BlockDeviceRecord::kQueues,
                           drive_queue_depth(driver::BlockDeviceRecord::kQueueLength),
                           doorbell_pages_[instance], kForwardedStride);
}

std::shared_ptr<IoQueueDevice> SimBlockQueueService::device_of(const DriverState& state,
                                                               std::uint32_t instance) {
  // An instance listed as a fake drive is served from its store, even if it is also a block
  // device; a missing store gives null.
  if (const auto fake = state.fake_drives.find(instance); fake != state.fake_drives.end()) {
    auto store = storage_.fake_drive(fake->second.number);
    return store ? std::make_shared<FakeQueueDevice>(std::move(store)) : nullptr;
  }
  const auto block = state.block_devices.find(instance);
  if (block == state.block_devices.end()) return nullptr;
  // The disk is matched by its physical-device-object name, converted to UTF-8 to compare with the
  // disk's configuration.
  const std::string pdo_name = os::to_utf8(block->second.pdo_name);
  for (const auto& disk : storage_.disks()) {
    // A virtual drive's own namespace has no blocks of its own to serve.
    if (disk->config().pdo_name != pdo_name || disk->config().data_path) continue;
    // The first matching disk wins.
    return std::make_shared<DiskQueueDevice>(disk, storage_);
  }
  return nullptr;
}

bool SimBlockQueueService::serve_once() {
  if (!dma_) return false;
  std::vector<std::uint32_t> registered;
  std::uint64_t creations = 0;
  // The snapshot is taken under the driver's lock. `serve_mutex_` is taken only after that lock is
  // released, while the hook takes `serve_mutex_` inside the driver's lock, so neither waits on
  // the other.
  driver_.with_state([&](DriverState& state) {
    creations = creations_;
    for (const auto& [instance, block] : state.block_devices) registered.push_back(instance);
    for (const auto& [instance, fake] : state.fake_drives) registered.push_back(instance);
  });

  std::lock_guard lock(serve_mutex_);
  // Queues created since the look at the driver make what it saw stale.
  if (creations != creations_) return true;
  bool worked = false;
  std::map<std::uint32_t, std::unique_ptr<SimIoQueues>> kept;
  for (const std::uint32_t instance : registered) {
    auto served = served_.find(instance);
    if (served == served_.end()) continue;
    // `serve()` comes before `||` so every member is served even after an earlier one did work.
    worked = served->second->serve() || worked;
    kept.emplace(instance, std::move(served->second));
  }
  // A member the driver let go of is served no more.
  served_ = std::move(kept);
  return worked;
}

}  // namespace vorna::sim
