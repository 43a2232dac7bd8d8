// The simulated kernel driver's own rules: what it accepts, what it keeps,
// how it fails, and how a machine description sets it up.
#include "vornaserver/sim/driver/sim_kernel_driver.h"

#include <gtest/gtest.h>

#include "tests/support/sim_fixture.h"
#include "vornaserver/platform/driver_requests.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/platform/os/seams.h"
#include "vornaserver/platform/pci_address.h"

namespace vorna {
namespace {

using namespace driver;
namespace driver_error = sim::driver_error;

// Every SimDriver test uses this machine. The empty kernel_driver section turns the driver on with
// its defaults, and the one PCI function is what the config-space test reads back. The device's
// PDOName is the only name IOCTL_BLK_CREATE accepts below.
const char* const kMachine = R"(
kernel_driver: {}
pci:
  - {address: '0000:03:00.0', vendor_id: 0x1234, device_id: 0x5678, class_code: 0x010802}
devices:
  - instance_id: 'SCSI\DISK\1'
    properties: {PDOName: '\Device\00000001'}
)";

// Sends requests straight through the handle seam, as the server's envelope does.
class SimDriver : public test::SimMachineTest {
 protected:
  void SetUp() override {
    SimMachineTest::SetUp();
    use_machine(kMachine);
    // The path comes from the driver's own options, so the handle opens whatever interface name
    // the machine gave the driver, for read and write and with the overlapped flag.
    handle = os::io().create_file(machine().kernel_driver()->options().interface_path,
                                  os::access::kGenericRead | os::access::kGenericWrite, 0,
                                  os::disposition::kOpenExisting, os::file_flag::kOverlapped);
    ASSERT_NE(handle, os::kInvalidHandle);
  }
  void TearDown() override {
    // The handle is closed before the base teardown, so it is released while the machine that
    // serves it still exists.
    os::io().close_handle(handle);
    SimMachineTest::TearDown();
  }

  // The request's Windows error (0 on success); `out` receives the output.
  os::DWord send(DWord code, std::span<const Byte> record, std::span<Byte> out = {}) {
    // The envelope carries the request code and record, and every envelope goes through the single
    // control code kMiniportProcessServiceIrp, so the driver tells requests apart only by the code
    // inside.
    const auto in = Envelope::build(code, record);
    os::DWord returned = 0;
    // The byte count in `returned` is not checked, so a caller must size `out` to what the request
    // expects; the version test shows a buffer one byte short being refused.
    if (os::io().device_io_control(handle, kMiniportProcessServiceIrp, in.data(),
                                   static_cast<os::DWord>(in.size()), out.data(),
                                   static_cast<os::DWord>(out.size()), &returned, nullptr)) {
      return 0;
    }
    // A failed call leaves its Windows error as the last error, which becomes the result, so 0
    // always means success.
    return os::get_last_error();
  }
  os::DWord send_u32(DWord code, std::uint32_t value) { return send(code, U32Record{value}.encode()); }
  std::uint32_t alloc_id() {
    std::array<Byte, 4> out{};
    // `out` starts zeroed, so a failed allocation is recorded as a test failure and then decodes
    // as id 0.
    EXPECT_EQ(send(IOCTL_ALLOC_ID, {}, out), 0u);
    return U32Record::decode(out).value;
  }
  // This is a valid two-member group of 1000 blocks on drive ids 0 and 1. The tests change one
  // field at a time to make it invalid.
  DriveGroupRecord group(std::uint32_t dg) {
    DriveGroupRecord g;
    g.dg_id = dg;
    g.size_blocks = 1000;
    g.member_count = 2;
    g.state = 1;
    g.raid_mode = 2;
    g.members[0] = member_word(0, 1);
    g.members[1] = member_word(1, 1);
    return g;
  }
  VirtualDriveRecord virtual_drive(std::uint32_t dg, std::uint32_t vd, std::uint64_t first,
                                   std::uint64_t blocks) {
    VirtualDriveRecord v;
    v.dg_id = dg;
    v.vd_id = vd;
    v.first_block = first;
    v.blocks = blocks;
    v.nqn = "nqn.vd";
    // The driver accepts a stripe shift of 5; the group test shows that 10 is refused.
    v.stripe_shift = 5;
    return v;
  }

