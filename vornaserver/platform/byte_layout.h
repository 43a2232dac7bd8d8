// Little-endian byte layouts of fixed records. A record names each of its
// fields as a Field<offset, size>; tiles<>() proves at compile time that the
// fields follow one another without gap or overlap and fill the record, and
// put/get refuse (at compile time) a value whose width is not the field's.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace vorna::layout {

using Byte = std::uint8_t;

template <std::size_t Offset, std::size_t Size>
struct Field {
  static constexpr std::size_t offset = Offset;
  static constexpr std::size_t size = Size;
  static constexpr std::size_t end = Offset + Size;
};

// True when Fields, in the order given, cover [0, Total) exactly.
template <std::size_t Total, class... Fields>
constexpr bool tiles() {
  std::size_t at = 0;
  bool contiguous = true;
  ((contiguous = contiguous && Fields::offset == at, at = Fields::end), ...);
  return contiguous && at == Total;
}

// `size` bytes of `value`, least significant first.
inline void store_le(Byte* at, std::uint64_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) at[i] = static_cast<Byte>(value >> (8 * i));
}
inline std::uint64_t load_le(const Byte* at, std::size_t size) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < size; ++i) v |= static_cast<std::uint64_t>(at[i]) << (8 * i);
  return v;
}

template <class F, class T>
void put(std::span<Byte> bytes, T value) {
  static_assert(std::is_integral_v<T> && sizeof(T) == F::size, "value width differs from the field");
  store_le(bytes.data() + F::offset, static_cast<std::make_unsigned_t<T>>(value), F::size);
}

template <class F, class T>
T get(std::span<const Byte> bytes) {
  static_assert(std::is_integral_v<T> && sizeof(T) == F::size, "value width differs from the field");
  return static_cast<T>(load_le(bytes.data() + F::offset, F::size));
}

// Copies at most the field's size of `text`; the rest of the field is zero, so
// a text that fills the field has no terminating NUL.
template <class F>
void put_text(std::span<Byte> bytes, std::string_view text) {
  const std::size_t n = std::min(text.size(), F::size);
  std::fill_n(bytes.begin() + F::offset, F::size, Byte{0});
  std::copy_n(reinterpret_cast<const Byte*>(text.data()), n, bytes.begin() + F::offset);
}

// The field's text up to its first NUL (all of it when there is none).
template <class F>
std::string get_text(std::span<const Byte> bytes) {
  const auto* begin = reinterpret_cast<const char*>(bytes.data() + F::offset);
  const auto* end = std::find(begin, begin + F::size, '\0');
  return std::string(begin, end);
}

// A text written as a literal, its terminating NUL included, as an array of
// bytes: a constant that ends in a record holds its bytes itself. A view or
// pointer over a literal would point into one of the copies of the literal
// that the units using it each hold, and the two ends of a view can come
// from two of them.
template <std::size_t N>
consteval std::array<Byte, N> text_bytes(const char (&text)[N]) {
  std::array<Byte, N> bytes{};
  for (std::size_t i = 0; i < N; ++i) bytes[i] = static_cast<Byte>(text[i]);
  return bytes;
}

template <class F>
void put_bytes(std::span<Byte> bytes, const std::array<Byte, F::size>& value) {
  std::copy(value.begin(), value.end(), bytes.begin() + F::offset);
}

template <class F>
std::array<Byte, F::size> get_bytes(std::span<const Byte> bytes) {
  std::array<Byte, F::size> value{};
  std::copy_n(bytes.begin() + F::offset, F::size, value.begin());
  return value;
}

// An array of integers, each little-endian, filling the field.
template <class F, class T, std::size_t N>
void put_array(std::span<Byte> bytes, const std::array<T, N>& values) {
  static_assert(std::is_integral_v<T> && N * sizeof(T) == F::size, "array size differs from the field");
  for (std::size_t k = 0; k < N; ++k) {
    store_le(bytes.data() + F::offset + k * sizeof(T),
             static_cast<std::make_unsigned_t<T>>(values[k]), sizeof(T));
  }
}

template <class F, class T, std::size_t N>
std::array<T, N> get_array(std::span<const Byte> bytes) {
  static_assert(std::is_integral_v<T> && N * sizeof(T) == F::size, "array size differs from the field");
  std::array<T, N> values{};
  for (std::size_t k = 0; k < N; ++k) {
    values[k] = static_cast<T>(load_le(bytes.data() + F::offset + k * sizeof(T), sizeof(T)));
  }
  return values;
}

// True when every byte of the field is zero (fields the sender must leave zero).
template <class F>
bool is_zero(std::span<const Byte> bytes) {
  return std::all_of(bytes.begin() + F::offset, bytes.begin() + F::end,
                     [](Byte b) { return b == 0; });
}

}  // namespace vorna::layout
