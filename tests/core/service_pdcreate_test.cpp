// Physical-drive creation and deletion on an activated service: the result of
// every device and drive, what the configuration and the registry hold
// afterwards, the events, and the checks of the device strings themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tests/core/service_machine.h"
#include "tests/support/log_capture.h"
#include "vornaserver/core/pd_device_resolution.h"
#include "vornaserver/events/event_db.h"
#include "vornaserver/platform/device_lookup.h"
#include "vornaserver/platform/disk_inventory.h"
#include "vornaserver/platform/nvme_identity.h"

namespace vorna {
namespace {

using namespace vornapi;  // NOLINT: the schema's enumerators read best bare

// The naa identifier of the sys disk, in the form the service uses; create refuses it because the
// Windows volume lies on that disk.
constexpr const char* kSystemWwid = "naa.6001E5A00000000000000000000000A1";
constexpr const char* kDataWwid = "naa.6001E5A00000000000000000000000D2";
// The interface path of the product's own virtual disk from the machine YAML; create refuses it as
// an invalid device path.
constexpr const char* kProductDisk =
    "\\\\?\\scsi#disk&ven_vorna&prod_virtual_drive#1&1&0&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

class ServicePdCreate : public test::ServiceMachineTest {
 protected:
  // Next to the three NVMe controllers: the SCSI disk of the Windows volume,
  // one of the product's own virtual disks, and a volume on nv2.
  std::string machine_yaml() const override {
    // nv3: a namespace no larger than the metadata tail.
    return ServiceMachineTest::machine_yaml() +
           "  - id: nv3\n    pci_address: '0000:33:00.0'\n    slot_address: '0000:23:00.0'\n"
           "    serial: 'SN3'\n    subnqn: 'nqn.2023-06.dev.vornasim:nv3'\n"
           "    namespaces: [{size: 64MiB, dlfeat: 1}]\n" + R"(
scsi_disks:
  - id: sys
    vendor: 'SIMSTOR '
    product: 'System Disk     '
    serial: 'SYS1'
    size: 256MiB
    identifiers:
      - {type: naa, hex: '6001e5a00000000000000000000000a1'}
  - id: data
    vendor: 'SIMSTOR '
    product: 'Data Disk       '
    serial: 'DATA2'
    size: 128MiB
    identifiers:
      - {type: naa, hex: '6001e5a00000000000000000000000d2'}
  - {id: product, vendor: 'VORNA   ', product: 'Virtual Drive', size: 1MiB,
     path: '\\?\scsi#disk&ven_vorna&prod_virtual_drive#1&1&0&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}'}
volumes:
  - guid: '{6b1f3c2e-58a4-4d0e-9b7a-2f41c0e5d9a1}'
    mount_points: ['C:\']
    extents: [{disk: sys, offset: 1MiB, length: 255MiB}]
  - guid: '{11111111-2222-3333-4444-555555555555}'
    mount_points: ['E:\']
    extents: [{disk: nv2n1, offset: 1MiB, length: 32MiB}]
)";
  }
  // System disk ids are cleared before and after every test, in the same order as in the listing
  // tests.
  void SetUp() override {
    ServiceMachineTest::SetUp();
    clear_system_disk_ids();
  }
  void TearDown() override {
    clear_system_disk_ids();
    ServiceMachineTest::TearDown();
  }

  // Each device is sent with pd_id -1, which lets the service pick the lowest free id. Without a
  // status pointer, a failed call also fails the test and shows its message.
  static PhysicalDriveCreateReply create(VornaService& s, const std::vector<std::string>& devs,
                                         grpc::Status* status = nullptr) {
    PhysicalDriveCreateParameter request;
    for (const auto& dev : devs) {
      request.add_nvme_devs(dev);
      request.add_pd_ids(-1);
    }
    PhysicalDriveCreateReply reply;
    const grpc::Status result = s.PDCreate(nullptr, &request, &reply);
    if (status) *status = result;
    EXPECT_TRUE(status || result.ok()) << result.error_message();
    return reply;
  }
  // Deletes the given drive ids in one request; the status is handled in the same way as in
  // create.
  static PhysicalDriveDeleteReply remove(VornaService& s, const std::vector<std::uint32_t>& ids,
                                         grpc::Status* status = nullptr) {
    PhysicalDriveDeleteParameter request;
    for (std::uint32_t id : ids) request.add_pd_ids(id);
    PhysicalDriveDeleteReply reply;
    const grpc::Status result = s.DeletePD(nullptr, &request, &reply);
    if (status) *status = result;
    EXPECT_TRUE(status || result.ok()) << result.error_message();
    return reply;
  }
  // The pd_id keys of the events with `code`, in the order recorded.
  static std::vector<std::string> events(VornaService& s, std::uint64_t code) {
    std::vector<EventRecord> all;
    // Reads every recorded event; each matching event must carry exactly one key. A missing pd_id
    // key is recorded as "?", so the comparison fails visibly.
    EXPECT_EQ(Access::event_db(s)->ListEvents(0, UINT64_MAX, 0, all), 0);
    std::vector<std::string> ids;
    for (const auto& e : all) {
      if (e.event_type != code) continue;
      EXPECT_EQ(e.keys.size(), 1u);
      ids.push_back(e.keys.count("pd_id") ? e.keys.at("pd_id") : "?");
    }
    return ids;
  }
  std::uint64_t saves() { return config().message().config_epoch(); }
  // Returns null when the configuration has no entry for the id, so tests can assert that an entry
  // is absent.
  const PhysicalDriveConfig* entry(std::int32_t pd_id) {
    const auto& map = config().message().pd_map_v3();
    const auto found = map.find(pd_id);
    return found == map.end() ? nullptr : &found->second;
  }
  // Namespace 1's device path for the controller, taken from a fresh inventory; `at` throws if the
  // controller or namespace is missing.
  static std::string nvme_path(int controller) {
    SystemDiskList inventory;
    EXPECT_EQ(list_system_disks(inventory), 0);
    return inventory.disks.at(guid(controller)).namespaces.at(1).dev_path;
  }

  test::LogCapture log_;
};

TEST_F(ServicePdCreate, EveryDeviceGetsItsOwnResultInRequestOrder) {
  VornaService& s = activated_without_worker();
  const std::uint64_t saves_before = saves();
  // Read before the request, while nv1 is still unclaimed and its namespace path can be looked up.
  const std::string path1 = nvme_path(1);

  const auto duplicated = [](int controller) {
    return "Device " + guid(controller) + " is being created (duplicated operation).";
  };
  const struct {
    std::string dev;
    std::string reqname;
    std::string guid;
    int code;
    std::string message;
    std::int32_t pd_id;
  } cases[] = {
      {guid(0), guid(0), guid(0), 0, "", 0},
      {path1 + " \t\r\n", path1, guid(1), 0, "", 1},
      {guid(0), guid(0), guid(0), 9, duplicated(0), -1},
      // The same device once by path and once by GUID.
      {guid(1), guid(1), guid(1), 9, duplicated(1), -1},
      {kSystemWwid, kSystemWwid, kSystemWwid, 9,
       std::string("Device ") + kSystemWwid + " is used by rootfs.", -1},
      {guid(2), guid(2), guid(2), 9, "Device " + guid(2) + " is busy", -1},
      {"bogus", "bogus", "", 5, "Invalid GUID bogus", -1},
      // A leading blank stays, so this is no device path but an unknown GUID.
      {" " + path1, " " + path1, "", 5, "Invalid GUID  " + path1, -1},
      {kProductDisk, kProductDisk, "", 5, std::string("Invalid device path ") + kProductDisk, -1},
      {"\\\\?\\no such disk", "\\\\?\\no such disk", "", 5,
       "Invalid device path \\\\?\\no such disk", -1},
      {"", "", "", 5, "Invalid GUID ", -1},
      {std::string(5000, 'x') + "\xff\xfe", std::string(5000, 'x') + "\xff\xfe", "", 5,
       "Invalid GUID " + std::string(5000, 'x') + "\xff\xfe", -1},
  };
  // All twelve devices go in one request, so duplicates are detected within the same call.
  std::vector<std::string> devs;
  for (const auto& c : cases) devs.push_back(c.dev);
  const PhysicalDriveCreateReply reply = create(s, devs);

  ASSERT_EQ(reply.pds_size(), static_cast<int>(std::size(cases)));
  for (int i = 0; i < reply.pds_size(); ++i) {
    const auto& c = cases[i];
    const auto& r = reply.pds(i);
    SCOPED_TRACE(c.message.substr(0, 80));
    EXPECT_EQ(r.reqname(), c.reqname);
    EXPECT_EQ(r.guid(), c.guid);
    EXPECT_EQ(r.code(), c.code);
    EXPECT_EQ(r.error_message(), c.message);
    EXPECT_EQ(r.pd_id(), c.pd_id);
    // A created drive's uuid in the reply equals the stored one and is not zero; each refusal is
    // also logged as a warning with the "PDCreate: " prefix.
    if (c.code == 0) {
      ASSERT_TRUE(entry(c.pd_id));
      EXPECT_EQ(r.pd_uuid(), entry(c.pd_id)->uuid());
      EXPECT_NE(r.pd_uuid(), 0u);
    } else {
      EXPECT_TRUE(log_.contains(spdlog::level::warn, "PDCreate: " + c.message));
    }
  }

  // Two drives, registered and configured; one save each.
  EXPECT_EQ(s.pd_map().size(), 2u);
  // The live registry is keyed by GUID and the configuration by id; both hold exactly the two
  // created drives.
  EXPECT_TRUE(s.pd_map().count(guid(0)) && s.pd_map().count(guid(1)));
  EXPECT_EQ(config().message().pd_map_v3_size(), 2);
  // A new NVMe drive is stored with no group, no flags, no size limit and the largest 64-bit
  // rebuild position.
  for (int id : {0, 1}) {
    const PhysicalDriveConfig& e = *entry(id);
    EXPECT_EQ(e.guid(), guid(id));
    EXPECT_EQ(e.dg_id(), -1);
    EXPECT_EQ(e.pd_type(), PDT_NVME_PCI);
    EXPECT_EQ(e.flags(), 0u);
    EXPECT_EQ(e.rebuild_pos(), UINT64_MAX);
    EXPECT_EQ(e.restricted_nr_sects(), 0u);
  }
  // One save per created drive; the refused devices add none.
  EXPECT_EQ(saves(), saves_before + 2);
  // The creations run in parallel: the order of their events is open.
  std::vector<std::string> created = events(s, 10007);
  std::sort(created.begin(), created.end());
  EXPECT_EQ(created, (std::vector<std::string>{"0", "1"}));
}

TEST_F(ServicePdCreate, ADiskIsCreatedOnce) {
  VornaService& s = activated_without_worker();
  // The data disk is created as a SCSI drive with a 20000 ms timeout.
  const PhysicalDriveCreateReply first = create(s, {kDataWwid});
  ASSERT_EQ(first.pds_size(), 1);
  ASSERT_EQ(first.pds(0).code(), 0) << first.pds(0).error_message();
  EXPECT_EQ(entry(0)->pd_type(), PDT_SCSI);
  EXPECT_EQ(entry(0)->timeout_ms(), 20000u);
  const std::uint64_t saves_after_first = saves();

  // The second create of the same disk gets code 6 and its GUID back, but no id, no save and no
  // second entry.
  const PhysicalDriveCreateReply again = create(s, {kDataWwid});
  ASSERT_EQ(again.pds_size(), 1);
  EXPECT_EQ(again.pds(0).code(), 6);
  EXPECT_EQ(again.pds(0).error_message(),
            std::string("Device ") + kDataWwid + " has already been created");
  EXPECT_EQ(again.pds(0).guid(), kDataWwid);
  EXPECT_EQ(again.pds(0).pd_id(), -1);
  EXPECT_EQ(saves(), saves_after_first);
  EXPECT_EQ(config().message().pd_map_v3_size(), 1);
}

// A namespace of 64 MiB or less holds nothing but the drive's metadata:
// refused up front, leaving no entry (without metadata it is claimed).
TEST_F(ServicePdCreate, ANamespaceNoLargerThanTheMetadataIsRefused) {
  VornaService& s = activated_without_worker();
  // nv3's 64 MiB namespace is 67108864 bytes, exactly the metadata size; only a larger namespace
  // has room for data.
  const std::string path = nvme_path(3);
  const PhysicalDriveCreateReply reply = create(s, {guid(3)});
  ASSERT_EQ(reply.pds_size(), 1);
  EXPECT_EQ(reply.pds(0).code(), 9);
  EXPECT_EQ(reply.pds(0).error_message(),
            "nvme " + path + " is too small: 67108864 bytes, no more than the 67108864 bytes of "
            "metadata");
  EXPECT_EQ(reply.pds(0).pd_id(), -1);
  EXPECT_EQ(config().message().pd_map_v3_size(), 0);
  EXPECT_TRUE(s.pd_map().empty());

  // With no_metadata set the size check does not apply, and the same namespace is claimed.
  PhysicalDriveCreateParameter legacy;
  legacy.add_nvme_devs(guid(3));
  legacy.add_pd_ids(-1);
  legacy.set_no_metadata(true);
  PhysicalDriveCreateReply claimed;
  ASSERT_TRUE(s.PDCreate(nullptr, &legacy, &claimed).ok());
  ASSERT_EQ(claimed.pds_size(), 1);
  EXPECT_EQ(claimed.pds(0).code(), 0) << claimed.pds(0).error_message();
}

TEST_F(ServicePdCreate, FlagsSizeIdAndUuidOfTheRequestReachTheEntry) {
  VornaService& s = activated_without_worker();
  PhysicalDriveCreateParameter request;
  request.add_nvme_devs(guid(0));
  // An explicit id of 7 is used as given rather than the lowest free one.
  request.add_pd_ids(7);
  request.set_door_bell_forward(true);
  request.set_no_metadata(true);
  // restricted_size is in bytes; it is stored as 512-byte sectors, so 1048576 / 512 = 2048.
  request.set_restricted_size(1 << 20);
  request.set_uuid(0x1234);
  PhysicalDriveCreateReply reply;
  ASSERT_TRUE(s.PDCreate(nullptr, &request, &reply).ok());
  ASSERT_EQ(reply.pds_size(), 1);
  EXPECT_EQ(reply.pds(0).code(), 0) << reply.pds(0).error_message();
  EXPECT_EQ(reply.pds(0).pd_id(), 7);
  EXPECT_EQ(reply.pds(0).pd_uuid(), 0x1234u);
  ASSERT_TRUE(entry(7));
  EXPECT_TRUE(entry(7)->flags() & PDF_NO_METADATA);
  EXPECT_EQ(entry(7)->restricted_nr_sects(), 2048u);
  EXPECT_EQ(entry(7)->uuid(), 0x1234u);
}

TEST_F(ServicePdCreate, ReplaceRunsUnderTheCallersLockAndSkipsTheBusyTest) {
  VornaService& s = activated_without_worker();
  PhysicalDriveCreateParameter request;
  request.set_replace(true);
  // nv2 carries a volume; a block device that cannot be opened comes up
  // missing; fewer ids than devices take the lowest free one.
  request.add_nvme_devs(guid(2));
  request.add_nvme_devs("vorna.blk:\\\\?\\gone");
  request.add_pd_ids(5);
  PhysicalDriveCreateReply reply;
  {
    // The test holds the service mutex for the whole call, as a replace caller does; nv2 is
    // accepted despite its E: volume because replace skips the busy check.
    std::lock_guard lock(s.mutex());
    ASSERT_TRUE(s.PDCreate(nullptr, &request, &reply).ok());
  }
  ASSERT_EQ(reply.pds_size(), 2);
  EXPECT_EQ(reply.pds(0).code(), 0) << reply.pds(0).error_message();
  EXPECT_EQ(reply.pds(0).pd_id(), 5);
  // The block device that cannot be opened fails with code 9. Only id 5 gets an entry, a drive and
  // a creation event.
  EXPECT_EQ(reply.pds(1).code(), 9);
  EXPECT_EQ(reply.pds(1).error_message(), "Failed to create PD with \"vorna.blk:\\\\?\\gone\"");
  EXPECT_EQ(reply.pds(1).pd_id(), -1);
  EXPECT_TRUE(log_.contains(spdlog::level::warn,
                            "PDCreate: Failed to create PD with \"vorna.blk:\\\\?\\gone\""));
  // The failed one leaves neither an entry nor a drive.
  EXPECT_EQ(config().message().pd_map_v3_size(), 1);
  EXPECT_EQ(s.pd_map().size(), 1u);
  EXPECT_EQ(events(s, 10007), std::vector<std::string>{"5"});
}

TEST_F(ServicePdCreate, NoFreeIdLeavesTheDeviceUnclaimed) {
  VornaService& s = activated_without_worker();
  // Fills ids 0 to 31 with fake entries; AddPhysicalDrive returns the id it stored, checked to be
  // the one asked for.
  for (int id = 0; id < 32; ++id) {
    ASSERT_EQ(config().AddPhysicalDrive("vorna.fake:" + std::to_string(id), PDT_FAKE, 0, -1, 20000,
                                        0, 0),
              id);
  }
  // With no free id, both devices get code 8 and the registry stays empty; the 32 entries are
  // untouched.
  const PhysicalDriveCreateReply reply = create(s, {guid(0), guid(1)});
  ASSERT_EQ(reply.pds_size(), 2);
  for (const auto& r : reply.pds()) {
    EXPECT_EQ(r.code(), 8);
    EXPECT_EQ(r.error_message(), "Exceed max PD number: 32");
    EXPECT_EQ(r.pd_id(), -1);
  }
  EXPECT_TRUE(s.pd_map().empty());
  EXPECT_EQ(config().message().pd_map_v3_size(), 32);
}

TEST_F(ServicePdCreate, AnIdAskedForMustBeFreeAndInRange) {
  VornaService& s = activated_without_worker();
  // Id 3 is taken by an entry whose uuid, 77, is stored from the last argument.
  ASSERT_EQ(config().AddPhysicalDrive("vorna.fake:kept", PDT_FAKE, 0, 3, 20000, 0, 77), 3);
  // A taken id, an id of 32 and a negative id all give the same code 8 and the same text as a full
  // table.
  for (const std::int32_t id : {3, 32, -5}) {
    SCOPED_TRACE(id);
    PhysicalDriveCreateParameter request;
    request.add_nvme_devs(guid(0));
    request.add_pd_ids(id);
    PhysicalDriveCreateReply reply;
    ASSERT_TRUE(s.PDCreate(nullptr, &request, &reply).ok());
    ASSERT_EQ(reply.pds_size(), 1);
    EXPECT_EQ(reply.pds(0).code(), 8);
    EXPECT_EQ(reply.pds(0).error_message(), "Exceed max PD number: 32");
  }
  // The entry that held the id is untouched, and no other came.
  EXPECT_EQ(config().message().pd_map_v3_size(), 1);
  EXPECT_EQ(entry(3)->guid(), "vorna.fake:kept");
  EXPECT_EQ(entry(3)->uuid(), 77u);
  EXPECT_TRUE(s.pd_map().empty());
}

TEST_F(ServicePdCreate, BeforeActivationNothingIsCreatedOrDeleted) {
  // The service is never activated, so create and delete both get UNAVAILABLE and leave their
  // replies empty.
  VornaService& s = new_service();
  grpc::Status status;
  const PhysicalDriveCreateReply created = create(s, {guid(0)}, &status);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "Service not activated");
  EXPECT_EQ(created.pds_size(), 0);
  const PhysicalDriveDeleteReply deleted = remove(s, {0}, &status);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(deleted.failed_pds_size(), 0);
  EXPECT_EQ(config().message().pd_map_v3_size(), 0);
}

TEST_F(ServicePdCreate, ControllerCapabilities) {
  const struct {
    std::uint32_t mdts, lba_shift, mpsmin, queue_len;
    const char* reason;
  } cases[] = {
      {4, 7, 1, kControllerCapsUnavailable, ""},  // an unknown record is not looked at
      {0, 9, 0, 256, ""},
      {5, 12, 0, 1024, ""},
      {1, 9, 0, 1024, "MDTS is too small: 2 pages"},
      {4, 9, 0, 1024, "MDTS is too small: 16 pages"},
      {5, 9, 2, 1024, "MPSMIN is not supported: 2"},
      {0, 9, 0, 255, "queue len is too small: 255"},
      {0, 9, 0, 0, "queue len is too small: 0"},
      {0, 10, 0, 256, "LBA size is not supported: 1024"},
      {0, 40, 0, 256, "LBA size is not supported: 1099511627776"},
      {0, 200, 0, 256, "LBA size is not supported: 2^200"},
  };
  for (const auto& c : cases) {
    NvmeControllerCaps caps;
    caps.mdts = c.mdts;
    caps.lba_shift = c.lba_shift;
    caps.mpsmin = c.mpsmin;
    caps.max_queue_len = c.queue_len;
    EXPECT_EQ(VornaService::CheckNvmeControllerCaps(caps), c.reason)
        << c.mdts << " " << c.lba_shift << " " << c.mpsmin << " " << c.queue_len;
  }
}

// Only trailing blanks, tabs and line ends are removed; leading ones stay.
TEST_F(ServicePdCreate, TrimDropsOnlyTrailingPadding) {
  EXPECT_EQ(trim(" a b \t\r\n "), " a b");
  EXPECT_EQ(trim("\r\n\t "), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim("x"), "x");
}

// find_device_path picks the kind from the GUID's prefix. A known prefix with an unknown device,
// or a "vorna.blk" without its colon, gives -2 and PDT_UNKNOWN.
TEST_F(ServicePdCreate, DeviceKindsByGuidPrefix) {
  SystemDiskList inventory;
  ASSERT_EQ(list_system_disks(inventory), 0);
  const struct {
    std::string guid;
    int rc;
    PhysicalDriveType kind;
    std::string path;
  } cases[] = {
      {"vorna.fake:x", 0, PDT_FAKE, "vornadev:fake"},
      {"vorna.blk:\\\\?\\d", 0, PDT_GENERIC_BLK, "\\\\?\\d"},
      {"vorna.blk", -2, PDT_UNKNOWN, ""},
      {"vorna.nvmeof:n", 0, PDT_NVME_FABRIC_NS, ""},
      {guid(1), 0, PDT_NVME_PCI, nvme_path(1)},
      {"nqn.none", -2, PDT_UNKNOWN, ""},
      {kSystemWwid, 0, PDT_SCSI, "?"},
      {"naa.0000", -2, PDT_UNKNOWN, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.guid);
    std::string path;
    PhysicalDriveType kind = PDT_UNKNOWN;
    EXPECT_EQ(find_device_path(c.guid, path, kind, &inventory), c.rc);
    EXPECT_EQ(kind, c.kind);
    // "?" marks the SCSI row, whose path is not compared.
    if (c.path != "?") {
      EXPECT_EQ(path, c.path);
    }
  }
}

// Drives with no disk of their own (fake drives, fabric namespaces named by
// their subsystem) and block devices, through every request that claims,
// shows, groups, replaces and gives back a drive.
TEST_F(ServicePdCreate, FakeFabricAndBlockDrivesAreClaimedGroupedReplacedAndDeleted) {
  VornaService& s = activated_without_worker();
  // This lookup is made without an inventory argument, and the disk's path becomes the block
  // device's GUID.
  const std::string data_path = [] {
    std::string path;
    PhysicalDriveType kind = PDT_UNKNOWN;
    EXPECT_EQ(find_device_path(kDataWwid, path, kind), 0);
    return path;
  }();
  const std::string block = "vorna.blk:" + data_path;
  const PhysicalDriveCreateReply reply =
      create(s, {"vorna.fake:a", "vorna.fake:b", block, "vorna.nvmeof:nqn.2023-06.dev.fabric:x"});
  ASSERT_EQ(reply.pds_size(), 4);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(reply.pds(i).code(), 0) << reply.pds(i).reqname() << ": "
                                      << reply.pds(i).error_message();
    EXPECT_EQ(reply.pds(i).pd_id(), i);
  }
  // A fabric namespace has no disk to be busy, and no drive of that form is
  // built on this platform.
  EXPECT_EQ(reply.pds(3).code(), 9);
  EXPECT_EQ(reply.pds(3).error_message(),
            "Failed to create PD with \"vorna.nvmeof:nqn.2023-06.dev.fabric:x\"");
  EXPECT_EQ(entry(0)->pd_type(), PDT_FAKE);
  EXPECT_EQ(entry(2)->pd_type(), PDT_GENERIC_BLK);
  EXPECT_FALSE(entry(3));

