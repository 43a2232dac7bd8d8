// The kinds of drive this platform builds, handed to the drive factory:
// local NVMe controllers, fabric namespaces, SCSI disks, the fake drive and
// generic block devices. NVMe namespaces of a fabric subsystem given by
// "vorna.nvmeof:" have no lookup here and are not built.
#pragma once

namespace vorna {

// Registers the builder of each kind with create_physical_drive; calling it
// again changes nothing.
void register_drive_kinds();

}  // namespace vorna
