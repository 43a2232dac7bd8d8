/*
 * Keeps one process-wide event store on a SQLite database. GetInstance opens or creates the
 * database, makes sure the events table exists and loads the event catalogue, and only then
 * publishes the instance. AddEvent looks the code up in the catalogue, logs the expanded message
 * at the type's severity and inserts a row; ListEvents, CountEvents and PurgeEvents read or trim
 * those rows. Every statement runs on the one connection db_ while holding SqliteConnectionLock on
 * it.
 */
#include "vornaserver/events/event_db.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "vornaserver/events/event_table.h"
#include "vornaserver/events/sqlite_statement.h"
#include "vornaserver/base/install_paths.h"
#include "vornaserver/base/process_state.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/platform/os/path_mapper.h"
#include "vornaserver/platform/os/seams.h"

namespace vorna {
namespace {

using Json = nlohmann::json;

// The process-wide holder; the process cleaner empties it.
std::atomic<std::shared_ptr<VornaEventDB>> instance_holder;

// Closes the handle on each early return in GetInstance. sqlite3_open_v2 can hand back a handle
// even when it fails, and that handle must be closed too.
struct ConnectionCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

// Error, critical and fatal share spdlog's error level; a severity outside the listed values is
// logged at debug.
void log_at_severity(vornapi::EventSeverity severity, const std::string& text) {
  switch (severity) {
    case vornapi::EVS_INFO: spdlog::info("{}", text); break;
    case vornapi::EVS_WARN: spdlog::warn("{}", text); break;
    case vornapi::EVS_ERROR:
    case vornapi::EVS_CRITICAL:
    case vornapi::EVS_FATAL: spdlog::error("{}", text); break;
    default: spdlog::debug("{}", text); break;
  }
}

// Numbers are read back with automatic base, as the text SQLite hands out.
std::uint64_t read_u64(const char* text) {
  // A NULL column, or text without digits, reads as 0. Under base 0 a leading 0 means octal and 0x
  // means hex.
  return text != nullptr ? std::strtoull(text, nullptr, 0) : 0;
}
std::uint32_t read_u32(const char* text) { return static_cast<std::uint32_t>(read_u64(text)); }
// Event types read as signed 32-bit numbers, widened with their sign.
std::uint64_t read_event_type(const char* text) {
  // Example: 4294967295 parses unchanged, narrows to -1 and comes back as 18446744073709551615,
  // while 10007 comes back as 10007.
  const auto narrow =
      static_cast<std::int32_t>(text != nullptr ? std::strtoll(text, nullptr, 0) : 0);
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(narrow));
}

// A string member keeps its text as it is; any other member its JSON text.
// A row without keys has none.
bool read_keys(const char* text, EventKeys& keys, std::string* error) {
  if (text == nullptr) return true;
  try {
    const Json object = Json::parse(text, nullptr, /*allow_exceptions=*/true,
                                    /*ignore_comments=*/false);
    if (!object.is_object()) {
      *error = "the event keys are not a JSON object";
      return false;
    }
    for (const auto& [name, value] : object.items()) {
      // Example: {"pd_id":7,"st":"on"} gives pd_id "7" and st "on". The replace handler turns
      // invalid UTF-8 in dumped text into U+FFFD instead of throwing.
      keys[name] = value.is_string() ? value.get<std::string>()
                                     : value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    return true;
  } catch (const Json::exception& e) {
    *error = e.what();
    return false;
  }
}

std::int64_t now_epoch_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(os::clock().now().time_since_epoch())
      .count();
}

// 0, or the negated result after logging it behind `what`.
int run_logged(SqliteStatement& statement, const char* what) {
  const int rc = statement.run();
  if (rc == SQLITE_OK) return 0;
  spdlog::error("{}: {}", what, statement.error_message());
  return -rc;
}

}  // namespace

