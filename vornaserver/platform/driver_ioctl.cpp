/*
 * Sends a request to the product's driver wrapped in an envelope through one service control code,
 * and waits for it to finish. driver_ioctl builds the envelope from the code and the input bytes,
 * issues an overlapped device call with its own event, and waits when the call is still pending.
 * driver_request adapts it to spans and can insist that the driver filled the whole output.
 */
#include "vornaserver/platform/driver_ioctl.h"

#include <spdlog/spdlog.h>

#include "vornaserver/platform/driver_requests.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/platform/os/seams.h"

namespace vorna {

int driver_ioctl(os::Handle handle, std::uint32_t code, const void* in, std::uint32_t in_length,
                 void* out, std::uint32_t out_length, os::DWord* error, os::DWord* returned) {
  const auto envelope = driver::Envelope::build(
      code, std::span(static_cast<const driver::Byte*>(in), in == nullptr ? 0 : in_length));

  auto& io = os::io();
  os::Overlapped overlapped{};
  overlapped.event = io.create_event(false, false);
  os::DWord transferred = 0;
  int result = io.device_io_control(handle, driver::kMiniportProcessServiceIrp, envelope.data(),
                                    static_cast<os::DWord>(envelope.size()), out, out_length,
                                    &transferred, &overlapped);
  // A pending call was queued and is waited for below. Any other outcome is final, and the last
  // error is recorded.
  if (result != 0 || os::get_last_error() != os::err::kIoPending) {
    *error = os::get_last_error();
    spdlog::debug("DeviceIoControl() err={}", *error);
  } else {
    result = io.get_overlapped_result(handle, &overlapped, &transferred, true);
    if (result == 0) *error = os::get_last_error();
  }
  // The byte count is reported only for a call that succeeded, and is 0 otherwise.
  if (returned != nullptr) *returned = result != 0 ? transferred : 0;
  if (os::is_valid_handle(overlapped.event)) io.close_handle(overlapped.event);
  return result;
}

bool driver_request(os::Handle handle, std::uint32_t code, std::span<const std::uint8_t> in,
                    std::span<std::uint8_t> out, os::DWord* error, bool whole_output) {
  os::DWord returned = 0;
  const int ok = driver_ioctl(handle, code, in.empty() ? nullptr : in.data(),
                              static_cast<os::DWord>(in.size()), out.empty() ? nullptr : out.data(),
                              static_cast<os::DWord>(out.size()), error, &returned);
  if (ok == 0) return false;
  // With `whole_output`, a shorter or longer reply than `out` counts as a failure with "invalid
  // data".
  if (whole_output && returned != out.size()) {
    *error = os::err::kInvalidData;
    return false;
  }
  return true;
}

}  // namespace vorna
