/*
 * Reads the identity of an NVMe device. It opens the path, asks for Identify Controller and then
 * Identify Namespace 1 on that one handle, derives the NQN and the namespace size in bytes, and
 * copies the text fields out. The string and size outputs are assigned only after both pages have
 * been read and checked.
 */
#include "vornaserver/platform/nvme_identity.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "vornaserver/platform/device_open.h"
#include "vornaserver/platform/nvme_passthrough.h"
#include "vornaserver/platform/os/error_codes.h"

namespace vorna {

namespace {

// The bytes of a fixed-width identify field, as they are.
template <std::size_t N>
std::string field_bytes(const char (&field)[N]) {
  // The whole field is kept, with its blank padding and any NUL bytes; only NQNs are trimmed.
  return std::string(field, N);
}

// The NQN the standard gives a controller that reports no subsystem NQN.
std::string fallback_nqn(const os::nvme::IdentifyController& id) {
  char buffer[256] = {};
  // The prefix plus eight hex digits always fits, so n is where the serial and then the model go;
  // each copy is clamped so one byte is left for the terminator the zeroed buffer already holds.
  const int n = std::snprintf(buffer, sizeof(buffer), "nqn.2014.08.org.nvmexpress:%04x%04x", id.vid,
                              id.ssvid);
  std::size_t at = static_cast<std::size_t>(n);
  for (const auto& field :
       {std::string_view(id.sn, sizeof(id.sn)), std::string_view(id.mn, sizeof(id.mn))}) {
    const std::size_t k = std::min(field.size(), sizeof(buffer) - 1 - at);
    std::memcpy(buffer + at, field.data(), k);
    at += k;
  }
  // strnlen stops at the first NUL, so a NUL inside the serial or model ends the NQN there.
  return without_trailing_blanks(std::string(buffer, strnlen(buffer, sizeof(buffer))));
}

}  // namespace

std::string without_trailing_blanks(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

int vorna_os_nvme_get_info(const std::string& path, std::string& nqn, std::string& model,
                           std::string& serial, std::string& firmware, std::uint64_t* size,
                           std::string& transport, NvmeControllerCaps* caps) {
  if (caps != nullptr) {
    *caps = NvmeControllerCaps{};
    // The marker is set before the device is opened, so callers see it on every return.
    caps->max_queue_len = kControllerCapsUnavailable;
  }
  os::DWord error = 0;
  const auto handle = open_device_path(path, &error);
  if (!handle) return os::neg_win_error(error);

  os::nvme::IdentifyController controller;
  int rc = nvme_identify_controller(handle.get(), &controller);
  if (rc != 0) return rc;
  std::string name = without_trailing_blanks(
      std::string(controller.subnqn, strnlen(controller.subnqn, sizeof(controller.subnqn))));
  // A controller reporting version 0 gets the built NQN even when it reports a subsystem NQN.
  if (name.empty() || controller.ver == 0) name = fallback_nqn(controller);

  os::nvme::IdentifyNamespace ns;
  rc = nvme_identify_namespace(handle.get(), 1, &ns);
  if (rc != 0) {
    spdlog::error("Failed to identify {} ns: {}", path, rc);
    return rc;
  }
  // A data size of 0 means 512-byte blocks; anything outside 512 bytes to
  // 64 KiB, or a size that does not fit 64 bits, is no usable format.
  unsigned shift = ns.lbaf[ns.flbas & 0xF].lbads;
  if (shift == 0) shift = 9;
  // The last test keeps nsze << shift within 64 bits. With 4096-byte blocks (shift 12) at most
  // 2^52 - 1 blocks pass, and 2^30 blocks give 2^42 bytes.
  if (shift < 9 || shift > 16 || ns.nsze > (~std::uint64_t{0} >> shift)) {
    spdlog::error("Failed to identify {} ns: LBA data size shift {} with {} blocks is not usable",
                  path, shift, ns.nsze);
    return -os::kEINVAL;
  }
  nqn = name;
  model = field_bytes(controller.mn);
  serial = field_bytes(controller.sn);
  firmware = field_bytes(controller.fr);
  *size = ns.nsze << shift;
  transport = "pcie";
  return 0;
}

int vorna_os_nvme_get_nqn(const std::string& path, std::string& nqn) {
  std::string model, serial, firmware, transport;
  std::uint64_t size = 0;
  // No caps pointer is passed, so caps stays null and is not touched; the other outputs are thrown
  // away.
  return vorna_os_nvme_get_info(path, nqn, model, serial, firmware, &size, transport);
}

}  // namespace vorna
