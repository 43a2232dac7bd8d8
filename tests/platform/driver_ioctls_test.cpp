// Every request through its wrapper to the simulated driver and back: what
// the driver decoded, what the wrapper returns, and what it logs when the
// driver fails.
#include "vornaserver/platform/driver_ioctls.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "tests/support/driver_machine_test.h"
#include "vornaserver/platform/driver_ioctl.h"
#include "vornaserver/platform/driver_requests.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/platform/pci_device.h"

namespace vorna {
namespace {

using namespace driver;
using spdlog::level::err;

// kNqn is the key under which attach places the controller in the driver state, and under which
// the NQN-based requests find it.
constexpr const char* kNqn = "nqn.2014-08.org.example:ctrl1";
// Matches the disk interface path in kMachine, so block-device registration can find that device
// and read its PDOName property.
constexpr const char* kDiskPath = "\\\\?\\scsi#disk&ven_x&prod_y#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

// A disk whose PDO name the block-device registration finds.
const char* const kMachine = R"(
kernel_driver: {cpu_count: 24, version: 'drv-7.1'}
pci:
  - {address: '0000:03:00.0', vendor_id: 0x1234, device_id: 0x5678}
devices:
  - instance_id: 'SCSI\DISK&VEN_X&PROD_Y\1'
    properties: {PDOName: '\Device\00000042'}
    interfaces:
      - {class: disk, path: '\\?\scsi#disk&ven_x&prod_y#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}'}
)";

// Storage for internal I/O: a byte array.
class MemoryStorage final : public sim::ControllerStorage {
 public:
  // Zero-filled. read copies out.size() bytes starting at offset and write copies data to offset;
  // both report status 0. Tests inspect bytes directly afterwards.
  explicit MemoryStorage(size_t size) : bytes(size, 0) {}
  os::DWord read(std::uint64_t offset, std::span<Byte> out) override {
    std::copy_n(bytes.begin() + offset, out.size(), out.begin());
    return 0;
  }
  os::DWord write(std::uint64_t offset, std::span<const Byte> data) override {
    std::copy(data.begin(), data.end(), bytes.begin() + offset);
    return 0;
  }
  std::vector<Byte> bytes;
};

// send keeps a copy of the payload, protocol and ComID so the test can check what reached the
// drive. receive fills the whole buffer with 0x5A, which shows that the answer came back in full.
class SecurityEcho final : public sim::SecurityResponder {
 public:
  os::DWord send(std::uint8_t protocol, std::uint16_t com_id, std::span<const Byte> payload) override {
    last.assign(payload.begin(), payload.end());
    last_protocol = protocol;
    last_com_id = com_id;
    return 0;
  }
  os::DWord receive(std::uint8_t, std::uint16_t, std::span<Byte> out) override {
    std::fill(out.begin(), out.end(), Byte{0x5A});
    return 0;
  }
  std::vector<Byte> last;
  std::uint8_t last_protocol = 0;
  std::uint16_t last_com_id = 0;
};

// Tests reach the driver through the handle h and read captured messages through log.
class DriverRequests : public test::DriverMachineTest {
 protected:
  std::string machine_yaml() const override { return kMachine; }

  // A controller the driver knows after `queries` unanswered queries.
  std::shared_ptr<MemoryStorage> attach(int queries = 0) {
    // The storage is 1 MiB, so capacity is 1048576 / 512 = 2048 sectors, the figure the query
    // tests expect. The shared pointer lets a test inspect the bytes after the driver state has
    // taken its copy. queries_before_known sets how many queries answer -12 before the controller
    // becomes known.
    auto storage = std::make_shared<MemoryStorage>(1 << 20);
    driver().with_state([&](sim::DriverState& s) {
      sim::SimController c;
      c.identity.nqn = kNqn;
      c.identity.register_base = 0xFE000000;
      c.identity.capacity_sectors = (1 << 20) / 512;
      c.identity.io_queues = 8;
      c.identity.doorbell_stride = 4;
      c.identity.queue_length = 1023;
      c.identity.max_transfer_pages = 32;
      c.identity.lba_shift = 9;
      c.identity.model = "Model";
      c.identity.serial = "Serial";
      c.identity.timeout_ms = 30000;
      c.queries_before_known = queries;
      c.storage = storage;
      s.controllers[kNqn] = c;
    });
    return storage;
  }

