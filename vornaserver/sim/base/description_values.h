// Reading a machine description: the one place that knows how its values are
// written (numbers in decimal or 0x..., sizes with units, PCI addresses,
// booleans, texts, lists) and that refuses what a part does not read. Every
// message names where the value sits: the section, the entry (index, and id
// once read) and the key.
#pragma once

#include <yaml-cpp/yaml.h>

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::sim {

// "123" or "0x7b" (any letter case); nothing around it, no sign.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);
// As parse_unsigned, with an optional leading '-'.
std::optional<std::int64_t> parse_signed(std::string_view text);
// A byte count, optionally with a binary unit: "4096", "512MiB", "1GiB".
std::optional<std::uint64_t> parse_byte_size(std::string_view text);

// Ids that become file names: letters, digits, '-', '_' and '.', not
// starting with '.', so that no id names a folder or steps out of one.
bool is_safe_id(std::string_view id);
// A folder below "C:\" with no "." or ".." step.
bool is_folder_below_system_drive(std::string_view path);

// The first problem found in a description; what is read after it is not used.
class DescriptionErrors {
 public:
  void add(std::string message) {
    if (first_.empty()) first_ = std::move(message);
  }
  bool any() const { return !first_.empty(); }
  const std::string& first() const { return first_; }

 private:
  std::string first_;
};

// One map of a description (a section or an entry of one). Every read marks
// its key as known; finish() refuses the keys nothing asked for.
class DescriptionMap {
 public:
  DescriptionMap(const YAML::Node& node, std::string place, DescriptionErrors& errors);

  const std::string& place() const { return place_; }
  // Adds the entry's id to its place, once it is read.
  void name(std::string_view id);
  DescriptionErrors& errors() { return *errors_; }

  bool has(std::string_view key);
  std::optional<std::string> text(std::string_view key);
  std::string text(std::string_view key, std::string fallback);
  template <std::integral T>
  std::optional<T> number(std::string_view key);
  template <std::integral T>
  T number(std::string_view key, T fallback) {
    return number<T>(key).value_or(fallback);
  }
  // A list of numbers, or one number standing for a list of one.
  template <std::integral T>
  std::vector<T> numbers(std::string_view key);
  std::optional<std::uint64_t> size(std::string_view key);
  bool flag(std::string_view key, bool fallback);
  // A packed PCI address ("dddd:bb:dd.f", hexadecimal).
  std::optional<std::uint64_t> pci_address(std::string_view key);
  // A list of texts, or one text standing for a list of one.
  std::vector<std::string> texts(std::string_view key);
  // Bytes written in hexadecimal digits (':', '-' and blanks between them ignored).
  std::optional<std::vector<std::uint8_t>> hex(std::string_view key);
  // The keys of a map whose keys are names the part looks up (registry
  // paths, WMI classes, property names).
  std::vector<std::string> keys() const;
  // The raw node of a key whose value the part reads itself.
  YAML::Node node(std::string_view key);

  // Reads the map under `key` with `read(DescriptionMap&)`; not called when absent.
  template <typename Read>
  void map(std::string_view key, Read&& read);
  // Reads each map of the list under `key` with `read(DescriptionMap&, index)`.
  template <typename Read>
  void list(std::string_view key, Read&& read);

  void fail(std::string_view key, std::string_view message);
  void fail(std::string_view message);
  // Refuses the keys no read asked for.
  void finish();

 private:
  // The scalar text of `key`, or nullopt (absent, or not a scalar: refused).
  std::optional<std::string> scalar(std::string_view key, std::string_view what);
  // Reads `text` as a number within [min, max]; `bits` gets its 64-bit pattern.
  bool number_in_range(std::string_view key, const std::string& text, std::int64_t min,
                       std::uint64_t max, std::uint64_t* bits);

  YAML::Node node_;
  std::string place_;
  DescriptionErrors* errors_;
  std::set<std::string, std::less<>> known_;
};

// Reads a top-level section that is a map; `read(DescriptionMap&)`.
template <typename Read>
void read_section_map(const YAML::Node& section, std::string_view name, DescriptionErrors& errors,
                      Read&& read);

// Reads a top-level section that is a list of maps; `read(DescriptionMap&, index)`.
template <typename Read>
void read_section_list(const YAML::Node& section, std::string_view name, DescriptionErrors& errors,
                       Read&& read);

namespace description_detail {
template <typename Read>
void read_map(const YAML::Node& node, std::string place, DescriptionErrors& errors, Read&& read) {
  if (!node || node.IsNull()) return;
  DescriptionMap map(node, std::move(place), errors);
  if (!node.IsMap()) {
    map.fail("must be a map");
    return;
  }
  read(map);
  map.finish();
}

template <typename Read>
void read_list(const YAML::Node& list, std::string_view name, const std::string& place,
               DescriptionErrors& errors, Read&& read) {
  if (!list || list.IsNull()) return;
  if (!list.IsSequence()) {
    errors.add(place + ": must be a list of " + std::string(name));
    return;
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    DescriptionMap item(list[i], place + ", entry " + std::to_string(i), errors);
    if (!list[i].IsMap()) {
      item.fail("must be a map");
      continue;
    }
    read(item, i);
    item.finish();
  }
}
}  // namespace description_detail

template <typename Read>
void read_section_map(const YAML::Node& section, std::string_view name, DescriptionErrors& errors,
                      Read&& read) {
  description_detail::read_map(section, "section " + std::string(name), errors, std::forward<Read>(read));
}

template <typename Read>
void read_section_list(const YAML::Node& section, std::string_view name, DescriptionErrors& errors,
                       Read&& read) {
  description_detail::read_list(section, name, "section " + std::string(name), errors,
                                std::forward<Read>(read));
}

template <typename Read>
void DescriptionMap::map(std::string_view key, Read&& read) {
  description_detail::read_map(node(key), place_ + ", " + std::string(key), *errors_,
                               std::forward<Read>(read));
}

template <typename Read>
void DescriptionMap::list(std::string_view key, Read&& read) {
  description_detail::read_list(node(key), key, place_ + ", " + std::string(key), *errors_,
                                std::forward<Read>(read));
}

template <std::integral T>
std::optional<T> DescriptionMap::number(std::string_view key) {
  const auto text = scalar(key, "a number");
  if (!text) return std::nullopt;
  std::uint64_t bits = 0;
  if (!number_in_range(key, *text, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                       static_cast<std::uint64_t>(std::numeric_limits<T>::max()), &bits)) {
    return std::nullopt;
  }
  if constexpr (std::numeric_limits<T>::is_signed) {
    return static_cast<T>(static_cast<std::int64_t>(bits));
  } else {
    return static_cast<T>(bits);
  }
}

template <std::integral T>
std::vector<T> DescriptionMap::numbers(std::string_view key) {
  std::vector<T> out;
  for (const auto& text : texts(key)) {
    std::uint64_t bits = 0;
    if (!number_in_range(key, text, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                         static_cast<std::uint64_t>(std::numeric_limits<T>::max()), &bits)) {
      return {};
    }
    out.push_back(static_cast<T>(bits));
  }
  return out;
}

}  // namespace vorna::sim
