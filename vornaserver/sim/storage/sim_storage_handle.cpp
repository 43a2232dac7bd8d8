/*
 * Runs the shared order of every device-control call on a simulated storage handle. A device that
 * is not present fails at once, an armed request fault returns its error before the device
 * answers, and reply patches edit only successful answers.
 */
#include "vornaserver/sim/storage/sim_storage_handle.h"

#include <cstring>

#include "vornaserver/platform/os/storage_layouts.h"

namespace vorna::sim {

namespace storage = os::storage;

std::optional<DWord> requested_property(DWord code, const void* in, DWord in_size) {
  if (code != storage::ioctl::kQueryProperty && code != storage::ioctl::kSetProperty) {
    return std::nullopt;
  }
  // Input too short to hold a property id gives no property, so only faults for any property
  // match.
  if (in == nullptr || in_size < sizeof(std::uint32_t)) return std::nullopt;
  std::uint32_t property = 0;
  std::memcpy(&property, in, sizeof(property));
  return property;
}

IoResult StorageHandle::ioctl(DWord code, const void* in, DWord in_size, void* out,
                              DWord out_size, bool) {
  if (!present()) return IoResult::fail(os::err::kDeviceNotConnected);
  const auto property = requested_property(code, in, in_size);
  if (const auto error = faults_->request_error(code, property)) return IoResult::fail(*error);
  IoResult result = answer(code, in, in_size, out, out_size);
  // Patches run only on success with an output buffer. They may change result.transferred.
  if (result.error == os::err::kSuccess && out != nullptr) {
    faults_->apply_patches(code, property, static_cast<std::uint8_t*>(out), out_size,
                           &result.transferred);
  }
  return result;
}

}  // namespace vorna::sim
