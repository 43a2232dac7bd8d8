/*
 * Exercises the event database singleton against a real SQLite file on a simulated machine. Each
 * test gets the instance through GetInstance, calls AddEvent, ListEvents, CountEvents and
 * PurgeEvents, and checks the results, the returned codes and the captured log lines. RawDb opens
 * a second connection to the same file: it lays out rows, legacy tables or locks that the instance
 * does not expect, and it reads back what the instance stored. The process cleaner scope drops the
 * cached instance, so the next GetInstance opens the file, checks the tables and loads the
 * catalogue afresh. Catalogue files written at kEventCatalogueFile change which codes are stored,
 * and with which severity and message.
 */
#include "vornaserver/events/event_db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <limits>
#include <numeric>
#include <set>
#include <thread>

#include "tests/support/log_capture.h"
#include "tests/support/process_cleaner_scope.h"
#include "tests/support/sim_fixture.h"
#include "vornaserver/events/event_codes.h"
#include "vornaserver/base/install_paths.h"
#include "vornaserver/base/process_state.h"
#include "vornaserver/platform/os/path_mapper.h"

namespace vorna {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Rows = std::vector<std::vector<std::string>>;

// Upper bound of every listing that should see all rows. As the largest unsigned 64-bit value, it
// is also what a stored event_type of -1 becomes once it is widened.
constexpr std::uint64_t kAllTime = std::numeric_limits<std::uint64_t>::max();

// A connection of the test's own to the database file, to lay it out and to
// look at it behind the event database's back.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path) {
    // Uses EXPECT rather than ASSERT, because a constructor cannot return early. A failed open
    // shows up as a test failure, and the later calls then run against the handle that
    // sqlite3_open leaves.
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
  }
  ~RawDb() { sqlite3_close(db_); }

  // Runs one or more statements and ignores any result rows. On failure it reports the SQL and
  // SQLite's message.
  void exec(const std::string& sql) {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << sql << ": " << (error != nullptr ? error : "");
    // Frees the error text SQLite allocated. When the statement succeeded, error is still null,
    // and sqlite3_free accepts that.
    sqlite3_free(error);
  }
  // Every row as text ("NULL" for a NULL column).
  Rows rows(const std::string& sql) {
    Rows rows;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    // Stops at the first step that is not a row, so an error in the middle of the query ends the
    // result early without a separate report.
    while (sqlite3_step(statement) == SQLITE_ROW) {
      auto& row = rows.emplace_back();
      // Asks for the column count on each row, so a query whose column count is known only after
      // preparing still reads correctly.
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const auto* text = sqlite3_column_text(statement, i);
        row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
      }
    }
    sqlite3_finalize(statement);
    return rows;
  }
  // First column of the first row. It is an empty string when the query returned nothing, so
  // callers compare against text such as "3" or "0".
  std::string value(const std::string& sql) {
    const Rows found = rows(sql);
    return found.empty() || found[0].empty() ? "" : found[0][0];
  }

 private:
  sqlite3* db_ = nullptr;
};

class EventDb : public test::SimMachineTest {
 protected:
  // Drops the cached instance before the simulated machine is torn down, so the next test's
  // GetInstance does not reuse this test's connection.
  void TearDown() override {
    cleaner_.run();
    SimMachineTest::TearDown();
  }