  PhysicalDriveListRequest list;
  list.set_all(true);
  PhysicalDriveListReply listed;
  ASSERT_TRUE(s.PhysicalDriveList(nullptr, &list, &listed).ok());
  std::vector<std::string> shown;
  // The listing is in GUID order: "vorna.blk:" comes before "vorna.fake:", so drive 2 is listed
  // first.
  for (const auto& pd : listed.physical_drives()) {
    shown.push_back(std::to_string(pd.pd_id()) + " " + pd.guid() + " " +
                    PhysicalDriveState_Name(pd.state()));
  }
  // In GUID order.
  EXPECT_EQ(shown, (std::vector<std::string>{"2 " + block + " PDS_UNCONFIGURED_GOOD",
                                             "0 vorna.fake:a PDS_UNCONFIGURED_GOOD",
                                             "1 vorna.fake:b PDS_UNCONFIGURED_GOOD"}));

  // The two fake drives make a RAID1 group; one of them leaves and a third
  // takes its place.
  DriveGroupCreateRequest group;
  // The two fake drives become DG0, a RAID1 group with a forced clean start.
  group.add_pd_ids(0);
  group.add_pd_ids(1);
  group.set_mode(DGM_RAID1);
  group.set_init_type(DGIT_FORCE_CLEAN);
  DriveGroupCreateReply made;
  grpc::Status status = s.CreateDG(nullptr, &group, &made);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_TRUE(s.dg_map().contains(0));
  // Drive 1 is taken offline before being replaced.
  PhysicalDriveEditRequest offline;
  offline.set_pd_id(1);
  offline.set_attr("marker");
  offline.set_val("offline");
  PhysicalDriveEditReply edited;
  ASSERT_TRUE(s.PhysicalDriveEdit(nullptr, &offline, &edited).ok());
  // Replacement keeps id 1 and member slot 1 but stores the new GUID, and the old GUID leaves the
  // live registry.
  PhysicalDriveReplaceRequest replace;
  replace.set_old_pd_id(1);
  replace.set_new_dev("vorna.fake:c");
  PhysicalDriveReplaceReply replaced;
  status = s.PDReplace(nullptr, &replace, &replaced);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(s.dg_map().at(0)->members().size(), 2u);
  EXPECT_EQ(s.dg_map().at(0)->members()[1]->guid(), "vorna.fake:c");
  EXPECT_EQ(entry(1)->guid(), "vorna.fake:c");
  EXPECT_FALSE(s.pd_map().contains("vorna.fake:b"));

