// A prepared SQLite statement that values reach only through bound
// parameters, and the connection lock that keeps a statement's error text its own.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vorna {

class SqliteStatement {
 public:
  // Prepares `sql` on `db`; a failure shows in result() and in every step().
  SqliteStatement(sqlite3* db, std::string_view sql);
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  // SQLITE_OK, or the first failure of preparing or binding.
  int result() const { return result_; }
  // SQLite's text for the failure that stopped this statement last.
  std::string error_message() const;

  // Parameters count from 1. A failed bind is kept and returned by step().
  void bind_int64(int index, std::int64_t value);
  // Values beyond the signed range are bound as reals, as SQLite reads such a
  // literal, so that they still compare in order with the stored integers.
  void bind_unsigned(int index, std::uint64_t value);
  void bind_text(int index, std::string_view value);
  void bind_value(int index, const sqlite3_value* value);

  // Makes the statement ready to run again with new bindings.
  void reset();

  // SQLITE_ROW, SQLITE_DONE or the failure.
  int step();
  // Steps to the end; SQLITE_OK when the statement ran to completion.
  int run();

  // Column access on the current row. A NULL column reads as null / nullptr.
  const char* column_text(int column);
  sqlite3_value* column_value(int column);
  sqlite3_stmt* get() const { return statement_; }

 private:
  void keep(int rc);

  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
  int result_ = SQLITE_OK;
  std::string kept_error_;
};

// Holds the connection's own mutex (a serialized connection has one), so the
// error text read after a failure belongs to the statement that failed.
class SqliteConnectionLock {
 public:
  explicit SqliteConnectionLock(sqlite3* db) : mutex_(sqlite3_db_mutex(db)) {
    sqlite3_mutex_enter(mutex_);
  }
  ~SqliteConnectionLock() { sqlite3_mutex_leave(mutex_); }
  SqliteConnectionLock(const SqliteConnectionLock&) = delete;
  SqliteConnectionLock& operator=(const SqliteConnectionLock&) = delete;

 private:
  sqlite3_mutex* mutex_;
};

}  // namespace vorna