  // The event database path is given in the simulated machine's layout and is mapped to the real
  // file on the host for RawDb and std::filesystem.
  std::filesystem::path db_path() const { return os::to_host_path(get_event_db_path()); }
  std::shared_ptr<VornaEventDB> open() {
    auto db = VornaEventDB::GetInstance();
    // Reports a null instance without stopping, so callers still ASSERT_TRUE on the result before
    // they use it.
    EXPECT_NE(db, nullptr);
    return db;
  }
  // What the process cleaner does at exit: the next GetInstance starts afresh.
  void reset_instance() { cleaner_.run(); }
  // Seconds since the epoch on the simulated clock, the same clock AddEvent stamps into epoch.
  // This lets the tests bound and shift event times exactly.
  std::uint64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               machine().clock().now().time_since_epoch())
        .count();
  }
  void advance(int seconds) { machine().clock().advance(std::chrono::seconds(seconds)); }

  // Lists the whole table: epochs from 0 to kAllTime and minimum severity 0. A nonzero return
  // fails the test but still returns whatever was collected.
  std::vector<EventRecord> list_all(VornaEventDB& db) {
    std::vector<EventRecord> out;
    EXPECT_EQ(db.ListEvents(0, kAllTime, 0, out), 0);
    return out;
  }
  std::vector<std::uint64_t> ids(const std::vector<EventRecord>& records) {
    std::vector<std::uint64_t> out;
    for (const auto& r : records) out.push_back(r.id);
    return out;
  }
  // rfind with position 0 only matches at the start, so this is a starts-with test. It is used
  // where the rest of the logged line carries SQLite or JSON error text.
  bool logged_with_prefix(spdlog::level::level_enum level, const std::string& prefix) {
    for (const auto& line : logs.lines()) {
      if (line.level == level && line.text.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  // Collects every log line written during the test, with its level, for contains, mentions and
  // the prefix search above.
  test::LogCapture logs;

 private:
  test::ProcessCleanerScope cleaner_;
};

TEST_F(EventDb, CreatesTheEventTableWithItsColumns) {
  auto db = open();
  ASSERT_TRUE(db);
  RawDb raw(db_path());
  // cid, name, type, notnull, default, pk
  EXPECT_EQ(raw.rows("PRAGMA table_info(events_v2);"),
            (Rows{{"0", "id", "INTEGER", "0", "NULL", "1"},
                  {"1", "epoch", "INTEGER UNSIGNED", "1", "NULL", "0"},
                  {"2", "severity", "INTEGER UNSIGNED", "1", "NULL", "0"},
                  {"3", "message_version", "INTEGER UNSIGNED", "1", "NULL", "0"},
                  {"4", "event_type", "INTEGER UNSIGNED", "1", "NULL", "0"},
                  {"5", "event_keys", "TEXT", "0", "NULL", "0"}}));
  EXPECT_TRUE(logs.contains(spdlog::level::info, "Creating new events_v2 table ..."));
  EXPECT_TRUE(logs.contains(spdlog::level::info, "Created new events_v2 table"));
  EXPECT_TRUE(logs.contains(spdlog::level::debug, "No legacy table 'events' found"));

  // Row numbers are never reused, not even after every row is gone.
  ASSERT_EQ(db->AddEvent(event_code::kPdCreated, {{"pd_id", "1"}}), 0);
  ASSERT_EQ(db->AddEvent(event_code::kPdCreated, {{"pd_id", "2"}}), 0);
  // An epoch limit of 0 together with zero rows to keep removes every row.
  ASSERT_EQ(db->PurgeEvents(0, 0), 0);
  ASSERT_EQ(db->AddEvent(event_code::kPdCreated, {{"pd_id", "3"}}), 0);
  EXPECT_THAT(ids(list_all(*db)), ElementsAre(3u));
}

TEST_F(EventDb, AddedEventsListWithTheirKeysSeveritiesAndTimes) {
  auto db = open();
  ASSERT_TRUE(db);
  const std::uint64_t before = now();
  ASSERT_EQ(db->AddEvent(event_code::kPdCreated, {{"pd_id", "3"}}), 0);
  ASSERT_EQ(db->AddEvent(event_code::kDgStateFailed, {{"dg_id", "1"}, {"st_old", "optimal"}}), 0);
  ASSERT_EQ(db->AddEvent(event_code::kPdHotRemoved, {{"pd_id", "4"}}), 0);
  ASSERT_EQ(db->AddEvent(event_code::kDg12xCcStart, {}), 0);
  const std::uint64_t after = now();

  const auto events = list_all(*db);
  ASSERT_EQ(events.size(), 4u);
  const struct {
    std::uint64_t code;
    std::int32_t severity;
    EventKeys keys;
  } expected[] = {{10007, 10, {{"pd_id", "3"}}},
                  {20000, 50, {{"dg_id", "1"}, {"st_old", "optimal"}}},
                  {10010, 20, {{"pd_id", "4"}}},
                  {20027, 10, {}}};
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    // A fresh file numbers rows from 1 in insertion order, and the listing returns them in that
    // order.
    EXPECT_EQ(events[i].id, i + 1);
    EXPECT_EQ(events[i].event_type, expected[i].code);
    EXPECT_EQ(events[i].severity, expected[i].severity);
    // Events added through AddEvent with the built-in catalogue are stored with message version 0.
    EXPECT_EQ(events[i].message_version, 0u);
    EXPECT_EQ(events[i].keys, expected[i].keys);
    // The stored epoch lies between the clock readings taken before and after the calls; the
    // simulated clock does not move between them.
    EXPECT_GE(events[i].epoch, before);
    EXPECT_LE(events[i].epoch, after);
  }

  // Keys are stored as compact JSON, members in name order.
  RawDb raw(db_path());
  EXPECT_EQ(raw.rows("SELECT event_keys FROM events_v2;"),
            (Rows{{R"({"pd_id":"3"})"},
                  {R"({"dg_id":"1","st_old":"optimal"})"},
                  {R"({"pd_id":"4"})"},
                  {"{}"}}));

  // The expanded message is logged at the level of its severity.
  EXPECT_TRUE(
      logs.contains(spdlog::level::info, "Physical Drive 3 has been successfully created."));
  // Severities map to log levels as these lines show: 10 is logged at info, 20 at warn, and 50 at
  // err.
  EXPECT_TRUE(logs.contains(spdlog::level::err,
                            "Drive Group 1 state has transitioned from optimal to failed."));
  EXPECT_TRUE(logs.contains(spdlog::level::warn, "Physical Drive 4 has been hot-removed."));
  EXPECT_TRUE(logs.contains(spdlog::level::info, "DG??? CC has started."));
}

TEST_F(EventDb, UnknownCodesAreLoggedButNotStored) {
  auto db = open();
  ASSERT_TRUE(db);
  // -2 is the return for a code the catalogue does not hold. Nothing is inserted, as the count of
  // 0 below confirms.
  EXPECT_EQ(db->AddEvent(99, {{"pd_id", "1"}}), -2);
  // A state without an event passes -1 on, which no catalogue holds.
  EXPECT_EQ(db->AddEvent(pd_state_event_code(9), {{"pd_id", "1"}}), -2);
  EXPECT_EQ(db->CountEvents(), 0);
  EXPECT_TRUE(
      logs.contains(spdlog::level::err, "Event type 99 not found. Event will NOT be logged."));
  // The -1 from pd_state_event_code(9) reaches the log as an unsigned 64-bit value, so it prints
  // as the largest such value.
  EXPECT_TRUE(logs.contains(
      spdlog::level::err, "Event type 18446744073709551615 not found. Event will NOT be logged."));
}

TEST_F(EventDb, ListsByTimeRangeAndMinimumSeverity) {
  auto db = open();
  ASSERT_TRUE(db);
  // Events are stamped at t0, t0 + 100 and t0 + 200 with severities 10, 20 and 40. So a window
  // from t0 + 50 to t0 + 150 holds only event 2, and a minimum of 41 holds none.
  const std::uint64_t t0 = now();
  ASSERT_EQ(db->AddEvent(event_code::kPdCreated, {{"pd_id", "1"}}), 0);  // info
  advance(100);
  ASSERT_EQ(db->AddEvent(event_code::kPdHotRemoved, {{"pd_id", "1"}}), 0);  // warning
  advance(100);
  ASSERT_EQ(db->AddEvent(event_code::kPdStateFailed, {{"pd_id", "1"}}), 0);  // critical

  const struct {
    std::uint64_t first, last;
    int min_severity;
    std::vector<std::uint64_t> ids;
  } cases[] = {
      {0, kAllTime, 0, {1, 2, 3}},    {t0 + 50, t0 + 150, 0, {2}},
      {t0 + 50, kAllTime, 0, {2, 3}}, {0, t0 + 150, 0, {1, 2}},
      {0, kAllTime, 20, {2, 3}},      {0, kAllTime, 40, {3}},
      {0, kAllTime, 41, {}},          {0, t0 + 150, 30, {}},
      {t0 + 150, t0 + 50, 0, {}},  // first after last
  };
  for (const auto& c : cases) {
    // The single placeholder record checks that ListEvents clears the output vector rather than
    // appending to it.
    std::vector<EventRecord> out = {EventRecord{}};  // emptied first
    EXPECT_EQ(db->ListEvents(c.first, c.last, c.min_severity, out), 0);
    // On failure the message prints first as an offset from t0, or 0 when first is 0, so the case
    // can be read against the table above.
    EXPECT_EQ(ids(out), c.ids) << c.first - std::min(c.first, t0) << " " << c.min_severity;
  }
  EXPECT_EQ(db->CountEvents(), 3);
}

// Rows with chosen times, laid down behind the database's back.
void add_rows_at(RawDb& raw, const std::vector<int>& epochs) {
  // One transaction for all rows, so the 1005 inserts of the worker-purge test are committed in a
  // single write.
  raw.exec("BEGIN;");
  for (int epoch : epochs) {
    raw.exec(
        "INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) "
        "VALUES (" +
        std::to_string(epoch) + ", 10, 0, 10007, '{}');");
  }
  raw.exec("COMMIT;");
}

TEST_F(EventDb, PurgesByEpochAndByRowsToKeep) {
  const struct {
    std::int64_t limit;
    int keep;
    std::vector<std::uint64_t> left;
  } cases[] = {
      {0, 0, {}},
      {0, 3, {6, 7, 8}},
      {0, 4, {5, 6, 7, 8}},  // same epoch: the later row is the newer
      {0, -1, {1, 2, 3, 4, 5, 6, 7, 8}},
      {250, 10, {4, 5, 6, 7, 8}},
      {350, 2, {7, 8}},
      {350, 0, {}},
      {-5, 2, {7, 8}},
      {1000, -1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " " + std::to_string(c.keep));
    // The cached instance must go before the file is deleted. Otherwise the next open would return
    // the instance still connected to the removed file.
    reset_instance();
    std::filesystem::remove(db_path());
    auto db = open();
    ASSERT_TRUE(db);
    RawDb raw(db_path());
    add_rows_at(raw, {100, 100, 200, 300, 300, 400, 500, 600});
    EXPECT_EQ(db->PurgeEvents(c.limit, c.keep), 0);
    EXPECT_EQ(ids(list_all(*db)), c.left);
    EXPECT_EQ(db->CountEvents(), static_cast<int>(c.left.size()));
  }
}

TEST_F(EventDb, WorkerPurgeKeepsTheNewestThousand) {
  auto db = open();
  ASSERT_TRUE(db);
  RawDb raw(db_path());
  std::vector<int> epochs(1005);
  // Epochs 1000 to 2004 fill ids 1 to 1005. Keep -1 with no epoch limit trims to the newest 1000
  // rows, so ids 1 to 5 go and the smallest id left is 6.
  std::iota(epochs.begin(), epochs.end(), 1000);
  add_rows_at(raw, epochs);
  ASSERT_EQ(db->CountEvents(), 1005);
  EXPECT_EQ(db->PurgeEvents(0, -1), 0);
  EXPECT_EQ(db->CountEvents(), 1000);
  EXPECT_EQ(raw.value("SELECT MIN(id) FROM events_v2;"), "6");
}

TEST_F(EventDb, StoredKeysListAsTheirValues) {
  auto db = open();
  ASSERT_TRUE(db);
  RawDb raw(db_path());
  // Stored JSON values that are not strings come back as text: the number 5 as "5" and true as
  // "true". The escaped quote comes back as a bare quote, and NULL keys list as no keys at all.
  raw.exec(R"(INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys)
              VALUES (1, 10, 0, 10007, '{"pd_id":5,"ok":true,"text":"a\"b"}'),
                     (2, 10, 0, 10007, NULL),
                     (3, 10, 3, -1, '{}');)");
  const auto events = list_all(*db);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].keys, (EventKeys{{"ok", "true"}, {"pd_id", "5"}, {"text", "a\"b"}}));
  EXPECT_THAT(events[1].keys, IsEmpty());
  EXPECT_EQ(events[2].message_version, 3u);
  // The third row also shows that ListEvents returns a message version and code it does not know
  // without refusing them.
  EXPECT_EQ(events[2].event_type, kAllTime);  // read as signed 32-bit, widened with its sign
}

