/*
 * Tests locating the volumes on a disk, setting a disk offline or read-only around locked and
 * dismounted volumes, and finding the disk behind a virtual drive, on a simulated machine with
 * four plain disks, two product disks and three volumes. The simulator records each storage
 * request as a text line. take_log drains that log, and on_each and join build the expected
 * sequences. The tests compare exact request order, the final disk attributes, retry counts and
 * sleep time of volume locking, and the log text of each failure. expect_nothing_left_open checks
 * that no volume search, volume lock or handle outlives a call.
 */
#include "vornaserver/platform/disk_volumes.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/sim_fixture.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/platform/os/volume_layouts.h"

namespace vorna {
namespace {

namespace storage = os::storage;

// "data1" holds V1 and half of V2, "data2" the other half of V2; "empty" holds none.
constexpr const char* kVolumesMachine = R"(
scsi_disks:
  - {id: sys, vendor: 'VORNASIM', product: 'System', size: 1GiB, disk_number: 0,
     identifiers: [{type: naa, hex: '6001e5a0000000000000000000000001'}]}
  - {id: data1, vendor: 'VORNASIM', product: 'Data1', size: 1GiB, disk_number: 1,
     identifiers: [{type: naa, hex: '6001e5a0000000000000000000000002'}]}
  - {id: data2, vendor: 'VORNASIM', product: 'Data2', size: 1GiB, disk_number: 2,
     identifiers: [{type: naa, hex: '6001e5a0000000000000000000000003'}]}
  - {id: empty, vendor: 'VORNASIM', product: 'Empty', size: 1GiB, disk_number: 3,
     identifiers: [{type: naa, hex: '6001e5a0000000000000000000000004'}]}
  # Disks the product's driver presents for virtual drives.
  - {id: vd1, vendor: 'VORNA', product: 'Virtual Drive', size: 64MiB, disk_number: 5,
     identifiers: [{type: t10, ascii: 'VORNA   nqn.2023-06.dev.vorna:vd:0001'}]}
  - {id: vd2, vendor: 'VORNA', product: 'Virtual Drive', size: 64MiB, disk_number: 6,
     identifiers: [{type: name, ascii: 'iqn.2023-06.dev.vorna:vd:0002'}]}
volumes:
  - guid: '{00000000-0000-0000-0000-0000000000c0}'
    mount_points: ['C:\']
    extents: [{disk: sys, offset: 1MiB, length: 512MiB}]
  - guid: '{00000000-0000-0000-0000-0000000000a1}'
    mount_points: ['E:\']
    extents: [{disk: data1, offset: 1MiB, length: 256MiB}]
  - guid: '{00000000-0000-0000-0000-0000000000a2}'
    mount_points: ['F:\']
    extents: [{disk: data1, offset: 512MiB, length: 256MiB}, {disk: data2, offset: 1MiB, length: 256MiB}]
)";

// Volume names match the GUIDs of the a1 and a2 volumes in kVolumesMachine.
const std::string kV1 = "\\\\?\\Volume{00000000-0000-0000-0000-0000000000a1}";
const std::string kV2 = "\\\\?\\Volume{00000000-0000-0000-0000-0000000000a2}";
// Device paths follow each disk's disk_number: 1, 2 and 3.
const std::string kData1 = "\\\\.\\PHYSICALDRIVE1";
const std::string kData2 = "\\\\.\\PHYSICALDRIVE2";
const std::string kEmpty = "\\\\.\\PHYSICALDRIVE3";

class DiskVolumes : public test::SimMachineTest {
 protected:
  void SetUp() override {
    test::SimMachineTest::SetUp();
    use_machine(kVolumesMachine);
  }
  sim::SimStorage& storage() { return machine().storage(); }
  // Returns the recorded storage requests and empties the log, so each check sees only the
  // requests made since the previous one.
  std::vector<std::string> take_log() {
    auto entries = storage().log().entries();
    storage().log().clear();
    return entries;
  }
  // Repeats ops for each volume in turn; on_each({"lock","dismount"},{kV1,kV2}) gives lock V1,
  // dismount V1, lock V2, dismount V2. An empty op stands for a "logical drives" entry that names
  // no volume.
  static std::vector<std::string> on_each(const std::vector<std::string>& ops,
                                          const std::vector<std::string>& volumes) {
    std::vector<std::string> out;
    for (const auto& v : volumes) {
      for (const auto& op : ops) out.push_back(op.empty() ? "logical drives" : op + " " + v);
    }
    return out;
  }
  // Concatenates the expected pieces in order.
  static std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }
  std::uint64_t attributes(const char* disk) { return storage().disk(disk)->attributes(); }
  // Checks that no volume search handle, volume lock or other handle is left after a call.
  void expect_nothing_left_open() {
    EXPECT_EQ(storage().open_volume_search_count(), 0u);
    EXPECT_FALSE(storage().volume(kV1)->locked());
    EXPECT_FALSE(storage().volume(kV2)->locked());
    EXPECT_EQ(machine().handles().open_handle_count(), 0u);
  }
};

TEST_F(DiskVolumes, FindsEveryVolumeWithAnExtentOnTheDisk) {
  struct Case {
    std::string disk;
    size_t volumes;
  };
  // data1 holds V1 and part of V2, data2 the rest of V2, and "empty" none, hence 2, 1 and 0.
  for (const Case& c : {Case{kData1, 2}, Case{kData2, 1}, Case{kEmpty, 0}}) {
    // UniqueHandle closes the disk handle at the end of each iteration, which the final
    // open-handle check relies on.
    UniqueHandle disk(os::io().create_file(c.disk, os::access::kGenericRead, 3,
                                           os::disposition::kOpenExisting, 0));
    ASSERT_TRUE(disk) << c.disk;
    EXPECT_EQ(open_disk_volumes(disk.get()).size(), c.volumes) << c.disk;
  }
  expect_nothing_left_open();
}

TEST_F(DiskVolumes, OfflineLocksAndDismountsAroundEachAttribute) {
  ASSERT_EQ(set_disk_offline(kData1, true), 0);
  const std::vector<std::string> lock = {"lock", "dismount"};
  const std::vector<std::string> unlock = {"unlock", ""};
  // Going offline sets read-only and then offline. Before each change every volume on the disk is
  // locked and dismounted, and after it each is unlocked and a logical-drives entry follows.
  EXPECT_EQ(take_log(), join({on_each(lock, {kV1, kV2}), {"set readonly data1"},
                              on_each(unlock, {kV1, kV2}), on_each(lock, {kV1, kV2}),
                              {"set offline data1"}, on_each(unlock, {kV1, kV2})}));
  EXPECT_EQ(attributes("data1"), storage::kDiskAttributeOffline | storage::kDiskAttributeReadOnly);
  expect_nothing_left_open();
  // The volumes of an offline disk are gone: V2 with it, though it spans data2 too.
  EXPECT_FALSE(disk_has_volume(kData2));

  // Back online: read-only goes first, then offline; the volumes were not there to lock.
  ASSERT_EQ(set_disk_offline(kData1, false), 0);
  // Coming back online no volume is locked, since the offline disk's volumes no longer exist.
  EXPECT_EQ(take_log(), (std::vector<std::string>{"clear readonly data1", "clear offline data1"}));
  EXPECT_EQ(attributes("data1"), 0u);
  EXPECT_TRUE(disk_has_volume(kData2));
  expect_nothing_left_open();
}

TEST_F(DiskVolumes, ReadOnlyIsSetWhileLockedAndClearedBeforeLocking) {
  ASSERT_EQ(set_disk_readonly(kData2, true), 0);
  // Setting read-only locks and dismounts V2 first, because the attribute must change while the
  // volume is held.
  EXPECT_EQ(take_log(), join({on_each({"lock", "dismount"}, {kV2}), {"set readonly data2"},
                              on_each({"unlock", ""}, {kV2})}));
  EXPECT_TRUE(storage().disk("data2")->read_only());

  ASSERT_EQ(set_disk_readonly(kData2, false), 0);
  // Clearing read-only comes first, then V2 is locked and dismounted and unlocked again.
  EXPECT_EQ(take_log(), join({{"clear readonly data2"}, on_each({"lock", "dismount"}, {kV2}),
                              on_each({"unlock", ""}, {kV2})}));
  EXPECT_FALSE(storage().disk("data2")->read_only());
  expect_nothing_left_open();
}

TEST_F(DiskVolumes, ADiskWithoutVolumesGetsTheAttributeRequestsAlone) {
  ASSERT_EQ(set_disk_offline(kEmpty, true), 0);
  // With no volumes on the disk only the attribute requests appear, still read-only before
  // offline.
  EXPECT_EQ(take_log(), (std::vector<std::string>{"set readonly empty", "set offline empty"}));
  ASSERT_EQ(set_disk_readonly(kEmpty, false), 0);
  EXPECT_EQ(take_log(), (std::vector<std::string>{"clear readonly empty"}));
}

TEST_F(DiskVolumes, AnUnopenableDiskIsRefusedAndARefusedAttributeIsLoggedOnly) {
  test::LogCapture log;
  // A disk that cannot be opened makes both setters return -11 and logs the open error.
  EXPECT_EQ(set_disk_offline("\\\\.\\PHYSICALDRIVE9", true), -11);
  EXPECT_EQ(set_disk_readonly("\\\\.\\PHYSICALDRIVE9", true), -11);
  EXPECT_TRUE(log.contains(spdlog::level::debug,
                           "failed to open devpath[\\\\.\\PHYSICALDRIVE9] LastError=2"));

  storage().faults("empty")->requests().fail(
      {storage::ioctl::kSetDiskAttributes, sim::kAnyProperty}, os::err::kAccessDenied, sim::kAlways);
  // Refused attribute requests are only logged: the setters still return 0 and the attributes stay
  // 0.
  EXPECT_EQ(set_disk_offline(kEmpty, true), 0);
  EXPECT_EQ(set_disk_offline(kEmpty, false), 0);
  // Going online logs a failed "Clear ... readonly" and then "Set ... online".
  for (const char* text : {"Set \\\\.\\PHYSICALDRIVE3 readonly failed. last error = 0x00000005",
                           "Set \\\\.\\PHYSICALDRIVE3 offline failed. last error = 0x00000005",
                           "Clear \\\\.\\PHYSICALDRIVE3 readonly failed. last error = 0x00000005",
                           "Set \\\\.\\PHYSICALDRIVE3 online failed. last error = 0x00000005"}) {
    EXPECT_TRUE(log.contains(spdlog::level::err, text)) << text;
  }
  EXPECT_EQ(attributes("empty"), 0u);
}

TEST_F(DiskVolumes, TheLockIsRetriedQuietlyAtFirst) {
  // The first four refusals of V1's lock are retried without a warning, and the fifth attempt
  // succeeds.
  storage().volume(kV1)->faults().fail(sim::VolumeRequest::kLock, os::err::kAccessDenied, 4);
  test::LogCapture log;
  ASSERT_EQ(set_disk_readonly(kData1, true), 0);
  EXPECT_FALSE(log.mentions("lock volume failed"));
  const auto entries = take_log();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "lock refused " + kV1), 4);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "lock " + kV1), 1);
  EXPECT_TRUE(storage().disk("data1")->read_only());
}

