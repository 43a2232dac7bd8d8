// The NVMe I/O queue entries as the GPU code writes and reads them in the
// queues of member drives and drive groups: the 64-byte submission entry, the
// 16-byte completion entry and the dataset-management range. Little-endian,
// in the NVMe standard's layout. One definition for host and GPU code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vornaserver/gpu/shared/device_compat.h"
#include "vornaserver/gpu/shared/nvme_queue_pair.h"

namespace vorna {

// NVM command set opcodes.
inline constexpr std::uint8_t kNvmeOpFlush = 0x00;
inline constexpr std::uint8_t kNvmeOpWrite = 0x01;
inline constexpr std::uint8_t kNvmeOpRead = 0x02;
inline constexpr std::uint8_t kNvmeOpDatasetManagement = 0x09;

// Dataset management, command dword 11: the ranges are to be deallocated.
inline constexpr std::uint32_t kNvmeDsmDeallocate = 1u << 2;

struct NvmeSubmission {
  std::uint8_t opcode;
  std::uint8_t flags;        // fused operation and PSDT; 0: PRPs
  std::uint16_t command_id;
  std::uint32_t nsid;
  std::uint32_t cdw2;
  std::uint32_t cdw3;
  std::uint64_t metadata;
  std::uint64_t prp1;
  std::uint64_t prp2;
  std::uint32_t cdw10;
  std::uint32_t cdw11;
  std::uint32_t cdw12;
  std::uint32_t cdw13;
  std::uint32_t cdw14;
  std::uint32_t cdw15;
};
static_assert(sizeof(NvmeSubmission) == 64);
static_assert(offsetof(NvmeSubmission, opcode) == 0);
static_assert(offsetof(NvmeSubmission, flags) == 1);
static_assert(offsetof(NvmeSubmission, command_id) == 2);
static_assert(offsetof(NvmeSubmission, nsid) == 4);
static_assert(offsetof(NvmeSubmission, metadata) == 16);
static_assert(offsetof(NvmeSubmission, prp1) == 24);
static_assert(offsetof(NvmeSubmission, prp2) == 32);
static_assert(offsetof(NvmeSubmission, cdw10) == 40);
static_assert(offsetof(NvmeSubmission, cdw12) == 48);
static_assert(offsetof(NvmeSubmission, cdw15) == 60);

struct NvmeCompletion {
  std::uint32_t result;      // command specific (dword 0)
  std::uint32_t reserved;
  std::uint16_t sq_head;     // the submission queue's head as the controller saw it
  std::uint16_t sq_id;
  std::uint16_t command_id;
  std::uint16_t status;      // bit 0 phase tag, bits 15:1 status field
};
static_assert(sizeof(NvmeCompletion) == 16);
static_assert(offsetof(NvmeCompletion, sq_head) == 8);
static_assert(offsetof(NvmeCompletion, sq_id) == 10);
static_assert(offsetof(NvmeCompletion, command_id) == 12);
static_assert(offsetof(NvmeCompletion, status) == 14);

inline constexpr std::uint16_t kNvmePhaseBit = 0x1;

struct NvmeDsmRange {
  std::uint32_t attributes;
  std::uint32_t block_count;  // logical blocks, 1-based
  std::uint64_t start_lba;
};
static_assert(sizeof(NvmeDsmRange) == 16);
static_assert(offsetof(NvmeDsmRange, block_count) == 4);
static_assert(offsetof(NvmeDsmRange, start_lba) == 8);

// Entries per queue, from the buffer sizes of the queue-pair table.
inline constexpr std::uint32_t kDriveQueueDepth = kDriveSqBytes / sizeof(NvmeSubmission);  // 512
inline constexpr std::uint32_t kDgQueueDepth = kDgSqBytes / sizeof(NvmeSubmission);        // 1024
static_assert(kDriveCqBytes / sizeof(NvmeCompletion) == kDriveQueueDepth);
static_assert(kDgCqBytes / sizeof(NvmeCompletion) == kDgQueueDepth);

// Entries of a member drive's I/O queues, from the queue length the drive
// reports as a power of two: the controller's limit, at most the buffers'.
// The driver creates the queues with it and the engine wraps its indexes at
// it, so both must take it from here.
VORNA_HD constexpr std::uint32_t drive_queue_depth(std::uint32_t depth_log) {
  return depth_log >= 9 ? kDriveQueueDepth : 1u << (depth_log < 1 ? 1 : depth_log);
}
static_assert(drive_queue_depth(9) == kDriveQueueDepth);

}  // namespace vorna