TEST_F(EventDb, UnreadableKeysStopTheListingAfterTheRowsBefore) {
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_EQ(db->AddEvent(event_code::kPdCreated, {{"pd_id", "1"}}), 0);
  RawDb raw(db_path());
  // Row 2 holds keys that are not JSON. Row 3 follows it with valid keys, to show that the listing
  // does not skip the bad row and continue.
  raw.exec(
      "INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) "
      "VALUES (1, 10, 0, 10007, 'not json'), (1, 10, 0, 10007, '{}');");
  std::vector<EventRecord> out;
  // ListEvents stops at the bad row and returns a negative code. Rows read before it stay in out,
  // so only id 1 is listed.
  EXPECT_LT(db->ListEvents(0, kAllTime, 0, out), 0);
  EXPECT_THAT(ids(out), ElementsAre(1u));
  EXPECT_TRUE(logged_with_prefix(spdlog::level::err, "Parse event keys failed: "));
  EXPECT_TRUE(logged_with_prefix(spdlog::level::err, "Failed to list events: "));
}

TEST_F(EventDb, HostileValuesAreStoredAndListedUnchanged) {
  auto db = open();
  ASSERT_TRUE(db);
  const EventKeys keys = {
      {"pd_id", "3'); DROP TABLE events_v2; --"},
      {"quote", "say \"hi\" it's"},
      {"backslash", "C:\\Program Files\\x\\\"\\"},
      {"control", std::string("line\nbreak\ttab\r\x01\x1f", 17)},
      {"unicode", "Laufwerk \xc3\xa4 \xe2\x82\xac \xf0\x9f\x92\xbe"},
      {"placeholder", "${pd_id} ${quote}"},
      {"sql", "' OR '1'='1"},
      {"empty", ""},
      {"long", std::string(1 << 20, 'x') + "'\""},
      {"key with \"quotes\" and 'apostrophes'", "v"},
  };
  // The keys go through storage and JSON and come back equal. The quotes, backslashes and SQL text
  // in them are stored as values, and the table stays intact.
  ASSERT_EQ(db->AddEvent(event_code::kPdCreated, keys), 0);
  ASSERT_EQ(db->AddEvent(event_code::kPdDeleted, {{"pd_id", "')"}}), 0);
  const auto events = list_all(*db);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].keys, keys);
  EXPECT_EQ(events[1].keys, (EventKeys{{"pd_id", "')"}}));
  EXPECT_EQ(db->CountEvents(), 2);
  // The value's own placeholders are not expanded again.
  EXPECT_TRUE(logs.contains(spdlog::level::info,
                            "Physical Drive 3'); DROP TABLE events_v2; -- has been successfully "
                            "created."));
}

