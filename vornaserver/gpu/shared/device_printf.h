// The GPU code's printf ring: each cu_printf call takes the next 256-byte
// record of a ring in GPU memory and writes its arguments and format text
// there, for the host to read and format after an assertion.
//
// Record layout (offsets in the record, little-endian):
//   0   u16 kPrintfRecordMagic
//   2   u16 format offset: where the format part starts; 0 when the record
//       could not hold this call's format text
//   8   argument slots of 16 bytes: i32 length at +0, the value at +8
//       (a number of 4 or 8 bytes, or the first bytes of a text)
//   format offset: 8 bytes the reader skips, then the NUL-terminated format
// The write position (the GPU address of the ring plus every byte handed out
// so far) only grows; a record lands at that position modulo the ring length.
#pragma once

#include <cstdint>
#include <type_traits>

#include "vornaserver/gpu/shared/device_compat.h"

namespace vorna {

inline constexpr std::uint16_t kPrintfRecordMagic = 0xC811;
inline constexpr std::uint32_t kPrintfRecordSize = 256;
inline constexpr std::uint32_t kPrintfRingLength = 65536;
inline constexpr std::uint32_t kPrintfFirstSlot = 8;
inline constexpr std::uint32_t kPrintfSlotSize = 16;
inline constexpr std::uint32_t kPrintfSlotValue = 8;
inline constexpr std::uint32_t kPrintfFormatSkip = 8;
// A text argument keeps this many bytes, its terminating NUL included.
inline constexpr std::uint32_t kPrintfTextBytes = 8;

// Where the ring is, as the writing agent sees it: `address` is the ring's
// GPU address (what the write position counts from), `memory` the same bytes
// as the writer addresses them, `write_position` the shared position.
struct PrintfRing {
  std::uint64_t address = 0;
  std::uint8_t* memory = nullptr;
  std::uint32_t length = 0;
  std::uint64_t* write_position = nullptr;
};

struct PrintfArg {
  std::int32_t length = 0;
  std::uint8_t value[8] = {};
};

template <class T>
VORNA_HD inline PrintfArg printf_arg(T v) {
  PrintfArg arg;
  if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    std::uint32_t n = 0;
    while (v != nullptr && n + 1 < kPrintfTextBytes && v[n] != '\0') {
      arg.value[n] = static_cast<std::uint8_t>(v[n]);
      ++n;
    }
    arg.length = static_cast<std::int32_t>(n + 1);
  } else if constexpr (std::is_pointer_v<T>) {
    return printf_arg(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(v)));
  } else {
    static_assert(std::is_arithmetic_v<T> && sizeof(T) <= 8, "cu_printf takes numbers and texts");
    // The value's bytes, lowest first (host and GPU are both little-endian).
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&v);
    for (unsigned i = 0; i < sizeof(T); ++i) arg.value[i] = bytes[i];
    arg.length = static_cast<std::int32_t>(sizeof(T));
  }
  return arg;
}

// Writes one record at `record` (kPrintfRecordSize bytes).
VORNA_HD inline void write_printf_record(std::uint8_t* record, const char* format,
                                         const PrintfArg* args, std::uint32_t count) {
  for (std::uint32_t i = 0; i < kPrintfRecordSize; ++i) record[i] = 0;
  std::uint32_t format_length = 0;
  while (format[format_length] != '\0') ++format_length;

  const std::uint32_t format_offset = kPrintfFirstSlot + kPrintfSlotSize * count;
  const bool fits =
      format_offset + kPrintfFormatSkip + format_length + 1 <= kPrintfRecordSize;
  if (fits) {
    for (std::uint32_t k = 0; k < count; ++k) {
      std::uint8_t* slot = record + kPrintfFirstSlot + kPrintfSlotSize * k;
      const auto length = static_cast<std::uint32_t>(args[k].length);
      for (int b = 0; b < 4; ++b) slot[b] = static_cast<std::uint8_t>(length >> (8 * b));
      for (int b = 0; b < 8; ++b) slot[kPrintfSlotValue + b] = args[k].value[b];
    }
    std::uint8_t* text = record + format_offset + kPrintfFormatSkip;
    for (std::uint32_t i = 0; i < format_length; ++i) text[i] = static_cast<std::uint8_t>(format[i]);
  }
  const std::uint16_t offset_field = fits ? static_cast<std::uint16_t>(format_offset) : 0;
  record[2] = static_cast<std::uint8_t>(offset_field);
  record[3] = static_cast<std::uint8_t>(offset_field >> 8);
  // The magic goes last: a record carrying it is whole.
  shared_fence();
  record[0] = static_cast<std::uint8_t>(kPrintfRecordMagic);
  record[1] = static_cast<std::uint8_t>(kPrintfRecordMagic >> 8);
}

template <class... Args>
VORNA_HD inline void cu_printf(const PrintfRing& ring, const char* format, Args... args) {
  if (ring.memory == nullptr || ring.write_position == nullptr || ring.length == 0) return;
  const PrintfArg slots[sizeof...(Args) > 0 ? sizeof...(Args) : 1] = {printf_arg(args)...};
  const std::uint64_t position = shared_fetch_add(ring.write_position, kPrintfRecordSize);
  const std::uint64_t offset = (position - ring.address) % ring.length;
  if (offset + kPrintfRecordSize > ring.length) return;  // a ring of whole records only
  write_printf_record(ring.memory + offset, format, slots, sizeof...(Args));
}

}  // namespace vorna
