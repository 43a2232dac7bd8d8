// The slot LED of a drive that sits in a chassis bay (local NVMe and SCSI
// drives): its state, or the locate pattern while one is asked for.
#pragma once

namespace vorna {

class VornaPhysicalDrive;

// Locates the drive while PDF_LOCATING is set, else shows its state.
void show_drive_led(const VornaPhysicalDrive& drive);
// Returns the drive's LED to normal and lets the manager forget it.
void remove_drive_led(const VornaPhysicalDrive& drive);

}  // namespace vorna