TEST_F(EventDb, ManyThreadsAddEventsAtOnce) {
  auto db = open();
  ASSERT_TRUE(db);
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // db is captured by reference. This holds because every thread is joined below while db is
    // still alive.
    threads.emplace_back([&db, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread writes its own pd_id values, t * 100 + i, for example 0 to 9 and 100 to 109,
        // so no two events share a value.
        EXPECT_EQ(db->AddEvent(event_code::kPdCreated, {{"pd_id", std::to_string(t * 100 + i)}}),
                  0);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto events = list_all(*db);
  ASSERT_EQ(events.size(), static_cast<size_t>(kThreads * kEach));
  std::set<std::string> pd_ids;
  for (const auto& event : events) pd_ids.insert(event.keys.at("pd_id"));
  // Forty distinct pd_id values across forty rows show that no concurrent add was lost or stored
  // twice.
  EXPECT_EQ(pd_ids.size(), events.size());
}

TEST_F(EventDb, StatementFailuresAreLoggedAndReturned) {
  auto db = open();
  ASSERT_TRUE(db);
  RawDb raw(db_path());
  // The exclusive lock on the second connection makes every statement of the instance fail with
  // SQLITE_BUSY instead of waiting.
  raw.exec("BEGIN EXCLUSIVE;");  // another process holding the file
  std::vector<EventRecord> out;
  // Failures return the SQLite code negated. Here that is -SQLITE_BUSY for inserting, listing,
  // counting and both forms of purge.
  EXPECT_EQ(db->AddEvent(event_code::kPdCreated, {{"pd_id", "1"}}), -SQLITE_BUSY);
  EXPECT_EQ(db->ListEvents(0, kAllTime, 0, out), -SQLITE_BUSY);
  EXPECT_EQ(db->CountEvents(), -SQLITE_BUSY);
  EXPECT_EQ(db->PurgeEvents(100, 5), -SQLITE_BUSY);
  // The purge without an epoch limit takes another path than the one with a limit, and it fails
  // the same way.
  EXPECT_EQ(db->PurgeEvents(0, 5), -SQLITE_BUSY);
  const std::string lines[] = {
      "Failed to insert event: database is locked",
      "Failed to list events: database is locked",
      "Failed to purge events: database is locked",
  };
  for (const auto& line : lines) EXPECT_TRUE(logs.contains(spdlog::level::err, line)) << line;
  // The event's own line was written even though it was not stored.
  EXPECT_TRUE(
      logs.contains(spdlog::level::info, "Physical Drive 1 has been successfully created."));
  // Once the lock is released, the count of 0 shows that the failed insert left no row behind.
  raw.exec("ROLLBACK;");
  EXPECT_EQ(db->CountEvents(), 0);
}

// A legacy table as an older server left it.
void add_legacy_table(RawDb& raw) {
  raw.exec(
      "CREATE TABLE events (id INTEGER PRIMARY KEY, epoch INTEGER, severity INTEGER, "
      "component_type TEXT, component_id TEXT, detail TEXT);");
  // The SQL literal '' stores a single apostrophe. The third row leaves component_id and detail
  // NULL, to check how migration treats missing values.
  raw.exec(R"(INSERT INTO events (epoch, severity, component_type, component_id, detail) VALUES
              (1600000000, 10, 'pd', '3', 'created'),
              (1600000100, 40, 'dg', '1', 'it''s "quoted" \ here'),
              (1600000200, 20, 'vd', NULL, NULL);)");
}

TEST_F(EventDb, LegacyRowsAreCarriedOverOnce) {
  {
    RawDb raw(db_path());
    add_legacy_table(raw);
  }
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_TRUE(logs.contains(spdlog::level::info, "Migrating data from table events ..."));
  EXPECT_TRUE(logs.contains(spdlog::level::info, "Migration completed"));

  const auto events = list_all(*db);
  ASSERT_EQ(events.size(), 3u);
  const struct {
    std::uint64_t epoch;
    std::int32_t severity;
    EventKeys keys;
  } expected[] = {
      {1600000000, 10, {{"component_type", "pd"}, {"component_id", "3"}, {"detail", "created"}}},
      {1600000100,
       40,
       {{"component_type", "dg"}, {"component_id", "1"}, {"detail", "it's \"quoted\" \\ here"}}},
      {1600000200, 20, {{"component_type", "vd"}, {"component_id", ""}, {"detail", ""}}},
  };
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].epoch, expected[i].epoch);
    EXPECT_EQ(events[i].severity, expected[i].severity);
    // Migrated rows have no code or message version of their own and are stored with 0 for both.
    EXPECT_EQ(events[i].event_type, 0u);
    EXPECT_EQ(events[i].message_version, 0u);
    EXPECT_EQ(events[i].keys, expected[i].keys);
  }
  RawDb raw(db_path());
  // Migrated keys are written with a space after each separator and in column order. This differs
  // from the compact, name-ordered JSON that AddEvent writes, yet both list back as the same keys.
  EXPECT_EQ(raw.value("SELECT event_keys FROM events_v2 WHERE id = 1;"),
            R"({"component_type": "pd", "component_id": "3", "detail": "created"})");
  EXPECT_EQ(raw.value("SELECT count(*) FROM events;"), "3");  // the old table stays as it was

  // The next start finds the table and carries nothing over again.
  ASSERT_EQ(db->AddEvent(event_code::kPdCreated, {{"pd_id", "7"}}), 0);
  // Releasing the test's own reference and then the cached one closes every connection, so the
  // next open is a real second start.
  db.reset();
  reset_instance();
  logs.clear();
  db = open();
  ASSERT_TRUE(db);
  // Three migrated rows plus the one added make 4. The absence of both log lines shows the second
  // start neither created a table nor migrated.
  EXPECT_EQ(db->CountEvents(), 4);
  EXPECT_FALSE(logs.mentions("Creating new"));
  EXPECT_FALSE(logs.mentions("Migrating"));
}

