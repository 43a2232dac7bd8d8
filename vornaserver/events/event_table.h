// The table of the event database: its existence check and its creation,
// which carries the rows of the legacy table over once, at most.
// Results are a count or 0, os::kFailed, or the negated SQLite result.
#pragma once

#include <sqlite3.h>

#include <string>

namespace vorna {

// The number of tables named `name`, or the negated SQLite result with
// `error` set to SQLite's text.
int count_tables(sqlite3* db, const char* name, std::string* error);

// Creates events_v2 (committed at once) and then copies the rows of a legacy
// "events" table into it in a transaction of its own. A copy that fails
// leaves the new table empty and the legacy one as it was; the next start
// finds the new table and copies nothing. 0, or -1 (logged).
int CreateTable(sqlite3* db);

}  // namespace vorna
