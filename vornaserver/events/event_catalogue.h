// The event catalogue: for every event type its code, severity and message
// texts by version. Built in (English) unless the localisation file replaces it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vornaserver/api/proto/vornaapi_public.pb.h"

namespace vorna {

// Event parameters by key ("pd_id", "dg_id", "st_old" ...); every value is text.
using EventKeys = std::map<std::string, std::string>;

// What an event of one code is stored and logged with.
struct EventTypeEntry {
  vornapi::EventSeverity severity = vornapi::EVS_INFO;
  std::uint64_t message_version = 0;
  std::string message;  // the text of `message_version`
};

struct EventCatalogue {
  std::map<std::uint64_t, EventTypeEntry> event_types;  // by code
  // By type name, as clients see it: the severity text as written and every
  // message by its version's decimal text.
  std::map<std::string, vornapi::EventJsonEntity> eventjson_map;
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
