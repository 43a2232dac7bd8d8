// Drive-slot states on Dell servers: the baseboard controller lights a drive's
// bay and slot, found from the drive's PCI address, through Dell's OEM
// requests over IPMI.
#pragma once

#include <cstdint>

#include "vornaserver/api/proto/vornaapi_public.pb.h"

namespace vorna::led {

// The drive-state word of a pattern (sent low byte first).
std::uint16_t dell_drive_state_word(vornapi::LedPattern pattern);

// Asks the controller for the server type (once per process, until a valid
// one is read), then the bay and slot of the drive at bus/device/function,
// then sets their state to `word`. A reply is used only when the call and
// the completion code succeeded and it holds the byte read, so a refused or
// short answer never lights another slot. 0, or -kEIO after a logged failure.
int dell_set_drive_state(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                         std::uint16_t word);

// Forgets the server type (tests: a process meets one server).
void reset_dell_server_type();

}  // namespace vorna::led
