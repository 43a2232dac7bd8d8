#include "vornaserver/sim/gpu/sim_block_wakes.h"

#include <algorithm>

#include "vornaserver/gpu/shared/device_compat.h"
#include "vornaserver/gpu/shared/ipc_page.h"
#include "vornaserver/gpu/shared/nvme_entries.h"
#include "vornaserver/gpu/shared/nvme_queue_pair.h"

namespace vorna::sim {
namespace {

// A doorbell's bytes; a completion queue is reported at its first entry.
constexpr std::size_t kHeardBytes = 4;

}  // namespace

SimBlockWakes::SimBlockWakes(SimKernelDevice& device, const engine::EngineShared& shared,
                             std::vector<int> workers)
    : device_(device), shared_(shared), workers_(std::move(workers)) {
  refresh();
}

bool SimBlockWakes::serves(int worker, int dg, int qid) const {
  return shared_.workers > 0 && (dg * shared_.dg_queues + qid - 1) % shared_.workers == worker;
}

void SimBlockWakes::refresh() {
  std::vector<const std::uint8_t*> heard;
  std::vector<Posted> completion_queues;
  const auto at = [&](std::uint64_t device, std::size_t bytes) -> const std::uint8_t* {
    return device == 0 ? nullptr : device_.translate(device, bytes);
  };
  for (const int w : workers_) {
    if (w < 0 || w >= shared_.workers) continue;
    for (int dg = 0; dg < kIpcDriveGroups; ++dg) {
      for (int qid = 1; qid <= shared_.dg_queues; ++qid) {
        if (!serves(w, dg, qid)) continue;
        const NvmeQueuePair& qp = shared_.qps[dg_queue_pair_number(dg, qid)];
        if (const auto* doorbell = at(shared_load(&qp.sq_doorbell_device), 4)) heard.push_back(doorbell);
        if (const auto* cq = at(shared_load(&qp.cq_device), sizeof(NvmeCompletion))) {
          completion_queues.push_back(Posted{cq, &qp});
        }
      }
    }
    // A worker's member commands go to its own queue id on every drive.
    for (int instance = 0; instance < kDriveInstances; ++instance) {
      const NvmeQueuePair& qp = shared_.qps[drive_queue_pair_number(instance, w + 1)];
      if (const auto* cq = at(shared_load(&qp.cq_device), sizeof(NvmeCompletion))) heard.push_back(cq);
    }
  }
  completion_queues_ = std::move(completion_queues);
  // Each place heard once, and only its own first bytes: a group's doorbells
  // share a page, and so do the completion queues of several workers, but a
  // ring of another block's queue is none of this block's business (the
  // writers report the doorbell itself, or a completion queue's start).
  std::sort(heard.begin(), heard.end());
  heard.erase(std::unique(heard.begin(), heard.end()), heard.end());
  if (heard == heard_) return;
  listeners_.clear();
  for (const auto* address : heard) {
    listeners_.emplace_back(address, kHeardBytes, &line_, SimWakeLines::Reach::kBytes);
  }
  heard_ = std::move(heard);
}

void SimBlockWakes::completions_posted() {
  for (Posted& p : completion_queues_) {
    // The queue's tail and lap, as the block's own worker keeps them: only a
    // queue that moved is told.
    const std::uint64_t at = std::uint64_t{p.pair->cq_engine[1]} << 32 | p.pair->cq_engine[0];
    if (at == p.told) continue;
    p.told = at;
    sim_wake_lines().wrote(p.cq);
  }
}

}  // namespace vorna::sim
