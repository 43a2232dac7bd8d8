/*
 * Carries TCG security payloads to one drive over the kernel driver's security requests on the
 * shared handle. The constructor calls Open, which marks the invoker open only when the handle is
 * the caller's and valid. Both transfer methods check the handle again on every call and return
 * kDeviceNotConnected when it cannot be used. A send encodes the block id, protocol, ComID and a
 * copy of the data into a record. A receive encodes the same fields without data and has the
 * driver fill the caller's span.
 */
#include "vornaserver/sed/opal_invoker.h"

#include "vornaserver/platform/driver_ioctl.h"
#include "vornaserver/platform/driver_records.h"
#include "vornaserver/platform/driver_requests.h"
#include "vornaserver/platform/os/errors.h"

namespace vorna::opal {

COpalWinInvoker::COpalWinInvoker(VornaHandlePtr handle) : COpalInvoker(std::move(handle)) {
  Open();
}

os::DWord COpalWinInvoker::Open() {
  // Open always returns success; a handle that cannot be used shows up only on later transfers.
  if (external_handle_ && os::is_valid_handle(native_handle(handle_))) is_open_ = true;
  return os::err::kSuccess;
}

bool COpalWinInvoker::usable() const {
  // Checked on every transfer, not only at Open.
  return is_open_ && os::is_valid_handle(native_handle(handle_));
}

os::DWord COpalWinInvoker::SecuritySend(std::uint32_t block_id, std::span<const Byte> data,
                                        std::uint8_t protocol, std::uint16_t com_id) {
  if (!usable()) return os::err::kDeviceNotConnected;
  const auto record =
      driver::SecuritySendRecord{block_id, protocol, com_id, {data.begin(), data.end()}}.encode();
  os::DWord error = os::err::kSuccess;
  // When the request fails, the returned error is whatever driver_request stored in `error`.
  if (driver_request(native_handle(handle_), driver::IOCTL_SECURITY_SEND, record, {}, &error)) {
    return os::err::kSuccess;
  }
  return error;
}

os::DWord COpalWinInvoker::SecurityReceive(std::uint32_t block_id, std::span<Byte> data,
                                           std::uint8_t protocol, std::uint16_t com_id) {
  if (!usable()) return os::err::kDeviceNotConnected;
  const auto record = driver::SecurityReceiveRecord{block_id, protocol, com_id}.encode();
  os::DWord error = os::err::kSuccess;
  if (driver_request(native_handle(handle_), driver::IOCTL_SECURITY_RECV, record, data, &error)) {
    return os::err::kSuccess;
  }
  return error;
}

}  // namespace vorna::opal
