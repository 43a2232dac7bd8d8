/*
 * Turns a command's PRP1 and PRP2 into the ordered pieces of DMA memory a transfer covers. PRP1
 * supplies the rest of its own page. PRP2 is either the single remaining page or the start of a
 * chain of list pages. Any misalignment or unmapped address stops the walk with a status and no
 * pieces.
 */
#include "vornaserver/sim/storage/sim_nvme_prp.h"

#include <algorithm>
#include <cstring>

namespace vorna::sim {
namespace {

constexpr std::uint64_t kPage = SimDmaMemory::kPage;

PrpWalk failed(std::uint16_t status) {
  PrpWalk walk;
  walk.status = status;
  return walk;
}

}  // namespace

PrpWalk walk_prps(SimDmaMemory& dma, std::uint64_t prp1, std::uint64_t prp2, std::uint64_t bytes) {
  PrpWalk walk;
  if (bytes == 0) return walk;
  // PRP1 needs only dword alignment; it may start anywhere in its page.
  if (prp1 % 4 != 0) return failed(nvme_status::kInvalidPrpOffset);
  auto add = [&](std::uint64_t address, std::uint64_t length) {
    std::uint8_t* view = dma.own_view(address, length);
    if (view == nullptr) return false;
    walk.pieces.emplace_back(view, static_cast<std::size_t>(length));
    return true;
  };
  // PRP1 covers only up to its page end: at offset 0x100 into a page it takes kPage - 0x100 bytes,
  // or fewer when the whole transfer is smaller.
  const std::uint64_t first = std::min(bytes, kPage - prp1 % kPage);
  if (!add(prp1, first)) return failed(nvme_status::kDataTransferError);
  std::uint64_t left = bytes - first;
  if (left == 0) return walk;
  // One page or less left means PRP2 is a data page itself, so it must be page aligned.
  if (left <= kPage) {
    if (prp2 % kPage != 0) return failed(nvme_status::kInvalidPrpOffset);
    if (!add(prp2, left)) return failed(nvme_status::kDataTransferError);
    return walk;
  }
  // A list: entries from prp2 to the end of its page; with more pages still
  // to come, the page's last entry points to the next list page.
  if (prp2 % 8 != 0) return failed(nvme_status::kInvalidPrpOffset);
  std::uint64_t list = prp2;
  while (left > 0) {
    // A list at a page offset holds entries only to that page's end; at offset 0 it holds kPage /
    // 8.
    const std::uint64_t entries = (kPage - list % kPage) / 8;
    const std::uint8_t* table = dma.own_view(list, entries * 8);
    if (table == nullptr) return failed(nvme_status::kDataTransferError);
    const std::uint64_t pages_left = (left + kPage - 1) / kPage;
    // The last slot is a link only when more pages remain than the slots left; with 3 pages left
    // and 512 slots, 3 entries are data and there is no link.
    const bool chained = pages_left > entries;
    const std::uint64_t data_entries = chained ? entries - 1 : pages_left;
    // A list page holding nothing but its link would never end the walk.
    if (data_entries == 0) return failed(nvme_status::kInvalidPrpOffset);
    for (std::uint64_t i = 0; i < data_entries; ++i) {
      std::uint64_t page = 0;
      std::memcpy(&page, table + i * 8, 8);
      if (page % kPage != 0) return failed(nvme_status::kInvalidPrpOffset);
      const std::uint64_t length = std::min(left, kPage);
      if (!add(page, length)) return failed(nvme_status::kDataTransferError);
      left -= length;
    }
    if (!chained) break;
    // The next list page is read from the last slot and may again start at any 8-byte offset.
    std::memcpy(&list, table + (entries - 1) * 8, 8);
    if (list % 8 != 0) return failed(nvme_status::kInvalidPrpOffset);
  }
  return walk;
}

}  // namespace vorna::sim