// A legacy table that cannot be copied costs the start that finds it, not
// every start after it: the new table stays, without any row of the copy,
// and the legacy table is left as it was.
TEST_F(EventDb, AFailedMigrationCostsOneStartAndLeavesNoHalfCopy) {
  const struct {
    const char* name;
    std::vector<std::string> layout;
    std::string logged;
  } cases[] = {
      {"legacy table without a column",
       {"CREATE TABLE events (epoch INTEGER, severity INTEGER, component_type TEXT, "
        "component_id TEXT);",
        "INSERT INTO events VALUES (1600000000, 10, 'pd', '3'), (1600000100, 20, 'dg', '1');"},
       "Failed to migrate data: no such column: detail"},
      // The row ids of the new table are used up after the first copied row,
      // so the second cannot be inserted.
      {"row that cannot be inserted after one that was",
       {"CREATE TABLE events (epoch INTEGER, severity INTEGER, component_type TEXT, "
        "component_id TEXT, detail TEXT);",
        "INSERT INTO events VALUES (1600000000, 10, 'pd', '3', 'a'), "
        "(1600000100, 20, 'dg', '1', 'b'), (1600000200, 30, 'vd', '2', 'c');",
        "CREATE TABLE other (id INTEGER PRIMARY KEY AUTOINCREMENT);",
        "INSERT INTO sqlite_sequence (name, seq) VALUES ('events_v2', 9223372036854775806);"},
       "Failed to migrate event: database or disk is full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_instance();
    std::filesystem::remove(db_path());
    logs.clear();
    RawDb raw(db_path());
    for (const std::string& sql : c.layout) raw.exec(sql);
    // The legacy rows are read before the instance opens the file, so the checks below can compare
    // them with what is there afterwards.
    const Rows legacy_rows = raw.rows("SELECT * FROM events;");

    // A failed migration fails creation, so no instance is returned. Both cases also log the
    // general migration error after any row error.
    EXPECT_EQ(VornaEventDB::GetInstance(), nullptr);
    EXPECT_TRUE(logs.contains(spdlog::level::err, c.logged));
    EXPECT_TRUE(logged_with_prefix(spdlog::level::err, "Failed to migrate data: "));
    EXPECT_FALSE(logs.mentions("Migration completed"));
    EXPECT_EQ(raw.value("SELECT count(*) FROM sqlite_master WHERE name = 'events_v2';"), "1");
    // An empty new table, even in the case where one row was copied before the failure, shows that
    // the copy is undone as a whole.
    EXPECT_EQ(raw.value("SELECT count(*) FROM events_v2;"), "0");
    EXPECT_EQ(raw.rows("SELECT * FROM events;"), legacy_rows);

    logs.clear();
    // The retry finds events_v2 already present and treats the file as set up. So it neither
    // creates nor migrates, and the new table stays empty.
    auto db = open();
    ASSERT_TRUE(db);
    EXPECT_FALSE(logs.mentions("Creating new"));
    EXPECT_FALSE(logs.mentions("Migrat"));
    EXPECT_EQ(db->CountEvents(), 0);
    EXPECT_EQ(raw.rows("SELECT * FROM events;"), legacy_rows);
  }
}

TEST_F(EventDb, IsOneInstanceUntilTheProcessCleanerDropsIt) {
  auto first = open();
  ASSERT_TRUE(first);
  EXPECT_EQ(VornaEventDB::GetInstance(), first);
  // The built-in catalogue holds 72 entries. Its pd.created entry carries code 10007, the code
  // that AddEvent stored for kPdCreated above.
  EXPECT_EQ(first->eventjson_map().size(), 72u);
  EXPECT_EQ(first->eventjson_map().at("bm.raid.pd.created").code(), 10007u);
  reset_instance();
  auto second = open();
  // The cleaner drops only the cached pointer. first stays alive through the test's shared_ptr, so
  // two instances with separate connections exist at once.
  EXPECT_NE(second, first);
  // Both connections see the same file.
  ASSERT_EQ(first->AddEvent(event_code::kPdCreated, {{"pd_id", "1"}}), 0);
  EXPECT_EQ(second->CountEvents(), 1);
}

// Before the process entry has set up the creation mutex, as for the
// configuration store, creation still works (under the process-wide stand-in).
TEST_F(EventDb, OpensBeforeTheProcessEntrySetsUpTheCreationMutex) {
  // Clearing the pointer makes GetInstance fall back to the process-wide mutex. The repeated call
  // below checks that the fallback still gives a single instance.
  singleton_creation_mutex = nullptr;
  auto db = VornaEventDB::GetInstance();
  ASSERT_TRUE(db);
  EXPECT_EQ(VornaEventDB::GetInstance(), db);
  EXPECT_EQ(db->AddEvent(event_code::kPdCreated, {{"pd_id", "1"}}), 0);
}

TEST_F(EventDb, FailedCreationLeavesNoInstanceAndIsTriedAgain) {
  const auto conf_dir = db_path().parent_path();
  // Without its directory the database file cannot be opened. Creation fails and returns null
  // instead of caching a broken instance.
  std::filesystem::remove_all(conf_dir);
  EXPECT_EQ(VornaEventDB::GetInstance(), nullptr);
  EXPECT_TRUE(logs.contains(spdlog::level::err, "Failed to open event database: 14"));

  std::filesystem::create_directories(conf_dir);
  // A file of 4096 bytes that is not a database opens, but it fails the table check, which is
  // reported with SQLite's own message.
  std::ofstream(db_path(), std::ios::binary) << std::string(4096, 'z');
  EXPECT_EQ(VornaEventDB::GetInstance(), nullptr);
  EXPECT_TRUE(logs.contains(spdlog::level::err, "Table check failed: file is not a database"));

  std::filesystem::remove(db_path());
  const auto catalogue = os::to_host_path(kEventCatalogueFile);
  std::filesystem::create_directories(catalogue.parent_path());
  // A catalogue file that is not valid JSON fails creation as well. So the catalogue is loaded as
  // part of GetInstance, after the file checks.
  std::ofstream(catalogue) << "{broken";
  EXPECT_EQ(VornaEventDB::GetInstance(), nullptr);
  EXPECT_TRUE(logged_with_prefix(spdlog::level::err, "Parsing L10N json file failed: "));

  std::filesystem::remove(catalogue);
  // With each cause removed in turn, this call succeeds. This shows that no earlier failure was
  // remembered between calls.
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->AddEvent(event_code::kPdCreated, {{"pd_id", "1"}}), 0);
}