// A volume that stays in use is given up on, paced and bounded, and the
// attribute change still happens.
TEST_F(DiskVolumes, AVolumeThatStaysInUseDoesNotHoldTheCallerForever) {
  // V1's lock is refused on every attempt, so the retry limit is reached.
  storage().volume(kV1)->faults().fail(sim::VolumeRequest::kLock, os::err::kAccessDenied,
                                       sim::kAlways);
  test::LogCapture log;
  // The simulated clock only adds up sleep time, so the pacing is measured without real delay.
  const auto slept_before = machine().clock().total_slept();
  ASSERT_EQ(set_disk_readonly(kData1, true), 0);
  const auto entries = take_log();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "lock refused " + kV1), kLockVolumeAttempts);
  // A pause falls between attempts but not after the last one, hence kLockVolumeAttempts - 1
  // pauses.
  EXPECT_EQ(machine().clock().total_slept() - slept_before,
            std::chrono::milliseconds(kLockVolumePauseMs * (kLockVolumeAttempts - 1)));
  int warnings = 0;
  for (const auto& line : log.lines()) {
    if (line.level == spdlog::level::warn &&
        line.text == "lock volume failed. last error = 0x00000005") {
      ++warnings;
    }
  }
  // Only the refusals after the first four quiet ones are warned about.
  EXPECT_EQ(warnings, kLockVolumeAttempts - 4);
  // The expected text hard-codes 50, so it agrees with kLockVolumeAttempts only while that
  // constant stays 50.
  EXPECT_TRUE(log.contains(spdlog::level::err, "lock volume gave up after 50 attempts"));
  EXPECT_TRUE(storage().disk("data1")->read_only());
  // Giving up on V1 does not stop V2 from being locked.
  EXPECT_NE(std::find(entries.begin(), entries.end(), "lock " + kV2), entries.end());
}

