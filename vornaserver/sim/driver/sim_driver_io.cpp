// Data the driver moves for the server: internal reads and writes on a member
// controller's storage, and security protocol exchanges with a drive. Both go
// to what another part of the machine attached (a controller's storage, a
// drive's responder); with nothing attached the driver cannot serve them.
#include "vornaserver/sim/driver/sim_kernel_driver.h"

namespace vorna::sim {
namespace {

using namespace driver;

constexpr DWord kBad = os::err::kInvalidParameter;
DriverAnswer internal_io(DriverState& s, const DriverRequest& r) {
  const auto head = InternalIoHeader::decode(r.payload.first<InternalIoHeader::kSize>());
  if (!layout::is_zero<InternalIoHeader::Zero12>(r.payload) ||
      head.direction > InternalIoHeader::kFlush) {
    return DriverAnswer::fail(kBad);
  }
  SimController* c = s.controller_by_instance(head.instance);
  if (c == nullptr) return DriverAnswer::fail(driver_error::kNotFound);
  // The backing file holds every byte written; there is no cache to flush.
  if (head.direction == InternalIoHeader::kFlush) return DriverAnswer::ok();
  // Bounded by the whole namespace: the metadata area lies behind the
  // capacity the driver reports.
  if (!c->storage) return DriverAnswer::fail(driver_error::kNotModelled);
  if (auto sed = s.security.find(head.instance); sed != s.security.end()) {
    const DWord locked = sed->second->io_error(head.direction == InternalIoHeader::kWrite);
    if (locked != os::err::kSuccess) return DriverAnswer::fail(locked);
  }
  ++s.counters.total_cpu_requests;
  // The data travels in the request itself; the header's buffer address is
  // the caller's business and never dereferenced here. The bytes move
  // outside the driver's lock; the storage stays alive while they do.
  const std::uint64_t offset = head.offset;
  if (head.direction == InternalIoHeader::kWrite) {
    const auto data = r.payload.subspan(InternalIoHeader::kSize);
    return DriverAnswer::later([storage = c->storage, offset, data] {
      return DriverAnswer{storage->write(offset, data), 0, {}};
    });
  }
  return DriverAnswer::later([storage = c->storage, offset, out = r.output] {
    return DriverAnswer{storage->read(offset, out), static_cast<DWord>(out.size()), {}};
  });
}

DriverAnswer security_send(DriverState& s, const DriverRequest& r) {
  SecuritySendRecord rec;
  if (!SecuritySendRecord::decode(r.payload, &rec)) return DriverAnswer::fail(kBad);
  auto it = s.security.find(rec.drive_id);
  if (it == s.security.end()) return DriverAnswer::fail(driver_error::kNotModelled);
  return DriverAnswer{it->second->send(rec.protocol, rec.com_id, rec.payload), 0, {}};
}

DriverAnswer security_receive(DriverState& s, const DriverRequest& r) {
  const auto rec = r.record<SecurityReceiveRecord>();
  if (!layout::is_zero<SecurityReceiveRecord::Zero5>(r.payload) ||
      !layout::is_zero<SecurityReceiveRecord::Zero8>(r.payload) || r.output.empty()) {
    return DriverAnswer::fail(kBad);
  }
  auto it = s.security.find(rec.drive_id);
  if (it == s.security.end()) return DriverAnswer::fail(driver_error::kNotModelled);
  const DWord error = it->second->receive(rec.protocol, rec.com_id, r.output);
  return DriverAnswer{error, static_cast<DWord>(r.output.size()), {}};
}

}  // namespace

void install_io_models(SimKernelDriver& d) {
  d.set_model(IOCTL_PCI_INTERNAL_IO, internal_io);
  d.set_model(IOCTL_SECURITY_SEND, security_send);
  d.set_model(IOCTL_SECURITY_RECV, security_receive);
}

}  // namespace vorna::sim
