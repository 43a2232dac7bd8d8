// Our own Windows-shaped vocabulary for the platform seam: handles, wide text,
// GUIDs. Platform code speaks these; only the seam's implementations know what
// stands behind a handle.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorna::os {

using DWord = std::uint32_t;

// A handle is an opaque kernel-object reference, pointer sized as on the host.
using Handle = std::uint64_t;
inline constexpr Handle kNullHandle = 0;
inline constexpr Handle kInvalidHandle = ~Handle{0};

inline bool is_valid_handle(Handle h) { return h != kNullHandle && h != kInvalidHandle; }

// Wide text is UTF-16, as on the host the server was written for.
using WString = std::u16string;
using WStringView = std::u16string_view;

// UTF-8 <-> UTF-16. Invalid input becomes U+FFFD rather than failing.
WString to_wide(std::string_view utf8);
std::string to_utf8(WStringView wide);
// Equal but for the letter case of ASCII letters, as Windows compares names.
bool equal_ignoring_case(WStringView a, WStringView b);

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};

  friend bool operator==(const Guid&, const Guid&) = default;
  friend auto operator<=>(const Guid&, const Guid&) = default;
};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper-case hex.
std::string guid_to_string(const Guid& g);
// Accepts the form above with or without braces, any letter case; any
// other text is no GUID.
std::optional<Guid> parse_guid(std::string_view text);

// Windows' OVERLAPPED in our own shape: the file offset of the transfer and
// the seam's own completion bookkeeping.
struct Overlapped {
  std::uint64_t offset = 0;
  Handle event = kNullHandle;
  std::uint64_t internal = 0;       // owned by the seam's implementation
  std::uint64_t internal_high = 0;  // owned by the seam's implementation
};

// CreateFile access rights, share modes, dispositions and flags used by the server.
namespace access {
inline constexpr DWord kGenericRead = 0x80000000u;
inline constexpr DWord kGenericWrite = 0x40000000u;
}  // namespace access
namespace share {
inline constexpr DWord kRead = 0x1;
inline constexpr DWord kWrite = 0x2;
inline constexpr DWord kDelete = 0x4;
}  // namespace share
namespace disposition {
inline constexpr DWord kCreateNew = 1;
inline constexpr DWord kCreateAlways = 2;
inline constexpr DWord kOpenExisting = 3;
inline constexpr DWord kOpenAlways = 4;
inline constexpr DWord kTruncateExisting = 5;
}  // namespace disposition
namespace file_flag {
inline constexpr DWord kAttributeNormal = 0x80;
inline constexpr DWord kOverlapped = 0x40000000u;
inline constexpr DWord kNoBuffering = 0x20000000u;
inline constexpr DWord kWriteThrough = 0x80000000u;
inline constexpr DWord kBackupSemantics = 0x02000000u;
}  // namespace file_flag
namespace move_flag {
inline constexpr DWord kReplaceExisting = 0x1;
inline constexpr DWord kCopyAllowed = 0x2;
inline constexpr DWord kWriteThrough = 0x8;
}  // namespace move_flag
namespace seek {
inline constexpr DWord kBegin = 0;
inline constexpr DWord kCurrent = 1;
inline constexpr DWord kEnd = 2;
}  // namespace seek

// The standard handles of GetStdHandle/SetStdHandle.
namespace std_handle {
inline constexpr DWord kOutput = static_cast<DWord>(-11);
}  // namespace std_handle

inline constexpr DWord kInfinite = 0xFFFFFFFFu;
inline constexpr DWord kWaitObject0 = 0;
inline constexpr DWord kWaitTimeout = 258;
inline constexpr DWord kWaitFailed = 0xFFFFFFFFu;

}  // namespace vorna::os
