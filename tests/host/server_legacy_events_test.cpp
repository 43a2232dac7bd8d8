// An event database left by an older server whose legacy table cannot be
// copied, through the real executable: the start that finds it is not
// activated and says why, the next start opens the database without copying
// and serves events, and the legacy rows stay where they were.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "tests/host/event_texts.h"
#include "tests/host/vd_server_test.h"

namespace vorna {
namespace {

using namespace test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::uint64_t kPdCreated = 10007;

class ServerLegacyEventsTest : public VdServerTest<> {
 protected:
  std::filesystem::path event_db() const {
    return root_.path() / "Program Files" / "Brindlemoor" / "conf" / "event.db";
  }

  // Runs `sql` on the event database behind the server's back; the first
  // column of the first row, if any.
  std::string sql(const std::string& statement) {
    sqlite3* db = nullptr;
    std::string first;
    EXPECT_EQ(sqlite3_open(event_db().c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const auto keep_first = [](void* out, int columns, char** values, char**) {
      auto* text = static_cast<std::string*>(out);
      if (columns > 0 && text->empty() && values[0] != nullptr) *text = values[0];
      return 0;
    };
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), keep_first, &first, &error), SQLITE_OK)
        << statement << ": " << (error != nullptr ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
    return first;
  }

  grpc::Status list_events(vornapi::EventListReply* listed) {
    vornapi::EventListRequest span;
    span.set_endtime(std::numeric_limits<std::uint64_t>::max());
    return public_->EventList(context().get(), span, listed);
  }
};

TEST_F(ServerLegacyEventsTest, ALegacyTableThatCannotBeCopiedCostsOneStartOnly) {
  // An older server's table, without the detail column.
  std::filesystem::create_directories(event_db().parent_path());
  sql("CREATE TABLE events (epoch INTEGER, severity INTEGER, component_type TEXT, "
      "component_id TEXT);");
  sql("INSERT INTO events VALUES (1600000000, 10, 'pd', '3'), (1600000100, 20, 'dg', '1');");

  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_THAT(log(), HasSubstr("Failed to migrate data: no such column: detail"));
  EXPECT_THAT(log(), HasSubstr("Failed to initialize event DB"));
  vornapi::EventListReply listed;
  const grpc::Status refused = list_events(&listed);
  EXPECT_EQ(refused.error_message(), "Service not activated") << log();
  EXPECT_EQ(sql("SELECT count(*) FROM events_v2;"), "0");

  const std::size_t first_run = log().size();
  ASSERT_NO_FATAL_FAILURE(restart());
  const std::string second_run = log().substr(first_run);
  EXPECT_THAT(second_run, Not(HasSubstr("Migrating data")));
  EXPECT_THAT(second_run, Not(HasSubstr("Failed to initialize event DB")));

  // Activated: a drive claimed now is recorded and listed.
  vornapi::NVMeDriveListReply nvme;
  ASSERT_TRUE(public_->NVMeDriveList(context().get(), {}, &nvme).ok()) << log();
  ASSERT_GE(nvme.nvme_drives_size(), 1);
  std::vector<std::int32_t> pds;
  ASSERT_NO_FATAL_FAILURE(claim({nvme.nvme_drives(0).nqn()}, pds));
  listed.Clear();
  const grpc::Status served = list_events(&listed);
  ASSERT_TRUE(served.ok()) << served.error_message() << "\n" << log();
  EXPECT_THAT(event_texts(listed, {kPdCreated}),
              ElementsAre("10007 pd_id=" + std::to_string(pds.at(0))));

  // The legacy table is left as it was.
  EXPECT_EQ(sql("SELECT count(*) FROM events;"), "2");
  EXPECT_EQ(sql("SELECT group_concat(component_type) FROM events;"), "pd,dg");
}

}  // namespace
}  // namespace vorna
