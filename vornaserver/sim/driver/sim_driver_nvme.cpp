// Local NVMe controllers as the driver serves them once they are bound to it:
// the query that attaches a controller (its instance id and the record built
// from its identify data and registers), reset, disable, the whole-drive
// deallocate, doorbell forwarding and kernel-memory queues. Every change is
// kept on the controller's entry so tests can read what the server asked for.
#include "vornaserver/sim/driver/sim_kernel_driver.h"

namespace vorna::sim {
namespace {

using namespace driver;
using Owner = InstanceIds::Owner;

constexpr DWord kBad = os::err::kInvalidParameter;
constexpr std::uint32_t kDriveGroups = 4;  // the groups the GPU serves
constexpr std::uint64_t kSectorSize = 512;

DriverAnswer query_controller(DriverState& s, const DriverRequest& r) {
  const auto asked = r.record<ControllerRecord>();
  ControllerRecord answer;
  answer.nqn = asked.nqn;
  auto it = s.controllers.find(asked.nqn);
  if (it != s.controllers.end() && it->second.queries_before_known > 0) {
    --it->second.queries_before_known;
  } else if (it != s.controllers.end()) {
    SimController& c = it->second;
    if (!c.instance) {
      c.instance = s.ids.allocate(Owner::kController);
      if (!c.instance) return DriverAnswer::fail(driver_error::kNoResources);
      if (c.security) s.security[*c.instance] = c.security;
      s.create_io_queues(c);
    }
    answer = c.identity;
    answer.nqn = asked.nqn;
    answer.instance = *c.instance;
  }
  // An unknown controller is no error: the answer says so with capacity 0.
  r.answer(answer);
  return DriverAnswer::ok(ControllerRecord::kSize);
}

// The controller holding `instance`, or the error to answer.
SimController* attached(DriverState& s, std::uint32_t instance, DWord* error) {
  if (instance >= InstanceIds::kCount) {
    *error = kBad;
    return nullptr;
  }
  SimController* c = s.controller_by_instance(instance);
  if (c == nullptr) *error = driver_error::kNotFound;
  return c;
}

// Deallocates the capacity the driver reports (the metadata tail it keeps
// back survives); the instance stays attached.
DriverAnswer dealloc_controller(DriverState& s, const DriverRequest& r) {
  DWord error = 0;
  SimController* c = attached(s, r.record<U32Record>().value, &error);
  if (c == nullptr) return DriverAnswer::fail(error);
  if (!c->storage) return DriverAnswer::fail(driver_error::kNotModelled);
  error = c->storage->zero(0, c->identity.capacity_sectors * kSectorSize);
  if (error != os::err::kSuccess) return DriverAnswer::fail(error);
  ++c->deallocations;
  return DriverAnswer::ok();
}

// A reset brings a disabled controller back.
DriverAnswer reset_controller(DriverState& s, const DriverRequest& r) {
  const auto rec = r.record<MemberResetRecord>();
  if (!member_reset_group(rec.dg_id)) return DriverAnswer::fail(kBad);
  DWord error = 0;
  SimController* c = attached(s, rec.instance, &error);
  if (c == nullptr) return DriverAnswer::fail(error);
  ++c->resets;
  c->disabled = false;
  s.create_io_queues(*c);
  return DriverAnswer::ok();
}

DriverAnswer disable_controller(DriverState& s, const DriverRequest& r) {
  DWord error = 0;
  SimController* c = attached(s, r.record<U32Record>().value, &error);
  if (c == nullptr) return DriverAnswer::fail(error);
  ++c->disables;
  c->disabled = true;
  return DriverAnswer::ok();
}

DriverAnswer setup_doorbells(DriverState& s, const DriverRequest& r) {
  const auto rec = r.record<DoorbellForwardRecord>();
  if (rec.dg_id >= kDriveGroups) return DriverAnswer::fail(kBad);
  DWord error = 0;
  SimController* c = attached(s, rec.instance, &error);
  if (c == nullptr) return DriverAnswer::fail(error);
  if (rec.io_queues == 0 || rec.io_queues > c->identity.io_queues) return DriverAnswer::fail(kBad);
  c->doorbell_forwarding = rec;
  ++c->doorbell_setups;
  s.create_io_queues(*c);
  return DriverAnswer::ok();
}

DriverAnswer clear_doorbells(DriverState& s, const DriverRequest& r) {
  DWord error = 0;
  SimController* c = attached(s, r.record<U32Record>().value, &error);
  if (c == nullptr) return DriverAnswer::fail(error);
  c->doorbell_forwarding.reset();
  ++c->doorbell_clears;
  s.create_io_queues(*c);
  return DriverAnswer::ok();
}

DriverAnswer force_kernel_memory(DriverState& s, const DriverRequest& r) {
  const auto nqn = r.record<NqnRecord>().nqn;
  if (nqn.empty()) return DriverAnswer::fail(kBad);
  s.forced_kernel_memory.insert(nqn);
  return DriverAnswer::ok();
}

}  // namespace

void install_nvme_models(SimKernelDriver& d) {
  d.set_model(IOCTL_QUERY_PCI_NVME, query_controller);
  d.set_model(IOCTL_PCI_NVME_DEALLOC, dealloc_controller);
  d.set_model(IOCTL_PCI_NVME_RESET, reset_controller);
  d.set_model(IOCTL_PCI_NVME_CTRLER_DISABLE, disable_controller);
  d.set_model(IOCTL_DBLFW_SETUP, setup_doorbells);
  d.set_model(IOCTL_DBLFW_CLEAR, clear_doorbells);
  d.set_model(IOCTL_FORCEKMEM_SET, force_kernel_memory);
}

}  // namespace vorna::sim