TEST_F(DiskVolumes, DiskHasVolumeAnswersBusyWhenItCannotCheck) {
  EXPECT_TRUE(disk_has_volume(kData1));
  EXPECT_TRUE(disk_has_volume(kData2));
  EXPECT_FALSE(disk_has_volume(kEmpty));

  test::LogCapture log;
  // When the disk cannot be opened or its number cannot be read, the answer is true, so the disk
  // is treated as busy.
  EXPECT_TRUE(disk_has_volume("\\\\.\\PHYSICALDRIVE9"));
  EXPECT_TRUE(log.contains(spdlog::level::err,
                           "open \\\\.\\PHYSICALDRIVE9 failed. last error = 0x00000002"));
  storage().faults("empty")->requests().fail(
      {storage::ioctl::kGetDeviceNumber, sim::kAnyProperty}, os::err::kGenFailure, 1);
  // The device-number fault is set for one request only.
  EXPECT_TRUE(disk_has_volume(kEmpty));
  EXPECT_TRUE(log.contains(spdlog::level::err,
                           "\\\\.\\PHYSICALDRIVE3 IOCTL failed. last error = 0x0000001F"));
  // A volume whose extents cannot be read is skipped with its own line.
  storage().faults("data2")->requests().fail(
      {storage::ioctl::kGetVolumeDiskExtents, sim::kAnyProperty}, os::err::kGenFailure, sim::kAlways);
  // V2's extents cannot be read, but V1 still puts a volume on data1.
  EXPECT_TRUE(disk_has_volume(kData1));
  expect_nothing_left_open();
}

