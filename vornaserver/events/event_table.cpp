#include "vornaserver/events/event_table.h"

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "vornaserver/events/event_db.h"
#include "vornaserver/events/sqlite_statement.h"
#include "vornaserver/base/logging.h"
#include "vornaserver/platform/os/error_codes.h"

namespace vorna {
namespace {

using Json = nlohmann::json;

constexpr const char* kCreateStatement =
    "CREATE TABLE IF NOT EXISTS events_v2 (  id          INTEGER PRIMARY KEY AUTOINCREMENT,  "
    "epoch       INTEGER UNSIGNED NOT NULL,  severity    INTEGER UNSIGNED NOT NULL,  "
    "message_version     INTEGER UNSIGNED NOT NULL,  event_type  INTEGER UNSIGNED NOT NULL,  "
    "event_keys  TEXT);";

constexpr const char* kLegacyTableName = "events";

int execute(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// Written straight to standard output, as the logger may not be the place a
// broken database is looked for.
void report_creation_failure(sqlite3* db) {
  write_std_output(std::string("Failed to create events_v2 table: ") + sqlite3_errmsg(db));
}

// A JSON string that keeps any text, quotes and backslashes included.
std::string json_string(const char* text) {
  return Json(text != nullptr ? text : "").dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The keys of a carried-over row: the old component columns by name, in the
// old table's order.
std::string legacy_keys(SqliteStatement& row) {
  return "{\"component_type\": " + json_string(row.column_text(2)) +
         ", \"component_id\": " + json_string(row.column_text(3)) +
         ", \"detail\": " + json_string(row.column_text(4)) + "}";
}

// Binds a numeric column of a legacy row as it was stored; NULL, which the new
// table refuses, becomes 0.
void bind_legacy_number(SqliteStatement& insert, int index, SqliteStatement& row, int column) {
  sqlite3_value* value = row.column_value(column);
  if (sqlite3_value_type(value) == SQLITE_NULL) {
    insert.bind_int64(index, 0);
  } else {
    insert.bind_value(index, value);
  }
}

// Copies every legacy row as an event of the legacy type (code 0, version 0).
// 0, or -1 (logged).
int migrate_legacy_rows(sqlite3* db) {
  SqliteStatement rows(db,
                       "SELECT epoch, severity, component_type, component_id, detail FROM events;");
  SqliteStatement insert(db,
                         "INSERT INTO events_v2 (epoch, severity, message_version, event_type, "
                         "event_keys) VALUES (?, ?, 0, 0, ?);");
  int rc = SQLITE_ROW;
  while ((rc = rows.step()) == SQLITE_ROW) {
    insert.reset();
    bind_legacy_number(insert, 1, rows, 0);
    bind_legacy_number(insert, 2, rows, 1);
    insert.bind_text(3, legacy_keys(rows));
    const int inserted = insert.run();
    if (inserted != SQLITE_OK) {
      spdlog::error("Failed to migrate event: {}", insert.error_message());
      spdlog::error("Failed to migrate data: {}", sqlite3_errstr(SQLITE_ABORT));
      return os::kFailed;
    }
  }
  if (rc != SQLITE_DONE) {
    spdlog::error("Failed to migrate data: {}", rows.error_message());
    return os::kFailed;
  }
  return 0;
}

// Copies the legacy rows in a transaction of their own: a copy that fails
// leaves no row of it behind. 0, or -1 (logged).
int migrate_in_transaction(sqlite3* db) {
  if (execute(db, "BEGIN IMMEDIATE;") != SQLITE_OK) {
    spdlog::error("Failed to migrate data: {}", sqlite3_errmsg(db));
    return os::kFailed;
  }
  if (migrate_legacy_rows(db) == 0) {
    if (execute(db, "COMMIT;") == SQLITE_OK) return 0;
    spdlog::error("Failed to migrate data: {}", sqlite3_errmsg(db));
  }
  execute(db, "ROLLBACK;");
  return os::kFailed;
}

}  // namespace

int count_tables(sqlite3* db, const char* name, std::string* error) {
  SqliteConnectionLock lock(db);
  SqliteStatement check(db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?;");
  check.bind_text(1, name);
  const int rc = check.step();
  if (rc != SQLITE_ROW) {
    *error = check.error_message();
    return rc == SQLITE_DONE ? -SQLITE_ERROR : -rc;
  }
  return sqlite3_column_int(check.get(), 0);
}

int CreateTable(sqlite3* db) {
  spdlog::info("Creating new {} table ...", kEventTableName);
  SqliteConnectionLock lock(db);
  // Committed on its own, before any legacy row is read: a copy that fails
  // for good (a legacy table without a column, a damaged page) must not take
  // the new table with it, or every start would fail the same way. The next
  // start finds the table and opens the database without copying again.
  if (execute(db, kCreateStatement) != SQLITE_OK) {
    report_creation_failure(db);
    return os::kFailed;
  }
  spdlog::info("Created new {} table", kEventTableName);

  std::string error;
  const int legacy = count_tables(db, kLegacyTableName, &error);
  if (legacy < 0) {
    spdlog::error("Failed to check the existence of 'events' table: {}", error);
    return os::kFailed;
  }
  if (legacy == 0) {
    spdlog::debug("No legacy table 'events' found");
    return 0;
  }
  spdlog::info("Migrating data from table events ...");
  if (migrate_in_transaction(db) != 0) return os::kFailed;
  spdlog::info("Migration completed");
  return 0;
}

}  // namespace vorna