  os::Handle handle = os::kInvalidHandle;
};

TEST_F(SimDriver, InstanceIdsAreSharedAndFreedOnlyByTheirOwner) {
  // `fake` comes from IOCTL_ALLOC_ID alone, and `block` comes from creating a block device. Both
  // draw from one pool of ids, so the two must differ.
  const std::uint32_t fake = alloc_id();
  BlockDeviceRecord blk;
  blk.pdo_name = u"\\Device\\00000001";
  std::array<Byte, BlockDeviceRecord::kSize> out{};
  ASSERT_EQ(send(IOCTL_BLK_CREATE, blk.encode(), out), 0u);
  const std::uint32_t block = BlockDeviceRecord::decode(out).instance;
  EXPECT_NE(block, fake);
  // A second block device on the same PDO name is refused as existing, and a name missing from the
  // machine's device list is not found.
  EXPECT_EQ(send(IOCTL_BLK_CREATE, blk.encode(), out), driver_error::kExists);
  blk.pdo_name = u"\\Device\\99999999";
  EXPECT_EQ(send(IOCTL_BLK_CREATE, blk.encode(), out), os::err::kFileNotFound);

  // An id can only be released the way it was taken. IOCTL_FREE_ID will not free a block device's
  // id, and IOCTL_BLK_DESTROY will not free an allocated one.
  EXPECT_EQ(send_u32(IOCTL_FREE_ID, block), driver_error::kNotFound);
  EXPECT_EQ(send_u32(IOCTL_BLK_DESTROY, fake), driver_error::kNotFound);
  // Id 32 is outside the pool of 32 ids, so it is refused as a bad parameter rather than reported
  // as not found.
  EXPECT_EQ(send_u32(IOCTL_FREE_ID, 32), os::err::kInvalidParameter);
  EXPECT_EQ(send_u32(IOCTL_FREE_ID, fake), 0u);
  EXPECT_EQ(send_u32(IOCTL_FREE_ID, fake), driver_error::kNotFound);
  EXPECT_EQ(send_u32(IOCTL_BLK_DESTROY, block), 0u);

  // Both ids are free again at this point, so 32 allocations fill the pool exactly and the 33rd
  // finds none.
  for (int i = 0; i < 32; ++i) alloc_id();
  std::array<Byte, 4> id{};
  EXPECT_EQ(send(IOCTL_ALLOC_ID, {}, id), driver_error::kNoResources);
}

TEST_F(SimDriver, GroupsAndVirtualDrivesAreCheckedAndKeptInOrder) {
  // The members: two drives the driver has attached.
  ASSERT_EQ(alloc_id(), 0u);
  ASSERT_EQ(alloc_id(), 1u);
  EXPECT_EQ(send(IOCTL_DG_CREATE, group(0).encode()), 0u);
  EXPECT_EQ(send(IOCTL_DG_CREATE, group(0).encode()), driver_error::kExists);
  struct Bad {
    const char* what;
    DriveGroupRecord g;
  };
  std::vector<Bad> bad_groups;
  // Each bad record starts from group 1 rather than 0. That way its only fault is the field
  // changed below, and not a clash with the group already created.
  auto g = group(1);
  g.dg_id = 4;
  bad_groups.push_back({"dg id beyond the GPU's four", g});
  g = group(1);
  g.raid_mode = 4;  // RAID 5 needs one parity drive
  bad_groups.push_back({"parity disagrees with the mode", g});
  g = group(1);
  g.members[2] = member_word(2, 1);
  bad_groups.push_back({"member beyond the count", g});
  g = group(1);
  g.state = 0;
  bad_groups.push_back({"unknown state", g});
  for (const auto& b : bad_groups) {
    EXPECT_EQ(send(IOCTL_DG_CREATE, b.g.encode()), os::err::kInvalidParameter) << b.what;
  }
  auto bytes = group(1).encode();
  // The byte is changed after encoding, so this checks the driver's own reading of a reserved byte
  // that no record field sets.
  bytes[5] = 1;  // a byte that must be zero
  EXPECT_EQ(send(IOCTL_DG_CREATE, bytes), os::err::kInvalidParameter);

  std::array<Byte, VirtualDriveRecord::kSize> out{};
  // Group 1 was never created. 990 plus 11 blocks ends at 1001, one past the 1000-block group,
  // while 990 plus 10 ends exactly on its last block and is accepted once the stripe shift is back
  // to 5.
  EXPECT_EQ(send(IOCTL_VD_CREATE, virtual_drive(1, 1, 0, 10).encode(), out), driver_error::kNotFound);
  EXPECT_EQ(send(IOCTL_VD_CREATE, virtual_drive(0, 1, 990, 11).encode(), out), os::err::kInvalidParameter);
  auto v = virtual_drive(0, 1, 990, 10);
  v.stripe_shift = 10;
  EXPECT_EQ(send(IOCTL_VD_CREATE, v.encode(), out), os::err::kInvalidParameter);
  EXPECT_EQ(send(IOCTL_VD_CREATE, virtual_drive(0, 1, 990, 10).encode(), out), 0u);
  // The output returns the stored record, which equals the sent one field for field.
  EXPECT_EQ(VirtualDriveRecord::decode(out), virtual_drive(0, 1, 990, 10));

  // The group stays while a virtual drive lives on it.
  EXPECT_EQ(send_u32(IOCTL_DG_DESTROY, 0), driver_error::kBusy);
  // virtual_drive_key(0, 1) names the drive by its group and drive id. This resume record is
  // refused even though the drive exists.
  EXPECT_EQ(send(IOCTL_VD_RESUME, VdResumeRecord{virtual_drive_key(0, 1), 2}.encode()), os::err::kInvalidParameter);
  EXPECT_EQ(send_u32(IOCTL_VD_DESTROY, virtual_drive_key(0, 1)), 0u);
  EXPECT_EQ(send_u32(IOCTL_VD_DESTROY, virtual_drive_key(0, 1)), driver_error::kNotFound);
  // Once its only virtual drive is gone the group can be destroyed, and a later reset of it finds
  // nothing.
  EXPECT_EQ(send_u32(IOCTL_DG_DESTROY, 0), 0u);
  EXPECT_EQ(send_u32(IOCTL_DG_RESET, 0), driver_error::kNotFound);
}

TEST_F(SimDriver, PciAccessMustBeAlignedInsideTheSpaceAndFitItsWidth) {
  const std::uint64_t f = pack_pci_address(0, 3, 0, 0);
  std::array<Byte, 4> out{};
  // Offset 0x08 holds the revision byte beneath the three-byte class code, so class code 0x010802
  // over revision 0 reads as 0x01080200.
  EXPECT_EQ(send(IOCTL_PCI_CONFIG_READ, PciConfigRecord{f, 0x08, 0, 4}.encode(), out), 0u);
  EXPECT_EQ(U32Record::decode(out).value, 0x01080200u);
  const PciConfigRecord refused[] = {
      {f, 0x02, 0, 4},        // unaligned
      {f, 0xFFE, 0, 4},       // beyond the space
      {f, 0x00, 0, 3},        // no such width
      {f | 1ull << 41, 0, 0, 4},  // bits above the domain
  };
  for (const auto& r : refused) {
    EXPECT_EQ(send(IOCTL_PCI_CONFIG_READ, r.encode(), out), os::err::kInvalidParameter);
  }
  // 0x12345 needs 17 bits, which cannot fit a 2-byte write whose largest value is 0xFFFF.
  EXPECT_EQ(send(IOCTL_PCI_CONFIG_WRITE, PciConfigRecord{f, 0x40, 0x12345, 2}.encode()),
            os::err::kInvalidParameter);
  // The identification registers keep their values; an absent function reads all ones.
  EXPECT_EQ(send(IOCTL_PCI_CONFIG_WRITE, PciConfigRecord{f, 0x00, 0xFFFF, 2}.encode()), 0u);
  // The write reported success, yet a direct read of the machine's PCI space still gives the
  // vendor id 0x1234 from the description.
  EXPECT_EQ(machine().pci().read(f, 0, 2), 0x1234u);
  // Nothing is described at device 7, so the read still succeeds and returns 0xFFFFFFFF.
  EXPECT_EQ(send(IOCTL_PCI_CONFIG_READ, PciConfigRecord{pack_pci_address(0, 7, 0, 0), 0, 0, 4}.encode(), out), 0u);
  EXPECT_EQ(U32Record::decode(out).value, 0xFFFFFFFFu);
}

TEST_F(SimDriver, WriteHooksSeeWhatTheServerWrote) {
  const std::uint64_t f = pack_pci_address(0, 3, 0, 0);
  std::vector<std::uint32_t> seen;
  // The hook receives offset, width and value in that order, exactly as the request carried them.
  machine().pci().set_write_hook(f, [&](std::uint32_t offset, std::uint32_t width, std::uint32_t value) {
    seen = {offset, width, value};
  });
  EXPECT_EQ(send(IOCTL_PCI_CONFIG_WRITE, PciConfigRecord{f, 0x58, 0x03C0, 2}.encode()), 0u);
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{0x58, 2, 0x03C0}));
}

