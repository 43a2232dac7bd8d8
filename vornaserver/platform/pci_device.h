// PCI configuration-space access through the kernel driver, one request per
// access. Reads never fail outward: all ones of the width stands for an
// absent or failing function, as the hardware itself answers.
// Writes return 0 or a negative errno (platform/os/error_codes.h).
#pragma once

#include <cstdint>
#include <string>

#include "vornaserver/platform/pci_address.h"
#include "vornaserver/platform/vorna_handle.h"

namespace vorna {

struct PciDevice {
  std::uint64_t address = 0;
  VornaHandlePtr handle;

  std::uint8_t read8(std::uint32_t offset) const;
  std::uint16_t read16(std::uint32_t offset) const;
  std::uint32_t read32(std::uint32_t offset) const;
  // 0; -5 when the driver fails; -2 without a driver handle. The value is cut
  // to the width before it is sent.
  int write8(std::uint32_t offset, std::uint32_t value) const;
  int write16(std::uint32_t offset, std::uint32_t value) const;
  int write32(std::uint32_t offset, std::uint32_t value) const;

  // The offset of a capability in the standard list, or -1.
  int find_cap(std::uint8_t id) const;
  // The offset of a capability in the extended list (PCI Express functions
  // only), or -1.
  int find_ext_cap(std::uint16_t id) const;

  // One access of `width` bytes (1, 2 or 4).
  std::uint32_t config_read(std::uint32_t offset, std::uint32_t width) const;
  int config_write(std::uint32_t offset, std::uint32_t width, std::uint32_t value) const;
};

}  // namespace vorna