  // Three members, each built by member_word from its index and 1.
  DriveGroupRecord group(std::uint32_t dg_id) {
    DriveGroupRecord g;
    g.dg_id = dg_id;
    g.size_blocks = 1 << 20;
    g.parity_drives = 1;
    g.member_count = 3;
    g.state = 1;
    g.raid_mode = 4;
    for (std::uint16_t i = 0; i < 3; ++i) g.members[i] = member_word(i, 1);
    return g;
  }

  // The model is 40 spaces, which fills the record's 40-byte model field.
  VirtualDriveRecord virtual_drive(std::uint32_t dg_id, std::uint32_t vd_id) {
    VirtualDriveRecord v;
    v.dg_id = dg_id;
    v.vd_id = vd_id;
    v.blocks = 1024;
    v.nqn = "nqn.2021-01.io.example:vd";
    v.model = std::string(40, ' ');
    v.stripe_shift = 6;
    v.redundant = 1;
    return v;
  }

  // Runs f on the driver state and returns its result, so one helper serves both to change the
  // state and to read it.
  template <class F>
  auto state(F f) {
    return driver().with_state(f);
  }
};

// One pass over all 32 requests in an order a server would send them; each
// record is checked as the driver decoded it.
TEST_F(DriverRequests, EveryRequestRoundTripsThroughTheDriver) {
  // Memory: the driver describes its DMA pools and buffers, and mapping
  // follows the driver's regions.
  std::array<Byte, kDmaPoolDescriptionSize> pool{};
  // Wrappers return 0 on success.
  EXPECT_EQ(ioctl_get_dma_pool(h, pool), 0);
  EXPECT_EQ(pool[0], 4);  // the default machine's four nodes
  PreallocMemTable table;
  EXPECT_EQ(ioctl_get_prealloc_mem(h, table), 0);
  EXPECT_NE(table.addresses[0], 0u);
  std::vector<Byte> region(8192);
  // The region is registered at 0x100000 with 8192 bytes. Address 0x101000 is 0x1000 into it, so
  // mapping it must return region.data() + 4096.
  state([&](sim::DriverState& s) { s.memory.push_back({0x100000, region.data(), region.size()}); });
  void* mapped = ioctl_map_addr(h, 0x101000, 4096);
  EXPECT_EQ(mapped, region.data() + 4096);
  // Unmapping must remove the only mapping.
  ioctl_unmap_addr(h, 0x101000, mapped, 4096);
  EXPECT_TRUE(state([](sim::DriverState& s) { return s.mappings.empty(); }));
  // After the clear, the final no-error check covers only the requests that follow.
  log.clear();

  // System facts.
  EXPECT_EQ(ioctl_get_cpu_nr(h), 24);
  std::string version;
  EXPECT_EQ(ioctl_get_version(h, version), 0);
  EXPECT_EQ(version, "drv-7.1");
  // The four counters come back in the order they were set.
  state([](sim::DriverState& s) { s.counters = {5, 1, 7, 2}; });
  TestInfoRecord info;
  EXPECT_EQ(ioctl_get_test_info(h, info), 0);
  EXPECT_EQ(info, (TestInfoRecord{5, 1, 7, 2}));

  // A controller: unknown until attached, then known with an instance.
  ControllerRecord c;
  c.nqn = kNqn;
  // -12 means the driver does not know the NQN yet.
  EXPECT_EQ(ioctl_query_pci_nvme(h, c), -12);
  const auto storage = attach();
  EXPECT_EQ(ioctl_query_pci_nvme(h, c), 0);
  EXPECT_EQ(c.nqn, kNqn);
  EXPECT_EQ(c.capacity_sectors, 2048u);
  EXPECT_EQ(c.io_queues, 8u);
  EXPECT_EQ(c.queue_length, 1023u);
  EXPECT_EQ(c.model, "Model");
  EXPECT_EQ(c.timeout_ms, 30000u);
  // The controller's instance id is reused by the doorbell, reset, I/O and security requests
  // below.
  const std::uint32_t ctrl = c.instance;
  EXPECT_EQ(ioctl_forcekmem_set(h, kNqn), 0);
  EXPECT_EQ(ioctl_set_dg_id(h, kNqn, 1), 0);
  EXPECT_EQ(ioctl_dblfw_setup(h, DoorbellForwardRecord{ctrl, 4, 1}), 0);
  EXPECT_EQ(ioctl_pci_nvme_reset(h, 1, ctrl), 0);
  // Each earlier request must have left its effect in the driver state.
  state([&](sim::DriverState& s) {
    EXPECT_TRUE(s.forced_kernel_memory.count(kNqn));
    EXPECT_EQ(s.dg_id_of_nqn.at(kNqn), 1u);
    auto& ctl = s.controllers.at(kNqn);
    EXPECT_EQ(ctl.doorbell_forwarding, (DoorbellForwardRecord{ctrl, 4, 1}));
    EXPECT_EQ(ctl.resets, 1);
  });
  EXPECT_EQ(ioctl_dblfw_clear(h, ctrl), 0);

  // Internal I/O: the write's data follows the header, the read's comes back.
  std::vector<Byte> data(600);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<Byte>(i * 7);
  // The fields are drive id, instance, direction, buffer address, offset and length, so this
  // writes 600 bytes at offset 4096.
  InternalIoHeader io{3, ctrl, InternalIoHeader::kWrite, reinterpret_cast<std::uint64_t>(data.data()),
                      4096, data.size()};
  EXPECT_EQ(ioctl_pci_internal_io(h, io), 0);
  // 16 bytes of envelope, the 40-byte header, then the 600 data bytes copied from the buffer.
  EXPECT_EQ(driver().received().back().size(), 16u + 40 + 600);
  std::vector<Byte> back(600);
  io.direction = InternalIoHeader::kRead;
  io.buffer_address = reinterpret_cast<std::uint64_t>(back.data());
  // A read sends the header alone; the bytes written at offset 4096 come back into the second
  // buffer.
  EXPECT_EQ(ioctl_pci_internal_io(h, io), 0);
  EXPECT_EQ(driver().received().back().size(), 16u + 40);
  EXPECT_EQ(back, data);

  // Security exchanges go to the drive's responder (through the envelope as
  // the Opal transport sends them).
  auto sed = std::make_shared<SecurityEcho>();
  state([&](sim::DriverState& s) { s.security[ctrl] = sed; });
  const auto send = SecuritySendRecord{ctrl, 1, 0x07FE, {1, 2, 3}}.encode();
  os::DWord error = 0;
  // The raw driver_ioctl returns nonzero on success, unlike the wrappers, which return 0.
  EXPECT_NE(driver_ioctl(h->handle(), IOCTL_SECURITY_SEND, send.data(), send.size(), nullptr, 0, &error), 0);
  EXPECT_EQ(sed->last, (std::vector<Byte>{1, 2, 3}));
  EXPECT_EQ(sed->last_com_id, 0x07FE);
  const auto recv = SecurityReceiveRecord{ctrl, 1, 1}.encode();
  std::array<Byte, 512> answer{};
  EXPECT_NE(driver_ioctl(h->handle(), IOCTL_SECURITY_RECV, recv.data(), recv.size(), answer.data(), 512, &error), 0);
  // The last byte is 0x5A, so all 512 bytes of the answer arrived.
  EXPECT_EQ(answer[511], 0x5A);

  // PCI configuration space.
  PciDevice pci{pack_pci_address(0, 3, 0, 0), h};
  // Bus 3, device 0, function 0 is the PCI entry in kMachine; offset 0 reads its vendor id 0x1234.
  EXPECT_EQ(pci.read16(0x00), 0x1234);
  // Writing a configuration word and reading it back checks that the write reached the simulated
  // device.
  EXPECT_EQ(pci.write16(0x04, 0x0006), 0);
  EXPECT_EQ(pci.read16(0x04), 0x0006);

  // A fake drive and a block device share the instance ids with the controller.
  const int fake = ioctl_alloc_id(h);
  EXPECT_GE(fake, 0);
  BlockDeviceRecord blk;
  blk.path = kDiskPath;
  // Registration fills pdo_name from the device tree and clears the path's first character.
  EXPECT_EQ(ioctl_blk_create(h, blk), 0);
  EXPECT_EQ(blk.pdo_name, u"\\Device\\00000042");
  EXPECT_EQ(blk.path[0], '\0');
  std::set<std::uint32_t> ids{ctrl, static_cast<std::uint32_t>(fake), blk.instance};
  // Three distinct ids show that the controller, the fake drive and the block device draw from one
  // id space.
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(ioctl_blk_reset(h, 0, blk.instance), 0);

  // A drive group with a virtual drive, resumed, reset, then taken down in order.
  const auto g = group(0);
  EXPECT_EQ(ioctl_dg_create(h, g), 0);
  const auto v = virtual_drive(0, 5);
  EXPECT_EQ(ioctl_vd_create(h, v), 0);
  DriveGroupResumeRecord resume{0, 2, 1, g.members};
  EXPECT_EQ(ioctl_dg_resume(h, resume), 0);
  // virtual_drive_key(0, 5) is the key under which the virtual drive of group 0 with id 5 is
  // stored.
  EXPECT_EQ(ioctl_vd_resume(h, VdResumeRecord{virtual_drive_key(0, 5), 1}), 0);
  EXPECT_EQ(ioctl_dg_reset(h, 0), 0);
  state([&](sim::DriverState& s) {
    EXPECT_EQ(s.drive_groups.at(0).created, g);
    EXPECT_EQ(s.drive_groups.at(0).resumed, resume);
    EXPECT_EQ(s.drive_groups.at(0).resets, 1);
    EXPECT_EQ(s.virtual_drives.at(virtual_drive_key(0, 5)).record, v);
    EXPECT_EQ(s.virtual_drives.at(virtual_drive_key(0, 5)).ready, 1u);
  });
  // The virtual drive is removed before its group, then the block device, the fake id and the
  // controller.
  EXPECT_EQ(ioctl_vd_destroy(h, virtual_drive_key(0, 5)), 0);
  EXPECT_EQ(ioctl_dg_destroy(h, 0), 0);

  EXPECT_EQ(ioctl_blk_destroy(h, blk.instance), 0);
  EXPECT_EQ(ioctl_free_id(h, static_cast<std::uint32_t>(fake)), 0);
  EXPECT_EQ(ioctl_pci_nvme_ctrler_disable(h, ctrl), 0);
  // Deallocating trims the whole controller; it stays attached.
  EXPECT_EQ(ioctl_pci_nvme_dealloc(h, ctrl), 0);
  // Deallocating zeroes the whole 1 MiB of storage.
  EXPECT_EQ(storage->bytes, std::vector<Byte>(1 << 20, 0));
  // One id stays in use: the controller's own instance, because it remains attached.
  EXPECT_EQ(state([](sim::DriverState& s) { return s.ids.in_use(); }), 1u);

  // Every entry of the request table must have been handled at least once, and no step may have
  // logged an error.
  for (const auto& spec : kRequests) EXPECT_GT(driver().handled(spec.code), 0) << spec.name;
  for (const auto& line : log.lines()) EXPECT_NE(line.level, err) << line.text;
}

TEST_F(DriverRequests, EachWrapperLogsTheDriversErrorOnce) {
  attach();
  struct Case {
    DWord code;
    std::function<int()> send;  // the wrapper's result as an int (0 for a pointer or nothing)
    std::string log;
  };
  ControllerRecord c;
  c.nqn = kNqn;
  std::array<Byte, kDmaPoolDescriptionSize> pool{};
  PreallocMemTable table;
  std::string version = "untouched";
  TestInfoRecord info;
  BlockDeviceRecord blk;
  blk.path = kDiskPath;
  InternalIoHeader io{0, 0, InternalIoHeader::kRead, 0, 0, 0};
  const std::vector<Case> cases = {
      {IOCTL_GET_DMA_POOL, [&] { return ioctl_get_dma_pool(h, pool); }, "Failed to get DMA pool, error = 31"},
      {IOCTL_MAP_ADDR, [&] { return ioctl_map_addr(h, 1, 2) == nullptr ? -5 : 0; }, "Failed to map address, error = 31"},
      {IOCTL_UNMAP_ADDR, [&] { ioctl_unmap_addr(h, 1, nullptr, 2); return -5; }, "Failed to unmap address, error = 31"},
      {IOCTL_GET_PREALLOC_MEM, [&] { return ioctl_get_prealloc_mem(h, table); }, "Failed to get prealloc memory, error = 31"},
      {IOCTL_QUERY_PCI_NVME, [&] { return ioctl_query_pci_nvme(h, c); }, std::string("Failed to query pci-nvme ") + kNqn + ", error = 31"},
      {IOCTL_PCI_NVME_DEALLOC, [&] { return ioctl_pci_nvme_dealloc(h, 0); }, "IOCTL_PCI_NVME_DEALLOC with error 31"},
      {IOCTL_PCI_NVME_RESET, [&] { return ioctl_pci_nvme_reset(h, 0, 0); }, "IOCTL_PCI_NVME_RESET with error 31"},
      {IOCTL_ALLOC_ID, [&] { return ioctl_alloc_id(h); }, "Failed to alloc ID, error = 31"},
      {IOCTL_FREE_ID, [&] { return ioctl_free_id(h, 0); }, "Failed to free ID, error = 31"},
      {IOCTL_BLK_CREATE, [&] { return ioctl_blk_create(h, blk); }, "IOCTL_BLK_CREATE with error 31"},
      {IOCTL_BLK_DESTROY, [&] { return ioctl_blk_destroy(h, 0); }, "IOCTL_BLK_DESTROY with error 31"},
      {IOCTL_BLK_RESET, [&] { return ioctl_blk_reset(h, 0, 0); }, "IOCTL_BLK_RESET with error 31"},
      {IOCTL_DG_CREATE, [&] { return ioctl_dg_create(h, group(0)); }, "IOCTL_DG_CREATE with error 31"},
      {IOCTL_DG_DESTROY, [&] { return ioctl_dg_destroy(h, 0); }, "IOCTL_DG_DESTROY with error 31"},
      {IOCTL_VD_CREATE, [&] { return ioctl_vd_create(h, virtual_drive(0, 1)); }, "IOCTL_VD_CREATE with error 31"},
      {IOCTL_VD_DESTROY, [&] { return ioctl_vd_destroy(h, 1); }, "IOCTL_VD_DESTROY with error 31"},
      {IOCTL_VD_RESUME, [&] { return ioctl_vd_resume(h, {1, 1}); }, "IOCTL_VD_RESUME with error 31"},
      {IOCTL_GET_CPU_NR, [&] { return ioctl_get_cpu_nr(h); }, "Failed to get cpu nr, 31"},
      {IOCTL_DG_RESET, [&] { return ioctl_dg_reset(h, 0); }, "IOCTL_DG_RESET with error 31"},
      {IOCTL_DBLFW_SETUP, [&] { return ioctl_dblfw_setup(h, {0, 1, 0}); }, "IOCTL_DBLFW_SETUP with error 31"},
      {IOCTL_DBLFW_CLEAR, [&] { return ioctl_dblfw_clear(h, 0); }, "IOCTL_DBLFW_CLEAR with error 31"},
      {IOCTL_GET_VERSION, [&] { return ioctl_get_version(h, version); }, "IOCTL_GET_VERSION with error 31"},
      {IOCTL_FORCEKMEM_SET, [&] { return ioctl_forcekmem_set(h, kNqn); }, "IOCTL_FORCEKMEM_SET with error 31"},
      {IOCTL_PCI_INTERNAL_IO, [&] { return ioctl_pci_internal_io(h, io); }, "IOCTL_PCI_INTERNAL_IO with error 31"},
      {IOCTL_SET_DG_ID, [&] { return ioctl_set_dg_id(h, kNqn, 0); }, "IOCTL_SET_DG_ID with error 31"},
      {IOCTL_PCI_NVME_CTRLER_DISABLE, [&] { return ioctl_pci_nvme_ctrler_disable(h, 0); }, "IOCTL_PCI_NVME_CTRLER_DISABLE with error 31"},
      {IOCTL_DG_RESUME, [&] { return ioctl_dg_resume(h, {}); }, "IOCTL_DG_RESUME with error 31"},
      {IOCTL_GET_TEST_INFO, [&] { return ioctl_get_test_info(h, info); }, "IOCTL_GET_TEST_INFO with error 31"},
  };
  // Each case fails a different request code with kGenFailure, logged as 31. The wrapper must
  // return -5 and log exactly one error line carrying that number.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    log.clear();
    driver().faults().fail(c.code, os::err::kGenFailure);
    EXPECT_EQ(c.send(), -5);
    const auto lines = log.lines();
    ASSERT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.level == err; }), 1);
    EXPECT_TRUE(log.contains(err, c.log));
  }
  // A failed version request leaves the caller's string as it was.
  EXPECT_EQ(version, "untouched");
}

