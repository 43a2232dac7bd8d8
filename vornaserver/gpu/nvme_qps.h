// The server's copy of the GPU's NVMe queue-pair descriptors (the device
// global nvme_qps): filled as drive groups and drives set their queues up,
// and copied to the GPU whole at activation and descriptor by descriptor
// before every run.
// Results are 0 or a negative errno (platform/os/error_codes.h).
#pragma once

#include <cstdint>
#include <set>
#include <span>

#include "vornaserver/gpu/shared/dma_addr.h"
#include "vornaserver/gpu/shared/nvme_queue_pair.h"

namespace vorna {

// Descriptor numbers initialised since the last upload, ascending.
using ChangedQueueSet = std::set<int>;

// The process-wide host copy. It starts with every byte 0xFF: a descriptor
// never initialised reads so on the GPU too, its initialised byte included.
std::span<NvmeQueuePair, kNvmeQueuePairCount> nvme_qps_host();
// Sets every byte of the host copy to 0xFF (the run body does this at start-up).
void fill_nvme_qps_unset();

// The kind argument of init_nvme_qp: 1 is a drive queue, anything else a
// drive-group queue.
inline constexpr int kDriveQueueKind = 1;
inline constexpr int kDgQueueKind = 0;

// Fills `qp` for queue `queue_id` with the doorbells at their NVMe places in
// `doorbell_page` (`stride` bytes apart) and the two buffers, and clears both
// buffers through their process addresses.
void init_nvme_qp(NvmeQueuePair& qp, std::uint16_t queue_id, std::uint32_t stride,
                  const DmaAddr& doorbell_page, const DmaAddr& sq, const DmaAddr& cq, int kind);

// Copies the changed descriptors to the GPU; 0, or -5 at the first failure
// (descriptors copied before it stay copied).
int upload_nvme_qps(const ChangedQueueSet& changed);

}  // namespace vorna
