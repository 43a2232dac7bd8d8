// Member drives as the driver knows them: instance ids of fake drives, block
// devices, and the drive-group id of an NQN. The driver creates the I/O
// queues it serves for a block device when it registers or resets it, and
// for a fake drive when it hands out its id. The attached NVMe controllers
// have their own models (sim_driver_nvme.cpp).
#include <algorithm>

#include "vornaserver/sim/driver/sim_kernel_driver.h"
#include "vornaserver/sim/windows/sim_device_tree.h"

namespace vorna::sim {
namespace {

using namespace driver;
using Owner = InstanceIds::Owner;

constexpr DWord kBad = os::err::kInvalidParameter;
constexpr std::uint32_t kDriveGroups = 4;  // the groups the GPU serves

// The lowest store no fake drive holds now.
std::uint32_t free_fake_store(const DriverState& s) {
  auto taken = [&](std::uint32_t number) {
    return std::any_of(s.fake_drives.begin(), s.fake_drives.end(),
                       [&](const auto& fake) { return fake.second.number == number; });
  };
  std::uint32_t number = 0;
  while (taken(number)) ++number;
  return number;
}

DriverAnswer alloc_id(DriverState& s, const DriverRequest& r) {
  const auto id = s.ids.allocate(Owner::kFake);
  if (!id) return DriverAnswer::fail(driver_error::kNoResources);
  const std::uint32_t store = free_fake_store(s);
  s.fake_drives[*id] = SimFakeDrive{store};
  s.create_member_queues(*id);
  r.answer(U32Record{*id});
  return DriverAnswer::ok(U32Record::kSize);
}

DriverAnswer free_id(DriverState& s, const DriverRequest& r) {
  const auto id = r.record<U32Record>().value;
  if (id >= InstanceIds::kCount) return DriverAnswer::fail(kBad);
  if (!s.ids.release(id, Owner::kFake)) return DriverAnswer::fail(driver_error::kNotFound);
  s.fake_drives.erase(id);
  return DriverAnswer::ok();
}

DriverAnswer create_block_device(DriverState& s, const DriverRequest& r) {
  const auto rec = r.record<BlockDeviceRecord>();
  // The path is cleared by the sender; the PDO name must be a terminated,
  // non-empty name.
  if (rec.kind != BlockDeviceRecord::kKind || r.payload[BlockDeviceRecord::Path::offset] != 0 ||
      rec.pdo_name.empty() || rec.pdo_name.size() >= BlockDeviceRecord::PdoName::size / 2) {
    return DriverAnswer::fail(kBad);
  }
  const auto named = s.devices->find_devices(os::devpkey::kPdoName,
                                             PropertyValue::string(os::to_utf8(rec.pdo_name)));
  if (named.empty()) return DriverAnswer::fail(os::err::kFileNotFound);
  for (const auto& [instance, block] : s.block_devices) {
    if (block.pdo_name == rec.pdo_name) return DriverAnswer::fail(driver_error::kExists);
  }
  const auto id = s.ids.allocate(Owner::kBlock);
  if (!id) return DriverAnswer::fail(driver_error::kNoResources);
  s.block_devices[*id] = SimBlockDevice{rec.pdo_name, 0};
  s.create_member_queues(*id);
  std::copy(r.payload.begin(), r.payload.end(), r.output.begin());
  layout::put<BlockDeviceRecord::Instance>(r.output, *id);
  return DriverAnswer::ok(BlockDeviceRecord::kSize);
}

DriverAnswer destroy_block_device(DriverState& s, const DriverRequest& r) {
  const auto id = r.record<U32Record>().value;
  if (id >= InstanceIds::kCount) return DriverAnswer::fail(kBad);
  if (!s.ids.release(id, Owner::kBlock)) return DriverAnswer::fail(driver_error::kNotFound);
  s.block_devices.erase(id);
  return DriverAnswer::ok();
}

DriverAnswer reset_block_device(DriverState& s, const DriverRequest& r) {
  const auto rec = r.record<MemberResetRecord>();
  if (!member_reset_group(rec.dg_id) || rec.instance >= InstanceIds::kCount) {
    return DriverAnswer::fail(kBad);
  }
  auto it = s.block_devices.find(rec.instance);
  if (it == s.block_devices.end()) return DriverAnswer::fail(driver_error::kNotFound);
  ++it->second.resets;
  s.create_member_queues(rec.instance);
  return DriverAnswer::ok();
}

DriverAnswer set_dg_id(DriverState& s, const DriverRequest& r) {
  const auto rec = r.record<DgIdRecord>();
  // The NQN is a terminated text within its 224 bytes.
  if (r.payload[DgIdRecord::kMaxNqn] != 0 || rec.nqn.empty() || rec.dg_id >= kDriveGroups) {
    return DriverAnswer::fail(kBad);
  }
  s.dg_id_of_nqn[rec.nqn] = rec.dg_id;
  return DriverAnswer::ok();
}

}  // namespace

void install_member_models(SimKernelDriver& d) {
  d.set_model(IOCTL_ALLOC_ID, alloc_id);
  d.set_model(IOCTL_FREE_ID, free_id);
  d.set_model(IOCTL_BLK_CREATE, create_block_device);
  d.set_model(IOCTL_BLK_DESTROY, destroy_block_device);
  d.set_model(IOCTL_BLK_RESET, reset_block_device);
  d.set_model(IOCTL_SET_DG_ID, set_dg_id);
}

}  // namespace vorna::sim
