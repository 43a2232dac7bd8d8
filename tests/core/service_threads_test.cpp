// The service's own threads working together on the simulated machine: what
// the GPU reports reaches the worker, the worker's changes reach the GPU
// thread through a real kick, and a rebuild the GPU finishes ends with the
// group whole again and saved.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "tests/core/service_machine.h"
#include "tests/support/log_capture.h"

namespace vorna {
namespace {

using namespace vornapi;  // NOLINT: the schema's state and flag names read best bare
using namespace std::chrono_literals;

class ServiceThreads : public test::ServiceMachineTest {
 protected:
  // The worker runs once a second; a generous bound keeps a loaded machine
  // from failing the case, and a working one returns at the first change.
  static bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }
  // Reads under the service lock, as a request would.
  template <typename F>
  static auto locked(VornaService& s, F read) {
    std::lock_guard lock(s.mutex());
    return read();
  }
  const vornapi::PhysicalDriveConfig& stored_drive(int pd_id) {
    return config().message().pd_map_v3().at(pd_id);
  }
  test::LogCapture log;
};

TEST_F(ServiceThreads, AFailedMemberIsReplacedByTheSpareAndItsRebuildMakesTheGroupWhole) {
  add_drive(0, 0);
  add_drive(1, 0);
  add_drive(2);
  (*config().message().mutable_pd_map_v3())[2].set_flags(PDF_HOTSPARE);
  (*config().message().mutable_hotspares())[-1].add_pd_guids(guid(2));
  add_group(0, DGM_RAID1, {0, 1}, 1);
  save_as_previous_run();

  VornaService& s = new_service();
  ASSERT_EQ(s.Activate(false), 0);
  IPCPage* page = Access::ipc_page(s);
  const std::uint64_t first_run = locked(s, [&] { return page->current_version; });
  const auto failed = locked(s, [&] { return s.pd_map().at(guid(1)); });
  const auto spare = locked(s, [&] { return s.pd_map().at(guid(2)); });

  // The GPU finds member 1 failed.
  locked(s, [&] { page->pd_state[failed->instance()] = 3; });
  ASSERT_TRUE(eventually([&] {
    return locked(s, [&] { return s.dg_map().at(0)->members()[1] == spare; });
  })) << "the spare never took the failed member's slot";

  locked(s, [&] {
    EXPECT_EQ(failed->state(), PDS_UNCONFIGURED_BAD);  // out of the group, still bad
    EXPECT_EQ(spare->state(), PDS_REBUILD);
    EXPECT_EQ(s.dg_map().at(0)->state(), DGS_RECOVERY);
    EXPECT_EQ(stored_drive(2).flags() & PDF_HOTSPARE, 0u);
  });
  EXPECT_TRUE(log.contains(spdlog::level::warn, "DG0/PD1(Inst:" +
                                                    std::to_string(failed->instance()) +
                                                    ") failed reported by GPU"));
  EXPECT_TRUE(log.contains(spdlog::level::info, "DG0: replace failed PD1 with PD2"));
  // The worker's kick was taken up by the GPU thread: a new run with the
  // swapped member in the active record.
  ASSERT_TRUE(eventually([&] {
    return locked(s, [&] {
      return page->current_version > first_run &&
             page->current_version == page->requested_version;
    });
  }));

  // The GPU reports the rebuild onto the spare finished.
  locked(s, [&] {
    page->rebuild_members[0] = static_cast<std::uint8_t>(spare->instance());
    page->rebuild_member_count = 1;
    page->cc_pos = 4000;
    page->cc_end = 4000;
    page->cc_dg_id = 0;
  });
  ASSERT_TRUE(eventually([&] {
    return locked(s, [&] { return s.dg_map().at(0)->state() == DGS_OPTIMAL; });
  })) << "the group never became whole";
  locked(s, [&] {
    page->cc_dg_id = -1;
    EXPECT_EQ(spare->state(), PDS_ONLINE);
  });

  s.Stop();
  EXPECT_FALSE(Access::gpu_thread(s).joinable());
  EXPECT_FALSE(Access::worker_thread(s).joinable());

  // The next start finds the group as it was left: the spare a member.
  restart_process();
  VornaService& again = new_service();
  ASSERT_EQ(again.Activate(false), 0);
  locked(again, [&] {
    ASSERT_EQ(again.dg_map().count(0), 1u);
    EXPECT_EQ(again.dg_map().at(0)->state(), DGS_OPTIMAL);
    EXPECT_EQ(again.dg_map().at(0)->members()[1]->guid(), guid(2));
  });
  again.Stop();
}

}  // namespace
}  // namespace vorna
