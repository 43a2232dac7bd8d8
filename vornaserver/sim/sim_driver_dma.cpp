// The driver's descriptions of its DMA memory: the pool record and the table
// of preallocated buffers.
#include "vornaserver/sim/sim_driver_dma.h"

#include <cstring>

#include "vornaserver/sim/sim_kernel_driver.h"

namespace vorna::sim {
namespace {

using namespace driver;

DriverAnswer describe_pools(DriverState& s, const DriverRequest& r) {
  const DmaPoolInfo pool = s.dma->pool_info();
  // The pool record is copied byte for byte into the output, so its size must equal the described
  // size.
  static_assert(sizeof pool == kDmaPoolDescriptionSize);
  std::memcpy(r.output.data(), &pool, sizeof pool);
  return DriverAnswer::ok(sizeof pool);
}

DriverAnswer describe_prealloc(DriverState& s, const DriverRequest& r) {
  PreallocMemTable table;
  table.addresses = s.dma->prealloc_addresses();
  r.answer(table);
  return DriverAnswer::ok(PreallocMemTable::kSize);
}

}  // namespace

bool parse_dma_layout(const YAML::Node& section, DmaLayout* layout, std::string* error) {
  auto fail = [&](const std::string& reason) {
    if (error) *error = "kernel_driver: dma: " + reason;
    return false;
  };
  // Without a `nodes` key, the layout's node list is kept as it was.
  if (const auto nodes = section["nodes"]) {
    layout->nodes = nodes.as<std::vector<int>>();
    if (layout->nodes.size() > static_cast<std::size_t>(kDmaPoolMaxNodes)) return fail("at most 128 nodes");
  }
  // yaml-cpp's as with a fallback returns the current value when the key is absent, so each size
  // keeps its default.
  layout->kern_node_pages = section["kern_node_pages"].as<std::uint32_t>(layout->kern_node_pages);
  layout->kern_node_data_pages = section["kern_node_data_pages"].as<std::uint32_t>(layout->kern_node_data_pages);
  layout->gpu_node_pages = section["gpu_node_pages"].as<std::uint32_t>(layout->gpu_node_pages);
  layout->gpu_node_data_pages = section["gpu_node_data_pages"].as<std::uint32_t>(layout->gpu_node_data_pages);
  // A node's data pages must be fewer than its pages: 8 pages with 7 data pages pass, while 8 with
  // 8 are refused.
  if (layout->kern_node_data_pages >= layout->kern_node_pages ||
      layout->gpu_node_data_pages >= layout->gpu_node_pages) {
    return fail("a node's data pages leave room for its page table");
  }
  return true;
}

void install_dma_models(SimKernelDriver& d) {
  // Registers the two description models with the driver under their request codes.
  d.set_model(IOCTL_GET_DMA_POOL, describe_pools);
  d.set_model(IOCTL_GET_PREALLOC_MEM, describe_prealloc);
}

}  // namespace vorna::sim
