/*
 * Tests of the simulated machine's storage, driven through the os::io and os::volumes seams so
 * that each check sees a handle, an ioctl result or a last-error value in the same form host code
 * would. Most tests use the SimMachineTest fixture's default machine. use_machine replaces it with
 * one built from a YAML description, and an empty description reopens the same root. One test
 * drives sim::SparseBacking directly. The last test parses descriptions that SimMachine::create
 * must refuse, and checks that the error text names the reason.
 */
#include "vornaserver/sim/storage/sim_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "tests/support/sim_fixture.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/platform/os/seams.h"
#include "vornaserver/sim/storage/sim_backing.h"
#include "vornaserver/platform/os/storage_layouts.h"

namespace vorna {
namespace {

using os::DWord;
namespace storage = os::storage;

class SimStorage : public test::SimMachineTest {
 protected:
  // Opens an existing device path for both reading and writing. A failed open returns
  // os::kInvalidHandle, which several tests expect on purpose.
  os::Handle open(const std::string& path) {
    return os::io().create_file(path, os::access::kGenericRead | os::access::kGenericWrite, 3,
                                os::disposition::kOpenExisting, 0);
  }
  // Interface path of a disk named in the machine description. disk() is dereferenced without a
  // check, so the name must exist in the current machine.
  std::string path_of(const std::string& disk) {
    return machine().storage().disk(disk)->config().interface_path;
  }
};

TEST_F(SimStorage, DefaultMachineHasNvmeControllersAndASystemDisk) {
  auto& s = machine().storage();
  const auto controllers = s.nvme_controllers();
  // The default machine has at least three NVMe controllers. Every one of them must meet the
  // limits checked in the loop below.
  ASSERT_GE(controllers.size(), 3u);
  bool has_4k = false;
  for (const auto& c : controllers) {
    SCOPED_TRACE(c->id());
    const auto& cfg = c->config();
    EXPECT_TRUE(c->on_inbox_driver());
    EXPECT_NE(cfg.vendor_id, 0);
    // What the server requires of a member drive.
    EXPECT_GE(1u << cfg.mdts, 32u);
    EXPECT_EQ(cfg.mpsmin, 0);
    EXPECT_GE(cfg.io_queues, 4u);
    EXPECT_GE(cfg.max_queue_entries, 256u);
    ASSERT_EQ(cfg.namespaces.size(), 1u);
    EXPECT_GE(cfg.namespaces[0].size_bytes(), 1ull << 30);
    const auto block = cfg.namespaces[0].block_size();
    EXPECT_TRUE(block == 512 || block == 4096);
    has_4k |= block == 4096;
    EXPECT_NE(cfg.slot_address, 0u);
    // Port and disk paths carry the host's PnP prefixes, which the server matches on.
    EXPECT_TRUE(cfg.port_path.starts_with("\\\\?\\pci#ven_1e5a&dev_")) << cfg.port_path;
    EXPECT_TRUE(cfg.namespaces[0].disk_path.starts_with("\\\\?\\scsi#disk&ven_nvme&prod_"));
  }
  EXPECT_TRUE(has_4k);
  ASSERT_TRUE(s.disk("sys"));
  ASSERT_TRUE(s.disk("spare"));

  // The Windows directory lies on the volume of the system disk.
  os::WString windows, mount, volume;
  ASSERT_TRUE(os::volumes().windows_directory(windows));
  EXPECT_EQ(windows, u"C:\\Windows");
  ASSERT_TRUE(os::volumes().volume_path_name(windows, mount));
  EXPECT_EQ(mount, u"C:\\");
  ASSERT_TRUE(os::volumes().volume_name_for_mount_point(mount, volume));
  EXPECT_EQ(volume, u"\\\\?\\Volume{6b1f3c2e-58a4-4d0e-9b7a-2f41c0e5d9a1}\\");
  // The first volume lies wholly on one disk, and that disk is the one named "sys".
  EXPECT_EQ(s.volumes().at(0)->single_disk(), s.disk("sys"));
}

TEST_F(SimStorage, DiskBytesPersistInASparseFile) {
  const auto path = path_of("nvme0n1");
  auto h = open(path);
  ASSERT_NE(h, os::kInvalidHandle);
  std::vector<char> page(4096, 'p');
  os::Overlapped at{};
  at.offset = 512ull << 20;
  DWord n = 0;
  ASSERT_TRUE(os::io().write_file(h, page.data(), 4096, &n, &at));
  os::io().close_handle(h);

  use_machine("");  // the same root: a restart of the machine
  h = open(path);
  std::vector<char> back(4096);
  ASSERT_TRUE(os::io().read_file(h, back.data(), 4096, &n, &at));
  EXPECT_EQ(back, page);
  os::io().close_handle(h);

  const auto file = machine().storage().disk("nvme0n1")->backing().file();
  // The backing file is kept under the test root's sim directory, so it outlives the machine
  // object.
  EXPECT_TRUE(file.string().starts_with((root() / "sim").string()));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The apparent size is the whole 1 GiB disk. st_blocks counts 512-byte units, and after one 4
  // KiB write it stays below 1 MiB, which shows the file is sparse.
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), 1ull << 30);
  EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 1ull << 20);
}

