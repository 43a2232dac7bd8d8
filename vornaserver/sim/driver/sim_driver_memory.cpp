// The driver's memory as far as this machine models it: its DMA memory
// (sim_driver_dma.cpp), regions of host memory at fake physical addresses
// (other parts of the machine add them) and the mappings the server asked for.

#include "vornaserver/sim/driver/sim_kernel_driver.h"

namespace vorna::sim {
namespace {

using namespace driver;

constexpr DWord kBad = os::err::kInvalidParameter;

const MemoryRegion* region_holding(const DriverState& s, std::uint64_t physical,
                                   std::uint64_t length) {
  for (const auto& region : s.memory) {
    if (physical >= region.physical && physical - region.physical < region.length &&
        length <= region.length - (physical - region.physical)) {
      return &region;
    }
  }
  return nullptr;
}

DriverAnswer map_address(DriverState& s, const DriverRequest& r) {
  auto rec = r.record<MapRecord>();
  if (rec.mapped_address != 0 || rec.length == 0) return DriverAnswer::fail(kBad);
  if (s.dma && s.dma->contains(rec.physical_address, rec.length)) {
    // DMA memory gets a view of its own at a new address, as a real mapping.
    const auto mapped = s.dma->map(rec.physical_address, rec.length);
    if (!mapped) return DriverAnswer::fail(driver_error::kNoResources);
    rec.mapped_address = *mapped;
  } else {
    const MemoryRegion* region = region_holding(s, rec.physical_address, rec.length);
    if (region == nullptr) return DriverAnswer::fail(kBad);
    rec.mapped_address =
        reinterpret_cast<std::uint64_t>(region->host + (rec.physical_address - region->physical));
  }
  s.mappings.emplace(rec.mapped_address, rec);
  r.answer(rec);
  return DriverAnswer::ok(MapRecord::kSize);
}

DriverAnswer unmap_address(DriverState& s, const DriverRequest& r) {
  const auto rec = r.record<MapRecord>();
  // Only exactly what was mapped can be unmapped.
  auto [it, last] = s.mappings.equal_range(rec.mapped_address);
  while (it != last && !(it->second == rec)) ++it;
  if (it == last) return DriverAnswer::fail(kBad);
  if (s.dma && s.dma->contains(rec.physical_address, rec.length)) {
    s.dma->unmap(rec.physical_address, rec.mapped_address, rec.length);
  }
  s.mappings.erase(it);
  return DriverAnswer::ok();
}

}  // namespace

void install_memory_models(SimKernelDriver& d) {
  d.set_model(IOCTL_MAP_ADDR, map_address);
  d.set_model(IOCTL_UNMAP_ADDR, unmap_address);
}

}  // namespace vorna::sim
