/*
 * Turns an enable command's text into raw IPMI requests and sends them. split cuts the text at a
 * separator, leading_number reads each token, parse_ipmi_raw_commands builds one IpmiRawCommand
 * per usable command, and run_ipmi_raw_commands sends each one through ipmi_request with room for
 * 256 reply bytes.
 */
#include "vornaserver/led/ipmi_raw_commands.h"

#include <spdlog/spdlog.h>

#include <charconv>
#include <optional>

#include "vornaserver/led/ipmi_wmi.h"
#include "vornaserver/platform/os/error_codes.h"

namespace vorna::led {
namespace {

constexpr int kRawResponseCapacity = 256;

// Pieces of `text` between runs of `separator`; empty pieces dropped.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start < text.size()) {
    // find gives npos when no separator follows, and min turns that into the end of the text, so
    // start passes the end and the loop stops. For example, "a  b" gives "a" and "b"; the empty
    // piece between the two blanks is dropped.
    const std::size_t end = std::min(text.find(separator, start), text.size());
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

// The leading number of a token; nullopt when it has no digit there.
std::optional<std::uint64_t> leading_number(std::string_view token) {
  int base = 10;
  // Requiring more than two characters keeps a bare "0x" in base 10, where from_chars reads its 0
  // and stops at the x.
  if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
    base = 16;
    token.remove_prefix(2);
  }
  std::uint64_t value = 0;
  // from_chars stops at the first character that is not a digit of the base and ignores the rest,
  // so "0x1fz" gives 31. A token with no leading digit, or a value too large for 64 bits, gives
  // nullopt.
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value, base);
  if (ec != std::errc{}) return std::nullopt;
  return value;
}

}  // namespace

std::vector<IpmiRawCommand> parse_ipmi_raw_commands(std::string_view text, int* skipped) {
  std::vector<IpmiRawCommand> commands;
  int skips = 0;
  for (const auto command : split(text, '&')) {
    const auto tokens = split(command, ' ');
    if (tokens.empty()) continue;  // only blanks between separators
    // The span from the first token's start to the last token's end, which is the command without
    // its surrounding blanks, used only in the warnings.
    const std::string_view shown(tokens.front().data(),
                                 tokens.back().data() + tokens.back().size() - tokens.front().data());
    std::vector<std::uint8_t> numbers;
    bool junk = false;
    for (const auto token : tokens) {
      if (token.starts_with("ipmitool") || token.starts_with("raw")) continue;
      const auto number = leading_number(token);
      if (!number) {
        spdlog::warn("Skip IPMI raw command \"{}\": \"{}\" is not a number", shown, token);
        junk = true;
        break;
      }
      // Only the low byte is kept, so 0x1ff is sent as 0xff.
      numbers.push_back(static_cast<std::uint8_t>(*number & 0xFF));
    }
    if (!junk && numbers.size() < 2) {
      spdlog::warn("Skip IPMI raw command \"{}\": it needs a network function and a command",
                   shown);
      junk = true;
    }
    if (junk) {
      ++skips;
      continue;
    }
    // The first number is the network function, the second is the command, and the rest are the
    // request data.
    commands.push_back({numbers[0], numbers[1], {numbers.begin() + 2, numbers.end()}});
  }
  if (skipped) *skipped = skips;
  return commands;
}

int run_ipmi_raw_commands(const std::string& text) {
  int skipped = 0;
  bool all_ok = true;
  for (const auto& command : parse_ipmi_raw_commands(text, &skipped)) {
    if (!ipmi_request(command.netfn, command.cmd, command.data, kRawResponseCapacity).ok()) {
      all_ok = false;
    }
  }
  // Skipped commands also make the result -kEIO, even when every command that was sent succeeded.
  return all_ok && skipped == 0 ? 0 : -os::kEIO;
}

}  // namespace vorna::led
