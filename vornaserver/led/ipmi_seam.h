// What the LED manager asks of the baseboard controller: the Dell drive-slot
// state of a drive and the raw commands that switch a vendor's LED function
// on. No IPMI transport is built yet, so both answer that IPMI is not
// available; they never report a state as shown when it was not.
// Results are 0 or a negative errno (platform/os/error_codes.h).
#pragma once

#include <cstdint>
#include <string>

#include "vornaserver/api/proto/vornaapi_public.pb.h"

namespace vorna::led {

// The drive-state word a Dell baseboard controller shows for a pattern.
std::uint16_t dell_drive_state_word(vornapi::LedPattern pattern);

// Sends `word` for the drive at bus/device/function.
int dell_set_drive_state(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                         std::uint16_t word);

// Runs the "&"-separated raw commands of a LED configuration's enable command.
int run_ipmi_raw_commands(const std::string& commands);

}  // namespace vorna::led
