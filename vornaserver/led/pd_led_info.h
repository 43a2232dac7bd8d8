// What a drive tells the LED manager about itself whenever its state changes
// or it goes away.
#pragma once

#include <cstdint>
#include <string>

#include "vornaserver/api/proto/vornaapi_public.pb.h"

namespace vorna {

// A slot address whose low 32 bits are all ones: the drive sits in no known
// slot and is remembered by its device path.
inline constexpr std::uint64_t kNoSlotAddress = ~std::uint64_t{0};
inline constexpr std::uint64_t kUnknownDeviceAddress = ~std::uint64_t{0};

constexpr bool is_no_slot(std::uint64_t slot_bdf) {
  return (slot_bdf & 0xFFFFFFFFu) == 0xFFFFFFFFu;
}

struct PdLedInfo {
  // Packed PCI address of the drive's slot; kNoSlotAddress without one.
  std::uint64_t slot_bdf = kNoSlotAddress;
  // Packed PCI address of the drive's own function; all ones when unknown.
  std::uint64_t dev_bdf = kUnknownDeviceAddress;
  std::string dev_path;
  vornapi::PhysicalDriveState state = vornapi::PDS_UNKNOWN;
  bool hotspare = false;
  // An administrator asked to locate the drive; the drive code reads it and
  // then calls LocatePdLed.
  bool locating = false;
};

}  // namespace vorna
