// The identity of an NVMe device read through its Identify pages: the NQN it
// goes by, model, serial, firmware and the size of namespace 1.
// Results are 0 or a negative errno (platform/os/error_codes.h); a path that
// does not open gives its negated Windows error.
#pragma once

#include <cstdint>
#include <string>

namespace vorna {

// The limits of an NVMe controller that drive creation checks. On this
// platform they are not available: the record comes back zeroed with
// `max_queue_len` set to kControllerCapsUnavailable, and the checks are skipped.
struct NvmeControllerCaps {
  std::uint32_t mdts = 0;
  std::uint32_t lba_shift = 0;
  std::uint32_t mpsmin = 0;
  std::uint32_t max_queue_len = 0;
};
inline constexpr std::uint32_t kControllerCapsUnavailable = 0xDEADBEEF;

// `text` without the blanks that pad it on the right (NQNs are read from
// blank-padded identify fields and compared without them).
std::string without_trailing_blanks(std::string text);

// The identity of the NVMe device behind `path` (a disk, a volume or a
// storage port): the NQN (the subsystem NQN, or one built from the vendor
// ids, serial and model when there is none), the model, serial and firmware
// fields as read, the size of namespace 1 and the transport "pcie". 0, or a
// negative error (the negated Windows error when the path cannot be opened,
// -EINVAL for an unusable LBA format). The outputs are written only on success.
int vorna_os_nvme_get_info(const std::string& path, std::string& nqn, std::string& model,
                           std::string& serial, std::string& firmware, std::uint64_t* size,
                           std::string& transport, NvmeControllerCaps* caps = nullptr);
// Only the NQN of that identity, for the callers that look a device up by
// it: 0 or the same negative error (`nqn` written only on success).
int vorna_os_nvme_get_nqn(const std::string& path, std::string& nqn);

}  // namespace vorna
