// Member drives for drive-group tests: memory drives whose kind, spinning
// media, trim result, queue geometry and doorbell forwarding a case sets.
#pragma once

#include <memory>
#include <string>

#include "tests/support/test_drives.h"

namespace vorna::test {

class GroupDrive : public MemoryDrive {
 public:
  using MemoryDrive::MemoryDrive;

  bool is_rotational() override { return rotational; }
  int dealloc() override {
    ++deallocs;
    return dealloc_result;
  }
  std::int32_t get_member_param() override { return member_param; }

  void set_queue(std::int32_t queue_len, std::int32_t lba_shift) {
    queue_len_ = queue_len;
    lba_shift_ = lba_shift;
  }
  void set_dblfwd(bool on) { dblfwd_ = on; }

  bool rotational = false;
  int dealloc_result = 0;
  int deallocs = 0;
  std::int32_t member_param = 1;
};

// A member drive `pd_id` (also its instance) with 2^20 usable sectors.
inline std::shared_ptr<GroupDrive> group_drive(std::int32_t pd_id,
                                               vornapi::PhysicalDriveType type,
                                               std::uint32_t flags) {
  auto d = std::make_shared<GroupDrive>(
      DriveServices{}, drive_entry(pd_id, "guid-" + std::to_string(pd_id), type, flags));
  d->bring_up(pd_id, std::uint64_t{1} << 20);
  return d;
}

}  // namespace vorna::test
