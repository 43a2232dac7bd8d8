#include "vornaserver/sim/storage/sim_namespace_disks.h"

#include <fmt/format.h>

#include <cctype>
#include <string>
#include <string_view>

#include "vornaserver/platform/os/storage_layouts.h"
#include "vornaserver/sim/base/sim_text.h"
#include "vornaserver/sim/driver/sim_virtual_controller.h"

namespace vorna::sim {
namespace {

namespace storage = os::storage;

constexpr std::uint64_t kBlockSize = 4096;
// The T10 vendor field is 8 bytes, blank padded.
constexpr const char* kT10Vendor = "VORNA   ";
// SCSI product ids, and so the product part of a disk's path, have 16 characters.
constexpr std::size_t kProductIdLength = 16;
constexpr std::string_view kVirtualDriveProduct = "Virtual_Drive";

// `text` with every character a device path or file name cannot hold as '_'.
std::string path_safe(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') c = '_';
  }
  return out;
}

// The id the storage knows the disk of the virtual drive `vd_key` by.
std::string virtual_drive_disk_id(std::uint32_t vd_key) {
  return fmt::format("dg{}vd{}", vd_key >> 16, vd_key & 0xFFFF);
}

// The disk of a virtual drive's namespace (its number and PDO name are the
// storage's to give).
DiskConfig virtual_drive_disk(const driver::VirtualDriveRecord& vd) {
  const std::uint32_t key = driver::virtual_drive_key(vd.dg_id, vd.vd_id);
  // The driver presents every namespace as the same SCSI product; the
  // drive's own model is only in its NVMe identity.
  const std::string product(kVirtualDriveProduct);
  const std::string path_product = path_safe(product.substr(0, kProductIdLength));
  DiskConfig d;
  d.id = virtual_drive_disk_id(key);
  d.vendor = "VORNA";
  d.product = product;
  d.revision = trim_trailing_blanks(vd.firmware);
  d.serial = trim_trailing_blanks(vd.serial);
  d.bus_type = storage::kBusTypeNvme;
  d.friendly_name = "VORNA " + product + " SCSI Disk Device";
  const std::string t10 = kT10Vendor + vd.nqn;
  d.identifiers.push_back({storage::id_code_set::kAscii, storage::id_type::kVendorId,
                           storage::id_association::kDevice,
                           std::vector<std::uint8_t>(t10.begin(), t10.end())});
  d.size = vd.blocks * kBlockSize;
  d.sector_size = 512;
  d.interface_path = fmt::format("\\\\?\\scsi#disk&ven_vorna&prod_{}#1&{:08x}&0&000000#{}",
                                 to_lower(path_product), key, kDiskInterfaceClass);
  d.instance_id = fmt::format("SCSI\\DISK&VEN_VORNA&PROD_{}\\1&{:08X}&0&000000",
                              to_upper(path_product), key);
  return d;
}

class StorageNamespaceDisks final : public NamespaceDisks {
 public:
  StorageNamespaceDisks(SimStorage& storage, std::string parent,
                        std::shared_ptr<SimVirtualController> controller)
      : storage_(storage), parent_(std::move(parent)), controller_(std::move(controller)) {}

  DWord arrive(const driver::VirtualDriveRecord& vd) override {
    std::string error;
    DiskConfig config = virtual_drive_disk(vd);
    const std::uint32_t key = driver::virtual_drive_key(vd.dg_id, vd.vd_id);
    config.data_path = [controller = controller_, key](bool write, std::uint64_t offset, void* buffer,
                                                       DWord length) {
      return controller->transfer(key, write, offset, buffer, length);
    };
    const auto disk = storage_.add_disk(std::move(config), parent_, "vd-" + path_safe(vd.nqn), &error);
    // The driver's key check leaves nothing the tree could refuse; should it
    // refuse anyway, the drive is not created.
    return disk ? os::err::kSuccess : driver_error::kNoResources;
  }
  void leave(std::uint32_t vd_key) override { storage_.remove_disk(virtual_drive_disk_id(vd_key)); }

 private:
  SimStorage& storage_;
  std::string parent_;
  std::shared_ptr<SimVirtualController> controller_;
};

}  // namespace

void link_namespace_disks(SimStorage& storage, SimKernelDriver& driver,
                          std::function<void()> work_waiting) {
  auto controller = std::make_shared<SimVirtualController>(
      driver.weak_from_this(), std::chrono::milliseconds(driver.options().vd_io_timeout_ms),
      std::move(work_waiting));
  auto disks = std::make_shared<StorageNamespaceDisks>(storage, driver.options().instance_id,
                                                       std::move(controller));
  driver.with_state([&](DriverState& state) { state.namespace_disks = std::move(disks); });
}

}  // namespace vorna::sim
