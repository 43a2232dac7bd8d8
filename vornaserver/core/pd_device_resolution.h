// How a device named in a drive request is found: a device string without
// its trailing padding, and the device path and drive kind of a drive GUID.
#pragma once

#include <string>
#include <string_view>

#include "vornaserver/api/proto/vornaapi_public.pb.h"
#include "vornaserver/platform/disk_inventory.h"

namespace vorna {

// `text` without its trailing blanks, tabs, carriage returns and line feeds;
// leading ones stay.
std::string trim(std::string_view text);

// The device path and drive kind of `guid`, by its prefix: the product's own
// fake, block and fabric-namespace names, a SCSI WWID ("t10.", "naa."), an
// NVMe NQN or namespace WWID looked up in `inventory` (one is built when it
// is null). 0; -2 when no device has it; the inventory's negative error.
int find_device_path(const std::string& guid, std::string& path, vornapi::PhysicalDriveType& kind,
                     const SystemDiskList* inventory = nullptr);

// Whether a drive of `kind` stands on a disk of the host that can be opened
// (and so can carry a volume): not the fake drive, nor a fabric namespace
// named by its subsystem, whose path is empty.
bool has_disk_to_open(vornapi::PhysicalDriveType kind);

}  // namespace vorna
