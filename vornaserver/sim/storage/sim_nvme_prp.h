// The memory a command's data pointers (PRP1, PRP2 and PRP lists) describe,
// resolved in the kernel driver's DMA memory as a simulated controller
// reaches it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vornaserver/sim/driver/sim_dma_memory.h"

namespace vorna::sim {

// NVMe status fields (status code type << 8 | status code) the simulated
// controllers post.
namespace nvme_status {
inline constexpr std::uint16_t kSuccess = 0x000;
inline constexpr std::uint16_t kInvalidOpcode = 0x001;
inline constexpr std::uint16_t kInvalidField = 0x002;
inline constexpr std::uint16_t kDataTransferError = 0x004;
inline constexpr std::uint16_t kInternalError = 0x006;
inline constexpr std::uint16_t kInvalidNamespace = 0x00B;
inline constexpr std::uint16_t kInvalidPrpOffset = 0x013;
inline constexpr std::uint16_t kLbaOutOfRange = 0x080;
// Media and data integrity errors.
inline constexpr std::uint16_t kWriteFault = 0x280;
inline constexpr std::uint16_t kUnrecoveredReadError = 0x281;
}  // namespace nvme_status

struct PrpWalk {
  std::uint16_t status = nvme_status::kSuccess;
  // The pieces of the transfer in order, as the driver's own view of its memory.
  std::vector<std::span<std::uint8_t>> pieces;
};

// Walks `bytes` (> 0) of data from `prp1` (dword aligned, any offset in its
// page) on: the rest of that page, then PRP2 as the second page, or as a
// list of page addresses (8-byte aligned) whose last entry leads to the next
// list page when more pages follow. A pointer outside the memory is a data
// transfer error; a misaligned one an invalid PRP offset.
PrpWalk walk_prps(SimDmaMemory& dma, std::uint64_t prp1, std::uint64_t prp2, std::uint64_t bytes);

}  // namespace vorna::sim
