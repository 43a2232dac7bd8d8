// What the simulated GPU is: the properties a machine description or a test gives it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorna::sim {

struct SimGpuConfig {
  // False: the machine has no GPU (and no GPU driver).
  bool present = true;
  int major = 7;
  int minor = 5;
  int multiprocessors = 40;
  int shared_memory_per_block = 49152;
  int shared_memory_per_block_optin = 65536;
  // The driver's version as the runtime reports it (12080 is 12.8).
  int driver_version = 12080;
  std::array<std::uint8_t, 16> uuid = {0x5b, 0x3f, 0x1c, 0x2a, 0x8d, 0x4e, 0x4f, 0x6a,
                                       0x9b, 0x1c, 0x2d, 0x3e, 0x4f, 0x5a, 0x6b, 0x7c};
  int pci_domain = 0;
  int pci_bus = 0x65;
  int pci_device = 0;
  unsigned sm_clock_mhz = 1590;
  // The per-thread stack the device starts with.
  std::size_t stack_size = 1024;
  // Whether the driver hands out peer-to-peer tokens for device memory.
  bool p2p_tokens = true;
};

}  // namespace vorna::sim
