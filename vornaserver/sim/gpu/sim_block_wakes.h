// The wake-up line of one block of the simulated GPU's primary grid: the
// block's thread sleeps on it when its workers have nothing to do, and where
// a worker waits for its member drives. It hears only of what concerns the
// block's own workers: the submission doorbells of the drive-group queues
// they serve, and the completion queues of their own member queue on every
// drive (those very bytes, not the pages they share with other blocks'). The
// block in turn tells the waiters of its drive-group queues when it posted
// completions.
//
// The queue descriptors may change while the grid runs (drives come and go);
// refresh() follows them, and every wait stays bounded for whatever a stale
// view misses.
#pragma once

#include <cstdint>
#include <vector>

#include "vornaserver/gpu/engine/engine_core.h"
#include "vornaserver/gpu/shared/nvme_queue_pair.h"
#include "vornaserver/sim/base/sim_wake_lines.h"
#include "vornaserver/sim/gpu/sim_kernels.h"

namespace vorna::sim {

class SimBlockWakes {
 public:
  // `workers` are the engine worker indices this block runs.
  SimBlockWakes(SimKernelDevice& device, const engine::EngineShared& shared, std::vector<int> workers);

  SimEventCount& line() { return line_; }
  // Listens where the queue descriptors now say.
  void refresh();
  // The block's workers may have posted drive-group completions: tells the
  // waiters of the queues that moved.
  void completions_posted();

 private:
  bool serves(int worker, int dg, int qid) const;

  SimKernelDevice& device_;
  const engine::EngineShared shared_;
  const std::vector<int> workers_;
  SimEventCount line_;
  std::vector<const std::uint8_t*> heard_;        // where the listeners are, sorted
  std::vector<SimWakeListener> listeners_;         // after line_: they go first
  // A drive-group completion queue served, and where it stood when its
  // waiters were last told (never, at first).
  struct Posted {
    const std::uint8_t* cq = nullptr;
    const NvmeQueuePair* pair = nullptr;
    std::uint64_t told = ~std::uint64_t{0};
  };
  std::vector<Posted> completion_queues_;  // of the queues served
};

}  // namespace vorna::sim
