#include "vornaserver/sim/storage/sim_nvme_queue_service.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "vornaserver/gpu/shared/dma_table.h"
#include "vornaserver/sim/storage/sim_nvme_binding.h"

namespace vorna::sim {
namespace {

constexpr std::uint64_t kDoorbellOffset = 4096;  // the doorbells follow the registers
constexpr std::uint32_t kForwardedStride = 4;
// The engine's rings are served on its own threads: a controller's thread
// is left with what a ringer could not take (and it is woken for that), and
// with doorbells written without a word to anyone, which may wait this long.
constexpr std::chrono::microseconds kLongestIdlePause{10'000};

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
    lane->poller = std::make_unique<QueuePoller>([this, l = lane.get()] { return serve_lane(*l, false); },
                                                 kLongestIdlePause);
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
  for (auto& [nqn, lane] : lanes_) {
    lane->poller->stop();
    SimServedDoorbells served;
    {
      std::lock_guard lock(lane->mutex);
      served = std::move(lane->served);
    }
    // Closed outside the lane's lock: a ringer's pass in progress may be
    // waiting for nothing but to finish.
    served.reset();
  }
}

bool SimNvmeQueueService::serve_once() {
  bool worked = false;
  for (auto& [nqn, lane] : lanes_) worked = serve_lane(*lane, false) || worked;
  return worked;
}

SimNvmeQueueService::Look SimNvmeQueueService::look_at(Lane& lane) {
  // The driver's lock only when its state changed since the last look.
  const std::uint64_t changes = driver_.state_changes();
  {
    std::lock_guard lock(lane.look_mutex);
    if (lane.look.changes == changes) return lane.look;
  }
  Look look;
  driver_.look_state([&](const DriverState& state, std::uint64_t now) {
    look.changes = now;
    look.creations = lane.creations;
    const auto c = state.controllers.find(lane.nqn);
    if (c != state.controllers.end() && c->second.instance && !c->second.disabled) look.seen = setup_of(c->second);
  });
  std::lock_guard lock(lane.look_mutex);
  // A later look (another thread's) stays.
  if (lane.look.changes == ~std::uint64_t{0} || lane.look.changes < look.changes) lane.look = look;
  return look;
}

bool SimNvmeQueueService::serve_lane(Lane& lane, bool inline_pass) {
  if (!dma_) return false;
  // A ringer leaves a fault's removal or held completion to the lane's thread.
  if (inline_pass && lane.controller->queue_faults().any_armed()) return false;
  const Look look = look_at(lane);

  std::unique_lock lock(lane.mutex, std::defer_lock);
  if (inline_pass) {
    if (!lock.try_lock()) return false;
  } else {
    lock.lock();
  }
  // Queues created since the look at the driver make what it saw stale.
  if (look.creations != lane.creations) return !inline_pass;
  const std::optional<Setup>& seen = look.seen;
  SimServedDoorbells replaced;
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
  const bool fresh = !lane.queues || lane.setup != seen;
  if (fresh) {
    // Set up by the lane's own thread alone.
    if (inline_pass) return false;
    lane.setup = seen;
    lane.queues = std::make_unique<SimNvmeIoQueues>(
        dma_, lane.controller, [this] { return clock_.steady_now(); },
        [this, id = lane.controller->id()] { storage_.set_present(id, false); });
    lane.queues->reset(sites_of(*seen));
  }
  if (!inline_pass && (fresh || !lane.served)) {
    std::uint8_t* page = dma_->own_view(seen->doorbell_page, SimWakeLines::kPage);
    lane.doorbells = SimWakeListener(page, SimWakeLines::kPage, &lane.poller->line());
    replaced = std::exchange(lane.served, SimServedDoorbells(page, SimWakeLines::kPage, [this, l = &lane] {
                               return serve_lane(*l, true);
                             }));
  }
  const bool worked = lane.queues->serve();
  if (!inline_pass) {
    lock.unlock();
    // The old server closes outside the lane's lock (a ringer's pass may hold it).
    replaced.reset();
    return worked;
  }
  return lane.queues->settled();
}

}  // namespace vorna::sim
