#include "vornaserver/events/event_catalogue.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "vornaserver/platform/file_util.h"
#include "vornaserver/states/state_text.h"

namespace vorna {
namespace {

using Json = nlohmann::json;

// A message version is the decimal number its name starts with, read as the
// C library reads an unsigned number: leading blanks skipped, an optional
// sign ("-1" is the largest version), anything after the digits ignored
// ("007" is version 7). No digits, or a number beyond the range, is none.
std::optional<std::uint64_t> parse_version(const std::string& name) {
  const char* text = name.c_str();
  char* stop = nullptr;
  errno = 0;
  const unsigned long long version = std::strtoull(text, &stop, 10);
  if (stop == text || errno == ERANGE) return std::nullopt;
  return static_cast<std::uint64_t>(version);
}

// The event code a JSON number stands for. A floating-point number is
// converted as C converts it, dropping the fraction (10007.5 is 10007); one
// that conversion cannot carry (negative past the fraction, not a number,
// beyond the unsigned 64-bit range) is none: converting it would be
// undefined or invent a code.
std::optional<std::uint64_t> event_code_of(const Json& code) {
  if (code.is_number_unsigned()) return code.get<std::uint64_t>();
  if (code.is_number_integer()) {
    const auto value = code.get<std::int64_t>();
    if (value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(value);
  }
  const double value = std::trunc(code.get<double>());
  constexpr double kBeyondRange = 0x1p64;
  if (!(value >= 0.0 && value < kBeyondRange)) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

// Adds one type of the catalogue; false with `error` set when it is malformed.
bool add_type(const std::string& name, const Json& value, EventCatalogue& catalogue,
              std::string* error) {
  if (!value.at("code").is_number()) {
    *error = "\"code\" of " + name + " is not a number";
    return false;
  }
  const auto code = event_code_of(value.at("code"));
  if (!code) {
    *error = "\"code\" of " + name + " is not an unsigned 64-bit integer";
    return false;
  }
  vornapi::EventJsonEntity entity;
  entity.set_code(*code);
  entity.set_severity(value.at("severity").get<std::string>());
  const Json& messages = value.at("messages");
  if (!messages.is_object()) {
    *error = "\"messages\" of " + name + " is not an object";
    return false;
  }
  std::uint64_t highest = 0;
  for (const auto& [version_name, text] : messages.items()) {
    const auto version = parse_version(version_name);
    if (!version) {
      *error = "message version \"" + version_name + "\" of " + name + " is not a number";
      return false;
    }
    if (*version > highest) highest = *version;
    (*entity.mutable_messages())[std::to_string(*version)] = text.get<std::string>();
  }
  const auto latest = entity.messages().find(std::to_string(highest));
  if (latest == entity.messages().end()) {
    *error = name + " has no message of version " + std::to_string(highest);
    return false;
  }
  // A later type with the same code replaces an earlier one's entry.
  // Unknown severity texts count as info; the entity keeps the text as written.
  catalogue.event_types[entity.code()] =
      EventTypeEntry{static_cast<vornapi::EventSeverity>(parse_severity(entity.severity())),
                     highest, latest->second};
  catalogue.eventjson_map[name] = std::move(entity);
  return true;
}

}  // namespace

std::optional<EventCatalogue> ParseEventCatalogue(std::string_view text, std::string* error) {
  try {
    const Json document = Json::parse(text, nullptr, /*allow_exceptions=*/true,
                                      /*ignore_comments=*/false);
    if (!document.is_object()) {
      *error = "the catalogue is not a JSON object";
      return std::nullopt;
    }
    EventCatalogue catalogue;
    for (const auto& [name, value] : document.items()) {
      if (!add_type(name, value, catalogue, error)) return std::nullopt;
    }
    return catalogue;
  } catch (const Json::exception& e) {
    *error = e.what();
    return std::nullopt;
  }
}

std::optional<EventCatalogue> LoadEventCatalogue() {
  std::string text;
  // A file that cannot be read to its end counts as one that cannot be
  // opened: a partial text would only fail to parse.
  if (read_file(kEventCatalogueFile, text, /*trim=*/false) < 0) {
    spdlog::info("No L10N file found, using built-in EN-US");
    text = builtin_event_catalogue();
  }
  std::string error;
  auto catalogue = ParseEventCatalogue(text, &error);
  if (!catalogue) spdlog::error("Parsing L10N json file failed: {}", error);
  return catalogue;
}

std::string ExpandEventText(std::string_view text, const EventKeys& keys) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t open = text.find("${", pos);
    if (open == std::string_view::npos) break;
    const size_t close = text.find('}', open + 2);
    if (close == std::string_view::npos) break;  // no later placeholder can close either
    if (close == open + 2) {                     // "${}" names no key: keep the "$"
      out.append(text, pos, open + 1 - pos);
      pos = open + 1;
      continue;
    }
    out.append(text, pos, open - pos);
    const auto value = keys.find(std::string(text.substr(open + 2, close - open - 2)));
    out += value != keys.end() ? value->second : "???";
    pos = close + 1;
  }
  out.append(text, pos);
  return out;
}

}  // namespace vorna
