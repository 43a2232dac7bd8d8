// The enable command of a LED configuration: raw IPMI requests written as
// ipmitool command lines ("ipmitool raw 0x30 0xce 0x00 0x16 && ipmitool raw
// ..."), sent once when the configuration is applied.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::led {

struct IpmiRawCommand {
  std::uint8_t netfn = 0;
  std::uint8_t cmd = 0;
  std::vector<std::uint8_t> data;
  friend bool operator==(const IpmiRawCommand&, const IpmiRawCommand&) = default;
};

// Splits the text into commands at "&" and each command into tokens at
// blanks (runs count as one); tokens beginning with "ipmitool" or "raw" are
// dropped, the others read as numbers (hexadecimal after "0x", else decimal,
// up to the first character that cannot belong to it; one byte each). A
// command with a token that is no number, or with fewer than two numbers
// (network function and command), is skipped with a warning; `skipped`
// counts them.
std::vector<IpmiRawCommand> parse_ipmi_raw_commands(std::string_view text, int* skipped = nullptr);

// Sends every command in order, each whatever became of the one before.
// 0 when every command was read and answered with completion code 0, else
// -kEIO (the failures are logged).
int run_ipmi_raw_commands(const std::string& text);

}  // namespace vorna::led
