// Member drives as the driver knows them: instance ids, attached NVMe
// controllers, block devices, and the per-controller settings.
#include <algorithm>

#include "vornaserver/sim/sim_device_tree.h"
#include "vornaserver/sim/sim_kernel_driver.h"

namespace vorna::sim {
namespace {

using namespace driver;
using Owner = InstanceIds::Owner;

constexpr DWord kBad = os::err::kInvalidParameter;
constexpr std::uint32_t kDriveGroups = 4;  // the groups the GPU serves

// Answers a controller query by NQN. An unknown NQN, or one still counting down
// queries_before_known, gets a default record that carries only the asked NQN. For example, with
// queries_before_known at 2, the first two queries look unknown and the third allocates an
// instance.
DriverAnswer query_controller(DriverState& s, const DriverRequest& r) {
  const auto asked = r.record<ControllerRecord>();
  ControllerRecord answer;
  answer.nqn = asked.nqn;
  auto it = s.controllers.find(asked.nqn);
  if (it != s.controllers.end() && it->second.queries_before_known > 0) {
    --it->second.queries_before_known;
  } else if (it != s.controllers.end()) {
    SimController& c = it->second;
    // The instance is allocated on the first known query and reused by later queries until
    // dealloc_controller resets it.
    if (!c.instance) {
      c.instance = s.ids.allocate(Owner::kController);
      if (!c.instance) return DriverAnswer::fail(driver_error::kNoResources);
      // Security settings are filed under the new instance and removed again on dealloc.
      if (c.security) s.security[*c.instance] = c.security;
    }
    answer = c.identity;
    // The NQN and instance are set after copying identity, so the stored identity cannot override
    // them.
    answer.nqn = asked.nqn;
    answer.instance = *c.instance;
  }
  // An unknown controller is no error: the answer says so with capacity 0.
  r.answer(answer);
  return DriverAnswer::ok(ControllerRecord::kSize);
}

// The controller holding `instance`, or the error to answer.
SimController* attached(DriverState& s, std::uint32_t instance, DWord* error) {
  // Instances at or beyond kCount are refused as invalid; a valid instance held by no controller
  // is not found.
  if (instance >= InstanceIds::kCount) {
    *error = kBad;
    return nullptr;
  }
  SimController* c = s.controller_by_instance(instance);
  if (c == nullptr) *error = driver_error::kNotFound;
  return c;
}

DriverAnswer dealloc_controller(DriverState& s, const DriverRequest& r) {
  DWord error = 0;
  SimController* c = attached(s, r.record<U32Record>().value, &error);
  if (c == nullptr) return DriverAnswer::fail(error);
  // The id, its security entry and doorbell forwarding all go, so a later query starts over with a
  // fresh instance.
  s.ids.release(*c->instance, Owner::kController);
  s.security.erase(*c->instance);
  c->instance.reset();
  c->doorbell_forwarding.reset();
  return DriverAnswer::ok();
}

DriverAnswer reset_controller(DriverState& s, const DriverRequest& r) {
  const auto rec = r.record<MemberResetRecord>();
  // The group is checked before the instance, so a bad group answers invalid even for an unknown
  // instance.
  if (rec.dg_id >= kDriveGroups) return DriverAnswer::fail(kBad);
  DWord error = 0;
  SimController* c = attached(s, rec.instance, &error);
  if (c == nullptr) return DriverAnswer::fail(error);
  // This only counts the reset; no other controller state changes.
  ++c->resets;
  return DriverAnswer::ok();
}

DriverAnswer disable_controller(DriverState& s, const DriverRequest& r) {
  DWord error = 0;
  SimController* c = attached(s, r.record<U32Record>().value, &error);
  if (c == nullptr) return DriverAnswer::fail(error);
  c->disabled = true;
  return DriverAnswer::ok();
}

DriverAnswer setup_doorbells(DriverState& s, const DriverRequest& r) {
  const auto rec = r.record<DoorbellForwardRecord>();
  if (rec.dg_id >= kDriveGroups) return DriverAnswer::fail(kBad);
  DWord error = 0;
  SimController* c = attached(s, rec.instance, &error);
  if (c == nullptr) return DriverAnswer::fail(error);
  // The queue count must be from 1 to the controller's io_queues: with 8, both 0 and 9 are
  // refused.
  if (rec.io_queues == 0 || rec.io_queues > c->identity.io_queues) return DriverAnswer::fail(kBad);
  // The whole record is kept, replacing any earlier forwarding.
  c->doorbell_forwarding = rec;
  return DriverAnswer::ok();
}

DriverAnswer clear_doorbells(DriverState& s, const DriverRequest& r) {
  DWord error = 0;
  SimController* c = attached(s, r.record<U32Record>().value, &error);
  if (c == nullptr) return DriverAnswer::fail(error);
  c->doorbell_forwarding.reset();
  return DriverAnswer::ok();
}

DriverAnswer alloc_id(DriverState& s, const DriverRequest& r) {
  // Ids from here are owned as kFake, the same owner free_id releases with.
  const auto id = s.ids.allocate(Owner::kFake);
  if (!id) return DriverAnswer::fail(driver_error::kNoResources);
  r.answer(U32Record{*id});
  return DriverAnswer::ok(U32Record::kSize);
}

DriverAnswer free_id(DriverState& s, const DriverRequest& r) {
  const auto id = r.record<U32Record>().value;
  if (id >= InstanceIds::kCount) return DriverAnswer::fail(kBad);
  // A failed release is answered as not found.
  return s.ids.release(id, Owner::kFake) ? DriverAnswer::ok()
                                         : DriverAnswer::fail(driver_error::kNotFound);
}

DriverAnswer create_block_device(DriverState& s, const DriverRequest& r) {
  const auto rec = r.record<BlockDeviceRecord>();
  // The path is cleared by the sender; the PDO name must be a terminated,
  // non-empty name.
  if (rec.kind != BlockDeviceRecord::kKind || r.payload[BlockDeviceRecord::Path::offset] != 0 ||
      rec.pdo_name.empty() || rec.pdo_name.size() >= BlockDeviceRecord::PdoName::size / 2) {
    return DriverAnswer::fail(kBad);
  }
  // The PDO name must belong to a device in the device tree, compared after conversion to UTF-8.
  const auto named = s.devices->find_devices(os::devpkey::kPdoName,
                                             PropertyValue::string(os::to_utf8(rec.pdo_name)));
  if (named.empty()) return DriverAnswer::fail(os::err::kFileNotFound);
  // A PDO name that already backs a block device is refused, and this is checked before any id is
  // taken.
  for (const auto& [instance, block] : s.block_devices) {
    if (block.pdo_name == rec.pdo_name) return DriverAnswer::fail(driver_error::kExists);
  }
  const auto id = s.ids.allocate(Owner::kBlock);
  if (!id) return DriverAnswer::fail(driver_error::kNoResources);
  s.block_devices[*id] = SimBlockDevice{rec.pdo_name, 0};
  // The answer echoes the request with the new instance written into it.
  std::copy(r.payload.begin(), r.payload.end(), r.output.begin());
  layout::put<BlockDeviceRecord::Instance>(r.output, *id);
  return DriverAnswer::ok(BlockDeviceRecord::kSize);
}

DriverAnswer destroy_block_device(DriverState& s, const DriverRequest& r) {
  const auto id = r.record<U32Record>().value;
  if (id >= InstanceIds::kCount) return DriverAnswer::fail(kBad);
  // The id is released first; a release that fails leaves the map untouched and answers not found.
  if (!s.ids.release(id, Owner::kBlock)) return DriverAnswer::fail(driver_error::kNotFound);
  s.block_devices.erase(id);
  return DriverAnswer::ok();
}

DriverAnswer reset_block_device(DriverState& s, const DriverRequest& r) {
  const auto rec = r.record<MemberResetRecord>();
  if (rec.dg_id >= kDriveGroups || rec.instance >= InstanceIds::kCount) {
    return DriverAnswer::fail(kBad);
  }
  // The lookup goes to block_devices directly, so only live block devices can be reset.
  auto it = s.block_devices.find(rec.instance);
  if (it == s.block_devices.end()) return DriverAnswer::fail(driver_error::kNotFound);
  ++it->second.resets;
  return DriverAnswer::ok();
}

DriverAnswer force_kernel_memory(DriverState& s, const DriverRequest& r) {
  const auto nqn = r.record<NqnRecord>().nqn;
  if (nqn.empty()) return DriverAnswer::fail(kBad);
  // The NQNs are kept in a set, so forcing the same NQN twice is harmless.
  s.forced_kernel_memory.insert(nqn);
  return DriverAnswer::ok();
}

DriverAnswer set_dg_id(DriverState& s, const DriverRequest& r) {
  const auto rec = r.record<DgIdRecord>();
  // The NQN is a terminated text within its 224 bytes.
  if (r.payload[DgIdRecord::kMaxNqn] != 0 || rec.nqn.empty() || rec.dg_id >= kDriveGroups) {
    return DriverAnswer::fail(kBad);
  }
  // A later call for the same NQN replaces its group.
  s.dg_id_of_nqn[rec.nqn] = rec.dg_id;
  return DriverAnswer::ok();
}

}  // namespace

void install_member_models(SimKernelDriver& d) {
  // Binds each request code to its model.
  d.set_model(IOCTL_QUERY_PCI_NVME, query_controller);
  d.set_model(IOCTL_PCI_NVME_DEALLOC, dealloc_controller);
  d.set_model(IOCTL_PCI_NVME_RESET, reset_controller);
  d.set_model(IOCTL_PCI_NVME_CTRLER_DISABLE, disable_controller);
  d.set_model(IOCTL_DBLFW_SETUP, setup_doorbells);
  d.set_model(IOCTL_DBLFW_CLEAR, clear_doorbells);
  d.set_model(IOCTL_ALLOC_ID, alloc_id);
  d.set_model(IOCTL_FREE_ID, free_id);
  d.set_model(IOCTL_BLK_CREATE, create_block_device);
  d.set_model(IOCTL_BLK_DESTROY, destroy_block_device);
  d.set_model(IOCTL_BLK_RESET, reset_block_device);
  d.set_model(IOCTL_FORCEKMEM_SET, force_kernel_memory);
  d.set_model(IOCTL_SET_DG_ID, set_dg_id);
}

}  // namespace vorna::sim
