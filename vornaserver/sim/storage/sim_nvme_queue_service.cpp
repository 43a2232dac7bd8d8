#include "vornaserver/sim/storage/sim_nvme_queue_service.h"

#include <algorithm>
#include <vector>

#include "vornaserver/gpu/shared/dma_table.h"
#include "vornaserver/sim/storage/sim_nvme_binding.h"

namespace vorna::sim {
namespace {

constexpr std::uint64_t kDoorbellOffset = 4096;  // the doorbells follow the registers
constexpr std::uint32_t kForwardedStride = 4;

}  // namespace

SimNvmeQueueService::Setup SimNvmeQueueService::setup_of(const SimController& c) const {
  Setup s;
  s.instance = c.instance.value_or(0);
  s.resets = c.resets;
  s.doorbell_setups = c.doorbell_setups;
  s.doorbell_clears = c.doorbell_clears;
  s.forwarding = c.doorbell_forwarding.has_value();
  // The driver serves the queues the server sets up: 1 to io_queues + 1.
  s.queues = std::min<std::uint32_t>(c.identity.io_queues + 1, kDriveQueuePairs);
  // As deep as the controller allows: the length it reports, which the
  // server also hands the engine.
  s.depth = drive_queue_depth(c.identity.queue_length);
  if (s.forwarding) {
    s.doorbell_page = forwarded_pages_[std::min<std::uint32_t>(s.instance, InstanceIds::kCount - 1)];
    s.stride = kForwardedStride;
  } else {
    s.doorbell_page = c.identity.register_base + kDoorbellOffset;
    s.stride = c.identity.doorbell_stride;
  }
  return s;
}

std::vector<NvmeQueueSite> SimNvmeQueueService::sites_of(const Setup& s) const {
  return drive_queue_sites(*dma_, s.instance, s.queues, s.depth, s.doorbell_page, s.stride);
}

SimNvmeQueueService::SimNvmeQueueService(SimKernelDriver& driver, SimStorage& storage,
                                         SimClock& clock)
    : driver_(driver), storage_(storage), clock_(clock) {
  for (const auto& c : storage_.nvme_controllers()) {
    auto lane = std::make_unique<Lane>();
    lane->nqn = reported_nqn(c->config());
    lane->controller = c;
    lane->poller = std::make_unique<QueuePoller>([this, l = lane.get()] { return serve_lane(*l); });
    lanes_[lane->nqn] = std::move(lane);
  }
  driver_.with_state([&](DriverState& state) {
    dma_ = state.dma;
    if (!dma_) return;
    const auto table = dma_->prealloc_addresses();
    for (std::uint32_t i = 0; i < InstanceIds::kCount; ++i) {
      forwarded_pages_[i] = table[dma_table::kFirstDriveDoorbell + i];
    }
    state.io_queues_created = [this](const std::string& nqn, const SimController& c) {
      const auto found = lanes_.find(nqn);
      if (found == lanes_.end()) {
        zero_doorbells(*dma_, sites_of(setup_of(c)));
        return;
      }
      Lane& lane = *found->second;
      // The driver's lock is held: a pass never waits for it while it serves.
      std::lock_guard lock(lane.mutex);
      ++lane.creations;
      lane.setup.reset();
      lane.queues.reset();
      lane.queues_made_at = lane.controller->removals();
      zero_doorbells(*dma_, sites_of(setup_of(c)));
    };
  });
}

SimNvmeQueueService::~SimNvmeQueueService() {
  stop();
  driver_.with_state([](DriverState& state) { state.io_queues_created = nullptr; });
}

void SimNvmeQueueService::start() {
  if (!dma_) return;
  for (auto& [nqn, lane] : lanes_) lane->poller->start();
}

void SimNvmeQueueService::stop() {
  for (auto& [nqn, lane] : lanes_) lane->poller->stop();
}

bool SimNvmeQueueService::serve_once() {
  bool worked = false;
  for (auto& [nqn, lane] : lanes_) worked = serve_lane(*lane) || worked;
  return worked;
}

bool SimNvmeQueueService::serve_lane(Lane& lane) {
  if (!dma_) return false;
  std::optional<Setup> seen;
  std::uint64_t creations = 0;
  driver_.with_state([&](DriverState& state) {
    creations = lane.creations;
    const auto c = state.controllers.find(lane.nqn);
    if (c != state.controllers.end() && c->second.instance && !c->second.disabled) seen = setup_of(c->second);
  });

  std::lock_guard lock(lane.mutex);
  // Queues created since the look at the driver make what it saw stale.
  if (creations != lane.creations) return true;
  const auto drop = [&] {
    // Gone from the driver, disabled or removed: it starts afresh when it returns.
    lane.setup.reset();
    lane.queues.reset();
    return false;
  };
  if (!seen || !lane.controller->present()) return drop();
  // Back from a removal the driver has not reset it after: no queues yet.
  const std::uint64_t removals = lane.controller->removals();
  if (!lane.queues_made_at) lane.queues_made_at = removals;
  if (*lane.queues_made_at != removals) return drop();
  if (!lane.queues || lane.setup != seen) {
    lane.setup = seen;
    lane.queues = std::make_unique<SimNvmeIoQueues>(
        dma_, lane.controller, [this] { return clock_.steady_now(); },
        [this, id = lane.controller->id()] { storage_.set_present(id, false); });
    lane.queues->reset(sites_of(*seen));
    lane.doorbells = SimWakeListener(dma_->own_view(seen->doorbell_page, SimWakeLines::kPage),
                                     SimWakeLines::kPage, &lane.poller->line());
  }
  return lane.queues->serve();
}

}  // namespace vorna::sim
