#include "vornaserver/drives/drive_led.h"

#include "vornaserver/drives/vorna_physical_drive.h"
#include "vornaserver/led/vorna_led_manager.h"

namespace vorna {

void show_drive_led(const VornaPhysicalDrive& drive) {
  // Drive code relies on the manager the service created first.
  const auto manager = VornaLedManager::GetInstance(nullptr);
  if (drive.has_flag(vornapi::PDF_LOCATING)) {
    manager->LocatePdLed(drive.GetLedInfo());
  } else {
    manager->SetPdStateLed(drive.GetLedInfo());
  }
}

void remove_drive_led(const VornaPhysicalDrive& drive) {
  VornaLedManager::GetInstance(nullptr)->RemovePdLed(drive.GetLedInfo());
}

}  // namespace vorna
