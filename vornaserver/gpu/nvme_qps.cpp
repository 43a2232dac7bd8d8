/*
 * Keeps the host copy of the NVMe queue-pair descriptor table and pushes it to the GPU.
 * init_nvme_qp fills one descriptor from the queue's doorbell page and buffers and zeroes both
 * buffers. Callers record that descriptor's number in a ChangedQueueSet, and upload_nvme_qps
 * copies just those descriptors to the matching places in the device global.
 */
#include "vornaserver/gpu/nvme_qps.h"

#include <spdlog/spdlog.h>

#include <cstring>

#include "vornaserver/gpu/rt/gpu_api.h"
#include "vornaserver/platform/os/error_codes.h"

namespace vorna {
namespace {


struct HostCopy {
  HostCopy() { std::memset(qps, 0xFF, sizeof qps); }
  NvmeQueuePair qps[kNvmeQueuePairCount];
};
// The table's size is pinned, so a change to NvmeQueuePair or to the count fails to build rather
// than silently changing what is copied.
static_assert(sizeof(HostCopy) == 0x51000);

HostCopy& host_copy() {
  static HostCopy copy;
  return copy;
}

// The queue buffers are mapped in this process at their `user` address, which is used directly as
// a pointer.
void* process_memory(std::uint64_t user) { return reinterpret_cast<void*>(user); }

}  // namespace

std::span<NvmeQueuePair, kNvmeQueuePairCount> nvme_qps_host() { return host_copy().qps; }

void fill_nvme_qps_unset() { std::memset(host_copy().qps, 0xFF, sizeof host_copy().qps); }

void init_nvme_qp(NvmeQueuePair& qp, std::uint16_t queue_id, std::uint32_t stride,
                  const DmaAddr& doorbell_page, const DmaAddr& sq, const DmaAddr& cq, int kind) {
  // Submission-queue y's tail doorbell is 2y strides into the page, its
  // completion queue's head doorbell 2y + 1; the offsets are 32-bit products.
  const std::uint32_t sq_doorbell = 2u * queue_id * stride;
  // E.g. queue 3 with a 4-byte stride puts the submission doorbell at 24 and the completion
  // doorbell at 28.
  const std::uint32_t cq_doorbell = (2u * queue_id + 1u) * stride;
  qp.sq_kernel = sq.kernel;
  qp.sq_doorbell_device = doorbell_page.device + sq_doorbell;
  qp.sq_doorbell_user = doorbell_page.user + sq_doorbell;
  qp.sq_engine[0] = qp.sq_engine[1] = 0;
  qp.cq_kernel = cq.kernel;
  qp.cq_doorbell_device = doorbell_page.device + cq_doorbell;
  qp.cq_doorbell_user = doorbell_page.user + cq_doorbell;
  qp.cq_engine[0] = qp.cq_engine[1] = 0;
  qp.sq_device = sq.device;
  qp.sq_user = sq.user;
  qp.cq_device = cq.device;
  qp.cq_user = cq.user;
  qp.queue_id = queue_id;

  const bool drive = kind == kDriveQueueKind;
  std::memset(process_memory(sq.user), 0, drive ? kDriveSqBytes : kDgSqBytes);
  std::memset(process_memory(cq.user), 0, drive ? kDriveCqBytes : kDgCqBytes);
  // Set last, after every field is written and both buffers are cleared.
  qp.initialised = kQueuePairInitialised;
}

int upload_nvme_qps(const ChangedQueueSet& changed) {
  auto& gpu = gpu_rt::api();
  gpu_rt::DevicePtr table = 0;
  if (gpu.get_symbol_address(&table, gpu_rt::DevSymbol::nvme_qps) != gpu_rt::err::kSuccess) {
    spdlog::error("Unable to get symbol address of RAIDCmd pool");
    return -os::kEIO;
  }
  const auto host = nvme_qps_host();
  for (const int d : changed) {
    // A number outside the table would read past the host copy and write past
    // the device global.
    if (d < 0 || d >= kNvmeQueuePairCount) {
      spdlog::error("Invalid nvme qp number {}", d);
      return -os::kEIO;
    }
    const std::uint64_t offset = static_cast<std::uint64_t>(d) * sizeof(NvmeQueuePair);
    if (gpu.memcpy_host_to_device(table + offset, &host[static_cast<std::size_t>(d)],
                                  sizeof(NvmeQueuePair)) != gpu_rt::err::kSuccess) {
      spdlog::error("cudaMemcpy launch error");
      return -os::kEIO;
    }
    // Waits for the device and then reads its last error, so a failure left pending by the copy is
    // reported for this descriptor.
    gpu.device_synchronize();
    if (const auto pending = gpu.get_last_error(); pending != gpu_rt::err::kSuccess) {
      spdlog::error("cudaMemcpy result error {}", pending);
      return -os::kEIO;
    }
  }
  return 0;
}

}  // namespace vorna
