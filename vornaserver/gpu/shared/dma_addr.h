#pragma once

#include <cstddef>
#include <cstdint>

namespace vorna {

// The addresses of one DMA buffer: in the server's process, for GPU code, and
// the one the kernel driver knows it by (the address mapped with
// IOCTL_MAP_ADDR). A `kernel` of 0 stands for no buffer.
struct DmaAddr {
  std::uint64_t user = 0;
  std::uint64_t device = 0;
  std::uint64_t kernel = 0;

  bool mapped() const { return kernel != 0; }
  friend bool operator==(const DmaAddr&, const DmaAddr&) = default;
};

static_assert(sizeof(DmaAddr) == 24);
static_assert(offsetof(DmaAddr, user) == 0);
static_assert(offsetof(DmaAddr, device) == 8);
static_assert(offsetof(DmaAddr, kernel) == 16);

}  // namespace vorna