// A fractional code and a signed version are read, not refused: the
// database (and with it activation) comes up on such a file.
TEST_F(EventDb, AnOverrideWithAFractionalCodeAndASignedVersionIsRead) {
  const auto catalogue = os::to_host_path(kEventCatalogueFile);
  std::filesystem::create_directories(catalogue.parent_path());
  // The fractional code still matches kPdCreated below. The message key "-1" is read as an
  // unsigned version and becomes the largest 64-bit value.
  std::ofstream(catalogue) << R"({"bm.raid.pd.created": {"code": 10007.5, "severity": "info",
      "messages": {"0": "old", "-1": "Disk ${pd_id} is here."}}})";
  auto db = open();
  ASSERT_TRUE(db) << "the event database comes up";
  ASSERT_EQ(db->AddEvent(event_code::kPdCreated, {{"pd_id", "4"}}), 0);
  EXPECT_EQ(list_all(*db).size(), 1u);
  // Of the versions 0 and the wrapped -1, the larger is used. The same holds with versions 0 and 3
  // in the next test.
  EXPECT_TRUE(logs.contains(spdlog::level::info, "Disk 4 is here."));
  const auto& messages = db->eventjson_map().at("bm.raid.pd.created").messages();
  EXPECT_EQ(messages.count("18446744073709551615"), 1u);
}

