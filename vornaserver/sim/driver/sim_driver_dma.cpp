// The driver's descriptions of its DMA memory: the pool record and the table
// of preallocated buffers.
#include "vornaserver/sim/driver/sim_driver_dma.h"

#include <cstring>

#include "vornaserver/sim/driver/sim_kernel_driver.h"

namespace vorna::sim {
namespace {

using namespace driver;

// Copies the pool record into the output byte for byte. The static_assert stops the build if the
// record's size ever differs from the size this answer reports.
DriverAnswer describe_pools(DriverState& s, const DriverRequest& r) {
  const DmaPoolInfo pool = s.dma->pool_info();
  static_assert(sizeof pool == kDmaPoolDescriptionSize);
  std::memcpy(r.output.data(), &pool, sizeof pool);
  return DriverAnswer::ok(sizeof pool);
}

// Fills the table's addresses from the DMA memory's preallocated buffers and reports the table's
// fixed size as the answer length.
DriverAnswer describe_prealloc(DriverState& s, const DriverRequest& r) {
  PreallocMemTable table;
  table.addresses = s.dma->prealloc_addresses();
  r.answer(table);
  return DriverAnswer::ok(PreallocMemTable::kSize);
}

}  // namespace

// A node list replaces the layout's list only when the key is present. Each page count passes its
// current value as the fallback, so absent keys keep what the layout already had.
void read_dma_layout(DescriptionMap& dma, DmaLayout* layout) {
  if (dma.has("nodes")) {
    layout->nodes = dma.numbers<int>("nodes");
    if (layout->nodes.size() > static_cast<std::size_t>(kDmaPoolMaxNodes)) dma.fail("nodes", "at most 128 nodes");
  }
  layout->kern_node_pages = dma.number<std::uint32_t>("kern_node_pages", layout->kern_node_pages);
  layout->kern_node_data_pages = dma.number<std::uint32_t>("kern_node_data_pages", layout->kern_node_data_pages);
  layout->gpu_node_pages = dma.number<std::uint32_t>("gpu_node_pages", layout->gpu_node_pages);
  layout->gpu_node_data_pages = dma.number<std::uint32_t>("gpu_node_data_pages", layout->gpu_node_data_pages);
  // Data pages must be strictly fewer than the node's pages. For example, kern_node_pages 8 with
  // kern_node_data_pages 8 fails, while 7 passes.
  if (layout->kern_node_data_pages >= layout->kern_node_pages ||
      layout->gpu_node_data_pages >= layout->gpu_node_pages) {
    dma.fail("a node's data pages leave room for its page table");
  }
}

// Binds the two DMA queries to their request codes on the driver.
void install_dma_models(SimKernelDriver& d) {
  d.set_model(IOCTL_GET_DMA_POOL, describe_pools);
  d.set_model(IOCTL_GET_PREALLOC_MEM, describe_prealloc);
}

}  // namespace vorna::sim
