/*
 * Wraps one prepared statement so that the first failure of preparing or binding is kept together
 * with SQLite's text at that moment. After such a failure, later binds are skipped and step()
 * returns the kept code without running anything. reset() forgets a failed bind along with the
 * bindings, but keeps a failed preparation, which left the statement pointer null. run() steps
 * until the statement stops returning rows.
 */
#include "vornaserver/events/sqlite_statement.h"

#include <limits>

namespace vorna {

SqliteStatement::SqliteStatement(sqlite3* db, std::string_view sql) : db_(db) {
  keep(sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement_, nullptr));
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(statement_); }

void SqliteStatement::keep(int rc) {
  // Only the first failure is kept, so its text is not replaced by that of a later bind that
  // failed because of it.
  if (result_ != SQLITE_OK || rc == SQLITE_OK) return;
  result_ = rc;
  // Later statements on the connection overwrite its error text.
  kept_error_ = sqlite3_errmsg(db_);
}

std::string SqliteStatement::error_message() const {
  // With no kept failure, the connection's current text is read. It belongs to this statement only
  // while the caller holds SqliteConnectionLock.
  return result_ != SQLITE_OK ? kept_error_ : sqlite3_errmsg(db_);
}

void SqliteStatement::bind_int64(int index, std::int64_t value) {
  if (result_ == SQLITE_OK) keep(sqlite3_bind_int64(statement_, index, value));
}

void SqliteStatement::bind_unsigned(int index, std::uint64_t value) {
  if (result_ != SQLITE_OK) return;
  // Example: 2^63 is above the int64 maximum, so it goes through the real branch and is bound as
  // 9223372036854775808.0.
  if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    keep(sqlite3_bind_int64(statement_, index, static_cast<std::int64_t>(value)));
  } else {
    keep(sqlite3_bind_double(statement_, index, static_cast<double>(value)));
  }
}

void SqliteStatement::bind_text(int index, std::string_view value) {
  if (result_ == SQLITE_OK) {
    // An empty view may have no data; SQLite would take that for NULL.
    const char* text = value.data() != nullptr ? value.data() : "";
    keep(sqlite3_bind_text64(statement_, index, text, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }
}

void SqliteStatement::bind_value(int index, const sqlite3_value* value) {
  if (result_ == SQLITE_OK) keep(sqlite3_bind_value(statement_, index, value));
}

void SqliteStatement::reset() {
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
  // A failed preparation stays failed; a failed bind is forgotten with its bindings.
  if (statement_ != nullptr) {
    result_ = SQLITE_OK;
    kept_error_.clear();
  }
}

int SqliteStatement::step() {
  if (result_ != SQLITE_OK) return result_;
  return sqlite3_step(statement_);
}

int SqliteStatement::run() {
  int rc = SQLITE_ROW;
  while (rc == SQLITE_ROW) rc = step();
  // An early stop returns its own code; SQLITE_DONE becomes SQLITE_OK so callers test a single
  // value.
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

const char* SqliteStatement::column_text(int column) {
  return reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
}

sqlite3_value* SqliteStatement::column_value(int column) {
  return sqlite3_column_value(statement_, column);
}

}  // namespace vorna
