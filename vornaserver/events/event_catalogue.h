// The event catalogue: for every event type its code, severity and message
// texts by version. Built in (English) unless the localisation file replaces it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vorna {

// Event parameters by key ("pd_id", "dg_id", "st_old" ...); every value is text.
using EventKeys = std::map<std::string, std::string>;

// EventSeverity numbers as stored with each event.
inline constexpr std::int32_t kSeverityInfo = 10;
inline constexpr std::int32_t kSeverityWarning = 20;
inline constexpr std::int32_t kSeverityError = 30;
inline constexpr std::int32_t kSeverityCritical = 40;
inline constexpr std::int32_t kSeverityFatal = 50;

// What an event of one code is stored and logged with.
struct EventTypeEntry {
  std::int32_t severity = kSeverityInfo;
  std::uint64_t message_version = 0;
  std::string message;  // the text of `message_version`
};

// One catalogue type as clients see it: the severity text as written and
// every message by its version's decimal text.
struct EventJsonEntity {
  std::uint64_t code = 0;
  std::string severity;
  std::map<std::string, std::string> messages;
};

struct EventCatalogue {
  std::map<std::uint64_t, EventTypeEntry> event_types;   // by code
  std::map<std::string, EventJsonEntity> eventjson_map;  // by type name
};

// The localisation file; when it exists it replaces the built-in catalogue whole.
inline constexpr const char* kEventCatalogueFile = "C:/Program Files/Brindlemoor/l10n/en-us.json";

// The built-in English catalogue text.
std::string_view builtin_event_catalogue();

// Reads the catalogue from the localisation file, or the built-in one when the
// file cannot be read. A file that is read but is not a valid catalogue fails
// the load (logged); there is no fallback then.
std::optional<EventCatalogue> LoadEventCatalogue();
// Parses a catalogue text; on failure sets `error` to the reason.
std::optional<EventCatalogue> ParseEventCatalogue(std::string_view text, std::string* error);

// Replaces each "${key}" in `text` by its value in `keys` ("???" for a key not
// there), in one pass from left to right: inserted values are never expanded.
std::string ExpandEventText(std::string_view text, const EventKeys& keys);

}  // namespace vorna
