/*
 * Tests of volume and disk state in a machine with two 64 MiB SCSI disks, numbered 4 and 7, and
 * one volume spread over both with the letter G. They check the extent and device-number layouts,
 * the lock held by one handle across dismount and close, disk attributes that make a disk
 * read-only or take it offline, and volume enumeration. Every test runs after SetUp has installed
 * that machine. Calls go through os::io and os::volumes, with the control helper wrapping
 * device_io_control.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "tests/support/sim_fixture.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/platform/os/seams.h"
#include "vornaserver/platform/os/volume_layouts.h"

namespace vorna {
namespace {

namespace storage = os::storage;

// The volume's first extent is 8 MiB at 1 MiB on disk a. Its second is 4 MiB at 2 MiB on disk b,
// so extent 1 reports disk number 7.
constexpr const char* kVolumeStateMachine = R"(
scsi_disks:
  - {id: a, vendor: 'V', product: 'A', size: 64MiB, disk_number: 4,
     identifiers: [{type: naa, hex: '6001e5a0000000000000000000000001'}]}
  - {id: b, vendor: 'V', product: 'B', size: 64MiB, disk_number: 7,
     identifiers: [{type: naa, hex: '6001e5a0000000000000000000000002'}]}
volumes:
  - guid: '{00000000-0000-0000-0000-0000000000ab}'
    mount_points: ['G:\']
    extents: [{disk: a, offset: 1MiB, length: 8MiB}, {disk: b, offset: 2MiB, length: 4MiB}]
)";
const char* kVolume = "\\\\?\\Volume{00000000-0000-0000-0000-0000000000ab}";

class SimVolumeState : public test::SimMachineTest {
 protected:
  void SetUp() override {
    test::SimMachineTest::SetUp();
    use_machine(kVolumeStateMachine);
  }
  os::Handle open(const char* path, os::DWord access) {
    return os::io().create_file(path, access, 3, os::disposition::kOpenExisting, 0);
  }
  // Sends an ioctl with optional buffers. When the caller does not want the returned byte count,
  // it goes to a local variable.
  bool control(os::Handle h, os::DWord code, const void* in = nullptr, os::DWord in_size = 0,
               void* out = nullptr, os::DWord out_size = 0, os::DWord* returned = nullptr) {
    os::DWord n = 0;
    return os::io().device_io_control(h, code, in, in_size, out, out_size, returned ? returned : &n,
                                      nullptr);
  }
};

TEST_F(SimVolumeState, ExtentsAndDeviceNumbersAreLaidOutAsOnTheHost) {
  const auto volume = open(kVolume, 0);
  std::vector<std::uint8_t> out(storage::kVolumeDiskExtentsSize);
  os::DWord returned = 0;
  // Room for one extent of two: the count, and "more data".
  EXPECT_FALSE(control(volume, storage::ioctl::kGetVolumeDiskExtents, nullptr, 0, out.data(),
                       static_cast<os::DWord>(out.size()), &returned));
  EXPECT_EQ(os::get_last_error(), os::err::kMoreData);
  // Even a short buffer receives the extent count, 2, in its first bytes.
  EXPECT_EQ(out[0], 2);
  out.assign(8 + 2 * 24, 0);
  ASSERT_TRUE(control(volume, storage::ioctl::kGetVolumeDiskExtents, nullptr, 0, out.data(),
                      static_cast<os::DWord>(out.size()), &returned));
  EXPECT_EQ(returned, 56u);
  storage::DiskExtent second{};
  // The second extent begins after the header and one 24-byte extent.
  std::memcpy(&second, out.data() + 8 + 24, sizeof second);
  EXPECT_EQ(second.disk_number, 7u);
  EXPECT_EQ(second.starting_offset, 2 << 20);
  EXPECT_EQ(second.extent_length, 4 << 20);
  // A handle opened for queries only cannot lock.
  EXPECT_FALSE(control(volume, storage::ioctl::kLockVolume));
  EXPECT_EQ(os::get_last_error(), os::err::kAccessDenied);
  os::io().close_handle(volume);

  // Disk number 7 is disk b. Read access is enough to query its number.
  const auto disk = open("\\\\.\\PHYSICALDRIVE7", os::access::kGenericRead);
  storage::DeviceNumber number{};
  ASSERT_TRUE(control(disk, storage::ioctl::kGetDeviceNumber, nullptr, 0, &number, sizeof number));
  EXPECT_EQ(number.device_type, storage::kFileDeviceDisk);
  EXPECT_EQ(number.device_number, 7u);
  os::io().close_handle(disk);
}

TEST_F(SimVolumeState, OneHandleHoldsTheLockUntilItUnlocksOrCloses) {
  const auto first = open(kVolume, os::access::kGenericRead);
  const auto second = open(kVolume, os::access::kGenericRead);
  ASSERT_TRUE(control(first, storage::ioctl::kLockVolume));
  EXPECT_FALSE(control(second, storage::ioctl::kLockVolume));
  EXPECT_EQ(os::get_last_error(), os::err::kAccessDenied);
  // A handle that does not hold the lock cannot unlock it, and gets kNotLocked rather than
  // kAccessDenied.
  EXPECT_FALSE(control(second, storage::ioctl::kUnlockVolume));
  EXPECT_EQ(os::get_last_error(), os::err::kNotLocked);
  ASSERT_TRUE(control(first, storage::ioctl::kDismountVolume));
  EXPECT_FALSE(machine().storage().volume(kVolume)->mounted());
  // Closing the holding handle releases the lock, which is logged as "unlock on close", so the
  // second handle can then lock.
  os::io().close_handle(first);
  EXPECT_TRUE(control(second, storage::ioctl::kLockVolume));
  os::io().close_handle(second);
  // The log records refusals as well as grants, in call order.
  EXPECT_EQ(machine().storage().log().entries(),
            (std::vector<std::string>{std::string("lock ") + kVolume,
                                      std::string("lock refused ") + kVolume,
                                      std::string("dismount ") + kVolume,
                                      std::string("unlock on close ") + kVolume,
                                      std::string("lock ") + kVolume,
                                      std::string("unlock on close ") + kVolume}));
  // Opened again, the volume is mounted again.
  os::io().close_handle(open(kVolume, 0));
  EXPECT_TRUE(machine().storage().volume(kVolume)->mounted());
}

TEST_F(SimVolumeState, AttributesNeedAWritableHandleAndTakeEffect) {
  storage::SetDiskAttributes request{};
  request.version = storage::kSetDiskAttributesVersion;
  request.attributes = request.attributes_mask = storage::kDiskAttributeReadOnly;
  const auto reader = open("\\\\.\\PHYSICALDRIVE4", os::access::kGenericRead);
  // Changing attributes needs write access, even though the request itself is well formed.
  EXPECT_FALSE(control(reader, storage::ioctl::kSetDiskAttributes, &request, sizeof request));
  EXPECT_EQ(os::get_last_error(), os::err::kAccessDenied);
  os::io().close_handle(reader);

  const auto disk = open("\\\\.\\PHYSICALDRIVE4", os::access::kGenericRead | os::access::kGenericWrite);
  auto bad = request;
  // Any version other than kSetDiskAttributesVersion is refused as a bad parameter.
  bad.version = 32;
  EXPECT_FALSE(control(disk, storage::ioctl::kSetDiskAttributes, &bad, sizeof bad));
  EXPECT_EQ(os::get_last_error(), os::err::kInvalidParameter);
  ASSERT_TRUE(control(disk, storage::ioctl::kSetDiskAttributes, &request, sizeof request));
  std::vector<char> sector(512, 'x');
  os::DWord n = 0;
  os::Overlapped at{};
  // With the read-only attribute set, writes fail as write-protected while reads of the same
  // sector still succeed.
  EXPECT_FALSE(os::io().write_file(disk, sector.data(), 512, &n, &at));
  EXPECT_EQ(os::get_last_error(), os::err::kWriteProtect);
  EXPECT_TRUE(os::io().read_file(disk, sector.data(), 512, &n, &at));

  // Offline: the volume is gone from the host's view, and so is its letter.
  request.attributes = request.attributes_mask = storage::kDiskAttributeOffline;
  ASSERT_TRUE(control(disk, storage::ioctl::kSetDiskAttributes, &request, sizeof request));
  char name[64] = {};
  // Disk a holds part of the only volume, so taking it offline leaves no volume to list, open or
  // give a letter. The drive bitmask drops to 0.
  EXPECT_EQ(os::volumes().find_first_volume(name, sizeof name), os::kInvalidHandle);
  EXPECT_EQ(os::get_last_error(), os::err::kNoMoreFiles);
  EXPECT_EQ(open(kVolume, 0), os::kInvalidHandle);
  EXPECT_EQ(os::volumes().get_logical_drives(), 0u);
  os::io().close_handle(disk);
}

// Two callers changing different attributes of one disk at once: neither
// change may undo the other.
TEST_F(SimVolumeState, ConcurrentAttributeChangesKeepEachOthersBits) {
  const auto disk = machine().storage().disk("b");
  ASSERT_NE(disk, nullptr);
  std::atomic<int> lost{0};
  auto toggle = [&](std::uint64_t bit) {
    storage::SetDiskAttributes request{};
    request.version = storage::kSetDiskAttributesVersion;
    // The mask limits each request to this thread's own bit. Any change to the other thread's bit
    // would show up as a lost update.
    request.attributes_mask = bit;
    for (int i = 0; i < 20000; ++i) {
      request.attributes = (i % 2 == 0) ? bit : 0;
      if (disk->request(storage::ioctl::kSetDiskAttributes, &request, sizeof request, nullptr, 0)
              .error != os::err::kSuccess) {
        ++lost;
      }
      // Only this caller changes `bit`: it must read back as just written.
      if ((disk->attributes() & bit) != request.attributes) ++lost;
    }
  };
  std::thread offline(toggle, storage::kDiskAttributeOffline);
  std::thread read_only(toggle, storage::kDiskAttributeReadOnly);
  offline.join();
  read_only.join();
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(disk->attributes(), 0u);
}

TEST_F(SimVolumeState, VolumeSearchNamesEveryVolumeOnce) {
  char small[8] = {};
  // Eight bytes cannot hold the volume name, so the search does not start.
  EXPECT_EQ(os::volumes().find_first_volume(small, sizeof small), os::kInvalidHandle);
  EXPECT_EQ(os::get_last_error(), os::err::kFilenameExceedsRange);
  char name[128] = {};
  const auto search = os::volumes().find_first_volume(name, sizeof name);
  ASSERT_NE(search, os::kInvalidHandle);
  // The search returns the volume name with a trailing backslash.
  EXPECT_EQ(std::string(name), std::string(kVolume) + "\\");
  // The machine has one volume, so the next call ends the search.
  EXPECT_FALSE(os::volumes().find_next_volume(search, name, sizeof name));
  EXPECT_EQ(os::get_last_error(), os::err::kNoMoreFiles);
  EXPECT_TRUE(os::volumes().find_volume_close(search));
  // A handle that has already been closed cannot be closed a second time.
  EXPECT_FALSE(os::volumes().find_volume_close(search));
  // G is the seventh letter, so its drive appears as bit 6 of the mask.
  EXPECT_EQ(os::volumes().get_logical_drives(), 1u << ('G' - 'A'));
}

}  // namespace
}  // namespace vorna
