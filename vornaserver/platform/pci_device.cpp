/*
 * Reads and writes the PCI configuration space of one function by sending its packed address, an
 * offset, a value and a width to the kernel driver, one request per access. The sized accessors
 * all go through config_read and config_write. The capability searches build on those reads and
 * rely on an absent or failing function reading as all ones, which ends their walks.
 */
#include "vornaserver/platform/pci_device.h"

#include <spdlog/spdlog.h>

#include <bitset>

#include "vornaserver/platform/driver_ioctl.h"
#include "vornaserver/platform/driver_records.h"
#include "vornaserver/platform/driver_requests.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/platform/os/errors.h"

namespace vorna {
namespace {

constexpr std::uint32_t kStatus = 0x06;
constexpr std::uint16_t kStatusCapabilityList = 0x10;
constexpr std::uint32_t kCapabilityPointer = 0x34;
constexpr std::uint8_t kPciExpressCapability = 0x10;
constexpr std::uint32_t kExtendedStart = 0x100;
constexpr int kNotFound = os::kFailed;  // no such capability

// A mask of `width` bytes: 1 gives 0xFF and 2 gives 0xFFFF. A width of 4 or more is handled apart
// because shifting a 32-bit value by 32 is undefined.
std::uint32_t all_ones(std::uint32_t width) {
  return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
}

}  // namespace

std::uint32_t PciDevice::config_read(std::uint32_t offset, std::uint32_t width) const {
  const os::Handle native = native_handle(handle);
  if (!os::is_valid_handle(native)) {
    spdlog::warn("{}: Failed to get vorna handle", "__pci_config_read");
    return all_ones(width);
  }
  // The third field carries the value, which a read leaves at 0.
  const auto in = driver::PciConfigRecord{address, offset, 0, width}.encode();
  auto out = driver::U32Record{0}.encode();
  os::DWord error = 0;
  if (!driver_request(native, driver::IOCTL_PCI_CONFIG_READ, in, out, &error, true)) {
    spdlog::debug("Failed to read pci config of {}, error = {}", format_bdf(address), error);
    return all_ones(width);
  }
  // Masking keeps only the requested width even when the driver fills the whole 32-bit answer.
  return driver::U32Record::decode(out).value & all_ones(width);
}

int PciDevice::config_write(std::uint32_t offset, std::uint32_t width, std::uint32_t value) const {
  const os::Handle native = native_handle(handle);
  if (!os::is_valid_handle(native)) {
    spdlog::warn("{}: Failed to get vorna handle", "__pci_config_write");
    return -os::kENOENT;
  }
  // The value is cut to the width here, so write8(off, 0x1234) sends 0x34.
  const auto in = driver::PciConfigRecord{address, offset, value & all_ones(width), width}.encode();
  os::DWord error = 0;
  if (!driver_request(native, driver::IOCTL_PCI_CONFIG_WRITE, in, {}, &error)) {
    spdlog::warn("Failed to write pci config.");
    return -os::kEIO;
  }
  return 0;
}

std::uint8_t PciDevice::read8(std::uint32_t offset) const {
  return static_cast<std::uint8_t>(config_read(offset, 1));
}
std::uint16_t PciDevice::read16(std::uint32_t offset) const {
  return static_cast<std::uint16_t>(config_read(offset, 2));
}
std::uint32_t PciDevice::read32(std::uint32_t offset) const { return config_read(offset, 4); }
int PciDevice::write8(std::uint32_t offset, std::uint32_t value) const {
  return config_write(offset, 1, value);
}
int PciDevice::write16(std::uint32_t offset, std::uint32_t value) const {
  return config_write(offset, 2, value);
}
int PciDevice::write32(std::uint32_t offset, std::uint32_t value) const {
  return config_write(offset, 4, value);
}

int PciDevice::find_cap(std::uint8_t id) const {
  // Status bit 4 says whether a capability list exists. An absent function reads 0xFFFF and passes
  // this test, but its list then reads 0xFF and ends below.
  if ((read16(kStatus) & kStatusCapabilityList) == 0) return kNotFound;
  std::uint8_t pointer = read8(kCapabilityPointer);
  // A pointer below 4, 0 included, means there is no list.
  if (pointer < 4) return kNotFound;
  // The low two bits are reserved, so a pointer of 0x4B is taken as 0x48.
  pointer &= 0xFC;
  // Offsets already visited are marked, so a chain that loops back ends instead of spinning
  // forever.
  std::bitset<256> visited;
  for (;;) {
    const std::uint8_t cap_id = read8(pointer);
    const std::uint8_t next = read8(pointer + 1);
    // An ID of 0xFF is what an absent or failing function reads as.
    if (visited[pointer] || cap_id == 0xFF) return kNotFound;
    visited[pointer] = true;
    if (cap_id == id) return pointer;
    if (next < 4) return kNotFound;
    pointer = next & 0xFC;
  }
}

int PciDevice::find_ext_cap(std::uint16_t id) const {
  // Only a PCI Express function has an extended space; find_cap also checks
  // that the function has a capability list at all.
  if (find_cap(kPciExpressCapability) < 0) return kNotFound;
  // One bit per byte of the 4 KiB configuration space, enough for any offset the 12-bit next field
  // can give.
  std::bitset<4096> visited;
  std::uint32_t offset = kExtendedStart;
  for (;;) {
    const std::uint32_t header = read32(offset);
    // A header of 0 means the extended space is empty; all ones means an absent function or a
    // failed read.
    if (header == 0 || header == 0xFFFFFFFFu || visited[offset]) return kNotFound;
    visited[offset] = true;
    if ((header & 0xFFFF) == id) return static_cast<int>(offset);
    // The next offset sits in bits 20..31, and masking with 0xFFC keeps it dword aligned: the
    // header 0x14010001 has ID 0x0001 and next offset 0x140.
    offset = (header >> 20) & 0xFFC;
    // Extended capabilities live at 0x100 and above; a pointer below that
    // (0 included) ends the list.
    if (offset < kExtendedStart) return kNotFound;
  }
}

}  // namespace vorna