// A driver that answers fewer bytes than the record has: the wrapper must not
// take the caller's untouched buffer for the driver's answer.
TEST_F(DriverRequests, ShortAnswersAreFailuresNotValues) {
  // Reports success with only 2 bytes returned, fewer than any of these requests' answers.
  const auto short_answer = [](sim::DriverState&, const sim::DriverRequest&) {
    return sim::DriverAnswer::ok(2);
  };
  for (DWord code : {IOCTL_ALLOC_ID, IOCTL_GET_CPU_NR, IOCTL_MAP_ADDR, IOCTL_PCI_CONFIG_READ,
                     IOCTL_GET_VERSION}) {
    driver().set_model(code, short_answer);
  }
  // A short answer is logged with 13 and returned as -5, not as the value found in the caller's
  // buffer.
  EXPECT_EQ(ioctl_alloc_id(h), -5);
  EXPECT_TRUE(log.contains(err, "Failed to alloc ID, error = 13"));
  EXPECT_EQ(ioctl_get_cpu_nr(h), -5);
  EXPECT_EQ(ioctl_map_addr(h, 0x1000, 0x1000), nullptr);
  // A short configuration read yields 0xFFFF.
  EXPECT_EQ((PciDevice{pack_pci_address(0, 3, 0, 0), h}.read16(0)), 0xFFFF);
  std::string version = "kept";
  EXPECT_EQ(ioctl_get_version(h, version), -5);
  EXPECT_EQ(version, "kept");

  // No CPUs is no answer either.
  state([](sim::DriverState& s) { s.cpu_count = 0; });
  // A full 4-byte answer of zero CPUs is still rejected with 13 and -5.
  driver().set_model(IOCTL_GET_CPU_NR, [](sim::DriverState& s, const sim::DriverRequest& r) {
    r.answer(U32Record{s.cpu_count});
    return sim::DriverAnswer::ok(4);
  });
  log.clear();
  EXPECT_EQ(ioctl_get_cpu_nr(h), -5);
  EXPECT_TRUE(log.contains(err, "Failed to get cpu nr, 13"));
}

