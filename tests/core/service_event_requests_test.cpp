// The event requests on an activated service: listing by span and severity,
// purging, the catalogue, and what they answer while there is no database or
// the database fails.
#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/core/service_machine.h"
#include "vornaserver/base/install_paths.h"
#include "vornaserver/events/event_db.h"
#include "vornaserver/platform/os/path_mapper.h"

namespace vorna {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A connection of the test's own to the service's event file, to lay out
// rows with chosen times and severities, or to hold the file locked as
// another process would.
class EventFile {
 public:
  EventFile() {
    EXPECT_EQ(sqlite3_open(os::to_host_path(get_event_db_path()).c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~EventFile() { sqlite3_close(db_); }
  EventFile(const EventFile&) = delete;
  EventFile& operator=(const EventFile&) = delete;

  void exec(const std::string& sql) {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << sql << ": " << (error != nullptr ? error : "");
    sqlite3_free(error);
  }
  // No rows, and the next one gets id 1 again.
  void clear() { exec("DELETE FROM events_v2; DELETE FROM sqlite_sequence;"); }
  void add(std::uint64_t epoch, int severity, const std::string& keys_json = "{}") {
    exec("INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) "
         "VALUES (" + std::to_string(epoch) + ", " + std::to_string(severity) + ", 0, 10007, '" +
         keys_json + "');");
  }

 private:
  sqlite3* db_ = nullptr;
};

class ServiceEventRequests : public test::ServiceMachineTest {
 protected:
  void SetUp() override {
    ServiceMachineTest::SetUp();
    service_ = &new_service();
    ASSERT_EQ(service_->Activate(false), 0);
    file_.emplace();
    // Whatever the start-up recorded goes, so each case sees only its rows.
    file_->clear();
  }
  void TearDown() override {
    if (service_ != nullptr) service_->Stop();
    ServiceMachineTest::TearDown();
  }

  std::vector<std::uint64_t> listed_ids(std::uint64_t start, std::uint64_t end,
                                        vornapi::EventSeverity severity) {
    vornapi::EventListRequest request;
    request.set_starttime(start);
    request.set_endtime(end);
    request.set_severity(severity);
    vornapi::EventListReply reply;
    EXPECT_TRUE(service_->EventList(nullptr, &request, &reply).ok());
    std::vector<std::uint64_t> ids;
    for (const auto& event : reply.event_list()) ids.push_back(event.id());
    return ids;
  }
  std::vector<std::uint64_t> all_ids() { return listed_ids(0, ~0ull, vornapi::EVS_ALL); }
  grpc::Status purge(std::int64_t epoch, std::int32_t entries) {
    vornapi::EventDeleteRequest request;
    request.set_epoch(epoch);
    request.set_entries(entries);
    vornapi::Void reply;
    return service_->EventDelete(nullptr, &request, &reply);
  }

  VornaService* service_ = nullptr;
  std::optional<EventFile> file_;  // the file is the machine's: opened once it exists
};

TEST_F(ServiceEventRequests, ListsTheSpanFromASeverityUpInTableOrderWithTheirKeys) {
  file_->add(100, vornapi::EVS_INFO, R"({"pd_id":"3"})");                       // id 1
  file_->add(200, vornapi::EVS_ERROR, R"({"dg_id":"1","st_old":"optimal"})");   // id 2
  file_->add(150, vornapi::EVS_WARN);                                          // id 3
  file_->add(300, vornapi::EVS_CRITICAL);                                      // id 4

  vornapi::EventListRequest request;
  request.set_endtime(1000);
  request.add_eventtypes(99999);  // not read: every type is listed
  vornapi::EventListReply reply;
  ASSERT_TRUE(service_->EventList(nullptr, &request, &reply).ok());
  ASSERT_EQ(reply.event_list_size(), 4);
  const vornapi::EventInfo& second = reply.event_list(1);
  EXPECT_EQ(second.id(), 2u);
  EXPECT_EQ(second.epoch(), 200u);
  EXPECT_EQ(second.severity(), vornapi::EVS_ERROR);
  EXPECT_EQ(second.event_type(), 10007u);
  EXPECT_EQ(second.event_keys().size(), 2u);
  EXPECT_EQ(second.event_keys().at("st_old"), "optimal");
  EXPECT_THAT(reply.event_list(2).event_keys(), IsEmpty());

  struct Row {
    std::uint64_t start, end;
    vornapi::EventSeverity severity;
    std::vector<std::uint64_t> ids;
  };
  const Row rows[] = {
      {0, 1000, vornapi::EVS_ALL, {1, 2, 3, 4}},  // table order, not time order
      {150, 200, vornapi::EVS_ALL, {2, 3}},       // both ends included
      {0, 1000, vornapi::EVS_ERROR, {2, 4}},
      {0, 1000, vornapi::EVS_FATAL, {}},
      {500, 0, vornapi::EVS_ALL, {}},  // a start after the end: nothing, not an error
      {0, 0, vornapi::EVS_ALL, {}},    // a request that leaves the end unset
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.start << ".." << row.end << " from " << row.severity);
    EXPECT_THAT(listed_ids(row.start, row.end, row.severity), ElementsAreArray(row.ids));
  }
}

TEST_F(ServiceEventRequests, DeleteRemovesTheOlderThenKeepsTheNewest) {
  struct Row {
    std::int64_t epoch;
    std::int32_t entries;
    std::vector<std::uint64_t> kept;
  };
  // Ids 1..8 at epochs 10, 20, ... 80; id 9 ties with id 8 at 80.
  const Row rows[] = {
      {45, 5, {5, 6, 7, 8, 9}},      // older than 45 go, then the newest five stay
      {45, 2, {8, 9}},               // a tie on the time keeps the higher id
      {0, 3, {7, 8, 9}},             // no time limit
      {0, -1, {1, 2, 3, 4, 5, 6, 7, 8, 9}},  // a negative count keeps a thousand
      {1000, -1, {}},
      {0, 0, {}},                    // zero keeps none, whatever the time says
      {45, 0, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.epoch << "/" << row.entries);
    file_->clear();
    for (int i = 1; i <= 8; ++i) file_->add(10u * i, vornapi::EVS_INFO);
    file_->add(80, vornapi::EVS_INFO);
    ASSERT_TRUE(purge(row.epoch, row.entries).ok());
    EXPECT_THAT(all_ids(), ElementsAreArray(row.kept));
  }
  // An empty table is no failure.
  EXPECT_TRUE(purge(0, 0).ok());
  EXPECT_TRUE(purge(100, 5).ok());
}

TEST_F(ServiceEventRequests, DeleteWithTheDefaultCountLeavesTheNewestThousand) {
  file_->exec("BEGIN;");
  for (int i = 1; i <= 1005; ++i) file_->add(static_cast<std::uint64_t>(i), vornapi::EVS_INFO);
  file_->exec("COMMIT;");
  ASSERT_TRUE(purge(0, -1).ok());
  const auto ids = all_ids();
  ASSERT_EQ(ids.size(), 1000u);
  EXPECT_EQ(ids.front(), 6u);
  EXPECT_EQ(ids.back(), 1005u);
}

TEST_F(ServiceEventRequests, ADatabaseFailureAnswersInternalWithAnEmptyReply) {
  vornapi::EventListRequest request;
  request.set_endtime(1000);
  // A row whose keys cannot be read stops the listing after the rows before
  // it; those are not passed off as the whole span.
  file_->add(100, vornapi::EVS_INFO);
  file_->add(100, vornapi::EVS_INFO, "not json");
  vornapi::EventListReply partial;
  const grpc::Status unreadable = service_->EventList(nullptr, &request, &partial);
  EXPECT_EQ(unreadable.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(unreadable.error_message(), "Failed to retrieve events from Event DB");
  EXPECT_EQ(partial.event_list_size(), 0);
  EXPECT_TRUE(log.contains(spdlog::level::err, "Failed to retrieve events from Event DB"));
  file_->exec("DELETE FROM events_v2 WHERE id = 2;");

  file_->exec("BEGIN EXCLUSIVE;");  // another process holding the file
  vornapi::EventListReply reply;
  const grpc::Status listed = service_->EventList(nullptr, &request, &reply);
  EXPECT_EQ(listed.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(listed.error_message(), "Failed to retrieve events from Event DB");
  EXPECT_EQ(listed.error_details(), "");
  EXPECT_EQ(reply.event_list_size(), 0);

  const grpc::Status purged = purge(0, 0);
  EXPECT_EQ(purged.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(purged.error_message(), "Failed to purge events from Event DB");
  EXPECT_TRUE(log.contains(spdlog::level::err, "Failed to purge events from Event DB"));

  file_->exec("ROLLBACK;");
  EXPECT_THAT(all_ids(), ElementsAre(1u)) << "the failed purge removed nothing";
}

TEST_F(ServiceEventRequests, JsonAnswersOneCatalogueWhileActiveAndEmptyWithoutADatabase) {
  vornapi::EventJsonReply first;
  ASSERT_TRUE(service_->EventJson(nullptr, nullptr, &first).ok());
  ASSERT_TRUE(first.eventjson_map().contains("bm.raid.pd.created"));
  EXPECT_EQ(first.eventjson_map().at("bm.raid.pd.created").code(), 10007u);
  const auto& db = Access::event_db(*service_);
  EXPECT_EQ(first.eventjson_map().size(), db->eventjson_map().size());

  for (int i = 0; i < 20; ++i) file_->add(100, vornapi::EVS_INFO);
  vornapi::EventJsonReply second;
  ASSERT_TRUE(service_->EventJson(nullptr, nullptr, &second).ok());
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(second, first));

  // The stop undoes the activation and with it the database.
  service_->Stop();
  ASSERT_FALSE(Access::event_db(*service_));
  vornapi::EventJsonReply stopped;
  EXPECT_TRUE(service_->EventJson(nullptr, nullptr, &stopped).ok());
  EXPECT_THAT(stopped.eventjson_map(), IsEmpty());
  service_ = nullptr;
}

// Before any activation: the gated event requests refuse without logging or
// touching their replies; the ungated ones answer.
class ServiceEventRequestsInactive : public test::ServiceMachineTest {};

TEST_F(ServiceEventRequestsInactive, ListAndDeleteAreGatedWhileJsonAnswersEmpty) {
  VornaService& s = new_service();
  vornapi::EventListRequest list;
  list.set_endtime(1000);
  vornapi::EventListReply listed;
  listed.add_event_list()->set_id(77);  // stays as the caller left it
  const grpc::Status refused = s.EventList(nullptr, &list, &listed);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(refused.error_message(), "Service not activated");
  ASSERT_EQ(listed.event_list_size(), 1);
  EXPECT_EQ(listed.event_list(0).id(), 77u);

  vornapi::EventDeleteRequest purge;
  vornapi::Void none;
  EXPECT_EQ(s.EventDelete(nullptr, &purge, &none).error_message(), "Service not activated");
  EXPECT_FALSE(log.mentions("Event DB"));
  EXPECT_FALSE(log.mentions("not activated"));

  vornapi::EventJsonReply catalogue;
  EXPECT_TRUE(s.EventJson(nullptr, nullptr, &catalogue).ok());
  EXPECT_THAT(catalogue.eventjson_map(), IsEmpty());
}

}  // namespace
}  // namespace vorna