TEST_F(SimDriver, InjectedFailuresHitWellFormedRequestsTheGivenNumberOfTimes) {
  auto* driver = machine().kernel_driver();
  driver->faults().fail(IOCTL_GET_VERSION, os::err::kGenFailure, 2);
  std::array<Byte, 64> out{};
  // A 63-byte output buffer makes the request malformed. It is refused before the injected fault
  // is consulted and uses up neither of the two failures.
  EXPECT_EQ(send(IOCTL_GET_VERSION, {}, std::span(out).first(63)), os::err::kInvalidParameter);
  EXPECT_EQ(send(IOCTL_GET_VERSION, {}, out), os::err::kGenFailure);
  EXPECT_EQ(send(IOCTL_GET_VERSION, {}, out), os::err::kGenFailure);
  EXPECT_EQ(send(IOCTL_GET_VERSION, {}, out), 0u);
  // Only the request that got through counts as handled; the refused and failed ones do not.
  EXPECT_EQ(driver->handled(IOCTL_GET_VERSION), 1);
}

TEST(SimDriverDescription, SetsUpOrRefusesTheDriver) {
  test::TempDir root;
  std::string error;
  // The parse result is dereferenced directly, so every description here must parse, and any
  // refusal comes from SimMachine::create.
  auto parse = [&](const std::string& yaml) { return *sim::MachineDescription::parse(yaml, &error); };

  // A description with no kernel_driver section builds a machine with no driver.
  auto none = sim::SimMachine::create(parse("windows: {}"), {root.path(), true}, &error);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->kernel_driver(), nullptr);
  none.reset();

  auto pending = sim::SimMachine::create(
      parse("kernel_driver: {completion: pending, cpu_count: 8, present: false}"), {root.path(), true}, &error);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->kernel_driver()->options().pending);
  EXPECT_EQ(pending->kernel_driver()->options().cpu_count, 8u);
  // The adapter node is in the device tree even with present set to false.
  EXPECT_TRUE(pending->device_tree().has_device("ROOT\\SCSIADAPTER\\0000"));
  pending.reset();

  const std::pair<const char*, const char*> refused[] = {
      {"kernel_driver: {completion: later}", "completion"},
      {"kernel_driver: {version: '" "0123456789012345678901234567890123456789012345678901234567890123" "'}", "63 bytes"},
      {"pci: [{address: '0000:03:00'}]", "unreadable address"},
      {"pci: [{address: '0000:03:00.0'}, {address: '0000:03:00.0'}]", "twice"},
      {"pci: [{address: '0000:03:00.0', capabilities: [{id: 1, at: 0x41}]}]", "capability list"},
  };
  // Each bad description yields no machine, and the error must contain the phrase paired with it.
  for (const auto& [yaml, reason] : refused) {
    EXPECT_EQ(sim::SimMachine::create(parse(yaml), {root.path(), true}, &error), nullptr) << yaml;
    EXPECT_NE(error.find(reason), std::string::npos) << error;
  }
}

TEST(SimDriverDescription, DefaultMachineHasTheDriverAndTheSkuFunction) {
  const auto description = sim::MachineDescription::embedded_default();
  test::TempDir root;
  std::string error;
  auto machine = sim::SimMachine::create(description, {root.path(), true}, &error);
  ASSERT_TRUE(machine) << error;
  ASSERT_NE(machine->kernel_driver(), nullptr);
  EXPECT_EQ(machine->kernel_driver()->options().description, "Vorna Virtual NVMe Controller");
  // An absent function would read 0xFF for one byte, so reading 0xC0 shows that the embedded
  // description sets up this function.
  EXPECT_EQ(machine->pci().read(pack_pci_address(0, 0xff, 0x1e, 3), 0x94, 1), 0xC0u);
}

}  // namespace
}  // namespace vorna
