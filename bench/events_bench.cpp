// Speed of the event database on this machine: events added one at a time as
// the worker thread adds them (each its own transaction), listing 1000 events,
// and SQLite's own insert rate on the same table for comparison.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vornaserver/events/event_codes.h"
#include "vornaserver/events/event_db.h"
#include "vornaserver/base/install_paths.h"
#include "vornaserver/base/process_state.h"
#include "vornaserver/platform/os/path_mapper.h"
#include "vornaserver/sim/machine/sim_machine.h"

namespace vorna {
namespace {

// A machine of its own in a fresh folder, the process state a singleton
// needs, and a logger that drops what it is given (the log sinks are not
// what is measured here).
class BenchGround {
 public:
  BenchGround() {
    root_ = std::filesystem::temp_directory_path() /
            ("vorna-events-bench-" + std::to_string(::getpid()) + "-" + std::to_string(++count_));
    std::filesystem::create_directories(root_);
    std::string error;
    machine_ = sim::SimMachine::create(sim::MachineDescription::embedded_default(),
                                       sim::SimOptions{root_, false}, &error);
    machine_->install();
    process_cleaner = &cleaner_;
    singleton_creation_mutex = &creation_mutex_;
    previous_logger_ = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>(
        "vorna_server", std::make_shared<spdlog::sinks::null_sink_mt>()));
  }
  ~BenchGround() {
    cleaner_.Run();
    process_cleaner = nullptr;
    singleton_creation_mutex = nullptr;
    spdlog::set_default_logger(previous_logger_);
    machine_.reset();
    std::filesystem::remove_all(root_);
  }
  std::filesystem::path db_path() const { return os::to_host_path(get_event_db_path()); }
  // The event database, or null after marking the benchmark failed.
  std::shared_ptr<VornaEventDB> open(benchmark::State& state) {
    auto db = VornaEventDB::GetInstance();
    if (!db) state.SkipWithError("no event database");
    return db;
  }

 private:
  static inline int count_ = 0;
  std::filesystem::path root_;
  std::unique_ptr<sim::SimMachine> machine_;
  ShutdownCleaner cleaner_;
  std::recursive_mutex creation_mutex_;
  std::shared_ptr<spdlog::logger> previous_logger_;
};

void BM_AddEventOneAtATime(benchmark::State& state) {
  BenchGround ground;
  auto db = ground.open(state);
  if (!db) return;
  int n = 0;
  for (auto _ : state) {
    if (db->AddEvent(event_code::kPdStateOnline,
                     {{"pd_id", std::to_string(n++ % 32)}, {"st_old", "unconfigured good"}}) != 0) {
      state.SkipWithError("AddEvent failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddEventOneAtATime)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

void BM_ListEvents1000(benchmark::State& state) {
  BenchGround ground;
  auto db = ground.open(state);
  if (!db) return;
  // Events as the worker leaves the table: the newest 1000.
  {
    sqlite3* raw = nullptr;
    sqlite3_open(ground.db_path().c_str(), &raw);
    sqlite3_exec(raw, "BEGIN;", nullptr, nullptr, nullptr);
    for (int i = 0; i < 1000; ++i) {
      const std::string sql = fmt::format(
          "INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) "
          "VALUES ({}, 20, 0, 20002, '{{\"dg_id\":\"{}\",\"st_old\":\"optimal\"}}');",
          1700000000 + i, i % 8);
      sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_exec(raw, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
  }
  std::vector<EventRecord> events;
  for (auto _ : state) {
    if (db->ListEvents(0, std::numeric_limits<std::uint64_t>::max(), 0, events) != 0 ||
        events.size() != 1000) {
      state.SkipWithError("ListEvents failed");
      break;
    }
    benchmark::DoNotOptimize(events.data());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ListEvents1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// SQLite alone: a prepared insert of the same row into the same table, one
// transaction per row (state.range(0) == 1) or 1000 rows per transaction.
void BM_SqliteRawInsert(benchmark::State& state) {
  BenchGround ground;
  auto db = ground.open(state);  // lays out the table
  if (!db) return;
  const bool batched = state.range(0) != 1;
  sqlite3* raw = nullptr;
  sqlite3_open(ground.db_path().c_str(), &raw);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(raw,
                     "INSERT INTO events_v2 (epoch, severity, message_version, event_type, "
                     "event_keys) VALUES (?, 10, 0, 10004, ?);",
                     -1, &insert, nullptr);
  const std::string keys = R"({"pd_id":"3","st_old":"unconfigured good"})";
  std::int64_t n = 0;
  for (auto _ : state) {
    if (batched && n % 1000 == 0) sqlite3_exec(raw, "BEGIN;", nullptr, nullptr, nullptr);
    sqlite3_bind_int64(insert, 1, 1700000000 + n);
    sqlite3_bind_text(insert, 2, keys.c_str(), static_cast<int>(keys.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) {
      state.SkipWithError("insert failed");
      break;
    }
    sqlite3_reset(insert);
    if (batched && ++n % 1000 == 0) sqlite3_exec(raw, "COMMIT;", nullptr, nullptr, nullptr);
    if (!batched) ++n;
  }
  if (batched) sqlite3_exec(raw, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_finalize(insert);
  sqlite3_close(raw);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SqliteRawInsert)
    ->ArgName("rows_per_transaction")
    ->Arg(1)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0)
    ->UseRealTime();

}  // namespace
}  // namespace vorna