  // Given back: the group first, then every drive.
  DriveGroupDeleteRequest ungroup;
  ungroup.add_dg_ids(0);
  DriveGroupDeleteReply ungrouped;
  ASSERT_TRUE(s.DeleteDG(nullptr, &ungroup, &ungrouped).ok());
  EXPECT_EQ(ungrouped.failed_dgs_size(), 0);
  const PhysicalDriveDeleteReply deleted = remove(s, {0, 1, 2});
  EXPECT_EQ(deleted.failed_pds_size(), 0);
  EXPECT_TRUE(s.pd_map().empty());
  EXPECT_EQ(config().message().pd_map_v3_size(), 0);
  // The fake drives' ids and the block device went back to the driver.
  EXPECT_EQ(driver().with_state([](sim::DriverState& st) {
              return st.ids.in_use() + st.block_devices.size();
            }),
            0u);
  s.Stop();
}

// Drive 0: a global hotspare in no group; drive 1: the member of DG0;
// drive 2: in no group.
class ServicePdDelete : public ServicePdCreate {
 protected:
  // Drive 0 is made a global hotspare by adding it to the registry under key -1; drive 1 is DG0's
  // only member, and drive 2 is free.
  VornaService& activated() {
    add_drive(0);
    add_drive(1, 0);
    add_drive(2);
    add_group(0, DGM_RAID0, {1}, 0);
    (*config().message().mutable_hotspares())[-1].add_pd_guids(guid(0));
    return activated_without_worker();
  }
};

TEST_F(ServicePdDelete, FreeDrivesGoMembersStay) {
  VornaService& s = activated();
  ASSERT_EQ(s.pd_map().size(), 3u);
  std::string claimed;
  // Asked with true, the lookup finds drive 0's path while the drive is claimed; after deletion
  // the same lookup gives -2.
  ASSERT_EQ(get_devpath_by_nqn(guid(0), claimed, true), 0);
  const std::uint64_t saves_before = saves();

  // Failures are reported in request order. The repeated 0 fails because the first 0 already
  // removed it; 7 and the uint32 limit were never configured.
  const PhysicalDriveDeleteReply reply = remove(s, {0, 1, 0, 7, 4294967295u, 2});

  const struct {
    std::uint32_t id;
    std::uint32_t code;
    const char* message;
  } failed[] = {
      {1, 9, "PD1 is still used by DG0"},
      {0, 5, "PD0 not in vorna config"},
      {7, 5, "PD7 not in vorna config"},
      {4294967295u, 5, "PD4294967295 not in vorna config"},
  };
  ASSERT_EQ(reply.failed_pds_size(), static_cast<int>(std::size(failed)));
  for (int i = 0; i < reply.failed_pds_size(); ++i) {
    EXPECT_EQ(reply.failed_pds(i).id(), failed[i].id);
    EXPECT_EQ(reply.failed_pds(i).code(), failed[i].code);
    EXPECT_EQ(reply.failed_pds(i).error_message(), failed[i].message);
    EXPECT_TRUE(log_.contains(spdlog::level::warn, std::string("DeletePD: ") + failed[i].message));
  }

  // Only the member is left, in the registry, the configuration and its group.
  EXPECT_EQ(s.pd_map().size(), 1u);
  EXPECT_TRUE(s.pd_map().count(guid(1)));
  EXPECT_EQ(config().message().pd_map_v3_size(), 1);
  ASSERT_TRUE(entry(1));
  EXPECT_EQ(entry(1)->dg_id(), 0);
  EXPECT_EQ(config().message().dg_map().at(0).physical_drives_map().at(0), guid(1));
  // The hotspare is gone from the stored registry too.
  for (const auto& [dg, pds] : config().message().hotspares()) EXPECT_EQ(pds.pd_guids_size(), 0);
  // One save for the whole request, and one event for each deleted drive, in deletion order.
  EXPECT_EQ(saves(), saves_before + 1);
  EXPECT_EQ(events(s, 10008), (std::vector<std::string>{"0", "2"}));
  // Both devices are back with the inbox driver.
  for (int id : {0, 2}) {
    std::string path;
    EXPECT_EQ(get_devpath_by_nqn(guid(id), path, false), 0) << id;
    EXPECT_EQ(get_devpath_by_nqn(guid(id), path, true), -2) << id;
  }
}

TEST_F(ServicePdDelete, ConfiguredButNotRegistered) {
  VornaService& s = activated();
  // The entry exists in the configuration, but no live drive has its GUID, so deleting it fails
  // with code 5 and a different text. The entry stays and no event is recorded.
  ASSERT_EQ(config().AddPhysicalDrive("vorna.fake:nowhere", PDT_FAKE, 0, 9, 20000, 0, 0), 9);
  const PhysicalDriveDeleteReply reply = remove(s, {9});
  ASSERT_EQ(reply.failed_pds_size(), 1);
  EXPECT_EQ(reply.failed_pds(0).code(), 5u);
  EXPECT_EQ(reply.failed_pds(0).error_message(), "PD9 not in physical_drives");
  EXPECT_TRUE(entry(9));
  EXPECT_TRUE(events(s, 10008).empty());
}

TEST_F(ServicePdDelete, AnEmptyRequestStillSaves) {
  VornaService& s = activated();
  const std::uint64_t saves_before = saves();
  // A request with no ids fails nothing and deletes nothing, but still saves once.
  const PhysicalDriveDeleteReply reply = remove(s, {});
  EXPECT_EQ(reply.failed_pds_size(), 0);
  EXPECT_EQ(saves(), saves_before + 1);
  EXPECT_EQ(s.pd_map().size(), 3u);
  EXPECT_TRUE(events(s, 10008).empty());
}

TEST_F(ServicePdDelete, ReplaceRunsUnderTheCallersLock) {
  VornaService& s = activated();
  PhysicalDriveDeleteParameter request;
  request.add_pd_ids(2);
  request.set_replace(true);
  PhysicalDriveDeleteReply reply;
  {
    // The test holds the service mutex around the call, as replace mode expects; drive 2 leaves
    // both the registry and the configuration.
    std::lock_guard lock(s.mutex());
    ASSERT_TRUE(s.DeletePD(nullptr, &request, &reply).ok());
  }
  EXPECT_EQ(reply.failed_pds_size(), 0);
  EXPECT_FALSE(s.pd_map().count(guid(2)));
  EXPECT_FALSE(entry(2));
}

}  // namespace
}  // namespace vorna
