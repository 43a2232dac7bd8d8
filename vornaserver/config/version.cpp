/*
 * Packs versions into one 64-bit value, formats and parses version text, and makes the random
 * halves and text of the configuration UUID. ParseVersionText caps the build and then calls
 * EncodeVersion, which ends the process on an out-of-range part. Text that matches the pattern but
 * has, say, a major of 300 therefore exits rather than returning kFailed.
 */
#include "vornaserver/config/version.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <random>
#include <regex>

#include "vornaserver/base/process_state.h"
#include "vornaserver/platform/os/error_codes.h"

namespace vorna {
namespace {

constexpr std::uint64_t kMaxBuild = 65535;

[[noreturn]] void version_bugcheck(int check) {
  spdlog::error("BUGCHECK FAILED: {} : {}", "vorna_version", check);
  std::exit(999);
}

}  // namespace

std::uint64_t EncodeVersion(std::uint64_t major, std::uint64_t minor, std::uint64_t patch,
                            std::uint64_t build) {
  if (major >= 256) version_bugcheck(35);
  if (minor >= 256) version_bugcheck(36);
  if (patch >= 65536) version_bugcheck(37);
  if (build >= 65536) version_bugcheck(38);
  // For 1.2.6-164 this gives 1<<40 | 2<<32 | 6<<16 | 164 = 0x102000600A4.
  return major << 40 | minor << 32 | patch << 16 | build;
}

std::string VersionToString(std::uint64_t v) {
  return fmt::format("{}.{}.{}-{}", (v >> 40) & 0xFF, (v >> 32) & 0xFF, (v >> 16) & 0xFFFF,
                     v & 0xFFFF);
}

std::int64_t ParseVersionText(const std::string& text) {
  // Group 4 is any text between the patch and the last dash followed by digits, and group 6 is
  // whatever follows the build digits; both are only logged.
  static const std::regex pattern(R"(^([0-9]+)\.([0-9]+)\.([0-9]+)(.*)-([0-9]+)(.*)$)",
                                  std::regex::ECMAScript);
  std::smatch m;
  if (!std::regex_match(text, m, pattern)) {
    spdlog::error("Faile to parse Vorna version string: {}", text);
    return os::kFailed;
  }
  // A part too long for 64 bits reads as the largest value, which EncodeVersion then rejects for
  // major, minor and patch; the build is capped first.
  auto number = [&](int group) { return std::strtoull(m.str(group).c_str(), nullptr, 10); };
  const std::uint64_t major = number(1), minor = number(2), patch = number(3);
  std::uint64_t build = number(5);
  spdlog::debug("Vorna running version: {}.{}.{}{}-{}", major, minor, patch, m.str(4), build);
  if (build > kMaxBuild) {
    spdlog::warn("Local build number {} detected; Build number set to {}", build, kMaxBuild);
    build = kMaxBuild;
  }
  return static_cast<std::int64_t>(EncodeVersion(major, minor, patch, build));
}

std::int64_t ParseRunningVersion() { return ParseVersionText(server_version); }

std::uint64_t RandomUuidHalf() {
  std::random_device device;
  std::mt19937_64 generator(device());
  // Both bounds are inclusive, and each call seeds a fresh engine from random_device, so a half is
  // never 0.
  std::uniform_int_distribution<std::uint64_t> half(std::uint64_t{1} << 61,
                                                    std::uint64_t{1} << 62);
  return half(generator);
}

std::string UuidString(std::uint64_t low, std::uint64_t high) {
  std::string out;
  out.reserve(36);
  // Bytes come out least significant first: a low of 0x0102030405060708 begins the text with
  // "08070605-0403-0201".
  auto bytes = [&out](std::uint64_t v, int from, int count) {
    for (int i = from; i < from + count; ++i) {
      out += fmt::format("{:02x}", static_cast<unsigned>((v >> (8 * i)) & 0xFF));
    }
  };
  bytes(low, 0, 4);
  out += '-';
  bytes(low, 4, 2);
  out += '-';
  bytes(low, 6, 2);
  out += '-';
  bytes(high, 0, 2);
  out += '-';
  bytes(high, 2, 6);
  return out;
}

}  // namespace vorna