std::shared_ptr<VornaEventDB> VornaEventDB::GetInstance() {
  // The lock is taken before the holder is checked, so two first callers cannot each open a
  // connection. A failed attempt publishes nothing, and the next call tries again.
  const auto creation_lock = lock_singleton_creation();
  if (auto existing = instance_holder.load()) return existing;

  sqlite3* opened = nullptr;
  const auto path = os::to_host_path(get_event_db_path());
  const int rc =
      sqlite3_open_v2(path.c_str(), &opened,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  Connection db(opened);
  if (rc != SQLITE_OK) {
    spdlog::error("Failed to open event database: {}", rc);
    return nullptr;
  }

  std::string error;
  const int tables = count_tables(db.get(), kEventTableName, &error);
  if (tables < 0) {
    spdlog::error("Table check failed: {}", error);
    return nullptr;
  }
  // An existing table is used as it is; CreateTable runs only when the count is 0.
  if (tables == 0 && CreateTable(db.get()) < 0) return nullptr;

  auto catalogue = LoadEventCatalogue();
  if (!catalogue) return nullptr;

  // Ownership of the connection passes to the instance, whose destructor closes it. Until this
  // point, Connection closes it on every failure.
  std::shared_ptr<VornaEventDB> instance(new VornaEventDB(db.release(), std::move(*catalogue)));
  instance_holder.store(instance);
  // After a process reset the holder is empty, so the next GetInstance opens a fresh connection.
  register_process_reset([] { instance_holder.store(nullptr); });
  return instance;
}

VornaEventDB::VornaEventDB(sqlite3* db, EventCatalogue catalogue)
    : db_(db),
      event_types_(std::move(catalogue.event_types)),
      eventjson_map_(std::move(catalogue.eventjson_map)) {}

VornaEventDB::~VornaEventDB() {
  if (db_ != nullptr) sqlite3_close(db_);
}

int VornaEventDB::AddEvent(std::uint64_t code, const EventKeys& keys) {
  const auto type = event_types_.find(code);
  // An unknown code is neither logged as a message nor stored, and the caller gets -os::kENOENT.
  if (type == event_types_.end()) {
    spdlog::error("Event type {} not found. Event will NOT be logged.", code);
    return -os::kENOENT;
  }
  const EventTypeEntry& entry = type->second;
  // The message is logged before the insert, so it appears even when the insert fails.
  log_at_severity(entry.severity, ExpandEventText(entry.message, keys));

  // Members come out in byte order of their names, without blanks.
  Json object = Json::object();
  for (const auto& [name, value] : keys) object[name] = value;
  const std::string keys_text = object.dump(-1, ' ', false, Json::error_handler_t::replace);

  SqliteConnectionLock lock(db_);
  SqliteStatement insert(db_,
                         "INSERT INTO events_v2 (epoch, severity, message_version, event_type, "
                         "event_keys) VALUES (?, ?, ?, ?, ?);");
  insert.bind_int64(1, now_epoch_seconds());
  insert.bind_int64(2, entry.severity);
  insert.bind_unsigned(3, entry.message_version);
  insert.bind_unsigned(4, code);
  insert.bind_text(5, keys_text);
  return run_logged(insert, "Failed to insert event");
}

int VornaEventDB::ListEvents(std::uint64_t first, std::uint64_t last, int min_severity,
                             std::vector<EventRecord>& out) {
  // On a failure `out` keeps the rows read before it. BETWEEN includes both bounds, so a first
  // greater than last returns no rows.
  out.clear();
  SqliteConnectionLock lock(db_);
  SqliteStatement select(db_,
                         "SELECT id, epoch, severity, message_version, event_type, event_keys "
                         "FROM events_v2 WHERE severity >= ? AND epoch BETWEEN ? AND ?;");
  select.bind_int64(1, min_severity);
  select.bind_unsigned(2, first);
  select.bind_unsigned(3, last);
  int rc = SQLITE_ROW;
  while ((rc = select.step()) == SQLITE_ROW) {
    EventRecord record;
    record.id = read_u64(select.column_text(0));
    record.epoch = read_u64(select.column_text(1));
    record.severity = static_cast<vornapi::EventSeverity>(read_u32(select.column_text(2)));
    record.message_version = read_u32(select.column_text(3));
    record.event_type = read_event_type(select.column_text(4));
    std::string error;
    // One row whose keys fail to parse ends the whole listing with -SQLITE_ABORT.
    if (!read_keys(select.column_text(5), record.keys, &error)) {
      spdlog::error("Parse event keys failed: {}", error);
      spdlog::error("Failed to list events: {}", sqlite3_errstr(SQLITE_ABORT));
      return -SQLITE_ABORT;
    }
    out.push_back(std::move(record));
  }
  if (rc != SQLITE_DONE) {
    spdlog::error("Failed to list events: {}", select.error_message());
    return -rc;
  }
  return 0;
}

int VornaEventDB::CountEvents() {
  SqliteConnectionLock lock(db_);
  SqliteStatement count(db_, "SELECT COUNT(*) FROM events_v2;");
  const int rc = count.step();
  if (rc != SQLITE_ROW) {
    spdlog::error("Failed to purge events: {}", count.error_message());
    // COUNT(*) always yields a row, so SQLITE_DONE is treated as an error too. A count beyond the
    // int range is cut by the cast.
    return rc == SQLITE_DONE ? -SQLITE_ERROR : -rc;
  }
  return static_cast<int>(read_u64(count.column_text(0)));
}

int VornaEventDB::PurgeEvents(std::int64_t limit, int keep) {
  constexpr int kDefaultKept = 1000;
  SqliteConnectionLock lock(db_);
  // The deletions are separate statements: if a later one fails, rows an earlier one deleted stay
  // deleted.
  if (limit > 0) {
    SqliteStatement older(db_, "DELETE FROM events_v2 WHERE epoch < ?;");
    older.bind_int64(1, limit);
    if (const int rc = run_logged(older, "Failed to purge events"); rc != 0) return rc;
  }
  if (keep == 0) {
    SqliteStatement all(db_, "DELETE FROM events_v2;");
    return run_logged(all, "Failed to purge events");
  }
  SqliteStatement rest(db_,
                       "DELETE FROM events_v2 WHERE id NOT IN (SELECT id FROM events_v2 "
                       "ORDER BY epoch DESC, id DESC LIMIT ?);");
  // A negative keep means the newest 1000 rows and a positive one that many newest, with ties in
  // epoch broken by the higher id. Example: keep -1 with 1500 rows deletes the 500 oldest.
  rest.bind_int64(1, keep < 0 ? kDefaultKept : keep);
  return run_logged(rest, "Failed to purge events");
}

}  // namespace vorna
