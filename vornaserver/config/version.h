// Product versions as the configuration records them, and the configuration
// UUID's random halves and text.
#pragma once

#include <cstdint>
#include <string>

namespace vorna {

// major << 40 | minor << 32 | patch << 16 | build. A part out of range
// (major, minor >= 256; patch, build >= 65536) is a broken build: the process
// ends with exit code 999.
std::uint64_t EncodeVersion(std::uint64_t major, std::uint64_t minor, std::uint64_t patch,
                            std::uint64_t build);
// "major.minor.patch-build", all decimal.
std::string VersionToString(std::uint64_t version);
// The packed version of a version text "1.2.6-164.ge8143bdf.ve75", or
// os::kFailed (logged) when the text has no such form. A build above 65535 is capped.
std::int64_t ParseVersionText(const std::string& text);
// ParseVersionText of this build's `server_version`.
std::int64_t ParseRunningVersion();

// A fresh random value in [2^61, 2^62].
std::uint64_t RandomUuidHalf();
// 8-4-4-4-12 lower-case hex: the bytes of `low`, then of `high`, each from the
// least significant byte up.
std::string UuidString(std::uint64_t low, std::uint64_t high);

}  // namespace vorna
