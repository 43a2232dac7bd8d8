// Drive groups on memory drives next to a simulated GPU, for the
// consistency-check code: groups of any level and health, virtual drives
// laid out one after the other, and the events recorded meanwhile.
#pragma once

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/gpu/gpu_machine_test.h"
#include "tests/raid/group_drives.h"
#include "tests/support/process_cleaner_scope.h"
#include "vornaserver/events/event_db.h"
#include "vornaserver/raid/vorna_drive_group.h"

namespace vorna::test {

using RecordedEvent = std::pair<std::uint64_t, EventKeys>;

class CcGroupsTest : public GpuMachineTest {
 protected:
  static constexpr std::uint64_t kGroupBlocks = std::uint64_t{1} << 16;

  void TearDown() override {
    cleaner_.run();
    GpuMachineTest::TearDown();
  }

  // A group of `members` drives of which the last `lost` are gone.
  std::shared_ptr<VornaDriveGroup> group(std::int32_t dg_id, std::int32_t mode,
                                         std::size_t members, std::size_t lost = 0,
                                         CcLink cc = {}) {
    std::vector<PhysicalDrivePtr> drives;
    for (std::size_t i = 0; i < members; ++i) {
      const bool gone = i + lost >= members;
      const auto flags = static_cast<std::uint32_t>(vornapi::PDF_USED) |
                         (gone ? static_cast<std::uint32_t>(vornapi::PDF_DISABLED) : 0u);
      drives.push_back(group_drive(next_pd_++, vornapi::PDT_NVME_PCI, flags));
    }
    return VornaDriveGroup::Create(dg_id, mode, kGroupBlocks, std::move(drives), page, nullptr,
                                   0, 0x1234, kSyncComplete, vornapi::DGIT_BACKGROUND, vornapi::RBS_NORMAL,
                                   std::move(cc));
  }

  // A virtual drive of `blocks` blocks after the group's last one.
  static VornaVirtualDrive* add_vd(VornaDriveGroup& g, std::int32_t vd_id, std::uint64_t blocks) {
    vornapi::VirtualDriveConfig c;
    c.set_vd_id(vd_id);
    c.set_block_offset(g.used_block_num());
    c.set_block_num(blocks);
    c.set_nqn("nqn.vd" + std::to_string(vd_id));
    c.set_model("SER0001");
    c.set_serial("0123456789ABCDEF");
    c.set_fw_rev("0.01");
    return g.CreateVD(c);
  }

  // The events recorded since the last call (or since the case began).
  std::vector<RecordedEvent> new_events() {
    std::vector<EventRecord> all;
    EXPECT_EQ(VornaEventDB::GetInstance()->ListEvents(
                  0, std::numeric_limits<std::uint64_t>::max(), 0, all),
              0);
    std::vector<RecordedEvent> out;
    for (std::size_t i = seen_events_; i < all.size(); ++i) {
      out.emplace_back(all[i].event_type, all[i].keys);
    }
    seen_events_ = all.size();
    return out;
  }

 private:
  ProcessCleanerScope cleaner_;
  std::int32_t next_pd_ = 0;
  std::size_t seen_events_ = 0;
};

}  // namespace vorna::test
