// What the driver tells about itself and the machine: its version, the CPU
// count, its request counters, and PCI configuration space.
#include "vornaserver/platform/pci_address.h"
#include "vornaserver/sim/driver/sim_kernel_driver.h"
#include "vornaserver/sim/pci/sim_pci.h"

namespace vorna::sim {
namespace {

using namespace driver;

constexpr DWord kBad = os::err::kInvalidParameter;

DriverAnswer get_version(DriverState& s, const DriverRequest& r) {
  r.answer(VersionRecord{s.version});
  return DriverAnswer::ok(VersionRecord::kSize);
}

DriverAnswer get_cpu_count(DriverState& s, const DriverRequest& r) {
  r.answer(U32Record{s.cpu_count});
  return DriverAnswer::ok(U32Record::kSize);
}

DriverAnswer get_test_info(DriverState& s, const DriverRequest& r) {
  r.answer(s.counters);
  return DriverAnswer::ok(TestInfoRecord::kSize);
}

std::uint32_t width_mask(std::uint64_t width) {
  return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
}

// A configuration access the driver passes on: a known width, naturally
// aligned, inside the 4 KiB space, at an address with no bits above the domain.
bool valid_access(const PciConfigRecord& rec) {
  return (rec.width == 1 || rec.width == 2 || rec.width == 4) && rec.offset % rec.width == 0 &&
         rec.offset + rec.width <= kPciConfigSize && (rec.address & ~kPciAddressMask) == 0;
}

DriverAnswer read_config(DriverState& s, const DriverRequest& r) {
  const auto rec = r.record<PciConfigRecord>();
  if (!valid_access(rec) || rec.value != 0) return DriverAnswer::fail(kBad);
  r.answer(U32Record{s.pci->read(rec.address, rec.offset, static_cast<std::uint32_t>(rec.width))});
  return DriverAnswer::ok(U32Record::kSize);
}

DriverAnswer write_config(DriverState& s, const DriverRequest& r) {
  const auto rec = r.record<PciConfigRecord>();
  // A value wider than the access would spill into the neighbouring register.
  if (!valid_access(rec) || (rec.value & ~width_mask(rec.width)) != 0) {
    return DriverAnswer::fail(kBad);
  }
  s.pci->write(rec.address, rec.offset, static_cast<std::uint32_t>(rec.width), rec.value);
  return DriverAnswer::ok();
}

}  // namespace

void install_system_models(SimKernelDriver& d) {
  d.set_model(IOCTL_GET_VERSION, get_version);
  d.set_model(IOCTL_GET_CPU_NR, get_cpu_count);
  d.set_model(IOCTL_GET_TEST_INFO, get_test_info);
  d.set_model(IOCTL_PCI_CONFIG_READ, read_config);
  d.set_model(IOCTL_PCI_CONFIG_WRITE, write_config);
}

}  // namespace vorna::sim
