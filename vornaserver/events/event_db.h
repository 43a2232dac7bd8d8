// The process-wide event database: every event of drives, drive groups,
// virtual drives and consistency checks, one row each in the table events_v2
// of event.db in the configuration folder, with the catalogue that gives each
// event code its severity and message.
// Results are 0 or a negative errno (platform/os/error_codes.h), or the
// negated SQLite result where a statement fails.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vornaserver/events/event_catalogue.h"

namespace vorna {

inline constexpr char kEventTableName[] = "events_v2";

// One listed event.
struct EventRecord {
  std::uint64_t id = 0;
  std::uint64_t epoch = 0;
  vornapi::EventSeverity severity = vornapi::EVS_ALL;
  std::uint64_t message_version = 0;
  std::uint64_t event_type = 0;
  EventKeys keys;
};

// No lock of its own: the catalogue never changes after creation and every
// statement goes through the one serialized connection.
class VornaEventDB {
 public:
  // The instance, created on first use (opening the database, creating the
  // table and carrying over the legacy one, loading the catalogue); empty when
  // that fails, and the next call tries again. The process cleaner drops it.
  static std::shared_ptr<VornaEventDB> GetInstance();

  ~VornaEventDB();
  VornaEventDB(const VornaEventDB&) = delete;
  VornaEventDB& operator=(const VornaEventDB&) = delete;

  // Logs the expanded message at the type's level and stores one row.
  // 0; -2 for a code the catalogue lacks (nothing stored); the negated SQLite
  // result when the insert fails.
  int AddEvent(std::uint64_t code, const EventKeys& keys);
  // The events with `first` <= epoch <= `last` and severity >= `min_severity`,
  // in the order they were added. 0, or the negated SQLite result (events read
  // before the failure stay in `out`).
  int ListEvents(std::uint64_t first, std::uint64_t last, int min_severity,
                 std::vector<EventRecord>& out);
  // The number of rows, or the negated SQLite result.
  int CountEvents();
  // Deletes the events older than `limit` (when it is above 0), then all but
  // the newest `keep` (newest by epoch, then by id; a negative `keep` keeps
  // 1000, 0 keeps none). 0, or the negated SQLite result.
  int PurgeEvents(std::int64_t limit, int keep);

  // The catalogue by type name.
  const std::map<std::string, vornapi::EventJsonEntity>& eventjson_map() const {
    return eventjson_map_;
  }

 private:
  VornaEventDB(sqlite3* db, EventCatalogue catalogue);

  sqlite3* db_;
  std::map<std::uint64_t, EventTypeEntry> event_types_;
  std::map<std::string, vornapi::EventJsonEntity> eventjson_map_;
};

}  // namespace vorna
