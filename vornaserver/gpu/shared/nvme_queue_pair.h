// One NVMe queue-pair descriptor as the GPU code reads it from nvme_qps: where
// a queue's buffers and doorbells are, each under the addresses the driver,
// the GPU and the server know them by. One definition for host and GPU code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vornaserver/gpu/shared/device_compat.h"

namespace vorna {

struct NvmeQueuePair {
  std::uint64_t sq_kernel;           // submission buffer, driver address
  std::uint64_t sq_doorbell_device;  // submission tail doorbell, GPU address
  std::uint64_t sq_doorbell_user;    // the same, process address
  std::uint32_t sq_engine[2];        // the GPU code's own; cleared at set-up
  std::uint64_t cq_kernel;           // completion buffer, driver address
  std::uint64_t cq_doorbell_device;  // completion head doorbell, GPU address
  std::uint64_t cq_doorbell_user;    // the same, process address
  std::uint32_t cq_engine[2];        // the GPU code's own; cleared at set-up
  std::uint64_t sq_device;           // submission buffer, GPU address
  std::uint64_t sq_user;             // submission buffer, process address
  std::uint64_t cq_device;           // completion buffer, GPU address
  std::uint64_t cq_user;             // completion buffer, process address
  std::uint16_t queue_id;
  std::uint8_t engine_98;            // the GPU code's own; never written by the server
  std::uint8_t initialised;          // kQueuePairInitialised once set up
  std::uint8_t engine_100[28];       // the GPU code's own; never written by the server
};

inline constexpr std::uint8_t kQueuePairInitialised = 1;

static_assert(sizeof(NvmeQueuePair) == 128);
static_assert(offsetof(NvmeQueuePair, sq_kernel) == 0);
static_assert(offsetof(NvmeQueuePair, sq_doorbell_device) == 8);
static_assert(offsetof(NvmeQueuePair, sq_doorbell_user) == 16);
static_assert(offsetof(NvmeQueuePair, sq_engine) == 24);
static_assert(offsetof(NvmeQueuePair, cq_kernel) == 32);
static_assert(offsetof(NvmeQueuePair, cq_doorbell_device) == 40);
static_assert(offsetof(NvmeQueuePair, cq_doorbell_user) == 48);
static_assert(offsetof(NvmeQueuePair, cq_engine) == 56);
static_assert(offsetof(NvmeQueuePair, sq_device) == 64);
static_assert(offsetof(NvmeQueuePair, sq_user) == 72);
static_assert(offsetof(NvmeQueuePair, cq_device) == 80);
static_assert(offsetof(NvmeQueuePair, cq_user) == 88);
static_assert(offsetof(NvmeQueuePair, queue_id) == 96);
static_assert(offsetof(NvmeQueuePair, engine_98) == 98);
static_assert(offsetof(NvmeQueuePair, initialised) == 99);
static_assert(offsetof(NvmeQueuePair, engine_100) == 100);

// Descriptor numbering: 65 per drive instance, then 128 per drive group.
inline constexpr int kDriveInstances = 32;
inline constexpr int kDriveQueuePairs = 65;
inline constexpr int kDriveGroups = 4;
inline constexpr int NVMeMaxDGQNR = 128;
inline constexpr int kFirstDgQueuePair = kDriveInstances * kDriveQueuePairs;                // 2080
inline constexpr int kNvmeQueuePairCount = kFirstDgQueuePair + kDriveGroups * NVMeMaxDGQNR;  // 2592

// Queue buffer sizes: a drive queue holds 512 entries, a drive-group queue
// 1024 (64-byte submission and 16-byte completion entries).
inline constexpr std::uint32_t kDriveSqBytes = 32768;
inline constexpr std::uint32_t kDriveCqBytes = 8192;
inline constexpr std::uint32_t kDgSqBytes = 65536;
inline constexpr std::uint32_t kDgCqBytes = 16384;

// Queue ids start at 1.
VORNA_HD constexpr int drive_queue_pair_number(int instance, int queue_id) {
  return kDriveQueuePairs * instance + queue_id - 1;
}
VORNA_HD constexpr int dg_queue_pair_number(int dg, int queue_id) {
  return kFirstDgQueuePair + NVMeMaxDGQNR * dg + queue_id - 1;
}

}  // namespace vorna
