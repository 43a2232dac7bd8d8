// NVMe admin commands sent through the host storage stack's protocol
// requests: Identify Controller and Namespace, the SMART / Health log page,
// Get and Set Features, and deallocate (trim). The handle functions build one
// request on an open device handle; the path functions open a device path
// (a disk, a volume or a storage port), run one and close it again.
// Results: 0, or a negative errno (platform/os/error_codes.h: -EIO a failed
// feature request, -ENOMEM no buffer, -EINVAL a failed request or an invalid
// reply), or the negated Windows error when a path cannot be opened. Outputs
// are written only on success.
#pragma once

#include <cstdint>
#include <string>

#include "vornaserver/platform/os/nvme_pages.h"
#include "vornaserver/platform/os/types.h"

namespace vorna {

// The capability bits of `nvme_dev_identify`.
namespace nvme_cap {
inline constexpr std::uint64_t kNamespaceManagement = 0x1;   // OACS bit 3
inline constexpr std::uint64_t kDatasetManagement = 0x2;     // ONCS bit 2
inline constexpr std::uint64_t kDeallocReadsZeroes = 0x4;    // DLFEAT bits 2:0 == 1
inline constexpr std::uint64_t kWriteZeroes = 0x8;           // ONCS bit 3
inline constexpr std::uint64_t kCompare = 0x10;              // ONCS bit 0
inline constexpr std::uint64_t kVolatileWriteCache = 0x20;   // VWC bit 0
}  // namespace nvme_cap

// Buffer sizes of the requests: query header and protocol data, then the data.
inline constexpr os::DWord kIdentifyQuerySize = 4144;
inline constexpr os::DWord kSmartQuerySize = 560;
inline constexpr os::DWord kFeatureQuerySize = 52;
inline constexpr os::DWord kFeatureSetSize = 76;
// The attributes record and one range behind it.
inline constexpr os::DWord kTrimRequestSize = 48;

int nvme_identify_controller(os::Handle handle, os::nvme::IdentifyController* out);
int nvme_identify_namespace(os::Handle handle, std::uint32_t nsid,
                            os::nvme::IdentifyNamespace* out);
int nvme_get_smart_log(os::Handle handle, os::nvme::SmartLog* out);
// `value` receives the command's completion Dword 0.
int nvme_get_feature(os::Handle handle, std::uint32_t feature, std::uint32_t cdw11,
                     std::uint32_t* value);
int nvme_set_feature(os::Handle handle, std::uint32_t feature, std::uint32_t value);
// Trims the byte range [offset, offset + length) of the device.
int nvme_dealloc(os::Handle handle, std::uint64_t offset, std::uint64_t length);

int nvme_dev_identify(const std::string& path, std::uint64_t* caps);
int nvme_dev_get_smart(const std::string& path, os::nvme::SmartLog* out);
// Get Features of the volatile write cache: true when it is enabled.
int nvme_dev_get_feature(const std::string& path, bool* enabled);
// Set Features of the volatile write cache with the low 8 bits of `value`.
int nvme_dev_set_feature(const std::string& path, std::uint32_t value);
// Trims the first `sectors` 512-byte sectors of the device, the range a drive
// group uses; the metadata area behind them is kept. Nothing is trimmed for
// 0 sectors. `nsid` names the namespace behind the path and is not needed.
int nvme_dev_dealloc(const std::string& path, std::uint64_t sectors, std::uint32_t nsid);

}  // namespace vorna
