// An activated service with free drives on six NVMe controllers, and the
// drive-group requests as one-line calls, for the drive-group request tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/core/service_machine.h"
#include "vornaserver/events/event_db.h"

namespace vorna::test {

class DgServiceTest : public ServiceMachineTest {
 protected:
  static constexpr int kDrives = 6;

  // Three controllers beside the fixture's own, so that a test can build four
  // groups or a RAID6 and still hold spare drives.
  std::string machine_yaml() const override {
    std::string yaml = ServiceMachineTest::machine_yaml();
    for (int i = 3; i < kDrives; ++i) {
      const std::string n = std::to_string(i);
      yaml += "  - id: nv" + n + "\n    pci_address: '0000:3" + n + ":00.0'\n" +
              "    slot_address: '0000:2" + n + ":00.0'\n    serial: 'SN" + n + "'\n" +
              "    subnqn: 'nqn.2023-06.dev.vornasim:nv" + n + "'\n" +
              "    namespaces: [{size: 256MiB, dlfeat: 1}]\n";
    }
    return yaml;
  }

  // Drives 0 to `drives` - 1, each in no group, under an activated service
  // whose worker is stopped.
  VornaService& with_free_drives(int drives = kDrives) {
    for (int id = 0; id < drives; ++id) add_drive(id);
    return activated_without_worker();
  }

  static vornapi::DriveGroupCreateReply create(VornaService& s, const std::vector<std::uint32_t>& ids,
                                               vornapi::DriveGroupMode mode,
                                               grpc::Status* status = nullptr,
                                               vornapi::DriveGroupInitType init =
                                                   vornapi::DGIT_FORCE_CLEAN) {
    vornapi::DriveGroupCreateRequest request;
    for (const std::uint32_t id : ids) request.add_pd_ids(id);
    request.set_mode(mode);
    request.set_init_type(init);
    vornapi::DriveGroupCreateReply reply;
    const grpc::Status result = s.CreateDG(nullptr, &request, &reply);
    if (status) *status = result;
    EXPECT_TRUE(status || result.ok()) << result.error_message();
    return reply;
  }
  static vornapi::DriveGroupDeleteReply remove(VornaService& s,
                                               const std::vector<std::int32_t>& ids) {
    vornapi::DriveGroupDeleteRequest request;
    for (const std::int32_t id : ids) request.add_dg_ids(id);
    vornapi::DriveGroupDeleteReply reply;
    const grpc::Status status = s.DeleteDG(nullptr, &request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply;
  }
  static grpc::Status edit(VornaService& s, std::int32_t dg_id, const std::string& attr,
                           const std::string& val) {
    vornapi::DriveGroupEditRequest request;
    request.set_dg_id(dg_id);
    request.set_attr(attr);
    request.set_val(val);
    vornapi::DriveGroupEditReply reply;
    return s.DriveGroupEdit(nullptr, &request, &reply);
  }

  // The "dg_id" keys of the events with `code`, in the order recorded.
  static std::vector<std::string> dg_events(VornaService& s, std::uint64_t code) {
    std::vector<EventRecord> all;
    EXPECT_EQ(Access::event_db(s)->ListEvents(0, UINT64_MAX, 0, all), 0);
    std::vector<std::string> ids;
    for (const auto& e : all) {
      if (e.event_type != code) continue;
      EXPECT_EQ(e.keys.size(), 1u);
      ids.push_back(e.keys.count("dg_id") ? e.keys.at("dg_id") : "?");
    }
    return ids;
  }
  std::uint64_t saves() { return config().message().config_epoch(); }
  static std::uint64_t kicks(VornaService& s) { return Access::gpu_kicks_taken(s); }
  static PhysicalDrivePtr drive(VornaService& s, int pd_id) { return s.pd_map().at(guid(pd_id)); }
  const vornapi::PhysicalDriveConfig& drive_entry(std::int32_t pd_id) {
    return config().message().pd_map_v3().at(pd_id);
  }
  static std::vector<std::int32_t> member_ids(const VornaDriveGroup& group) {
    std::vector<std::int32_t> ids;
    for (const auto& m : group.members()) ids.push_back(m->pd_id());
    return ids;
  }
};

}  // namespace vorna::test