TEST_F(DriverRequests, ControllerQueryWaitsForTheDriverWithoutComplaint) {
  // The first two queries answer -12; the third succeeds.
  attach(2);
  ControllerRecord c;
  c.nqn = kNqn;
  EXPECT_EQ(ioctl_query_pci_nvme(h, c), -12);
  EXPECT_EQ(ioctl_query_pci_nvme(h, c), -12);
  // An unknown controller leaves the record's fields untouched.
  EXPECT_EQ(c.capacity_sectors, 0u);
  EXPECT_EQ(ioctl_query_pci_nvme(h, c), 0);
  EXPECT_EQ(c.capacity_sectors, 2048u);
  // Waiting for the driver logs nothing about the controller.
  EXPECT_FALSE(log.mentions("pci-nvme"));
}

TEST_F(DriverRequests, BlockDeviceWithoutAPdoNameIsNeverSent) {
  BlockDeviceRecord blk;
  blk.path = "\\\\?\\scsi#disk&ven_none#0";
  // A path with no device interface fails before any request is built: -2 is returned and nothing
  // reaches the driver.
  EXPECT_EQ(ioctl_blk_create(h, blk), -2);
  EXPECT_TRUE(log.contains(err, "SetupDiOpenDeviceInterface failed: " +
                                    std::to_string(os::err::kNoSuchDeviceInterface)));
  EXPECT_TRUE(log.contains(err, "Failed to get PDO name of \\\\?\\scsi#disk&ven_none#0"));
  EXPECT_EQ(driver().handled(IOCTL_BLK_CREATE), 0);
  EXPECT_TRUE(driver().received().empty());

  // A device without the property: -22.
  machine().device_tree().erase_property("SCSI\\DISK&VEN_X&PROD_Y\\1", os::devpkey::kPdoName);
  blk.path = kDiskPath;
  // An existing device without a PDOName property fails the property read with kNotFound and
  // returns -22.
  EXPECT_EQ(ioctl_blk_create(h, blk), -22);
  EXPECT_TRUE(log.contains(err, "SetupDiGetDeviceProperty failed: " + std::to_string(os::err::kNotFound)));
  EXPECT_TRUE(driver().received().empty());
}

TEST_F(DriverRequests, InternalIoOfAnotherDirectionSendsTheHeaderAlone) {
  attach();
  ControllerRecord c;
  c.nqn = kNqn;
  ASSERT_EQ(ioctl_query_pci_nvme(h, c), 0);
  // With a direction of 3 only the 56 bytes of envelope and header go out, even though length is
  // 512; the driver refuses with 87 and the wrapper returns -5.
  InternalIoHeader io{0, c.instance, 3, 0, 0, 512};  // no read, write or flush
  EXPECT_EQ(ioctl_pci_internal_io(h, io), -5);
  EXPECT_EQ(driver().received().back().size(), 16u + 40);
  EXPECT_TRUE(log.contains(err, "IOCTL_PCI_INTERNAL_IO with error 87"));
}

}  // namespace
}  // namespace vorna
