// Identity and size of a disk through the host's storage property queries:
// the product id as model, the WWID from the device-identification data
// ("t10.", "eui.", "naa." forms, or a SCSI name string), the disk length.
// Results are 0 or a negative errno (platform/os/error_codes.h), except
// where a path is opened: a path that does not open gives its negated
// Windows error.
#pragma once

#include <cstdint>
#include <string>

#include "vornaserver/platform/os/types.h"

namespace vorna {

// The size of the buffer that carries a property query and its answer.
inline constexpr os::DWord kPropertyBufferSize = 1036;

// 0; -12 no memory; -22 the request failed or the answer is malformed; -2 no product id.
int scsi_get_dev_model(os::Handle handle, std::string& model);
// 0; -12 no memory; -22 the request failed or the answer is malformed; -2 no usable identifier.
int scsi_get_dev_wwid(os::Handle handle, std::string& wwid);
// 0; -5 the request failed.
int scsi_get_dev_size(os::Handle handle, std::uint64_t* size);
// Opens `path` and reads all three (the WWID and model are left as they were
// when they cannot be read). Returns the length query's result, or the
// negated Windows error when the path cannot be opened.
int scsi_get_dev_info(const std::string& path, std::string& wwid, std::string& model,
                      std::uint64_t* size, bool* rotational);
// 0; the errno of the open's failure (-2 no such disk, -13 access denied, -6
// the device is gone, ...); -5 the request failed.
int get_dev_size(const std::string& path, std::uint64_t* size);
// Whether the disk is rotational, as its seek-penalty property says. 0; -22
// when the disk does not answer the query; -12 no memory.
int scsi_get_dev_rotational(os::Handle handle, bool* rotational);

// The path of the SCSI disk (see list_all_disk_paths) whose WWID is `wwid`:
// 0, or -2 when none has it.
int scsi_get_path_by_wwid(const std::string& wwid, std::string& path);

// The WWID of a device-identification answer of `returned` bytes: 0, -2 when
// no identifier is usable, -22 when the answer is malformed. An answer cut
// off inside an identifier keeps what the whole ones before it gave.
int wwid_from_device_id(const std::uint8_t* answer, os::DWord returned, std::string& wwid);

}  // namespace vorna
