// A drive pulled from its bay stays out across a restart of the server and
// is pushed back only afterwards: the restarted server brings it back as it
// does a drive pushed back while it ran (a member of a degraded group is
// rebuilt, a drive whose group has moved on is a free drive again).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/vd_server_test.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;
using namespace test;

constexpr const char* kPlugBackNvme0 = "nqn.2023-06.dev.vornasim:nvme:VSN0000000000000001";
constexpr const char* kPlugBackNvme1 = "nqn.2023-06.dev.vornasim:nvme:VSN0000000000000002";
constexpr const char* kPlugBackNvme2 = "nqn.2023-06.dev.vornasim:nvme:VSN0000000000000003";
// What each drive gives the group: room for the virtual drive, and a
// rebuild walks no more than that.
constexpr std::uint64_t kPlugBackDriveBytes = 16ull << 20;
constexpr std::uint64_t kPlugBackVdBytes = 8ull << 20;
constexpr std::uint64_t kHotPlugged = 10009;

class ServerPlugBackTest : public VdServerTest<> {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start()); }

  // PD 0 on nvme0 and PD 1 on nvme1 in RAID1 group 0, PD 2 on nvme2 free;
  // the virtual drive holds the pattern of seed 5.
  void raid1_with_a_free_drive() {
    std::vector<std::int32_t> pds;
    ASSERT_NO_FATAL_FAILURE(claim({kPlugBackNvme0, kPlugBackNvme1, kPlugBackNvme2}, pds, kPlugBackDriveBytes));
    ASSERT_EQ(pds, (std::vector<std::int32_t>{0, 1, 2}));
    ASSERT_NO_FATAL_FAILURE(build_group(vornapi::DGM_RAID1, {0, 1}, kPlugBackVdBytes));
    ASSERT_TRUE(vd_ok("vd-write", 0, kPlugBackVdBytes, 5));
  }

  // Pulls nvme1 (PD 1), lets `while_out` act on the degraded group, restarts
  // the server, sees PD 1 still missing, and pushes nvme1 back.
  template <typename WhileOut>
  void pull_restart_and_push_back(WhileOut while_out) {
    ASSERT_EQ(control("unplug nvme1"), "ok");
    ASSERT_TRUE(wait_for_drive(1, vornapi::PDS_MISSING)) << log();
    ASSERT_NO_FATAL_FAILURE(while_out());
    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_EQ(drive(1).state(), vornapi::PDS_MISSING) << log();
    ASSERT_TRUE(hot_plug_events(1).empty());
    ASSERT_EQ(control("plug nvme1"), "ok");
  }

  bool wait_for_drive(std::int32_t pd_id, vornapi::PhysicalDriveState state) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      if (drive(pd_id).state() == state) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // The hot-plug events (10009) recorded for `pd_id`.
  std::vector<std::map<std::string, std::string>> hot_plug_events(std::int32_t pd_id) {
    vornapi::EventListRequest span;
    span.set_endtime(std::numeric_limits<std::uint64_t>::max());
    vornapi::EventListReply listed;
    std::vector<std::map<std::string, std::string>> out;
    EXPECT_TRUE(public_->EventList(context().get(), span, &listed).ok());
    for (const auto& event : listed.event_list()) {
      if (event.event_type() != kHotPlugged) continue;
      std::map<std::string, std::string> keys(event.event_keys().begin(), event.event_keys().end());
      if (keys["pd_id"] == std::to_string(pd_id)) out.push_back(std::move(keys));
    }
    return out;
  }
};

TEST_F(ServerPlugBackTest, AMemberPushedBackAfterARestartIsRebuilt) {
  ASSERT_NO_FATAL_FAILURE(raid1_with_a_free_drive());
  ASSERT_NO_FATAL_FAILURE(pull_restart_and_push_back([] {}));

  vornapi::DriveGroupInfo seen;
  ASSERT_TRUE(wait_for_group(vornapi::DGS_OPTIMAL, 120s, &seen))
      << vornapi::DriveGroupState_Name(seen.state()) << ", PD1 "
      << vornapi::PhysicalDriveState_Name(drive(1).state()) << "\n"
      << log();
  EXPECT_EQ(std::vector<std::int32_t>(seen.pd_ids().begin(), seen.pd_ids().end()),
            (std::vector<std::int32_t>{0, 1}));
  EXPECT_EQ(drive(1).state(), vornapi::PDS_ONLINE);
  EXPECT_EQ(hot_plug_events(1).size(), 1u);
  // The rebuild really put the data on it: read with its partner pulled.
  ASSERT_EQ(control("unplug nvme0"), "ok");
  ASSERT_TRUE(wait_for_drive(0, vornapi::PDS_MISSING)) << log();
  EXPECT_TRUE(vd_ok("vd-read", 0, kPlugBackVdBytes, 5));
}

TEST_F(ServerPlugBackTest, ADriveWhoseGroupMovedOnIsFreeWhenPushedBackAfterARestart) {
  ASSERT_NO_FATAL_FAILURE(raid1_with_a_free_drive());
  ASSERT_NO_FATAL_FAILURE(pull_restart_and_push_back([&] {
    // PD 2 becomes group 0's hotspare and takes PD 1's place.
    vornapi::PhysicalDriveEditRequest edit;
    edit.set_pd_id(2);
    edit.set_attr("hotspare");
    edit.set_val("0");
    vornapi::PhysicalDriveEditReply edited;
    const grpc::Status status = public_->PhysicalDriveEdit(context().get(), edit, &edited);
    ASSERT_TRUE(status.ok()) << status.error_message();
    vornapi::DriveGroupInfo seen;
    ASSERT_TRUE(wait_for_group(vornapi::DGS_OPTIMAL, 120s, &seen)) << log();
    ASSERT_EQ(std::vector<std::int32_t>(seen.pd_ids().begin(), seen.pd_ids().end()),
              (std::vector<std::int32_t>{0, 2}));
  }));

  ASSERT_TRUE(wait_for_drive(1, vornapi::PDS_UNCONFIGURED_GOOD)) << log();
  EXPECT_EQ(drive(1).dg_id(), -1);
  EXPECT_EQ(hot_plug_events(1).size(), 1u);
  EXPECT_EQ(group().state(), vornapi::DGS_OPTIMAL);
}

}  // namespace
}  // namespace vorna