// Reads see exactly what was written, whether the range is a hole, data the
// host has not put on its disk yet, punched out again, or a mix; a read that
// is all hole is answered without the page cache.
TEST(SparseBackingReads, SeeWrittenBytesAndZerosWhereverTheyAre) {
  test::TempDir dir;
  // A 64 MiB backing holds 16384 blocks of 4 KiB, so block 16383 is the last one.
  sim::SparseBacking backing(dir.path() / "member", 64ull << 20);
  constexpr std::uint64_t kBlock = 4096;
  std::vector<std::uint8_t> written(4 * kBlock);
  // Each byte's value depends on its position, so a block read from the wrong place would not
  // compare equal.
  for (std::size_t i = 0; i < written.size(); ++i) written[i] = static_cast<std::uint8_t>(i * 7 + 1);
  // Data at blocks 1000..1003 (not synced), punched at 1002.
  ASSERT_EQ(backing.write(1000 * kBlock, written.data(), written.size()), os::err::kSuccess);
  ASSERT_EQ(backing.zero(1002 * kBlock, kBlock), os::err::kSuccess);
  // Expected contents of one block: zeros, except blocks 1000, 1001 and 1003, which hold their
  // slice of written. For example, block 1003 is bytes 3*4096 to 4*4096 of written.
  const auto expected = [&](std::uint64_t block) {
    std::vector<std::uint8_t> b(kBlock, 0);
    if (block >= 1000 && block < 1004 && block != 1002) {
      std::copy_n(written.begin() + static_cast<std::ptrdiff_t>((block - 1000) * kBlock), kBlock, b.begin());
    }
    return b;
  };
  struct Case {
    const char* what;
    std::uint64_t first;
    std::uint64_t blocks;
  };
  // Each case is a first block and a block count. "hole then data" covers 990..1001, and "data
  // then hole" covers 1003..1007, with only 1003 holding data.
  const Case cases[] = {
      {"a hole", 10, 32},          {"the file's last blocks", 16383, 1},
      {"data", 1000, 2},           {"the punched block", 1002, 1},
      {"hole then data", 990, 12}, {"data then hole", 1003, 5},
      {"all of it", 0, 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Two pieces, split inside the range, filled with junk first.
    std::vector<std::uint8_t> a(c.blocks * kBlock / 2 + 512, 0xEE), b(c.blocks * kBlock - a.size(), 0xEE);
    std::vector<std::span<std::uint8_t>> pieces{a, b};
    // The false argument is used here for a read: the range is scattered into a and then b, in
    // order.
    ASSERT_EQ(backing.transfer(false, c.first * kBlock, pieces), os::err::kSuccess);
    // The pieces are rejoined so that each block can be compared against expected() at its own
    // offset.
    std::vector<std::uint8_t> got(a);
    got.insert(got.end(), b.begin(), b.end());
    for (std::uint64_t i = 0; i < c.blocks; ++i) {
      ASSERT_TRUE(std::equal(got.begin() + static_cast<std::ptrdiff_t>(i * kBlock),
                             got.begin() + static_cast<std::ptrdiff_t>((i + 1) * kBlock),
                             expected(c.first + i).begin()))
          << "block " << c.first + i;
    }
  }
}

TEST_F(SimStorage, TransfersFollowTheDiskGeometry) {
  auto h = open(path_of("spare"));
  char buffer[8192] = {};
  DWord n = 0;
  os::Overlapped at{};
  // Offset 100 is not a multiple of 512, so the read is refused as a bad parameter.
  at.offset = 100;
  EXPECT_FALSE(os::io().read_file(h, buffer, 512, &n, &at));
  EXPECT_EQ(os::get_last_error(), os::err::kInvalidParameter);
  at.offset = 0;
  // A length of 100 bytes is not a whole number of sectors, so it is refused in the same way.
  EXPECT_FALSE(os::io().read_file(h, buffer, 100, &n, &at));
  EXPECT_EQ(os::get_last_error(), os::err::kInvalidParameter);
  at.offset = 8ull << 30;
  EXPECT_FALSE(os::io().read_file(h, buffer, 512, &n, &at));
  EXPECT_EQ(os::get_last_error(), os::err::kSectorNotFound);
  // Sequential transfers move the file pointer.
  std::int64_t pos = 0;
  // With a null Overlapped, the read starts at the file pointer. Seeking to 4096 and then reading
  // 4096 bytes leaves the pointer at 8192.
  ASSERT_TRUE(os::io().set_file_pointer(h, 4096, &pos, os::seek::kBegin));
  ASSERT_TRUE(os::io().read_file(h, buffer, 4096, &n, nullptr));
  ASSERT_TRUE(os::io().set_file_pointer(h, 0, &pos, os::seek::kCurrent));
  EXPECT_EQ(pos, 8192);
  os::io().close_handle(h);
}

TEST_F(SimStorage, DevicePathsOpenInAnyCaseAndByDiskNumber) {
  auto& s = machine().storage();
  std::string upper = path_of("spare");
  // Upper-casing the whole interface path checks that lookup ignores case.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto h = open(upper);
  ASSERT_NE(h, os::kInvalidHandle);
  os::io().close_handle(h);
  const auto number = s.disk("spare")->config().disk_number;
  // The \\.\PHYSICALDRIVE form uses the disk_number from the disk's configuration.
  h = open("\\\\.\\PHYSICALDRIVE" + std::to_string(number));
  ASSERT_NE(h, os::kInvalidHandle);
  storage::LengthInformation length{};
  DWord n = 0;
  ASSERT_TRUE(os::io().device_io_control(h, storage::ioctl::kDiskGetLengthInfo, nullptr, 0,
                                         &length, sizeof(length), &n, nullptr));
  EXPECT_EQ(length.length, 8ll << 30);
  os::io().close_handle(h);
  // No disk has number 77, so the open fails and reports that the file was not found.
  EXPECT_EQ(open("\\\\.\\PHYSICALDRIVE77"), os::kInvalidHandle);
  EXPECT_EQ(os::get_last_error(), os::err::kFileNotFound);
}

std::string text_of(const std::optional<sim::PropertyValue>& value) {
  if (!value) return "<none>";
  os::WString wide;
  for (size_t k = 0; k + 1 < value->bytes.size(); k += 2) {
    const char16_t c = static_cast<char16_t>(value->bytes[k] | value->bytes[k + 1] << 8);
    if (c == 0) break;
    wide.push_back(c);
  }
  return os::to_utf8(wide);
}

TEST_F(SimStorage, DevicesAppearInTheDeviceTree) {
  // Controller n uses the default inbox driver, controller p uses the product driver, and s is a
  // plain SCSI disk. Each has a 1 MiB namespace or size.
  use_machine(R"(
nvme_controllers:
  - {id: n, pci_address: '0001:3b:00.0', slot_address: '0001:3a:02.0', numa_node: 1,
     vendor_id: 0x1e5a, device_id: 0x5001, model: 'Test NVMe', namespaces: [{size: 1MiB}]}
  - {id: p, pci_address: '0000:5e:00.0', driver: vorna, vendor_id: 0x1e5a, namespaces: [{size: 1MiB}]}
scsi_disks:
  - {id: s, vendor: 'SIMSTOR ', product: 'Plain', size: 1MiB}
)");
  auto& tree = machine().device_tree();
  auto& s = machine().storage();
  const auto& n = s.nvme_controller("n")->config();
  // A controller's single namespace appears as a disk named after the controller id followed by
  // n1, as nvme2n1 does for nvme2.
  const auto& disk = s.disk("nn1")->config();
  // The location comes from pci_address '0001:3b:00.0': segment 1, bus 0x3b = 59, device 0,
  // function 0. The slot '0001:3a:02.0' gives bus 58 and device 2.
  EXPECT_EQ(text_of(tree.property(n.instance_id, os::devpkey::kLocationInfo)),
            "PCI segment 1 bus 59, device 0, function 0");
  EXPECT_EQ(text_of(tree.property(n.instance_id, os::devpkey::kDriverInfPath)), "stornvme.inf");
  EXPECT_EQ(text_of(tree.property(n.instance_id, os::devpkey::kParent)), n.slot_instance_id);
  EXPECT_EQ(text_of(tree.property(n.slot_instance_id, os::devpkey::kLocationInfo)),
            "PCI segment 1 bus 58, device 2, function 0");
  EXPECT_EQ(text_of(tree.property(n.instance_id, os::devpkey::kPdoName)), n.pdo_name);
  EXPECT_EQ(tree.property(n.instance_id, os::devpkey::kNumaNode), sim::PropertyValue::uint32(1));
  EXPECT_EQ(text_of(tree.property(disk.instance_id, os::devpkey::kFriendlyName)), "Test NVMe");
  EXPECT_EQ(text_of(tree.property(disk.instance_id, os::devpkey::kParent)), n.instance_id);
  EXPECT_EQ(tree.device_of_interface(disk.interface_path), disk.instance_id);
  EXPECT_TRUE(disk.interface_path.starts_with("\\\\?\\scsi#disk&ven_nvme&prod_test_nvme#"));
  // The port path is built from vendor 0x1e5a and device 0x5001. The subsystem and revision fields
  // are zero-padded.
  EXPECT_TRUE(n.port_path.starts_with("\\\\?\\pci#ven_1e5a&dev_5001&subsys_00001e5a&rev_00#"));
  // The vendor's trailing space is kept, so the friendly name reads vendor, product, then " SCSI
  // Disk Device".
  EXPECT_EQ(text_of(tree.property(s.disk("s")->config().instance_id, os::devpkey::kFriendlyName)),
            "SIMSTOR Plain SCSI Disk Device");

  // On the product driver a controller shows its storage port and no disk.
  const auto& p = s.nvme_controller("p")->config();
  EXPECT_EQ(text_of(tree.property(p.instance_id, os::devpkey::kDriverDesc)), "Vorna NVMe Controller");
  // Under the product driver, the namespace's disk is not in the tree and its interface path does
  // not open, but the controller's port path does.
  EXPECT_FALSE(tree.has_device(s.disk("pn1")->config().instance_id));
  EXPECT_EQ(open(s.disk("pn1")->config().interface_path), os::kInvalidHandle);
  auto h = open(p.port_path);
  EXPECT_NE(h, os::kInvalidHandle);
  os::io().close_handle(h);
}

TEST_F(SimStorage, RemovedDeviceFailsItsHandlesAndCannotBeOpened) {
  auto& s = machine().storage();
  auto h = open(path_of("nvme2n1"));
  ASSERT_NE(h, os::kInvalidHandle);
  // Taking the controller away makes its already open disk handle fail both reads and ioctls,
  // without closing the handle.
  ASSERT_TRUE(s.set_present("nvme2", false));
  char page[4096];
  DWord n = 0;
  EXPECT_FALSE(os::io().read_file(h, page, sizeof(page), &n, nullptr));
  EXPECT_EQ(os::get_last_error(), os::err::kDeviceNotConnected);
  storage::LengthInformation length{};
  EXPECT_FALSE(os::io().device_io_control(h, storage::ioctl::kDiskGetLengthInfo, nullptr, 0,
                                          &length, sizeof(length), &n, nullptr));
  EXPECT_EQ(os::get_last_error(), os::err::kDeviceNotConnected);
  EXPECT_EQ(open(path_of("nvme2n1")), os::kInvalidHandle);
  EXPECT_EQ(open(s.nvme_controller("nvme2")->config().port_path), os::kInvalidHandle);
  // Events are delivered on another thread, so the history is read only after the queue drains.
  machine().device_events().wait_idle();
  const auto history = machine().device_events().history();
  const std::vector<sim::SimDeviceEvent> removal = {
      {sim::SimDeviceEvent::Kind::kInterfaceRemoval, os::interface_class::kDisk, path_of("nvme2n1")},
      {sim::SimDeviceEvent::Kind::kInterfaceRemoval, os::interface_class::kStoragePort,
       s.nvme_controller("nvme2")->config().port_path}};
  // Removing the controller posts exactly two removals: first the disk interface, then the storage
  // port. The comparison checks their order too.
  EXPECT_EQ(history, removal);
  // The system volume goes with its disk.
  s.set_present("sys", false);
  // The volume path is given without a trailing backslash. It stops opening once "sys" is gone.
  EXPECT_EQ(open("\\\\?\\Volume{6b1f3c2e-58a4-4d0e-9b7a-2f41c0e5d9a1}"), os::kInvalidHandle);

  s.set_present("nvme2", true);
  // Once the controller is present again, the handle opened before the removal reads again.
  EXPECT_TRUE(os::io().read_file(h, page, sizeof(page), &n, nullptr));
  os::io().close_handle(h);
}

// The controller checks protocol requests as strictly as the host's driver.
TEST_F(SimStorage, ProtocolRequestsAreChecked) {
  auto h = open(machine().storage().nvme_controller("nvme0")->config().port_path);
  struct Case {
    const char* name;
    std::uint32_t word;  // byte offset of the 32-bit word to change
    std::uint32_t value;
    DWord error;
  };
  const Case cases[] = {
      {"fine", 0, 49, os::err::kSuccess},
      {"another property", 0, 7, os::err::kNotSupported},
      {"another protocol", 8, 1, os::err::kNotSupported},
      {"data inside the protocol record", 24, 32, os::err::kInvalidParameter},
      {"data beyond the buffer", 28, 8192, os::err::kInvalidParameter},
      {"an unknown log page", 16, 9, os::err::kNotSupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> buffer(560, 0);
    // The baseline request. Bytes 24 and 28 hold 40 and 512, the two fields the "data" cases
    // change. 40 + 512 = 552 fits in the 560-byte buffer. Moving the start to 32 overlaps the
    // first 40 bytes, and a length of 8192 runs past the buffer.
    const std::uint32_t words[] = {49, 0, 3, 2, 2, 0, 40, 512};
    std::memcpy(buffer.data(), words, sizeof(words));
    // Each case overwrites exactly one 32-bit word, at the byte offset given in the case.
    std::memcpy(buffer.data() + c.word, &c.value, 4);
    DWord n = 0;
    const bool ok = os::io().device_io_control(h, storage::ioctl::kQueryProperty, buffer.data(), 560,
                                               buffer.data(), 560, &n, nullptr);
    // A request succeeds only in the "fine" case. On success it reports the whole 560-byte buffer
    // as returned.
    EXPECT_EQ(ok, c.error == os::err::kSuccess);
    if (!ok) EXPECT_EQ(os::get_last_error(), c.error);
    else EXPECT_EQ(n, 560u);
  }
  os::io().close_handle(h);
}

TEST_F(SimStorage, VolumeCallsCanFail) {
  auto& s = machine().storage();
  os::WString out;
  // Neither a directory on a drive with no volume nor a mount point without its trailing backslash
  // resolves.
  EXPECT_FALSE(os::volumes().volume_path_name(u"D:\\data", out));
  EXPECT_FALSE(os::volumes().volume_name_for_mount_point(u"C:", out));
  // The injected code 5 comes back as the last error of every windows_directory call until clear()
  // removes the fault.
  s.volume_faults().fail(sim::VolumeCall::kWindowsDirectory, 5, sim::kAlways);
  EXPECT_FALSE(os::volumes().windows_directory(out));
  EXPECT_EQ(os::get_last_error(), 5u);
  s.volume_faults().clear(sim::VolumeCall::kWindowsDirectory);
  EXPECT_TRUE(os::volumes().windows_directory(out));
}

TEST(SimStorageDescription, UnusableSectionsAreRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {"nvme_controllers: [{id: a}]", "needs a pci_address"},
      {"nvme_controllers: [{id: a, pci_address: '0000:03:00'}]", "is not a PCI address"},
      {"nvme_controllers: [{id: a, pci_address: '0000:03:00.0', namespaces: [{nsid: 1}]}]",
       "needs a size or nsze"},
      {"nvme_controllers: [{id: a, pci_address: '0000:03:00.0', driver: other}]", "driver is"},
      {"nvme_controllers: [{id: a, pci_address: '0000:03:00.0', mdts: 300}]", "too large"},
      {"nvme_controllers: [{id: a, pci_address: '0000:03:00.0', namespaces: [{size: 1MiB, lbads: 20}]}]",
       "give nsze"},
      {"scsi_disks: [{id: d}]", "needs a size"},
      {"scsi_disks: [{id: d, size: 1000}]", "whole number of sectors"},
      {"scsi_disks: [{id: d, size: 1MiB}, {id: d, size: 1MiB}]", "used twice"},
      {"scsi_disks: [{id: d, size: 1MiB, identifiers: [{type: naa}]}]", "needs 'ascii' or 'hex'"},
      {"scsi_disks: [{id: d, size: 1MiB, identifiers: [{type: naa, hex: 'xyz'}]}]", "not hexadecimal"},
      {"volumes: [{guid: '{6b1f3c2e-58a4-4d0e-9b7a-2f41c0e5d9a1}', extents: [{disk: none, length: 1}]}]",
       "no disk 'none'"},
      {"scsi_disks: [{id: d, size: 1MiB}]\nvolumes: [{guid: '{6b1f3c2e-58a4-4d0e-9b7a-2f41c0e5d9a1}', "
       "extents: [{disk: d, length: 2MiB}]}]",
       "beyond the end"},
  };
  test::TempDir dir;
  // Every description is valid YAML, so parse must succeed. Only create may refuse it, and its
  // error text must contain the fragment.
  for (const auto& [yaml, fragment] : cases) {
    SCOPED_TRACE(yaml);
    std::string error;
    auto description = sim::MachineDescription::parse(yaml, &error);
    ASSERT_TRUE(description) << error;
    auto machine = sim::SimMachine::create(*description, sim::SimOptions{dir.path(), true}, &error);
    EXPECT_FALSE(machine);
    EXPECT_NE(error.find(fragment), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace vorna