TEST_F(DiskVolumes, FindsTheDiskOfAVirtualDrive) {
  std::string path = "stale";
  // vd1 is found through its T10 identifier and vd2 through its name identifier, which starts
  // "iqn." in place of "nqn.".
  EXPECT_EQ(get_vd_physical_drive("nqn.2023-06.dev.vorna:vd:0001", path), 0);
  EXPECT_EQ(path, "\\\\.\\PHYSICALDRIVE5");
  EXPECT_EQ(get_vd_physical_drive("nqn.2023-06.dev.vorna:vd:0002", path), 0);
  EXPECT_EQ(path, "\\\\.\\PHYSICALDRIVE6");

  // No such disk: "N/A", whatever the path held before.
  path = "\\\\.\\PHYSICALDRIVE5";
  // On -2 the path is overwritten with "N/A".
  EXPECT_EQ(get_vd_physical_drive("nqn.2023-06.dev.vorna:vd:0003", path), -2);
  EXPECT_EQ(path, "N/A");
  // Not a disk of the product's driver, though its identifier would match.
  EXPECT_EQ(get_vd_physical_drive("6001e5a0000000000000000000000002", path), -2);
  EXPECT_EQ(get_vd_physical_drive("", path), -2);

  // A number that cannot be read leaves the interface path.
  storage().faults("vd1")->requests().fail(
      {storage::ioctl::kGetDeviceNumber, sim::kAnyProperty}, os::err::kGenFailure, 1);
  test::LogCapture log;
  // With the device number unreadable the call still returns 0 and gives the disk's interface
  // path; 31 is the same code shown as 0x0000001F elsewhere.
  EXPECT_EQ(get_vd_physical_drive("nqn.2023-06.dev.vorna:vd:0001", path), 0);
  EXPECT_EQ(path, storage().disk("vd1")->config().interface_path);
  EXPECT_TRUE(log.contains(spdlog::level::err, "error: 31"));
  expect_nothing_left_open();
}

TEST(MatchVdWwid, NamesTheVirtualDrivesDisk) {
  const std::string nqn = "nqn.2023-06.dev.vorna:vd:0001";
  struct Case {
    std::string wwid;
    std::string nqn;
    bool match;
  };
  const Case cases[] = {
      {nqn, nqn, true},
      {"iqn.2023-06.dev.vorna:vd:0001", nqn, true},  // "i" in place of the leading "n"
      {"t10.VORNA   " + nqn, nqn, true},              // any 12 characters, then the NQN
      {"eui.0123456" + nqn, nqn, false},              // 11 characters only
      {"iqn.2023-06.dev.vorna:vd:0002", nqn, false},
      {nqn + "x", nqn, false},
      {"", "", false},                                // empty texts never match
      {"t10.VORNA   ", "", false},
      {"i", "n", false},
      {"", nqn, false},
  };
  // "t10.VORNA   " is 12 characters and matches, while "eui.0123456" is 11 and does not, so a
  // match needs at least 12 characters before the NQN.
  for (const auto& c : cases) {
    EXPECT_EQ(match_vd_wwid(c.wwid, c.nqn), c.match) << '"' << c.wwid << "\" / \"" << c.nqn << '"';
  }
}

}  // namespace
}  // namespace vorna