TEST_F(EventDb, FileCatalogueDecidesWhatIsStored) {
  const auto catalogue = os::to_host_path(kEventCatalogueFile);
  std::filesystem::create_directories(catalogue.parent_path());
  // A catalogue file replaces the built-in one, not merges with it. Codes the file does not list,
  // such as kPdDeleted, are refused with -2.
  std::ofstream(catalogue) << R"({"bm.raid.pd.created": {"code": 10007, "severity": "critical",
      "messages": {"0": "old", "3": "Disk ${pd_id} is new."}}})";
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_EQ(db->AddEvent(event_code::kPdCreated, {{"pd_id", "2"}}), 0);
  EXPECT_EQ(db->AddEvent(event_code::kPdDeleted, {{"pd_id", "2"}}), -2);
  const auto events = list_all(*db);
  ASSERT_EQ(events.size(), 1u);
  // Critical is stored as 40 and logged at err. The message and its version 3 come from the
  // highest version in the file.
  EXPECT_EQ(events[0].severity, 40);
  EXPECT_EQ(events[0].message_version, 3u);
  EXPECT_TRUE(logs.contains(spdlog::level::err, "Disk 2 is new."));
  EXPECT_EQ(db->eventjson_map().at("bm.raid.pd.created").messages().size(), 2u);
}

}  // namespace
}  // namespace vorna
