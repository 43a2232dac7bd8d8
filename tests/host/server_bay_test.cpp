// Drive bays of the real executable's machine: a drive pulled from its bay
// and another put into the same bay in its place, as an administrator
// replaces a failed drive. What the bay's LED shows is read from the slot's
// registers through the machine's control socket.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

#include "tests/host/vd_server_test.h"
#include "vornaserver/sim/machine/machine_description.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;
using namespace test;

constexpr const char* kNvme1 = "nqn.2023-06.dev.vornasim:nvme:VSN0000000000000002";
constexpr const char* kNvme0 = "nqn.2023-06.dev.vornasim:nvme:VSN0000000000000001";
constexpr const char* kInTheSameBay = "nqn.2023-06.dev.vornasim:nvme:VSN0000000000000005";
// nvme1's bay: a slot with the NPEM capability, whose control byte the LED
// code writes (0x21 rebuild, 0x05 normal).
constexpr const char* kNvme1Bay = "0000:00:04.0";
constexpr const char* kNpemControl = "0x108";
constexpr const char* kRebuildNpem = "ok 0x21";

// The default machine with a fifth controller, nvme4, made for nvme1's bay.
std::string machine_with_a_drive_for_nvme1s_bay() {
  std::string yaml = sim::kDefaultMachineYaml;
  const std::string fifth = std::string(R"(  - id: nvme4
    pci_address: '0000:07:00.0'
    slot_address: ')") + kNvme1Bay + R"('
    numa_node: 0
    driver: inbox
    serial: 'VSN0000000000000005'
    model: 'Simulated NVMe 1G'
    firmware: 'VS1.0.0'
    subnqn: ')" + kInTheSameBay + R"('
    mdts: 7
    oacs: 0x0008
    oncs: 0x000d
    vwc: 1
    namespaces:
      - {nsid: 1, size: 1GiB, lbads: 9, dlfeat: 1, eui64: '1e5a000000000005'}

)";
  const std::size_t scsi = yaml.find("# SCSI disks");
  if (scsi == std::string::npos) return {};
  yaml.insert(scsi, fifth);
  return yaml;
}

class ServerBayTest : public VdServerTest<> {
 protected:
  void SetUp() override {
    const std::string yaml = machine_with_a_drive_for_nvme1s_bay();
    ASSERT_FALSE(yaml.empty());
    machine_ = root_.path() / "machine.yaml";
    std::ofstream(machine_) << yaml;
    ASSERT_NO_FATAL_FAILURE(start());
  }

  vornapi::PhysicalDriveState state_of(std::int32_t pd_id) {
    vornapi::PhysicalDriveDescribeRequest request;
    request.set_pd_id(pd_id);
    vornapi::PhysicalDriveDescribeReply reply;
    const grpc::Status status = public_->PhysicalDriveDescribe(context().get(), request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply.physical_drive_detail().state();
  }
  bool wait_for_state(std::int32_t pd_id, vornapi::PhysicalDriveState state) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      if (state_of(pd_id) == state) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // PD 0 on nvme0 and PD 1 on nvme1, a RAID1 group of the two.
  void raid1_of_nvme0_and_nvme1() {
    vornapi::PhysicalDriveCreateRequest claim;
    claim.add_nvme_devs(kNvme0);
    claim.add_nvme_devs(kNvme1);
    vornapi::PhysicalDriveCreateReply claimed;
    ASSERT_TRUE(public_->PhysicalDriveCreate(context().get(), claim, &claimed).ok()) << log();
    ASSERT_EQ(claimed.pds_size(), 2);
    for (const auto& pd : claimed.pds()) ASSERT_EQ(pd.code(), 0) << pd.error_message();
    vornapi::DriveGroupCreateRequest group;
    group.add_pd_ids(0);
    group.add_pd_ids(1);
    group.set_mode(vornapi::DGM_RAID1);
    group.set_init_type(vornapi::DGIT_FORCE_CLEAN);
    vornapi::DriveGroupCreateReply made;
    const grpc::Status g = public_->DriveGroupCreate(context().get(), group, &made);
    ASSERT_TRUE(g.ok()) << g.error_message() << log();
  }
};

TEST_F(ServerBayTest, ADriveReplacedInTheSameBayShowsItsRebuild) {
  // nvme4 waits outside the machine until nvme1 has left the bay.
  ASSERT_EQ(control("unplug nvme4"), "ok");
  ASSERT_NO_FATAL_FAILURE(raid1_of_nvme0_and_nvme1());
  ASSERT_EQ(control("unplug nvme1"), "ok");
  ASSERT_TRUE(wait_for_state(1, vornapi::PDS_MISSING)) << log();
  ASSERT_EQ(control("plug nvme4"), "ok");

  vornapi::PhysicalDriveReplaceRequest replace;
  replace.set_old_pd_id(1);
  replace.set_new_dev(kInTheSameBay);
  vornapi::PhysicalDriveReplaceReply replaced;
  const grpc::Status status = public_->PhysicalDriveReplace(context().get(), replace, &replaced);
  ASSERT_TRUE(status.ok()) << status.error_message() << log();

  // A rebuild of 1 GiB takes far longer than these reads; the LED is read
  // between two answers that say the drive rebuilds.
  ASSERT_EQ(state_of(1), vornapi::PDS_REBUILD) << log();
  const std::string shown = control(std::string("read pci ") + kNvme1Bay + " " + kNpemControl + " 1");
  ASSERT_EQ(state_of(1), vornapi::PDS_REBUILD) << "the rebuild ended before the LED was read";
  EXPECT_EQ(shown, kRebuildNpem) << log();
}

}  // namespace
}  // namespace vorna
