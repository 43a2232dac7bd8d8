#include "vornaserver/sim/storage/sim_nvme_queue_service.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "vornaserver/gpu/shared/dma_table.h"
#include "vornaserver/sim/storage/sim_nvme_binding.h"

namespace vorna::sim {
namespace {

constexpr std::uint64_t kDoorbellOffset = 4096;  // the doorbells follow the registers
constexpr std::uint32_t kForwardedStride = 4;
// How long an idle pass waits before looking at the doorbells again.
constexpr auto kIdlePause = std::chrono::microseconds(500);
// After a pass that did work the passes follow each other without the pause
// for this long: the engine posts a row's member commands one row after
// another, each a few microseconds after the last completed, and a pause
// between them would be added to every row.
constexpr auto kBusyWindow = std::chrono::milliseconds(2);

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
  for (const auto& c : storage_.nvme_controllers()) by_nqn_[reported_nqn(c->config())] = c;
  driver_.with_state([&](DriverState& state) {
    dma_ = state.dma;
    if (!dma_) return;
    const auto table = dma_->prealloc_addresses();
    for (std::uint32_t i = 0; i < InstanceIds::kCount; ++i) {
      forwarded_pages_[i] = table[dma_table::kFirstDriveDoorbell + i];
    }
    state.io_queues_created = [this](const std::string& nqn, const SimController& c) {
      // The driver's lock is held: a pass never waits for it while it serves.
      std::lock_guard lock(serve_mutex_);
      ++creations_;
      served_.erase(nqn);
      if (const auto controller = by_nqn_.find(nqn); controller != by_nqn_.end()) {
        queues_made_at_[nqn] = controller->second->removals();
      }
      zero_doorbells(*dma_, sites_of(setup_of(c)));
    };
  });
}

SimNvmeQueueService::~SimNvmeQueueService() {
  stop();
  driver_.with_state([](DriverState& state) { state.io_queues_created = nullptr; });
}

void SimNvmeQueueService::start() {
  std::lock_guard lock(stop_mutex_);
  if (thread_.joinable() || !dma_) return;
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
}

void SimNvmeQueueService::stop() {
  {
    std::lock_guard lock(stop_mutex_);
    if (!thread_.joinable()) return;
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void SimNvmeQueueService::run() {
  std::unique_lock lock(stop_mutex_);
  auto last_work = std::chrono::steady_clock::now();
  while (!stopping_) {
    lock.unlock();
    const bool worked = serve_once();
    const auto now = std::chrono::steady_clock::now();
    if (worked) {
      last_work = now;
    } else if (now - last_work < kBusyWindow) {
      std::this_thread::yield();
    }
    lock.lock();
    if (!worked && now - last_work >= kBusyWindow) {
      wake_.wait_for(lock, kIdlePause, [this] { return stopping_; });
    }
  }
}

bool SimNvmeQueueService::serve_once() {
  if (!dma_) return false;
  std::vector<std::pair<std::string, Setup>> seen;
  std::uint64_t creations = 0;
  driver_.with_state([&](DriverState& state) {
    creations = creations_;
    for (const auto& [nqn, c] : state.controllers) {
      if (c.instance && !c.disabled) seen.emplace_back(nqn, setup_of(c));
    }
  });

  std::lock_guard lock(serve_mutex_);
  // Queues created since the look at the driver make what it saw stale.
  if (creations != creations_) return true;
  bool worked = false;
  std::map<std::string, Served> kept;
  for (const auto& [nqn, setup] : seen) {
    const auto controller = by_nqn_.find(nqn);
    if (controller == by_nqn_.end() || !controller->second->present()) continue;
    // Back from a removal the driver has not reset it after: no queues yet.
    const std::uint64_t removals = controller->second->removals();
    if (queues_made_at_.try_emplace(nqn, removals).first->second != removals) continue;
    auto old = served_.find(nqn);
    Served served;
    if (old != served_.end() && old->second.setup == setup) {
      served = std::move(old->second);
    } else {
      served.setup = setup;
      served.queues = std::make_unique<SimNvmeIoQueues>(
          dma_, controller->second, [this] { return clock_.steady_now(); },
          [this, id = controller->second->id()] { storage_.set_present(id, false); });
      served.queues->reset(sites_of(setup));
    }
    worked = served.queues->serve() || worked;
    kept.emplace(nqn, std::move(served));
  }
  // A controller gone from the driver, disabled or removed starts afresh when it returns.
  served_ = std::move(kept);
  return worked;
}

}  // namespace vorna::sim
