// The virtual-drive requests on the simulated machine: creation with its
// sizes and refusals, the first arrival of the new disk, deletion from the
// last drive down, the stripe-cache edit with every refusal, and the queries.
// What each request leaves is checked in the service, in the kernel driver's
// records and in the configuration a new service restores.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/core/service_machine.h"
#include "tests/support/log_capture.h"
#include "vornaserver/core/vd_arrival_pending.h"
#include "vornaserver/events/event_db.h"
#include "vornaserver/platform/disk_volumes.h"
#include "vornaserver/platform/driver_requests.h"
#include "vornaserver/platform/os/disk_setup_layouts.h"
#include "vornaserver/platform/os/volume_layouts.h"
#include "vornaserver/platform/os/seams.h"
#include "vornaserver/raid/vorna_virtual_drive.h"
#include "vornaserver/sim/machine/sim_machine.h"
#include "vornaserver/sim/storage/sim_storage.h"
#include "vornaserver/states/state_text.h"

namespace vorna {
namespace {

using namespace vornapi;  // NOLINT: the schema's enumerators read best bare
using spdlog::level::err;
using spdlog::level::warn;

// 2^30 / 4096 = 262144 blocks of 4096 bytes. Sizes in requests are in bytes, so the cases multiply
// block counts by 4096.
constexpr std::uint64_t kGiBBlocks = (1ULL << 30) / 4096;

// Records the first-arrival requests sent to disks (by the path they were
// opened with) and passes every call on to the machine.
class DiskRequestRecorder final : public os::HandleIo {
 public:
  // One intercepted request: the path its handle was opened with, the control code, and a copy of
  // the input bytes.
  struct Request {
    std::string path;
    os::DWord code;
    std::vector<std::uint8_t> input;
  };

  // The value os::install returns is kept as previous_ and is put back by the destructor. The
  // installed copy differs from it only in io, which points at this recorder, while inner_ keeps
  // the io that was in place before.
  DiskRequestRecorder() {
    previous_ = os::install(os::Seams{});
    os::Seams mine = previous_;
    inner_ = previous_.io;
    mine.io = this;
    os::install(mine);
  }
  // Restoring the saved seams ends the interception. The recorder must therefore not outlive the
  // case that made it.
  ~DiskRequestRecorder() override { os::install(previous_); }

  // Returns a copy taken under the lock, so the case can inspect it while the service goes on
  // making calls.
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }

  // Forwards first, then remembers the path under the returned handle, so a later control request
  // can be reported by path.
  os::Handle create_file(std::string_view path, os::DWord access, os::DWord share,
                         os::DWord disposition, os::DWord flags) override {
    const os::Handle h = inner_->create_file(path, access, share, disposition, flags);
    std::lock_guard lock(mutex_);
    paths_[h] = std::string(path);
    return h;
  }
  bool device_io_control(os::Handle h, os::DWord code, const void* in, os::DWord in_size,
                         void* out, os::DWord out_size, os::DWord* returned,
                         os::Overlapped* overlapped) override {
    // Only these two codes are recorded; every other code is just forwarded. The record is made
    // before forwarding, so a request the machine refuses is still recorded.
    if (code == os::disk_setup::ioctl::kSetCacheInformation ||
        code == os::disk_setup::ioctl::kDeleteDriveLayout) {
      std::lock_guard lock(mutex_);
      const auto* bytes = static_cast<const std::uint8_t*>(in);
      // paths_[h] inserts an empty path for a handle not opened through this recorder. The copy
      // reads in_size bytes from in.
      requests_.push_back({paths_[h], code, std::vector<std::uint8_t>(bytes, bytes + in_size)});
    }
    return inner_->device_io_control(h, code, in, in_size, out, out_size, returned, overlapped);
  }
  // The remaining overrides forward unchanged to the io that was installed before, so the machine
  // still serves every call.
  bool read_file(os::Handle h, void* b, os::DWord n, os::DWord* t, os::Overlapped* o) override {
    return inner_->read_file(h, b, n, t, o);
  }
  bool write_file(os::Handle h, const void* b, os::DWord n, os::DWord* t,
                  os::Overlapped* o) override {
    return inner_->write_file(h, b, n, t, o);
  }
  bool set_file_pointer(os::Handle h, std::int64_t d, std::int64_t* p, os::DWord m) override {
    return inner_->set_file_pointer(h, d, p, m);
  }
  bool flush_file_buffers(os::Handle h) override { return inner_->flush_file_buffers(h); }
  bool get_overlapped_result(os::Handle h, os::Overlapped* o, os::DWord* t, bool w) override {
    return inner_->get_overlapped_result(h, o, t, w);
  }
  bool close_handle(os::Handle h) override { return inner_->close_handle(h); }
  bool create_pipe(os::Handle* r, os::Handle* w, os::DWord size) override {
    return inner_->create_pipe(r, w, size);
  }
  os::Handle create_event(bool manual, bool initial) override {
    return inner_->create_event(manual, initial);
  }
  os::DWord wait_for_single_object(os::Handle h, os::DWord ms) override {
    return inner_->wait_for_single_object(h, ms);
  }
  bool move_file_ex(std::string_view a, std::string_view b, os::DWord f) override {
    return inner_->move_file_ex(a, b, f);
  }
  bool delete_file(std::string_view path) override { return inner_->delete_file(path); }
  bool get_numa_node_number(os::Handle h, std::uint16_t* node) override {
    return inner_->get_numa_node_number(h, node);
  }
  os::Handle get_std_handle(os::DWord which) override { return inner_->get_std_handle(which); }
  bool set_std_handle(os::DWord which, os::Handle h) override {
    return inner_->set_std_handle(which, h);
  }

 private:
  // The seams in place when the recorder was made; the destructor reinstalls them.
  os::Seams previous_;
  // The io every call is forwarded to.
  os::HandleIo* inner_ = nullptr;
  // Guards paths_ and requests_ together.
  std::mutex mutex_;
  // Handle to the path it was opened with, filled by create_file.
  std::map<os::Handle, std::string> paths_;
  std::vector<Request> requests_;
};

// Five NVMe controllers: the fixture's three, nv3 of the same size and nv4
// of 2 GiB, big enough for a stripe cache of 1 GiB.
class ServiceVdRequests : public test::ServiceMachineTest {
 protected:
  // Appends the two controllers as YAML text after the fixture's own machine. nv4's 2 GiB is the
  // room the big group of add_big_group gives out.
  std::string machine_yaml() const override {
    return test::ServiceMachineTest::machine_yaml() +
           "  - id: nv3\n    pci_address: '0000:33:00.0'\n    slot_address: '0000:23:00.0'\n"
           "    serial: 'SN3'\n    subnqn: 'nqn.2023-06.dev.vornasim:nv3'\n"
           "    namespaces: [{size: 256MiB, dlfeat: 1}]\n"
           "  - id: nv4\n    pci_address: '0000:34:00.0'\n    slot_address: '0000:24:00.0'\n"
           "    serial: 'SN4'\n    subnqn: 'nqn.2023-06.dev.vornasim:nv4'\n"
           "    namespaces: [{size: 2GiB, dlfeat: 1}]\n";
  }
  void SetUp() override {
    test::ServiceMachineTest::SetUp();
    // The pending-arrival table outlives each service, so it is emptied before each case.
    // Otherwise actions left over from an earlier case would show up in this one.
    vd_arrival_pending().clear();  // the table lives as long as the process
  }

  // DG0: RAID5 over nv0..nv3 (three data drives) with `vds` virtual drives.
  VornaService& raid5_with(int vds) {
    for (int pd = 0; pd < 4; ++pd) add_drive(pd, 0);
    add_group(0, DGM_RAID5, {0, 1, 2, 3}, vds);
    return activated_without_worker();
  }
  // DG2: RAID0 over nv4, 2 GiB of blocks, no virtual drive yet.
  void add_big_group() {
    add_drive(4, 2);
    auto& group = add_group(2, DGM_RAID0, {4}, 0);
    // Both counts are 2 * 262144 = 524288 blocks, so the group starts with all of its space free.
    group.set_block_num(2 * kGiBBlocks);
    group.set_free_block_num(2 * kGiBBlocks);
  }

  // The status and the reply are kept together: refusals are checked on the status, and successes
  // read the id and uuid from the reply.
  struct Created {
    grpc::Status status;
    VirtualDriveCreateReply reply;
  };
  // force_clean goes to CreateVD as its fourth argument. The arrival cases use it to decide
  // whether the new disk's first arrival includes a clean.
  static Created create_vd(VornaService& s, std::int32_t dg_id, std::uint64_t size,
                           bool all_size = false, bool force_clean = false) {
    VirtualDriveCreateRequest request;
    request.set_dg_id(dg_id);
    request.set_size(size);
    request.set_all_size(all_size);
    Created out;
    out.status = s.CreateVD(nullptr, &request, &out.reply, force_clean);
    return out;
  }
  // Ids are sent in the given order, duplicates included. Without a status pointer, a failing
  // status fails the case; with one, the caller checks it itself. The reply is returned either
  // way.
  static VirtualDriveDeleteReply delete_vds(VornaService& s, std::uint32_t dg_id,
                                            const std::vector<std::uint32_t>& ids,
                                            bool force = false, grpc::Status* status = nullptr) {
    VirtualDriveDeleteRequest request;
    request.set_dg_id(dg_id);
    for (std::uint32_t id : ids) request.add_vd_ids(id);
    request.set_force(force);
    VirtualDriveDeleteReply reply;
    const grpc::Status result = s.DeleteVD(nullptr, &request, &reply);
    if (status) *status = result;
    EXPECT_TRUE(status || result.ok()) << result.error_message();
    return reply;
  }
  static grpc::Status edit(VornaService& s, std::int32_t dg_id, std::int32_t vd_id,
                           const std::string& attr, const std::string& value,
                           bool force = false) {
    VirtualDriveEditRequest request;
    request.set_dg_id(dg_id);
    request.set_vd_id(vd_id);
    request.set_attr(attr);
    request.set_value(value);
    request.set_force(force);
    VirtualDriveEditReply reply;
    return s.EditVD(nullptr, &request, &reply);
  }
  // Also expects the reply to carry a drive even when the request is refused; the case run before
  // activation relies on this.
  static VirtualDriveInfo describe(VornaService& s, std::int32_t dg_id, std::int32_t vd_id,
                                   grpc::Status* status = nullptr) {
    VirtualDriveDescribeRequest request;
    request.set_dg_id(dg_id);
    request.set_vd_id(vd_id);
    VirtualDriveDescribeReply reply;
    const grpc::Status result = s.VirtualDriveDescribe(nullptr, &request, &reply);
    if (status) *status = result;
    EXPECT_TRUE(status || result.ok()) << result.error_message();
    EXPECT_TRUE(reply.has_virtual_drive());
    return reply.virtual_drive();
  }
  // "dg/vd" of every listed drive, in reply order.
  static std::vector<std::string> listed(VornaService& s, const std::vector<std::int32_t>& dg_ids,
                                         const std::vector<std::int32_t>& vd_ids, bool all) {
    VirtualDriveListRequest request;
    for (auto id : dg_ids) request.add_dg_ids(id);
    for (auto id : vd_ids) request.add_vd_ids(id);
    request.set_all(all);
    VirtualDriveListReply reply;
    EXPECT_TRUE(s.VirtualDriveList(nullptr, &request, &reply).ok());
    std::vector<std::string> out;
    for (const auto& vd : reply.virtual_drives()) {
      out.push_back(std::to_string(vd.dg_id()) + "/" + std::to_string(vd.vd_id()));
    }
    return out;
  }

  // "dg_id/vd_id" of the events with `code`, in the order recorded.
  static std::vector<std::string> vd_events(VornaService& s, std::uint64_t code) {
    std::vector<EventRecord> all;
    EXPECT_EQ(Access::event_db(s)->ListEvents(0, UINT64_MAX, 0, all), 0);
    std::vector<std::string> out;
    for (const auto& e : all) {
      if (e.event_type != code) continue;
      EXPECT_EQ(e.keys.size(), 2u);
      out.push_back((e.keys.count("dg_id") ? e.keys.at("dg_id") : "?") + "/" +
                    (e.keys.count("vd_id") ? e.keys.at("vd_id") : "?"));
    }
    return out;
  }
  // The kernel driver's virtual drives: key -> (first block, blocks).
  std::map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> driver_vds() {
    return driver().with_state([](sim::DriverState& st) {
      std::map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> out;
      for (const auto& [key, vd] : st.virtual_drives) {
        out[key] = {vd.record.first_block, vd.record.blocks};
      }
      return out;
    });
  }
  // The driver's ranges of one group lie back to back from block 0.
  void expect_back_to_back(std::uint32_t dg_id) {
    std::uint64_t next = 0;
    for (const auto& [key, range] : driver_vds()) {
      if (key >> 16 != dg_id) continue;
      EXPECT_EQ(range.first, next) << "VD" << (key & 0xFFFF);
      next = range.first + range.second;
    }
  }
  // The configuration's epoch is used as the count of saves, since each save adds one to it.
  std::uint64_t saves() { return config().message().config_epoch(); }
  const google::protobuf::Map<std::int32_t, VirtualDriveConfig>& stored_vds(std::int32_t dg_id) {
    return config().message().dg_map().at(dg_id).virtual_drives_map();
  }
  // The service after a restart of the process on the saved configuration.
  VornaService& restarted(VornaService& s) {
    s.Stop();
    restart_process();
    VornaService& again = new_service();
    EXPECT_EQ(again.Activate(false), 0);
    return again;
  }
  // Read under the service lock, as a request would read it.
  static std::string disk_path(VornaService& s, int dg_id, int vd_id) {
    std::lock_guard lock(s.mutex());
    return s.dg_map().at(dg_id)->vds().at(vd_id).GetDevPath();
  }
  // The disk of DG`dg`/VD`vd` "arrives": the service hears of its interface path.
  std::string arrive_as_product_disk(VornaService& s, int dg_id, int vd_id) {
    const std::string id = "dg" + std::to_string(dg_id) + "vd" + std::to_string(vd_id);
    auto disk = machine().storage().disk(id);
    EXPECT_TRUE(disk);
    if (!disk) return {};
    const std::string path = disk->config().interface_path;
    EXPECT_NE(path.find("prod_virtual_drive#"), std::string::npos) << path;
    s.handle_disk_added(path);
    return path;
  }

  test::LogCapture log_;
};

TEST_F(ServiceVdRequests, CreateRefusesWithTheStatusAndTextOfEachCase) {
  VornaService& s = raid5_with(8);
  add_big_group();
  const struct {
    std::int32_t dg_id;
    std::uint64_t size;
    bool all_size;
    grpc::StatusCode code;
    std::string text;
  } cases[] = {
      {7, 4096, false, grpc::StatusCode::NOT_FOUND, "DG7 not found"},
      {-1, 4096, false, grpc::StatusCode::NOT_FOUND, "DG-1 not found"},
      {0, 4096, false, grpc::StatusCode::RESOURCE_EXHAUSTED, "DG0: Exceed max VD number 8"},
  };
  // Read before all cases at once, so it checks that no refusal saves anything.
  const auto epoch = saves();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Created result = create_vd(s, c.dg_id, c.size, c.all_size);
    EXPECT_EQ(result.status.error_code(), c.code);
    EXPECT_EQ(result.status.error_message(), c.text);
    // Each refusal is also logged at error level, with the request's name in front of the same
    // text.
    EXPECT_TRUE(log_.contains(err, "CreateVD: " + c.text));
  }
  EXPECT_EQ(saves(), epoch);
  EXPECT_EQ(s.dg_map().at(0)->vds().size(), 8u);
  s.Stop();
}

TEST_F(ServiceVdRequests, CreateRefusesSizesTheGroupCannotHold) {
  add_big_group();
  VornaService& s = activated_without_worker();
  // 2 * 262144 * 4096 = 2147483648 bytes, the whole group, all of it free.
  const std::string free_bytes = std::to_string(2 * kGiBBlocks * 4096);
  const struct {
    std::uint64_t size;
    bool all_size;
    std::string text;
  } cases[] = {
      {0, false, "DG2: No enough size, free = 0"},  // even with free space
      {2 * kGiBBlocks * 4096 + 1, false,
       "DG2: No enough size, free = " + free_bytes + ", need = " +
           std::to_string(2 * kGiBBlocks * 4096 + 1)},
      // Must not wrap round to a small drive when rounded up.
      {UINT64_MAX, false,
       "DG2: No enough size, free = " + free_bytes + ", need = 18446744073709551615"},
      {UINT64_MAX - 4095, false,
       "DG2: No enough size, free = " + free_bytes + ", need = 18446744073709547520"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Created result = create_vd(s, 2, c.size, c.all_size);
    EXPECT_EQ(result.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(result.status.error_message(), c.text);
  }
  EXPECT_TRUE(s.dg_map().at(2)->vds().empty());
  EXPECT_TRUE(driver_vds().empty());

  // all_size takes every free block, unrounded; then nothing is left.
  const Created all = create_vd(s, 2, 0, true);
  ASSERT_TRUE(all.status.ok()) << all.status.error_message();
  EXPECT_EQ(stored_vds(2).at(0).block_num(), 2 * kGiBBlocks);
  EXPECT_EQ(s.dg_map().at(2)->free_block_num(), 0u);
  // Once nothing is free, all_size is refused with the same text as a zero size, with no "need"
  // part.
  const Created again = create_vd(s, 2, 4096, true);
  EXPECT_EQ(again.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(again.status.error_message(), "DG2: No enough size, free = 0");
  s.Stop();
}

TEST_F(ServiceVdRequests, CreateRoundsToStripesRecordsAndRestoresTheDrive) {
  VornaService& s = raid5_with(0);
  const auto epoch = saves();
  VirtualDriveCreateRequest request;
  request.set_dg_id(0);
  request.set_size(10000);  // three data drives: stripes of 12288 bytes
  request.set_name("ignored");
  request.set_description("ignored too");
  VirtualDriveCreateReply reply;
  // Three data drives make a stripe of 3 * 4096 = 12288 bytes. 10000 bytes round up to one stripe,
  // which is 3 blocks at offset 0.
  ASSERT_TRUE(s.CreateVD(nullptr, &request, &reply, false).ok());
  // 3 * 4096 * 10 = 122880 bytes is exactly 10 stripes: 30 blocks, placed right after VD0 at
  // offset 3.
  const Created second = create_vd(s, 0, 3 * 4096 * 10);
  ASSERT_TRUE(second.status.ok());
  // Takes the rest: kGroupBlocks - 33 blocks from offset 33, so the group ends with nothing free.
  const Created last = create_vd(s, 0, 0, true);
  ASSERT_TRUE(last.status.ok());

  EXPECT_EQ(reply.vd_id(), 0);
  EXPECT_EQ(second.reply.vd_id(), 1);
  EXPECT_EQ(last.reply.vd_id(), 2);
  // Three creations, three saves: each successful creation saves once.
  EXPECT_EQ(saves(), epoch + 3);
  const VirtualDriveConfig& vd0 = stored_vds(0).at(0);
  EXPECT_EQ(vd0.block_offset(), 0u);
  EXPECT_EQ(vd0.block_num(), 3u);
  EXPECT_EQ(vd0.uuid(), reply.vd_uuid());
  EXPECT_NE(vd0.uuid(), 0u);
  EXPECT_EQ(vd0.model(), "SER0001");
  EXPECT_EQ(vd0.fw_rev(), "0.01");
  EXPECT_EQ(vd0.serial().size(), 16u);
  EXPECT_EQ(vd0.nqn(), std::string(kVdNqnPrefix) + "SER0001" + vd0.serial());
  EXPECT_EQ(vd0.cache_dg_vd_id(), -1);
  // The name and description sent with the request are not stored; both come back empty.
  EXPECT_EQ(vd0.name(), "");
  EXPECT_EQ(vd0.description(), "");
  EXPECT_EQ(stored_vds(0).at(1).block_offset(), 3u);
  EXPECT_EQ(stored_vds(0).at(1).block_num(), 30u);
  EXPECT_EQ(stored_vds(0).at(2).block_offset(), 33u);
  EXPECT_EQ(stored_vds(0).at(2).block_num(), kGroupBlocks - 33);
  EXPECT_EQ(vd_events(s, 30002), (std::vector<std::string>{"0/0", "0/1", "0/2"}));
  EXPECT_EQ(driver_vds().size(), 3u);
  expect_back_to_back(0);

  // The restarted service must find the same offsets, the same uuid and no free space.
  VornaService& again = restarted(s);
  const auto& vds = again.dg_map().at(0)->vds();
  ASSERT_EQ(vds.size(), 3u);
  EXPECT_EQ(vds.at(2).block_offset(), 33u);
  EXPECT_EQ(vds.at(0).uuid(), reply.vd_uuid());
  EXPECT_EQ(again.dg_map().at(0)->free_block_num(), 0u);
  again.Stop();
}

// A new virtual drive's NVMe name: "nqn.2020-05.com." and the product's
// nine-letter label (26 characters), the model, the serial. A drive made by
// an earlier server keeps the name it was stored with, in the driver too.
TEST_F(ServiceVdRequests, NewDrivesTakeTheProductsNqnAndStoredDrivesKeepTheirs) {
  for (int pd = 0; pd < 4; ++pd) add_drive(pd, 0);
  // Only VD0 is stored, and it is given the older prefix, so the two drives differ only in how
  // their names were made.
  auto& stored = (*add_group(0, DGM_RAID5, {0, 1, 2, 3}, 1).mutable_virtual_drives_map())[0];
  const std::string old_nqn = "nqn.2021-01.net.vornaraid:SER0001" + stored.serial();
  stored.set_nqn(old_nqn);
  VornaService& s = activated_without_worker();
  const Created created = create_vd(s, 0, 3 * 4096);
  ASSERT_TRUE(created.status.ok()) << created.status.error_message();
  const std::string new_nqn = "nqn.2020-05.com.vornaraid:SER0001" + stored_vds(0).at(1).serial();
  EXPECT_EQ(stored_vds(0).at(1).nqn(), new_nqn);
  EXPECT_EQ(stored_vds(0).at(0).nqn(), old_nqn);

  const auto in_driver = [this] {
    return driver().with_state([](sim::DriverState& st) {
      std::vector<std::string> out;
      for (const auto& [key, vd] : st.virtual_drives) out.push_back(vd.record.nqn);
      return out;
    });
  };
  // The driver's records come in key order, VD0 before VD1, and each carries the name stored for
  // its drive.
  EXPECT_EQ(in_driver(), (std::vector<std::string>{old_nqn, new_nqn}));
  VornaService& again = restarted(s);
  EXPECT_EQ(describe(again, 0, 0).nqn(), old_nqn);
  EXPECT_EQ(describe(again, 0, 1).nqn(), new_nqn);
  EXPECT_EQ(in_driver(), (std::vector<std::string>{old_nqn, new_nqn}));
  again.Stop();
}

TEST_F(ServiceVdRequests, ADriveTheDriverWillNotStartIsStillCreatedButNeverCleaned) {
  add_big_group();
  VornaService& s = activated_without_worker();
  // Refused every time: the restarts that presenting the drive kicks try it again.
  driver().faults().fail(driver::IOCTL_VD_CREATE, os::err::kGenFailure, sim::kAlways);
  // force_clean is asked for, yet the expected pending entry below has no clean. A drive the
  // driver refused is never cleaned, even when asked.
  const Created result = create_vd(s, 2, 4096 * 100, false, true);
  ASSERT_TRUE(result.status.ok()) << result.status.error_message();
  EXPECT_EQ(result.reply.vd_id(), 0);
  EXPECT_NE(result.reply.vd_uuid(), 0u);
  EXPECT_EQ(listed(s, {}, {}, true), std::vector<std::string>{"2/0"});
  EXPECT_EQ(stored_vds(2).at(0).block_num(), 100u);
  EXPECT_EQ(vd_events(s, 30002), std::vector<std::string>{"2/0"});
  // The creation is saved and reported even though the driver holds no record of the drive.
  EXPECT_TRUE(driver_vds().empty());
  // No disk is shown for it yet.
  EXPECT_EQ(describe(s, 2, 0).dev_path(), "");
  // Key 2 << 16 = 131072 is DG2/VD0.
  const VdArrivalActions pending = vd_arrival_pending().at(2 << 16);
  EXPECT_FALSE(pending.vd_clean_pending);
  EXPECT_TRUE(pending.vd_writeback_pending);
  s.Stop();
}

TEST_F(ServiceVdRequests, TheFirstArrivalOfANewDiskRunsItsOwnPendingActionsOnce) {
  add_drive(0, 0);
  add_drive(1, 1);
  add_group(0, DGM_RAID0, {0}, 0);
  add_group(1, DGM_RAID0, {1}, 0);
  VornaService& s = activated_without_worker();
  // Installed after activation, so only calls made for the requests below are recorded.
  DiskRequestRecorder recorder;
  // The same id in two groups: the clean asked for DG0/VD0 must never reach DG1/VD0.
  ASSERT_TRUE(create_vd(s, 0, 4096 * 10, false, true).status.ok());
  ASSERT_TRUE(create_vd(s, 1, 4096 * 10, false, false).status.ok());

  arrive_as_product_disk(s, 1, 0);
  const std::string dg1_disk = disk_path(s, 1, 0);
  // rfind with position 0 succeeds only at the start, so this checks that the path begins with the
  // physical-drive prefix.
  ASSERT_EQ(dg1_disk.rfind("\\\\.\\PHYSICALDRIVE", 0), 0u) << dg1_disk;
  auto requests = recorder.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, dg1_disk);
  EXPECT_EQ(requests[0].code, os::disk_setup::ioctl::kSetCacheInformation);
  std::vector<std::uint8_t> cache_on(24, 0);
  cache_on[0] = cache_on[1] = cache_on[2] = 1;
  // The single request for DG1/VD0 must carry exactly these 24 bytes.
  EXPECT_EQ(requests[0].input, cache_on);

  recorder.clear();
  arrive_as_product_disk(s, 0, 0);
  const std::string dg0_disk = disk_path(s, 0, 0);
  requests = recorder.requests();
  ASSERT_EQ(requests.size(), 2u);
  // For DG0/VD0 the clean comes first and the cache setting second, both sent to the same disk.
  EXPECT_EQ(requests[0].path, dg0_disk);
  EXPECT_EQ(requests[0].code, os::disk_setup::ioctl::kDeleteDriveLayout);
  EXPECT_EQ(requests[1].path, dg0_disk);
  EXPECT_EQ(requests[1].code, os::disk_setup::ioctl::kSetCacheInformation);

  // Arriving again (a rescan) touches neither disk.
  recorder.clear();
  s.handle_disk_added(machine().storage().disk("dg0vd0")->config().interface_path);
  s.handle_disk_added(machine().storage().disk("dg1vd0")->config().interface_path);
  EXPECT_TRUE(recorder.requests().empty());
  // Each first arrival removes its entry, so after both arrivals the table is empty and a rescan
  // finds nothing to do.
  EXPECT_TRUE(vd_arrival_pending().empty());
  s.Stop();
}

TEST_F(ServiceVdRequests, ADeletedDriveTakesItsPendingActionsWithIt) {
  add_drive(0, 0);
  add_group(0, DGM_RAID0, {0}, 0);
  VornaService& s = activated_without_worker();
  ASSERT_TRUE(create_vd(s, 0, 4096 * 10, false, true).status.ok());
  // Deleting the drive removes its pending entry before the disk ever arrived.
  EXPECT_TRUE(delete_vds(s, 0, {0}).failed_vds().empty());
  EXPECT_TRUE(vd_arrival_pending().empty());
  // Its successor under the same id is not cleaned for it.
  ASSERT_TRUE(create_vd(s, 0, 4096 * 10, false, false).status.ok());
  // Key 0 is DG0/VD0. The new drive's entry has no clean, since it was created without
  // force_clean.
  EXPECT_FALSE(vd_arrival_pending().at(0).vd_clean_pending);
  s.Stop();
}

TEST_F(ServiceVdRequests, DeleteGoesFromTheLastDriveDownAndReportsTheRest) {
  VornaService& s = raid5_with(3);
  // Without this, a kick could add saves of its own and spoil the count of one save per deletion.
  Access::adaptive_gpu_kernel(s) = false;  // no kick, so every save is the request's
  const auto epoch = saves();
  struct Failed {
    std::uint32_t id, code;
    std::string text;
    bool operator==(const Failed&) const = default;
  };
  const auto failures = [](const VirtualDriveDeleteReply& reply) {
    std::vector<Failed> out;
    for (const auto& f : reply.failed_vds()) out.push_back({f.id(), f.code(), f.error_message()});
    return out;
  };

  // Only VD2, the last drive, goes in this request. 0 and 1 are refused with the text naming VD2,
  // even though VD1 becomes the last once VD2 is gone.
  EXPECT_EQ(failures(delete_vds(s, 0, {0, 1, 2})),
            (std::vector<Failed>{{0, 9, "Need to delete from last VD2"},
                                 {1, 9, "Need to delete from last VD2"}}));
  EXPECT_TRUE(log_.contains(warn, "DeleteVD: Need to delete from last VD2"));
  // VD1 is now last and goes. Its duplicate then finds nothing, and so do 7 and 4000000000, which
  // is printed as unsigned.
  EXPECT_EQ(failures(delete_vds(s, 0, {1, 1, 7, 4000000000u})),
            (std::vector<Failed>{{1, 5, "VD1 not found in DG0"},
                                 {7, 5, "VD7 not found in DG0"},
                                 {4000000000u, 5, "VD4000000000 not found in DG0"}}));
  EXPECT_EQ(saves(), epoch + 2) << "one save per deleted drive";
  EXPECT_EQ(vd_events(s, 30003), (std::vector<std::string>{"0/2", "0/1"}));
  ASSERT_EQ(s.dg_map().at(0)->vds().size(), 1u);
  EXPECT_EQ(s.dg_map().at(0)->last_vd_id(), 0);
  // Only VD0's blocks stay taken.
  EXPECT_EQ(s.dg_map().at(0)->free_block_num(), kGroupBlocks - kVdBlocks);
  EXPECT_EQ(driver_vds().size(), 1u);
  EXPECT_EQ(stored_vds(0).size(), 1u);

  // Nothing to do, and a group that is not there: nothing changes.
  EXPECT_TRUE(delete_vds(s, 0, {}).failed_vds().empty());
  grpc::Status status;
  // A missing group fails the whole request, with no per-drive failures and no save.
  const auto none = delete_vds(s, 9, {0}, false, &status);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "DG9 not found");
  EXPECT_TRUE(none.failed_vds().empty());
  EXPECT_EQ(saves(), epoch + 2);

  // The next drive takes the lowest free id and starts where VD0 ends.
  const Created next = create_vd(s, 0, 3 * 4096);
  ASSERT_TRUE(next.status.ok());
  EXPECT_EQ(next.reply.vd_id(), 1);
  EXPECT_EQ(stored_vds(0).at(1).block_offset(), kVdBlocks);
  expect_back_to_back(0);

  VornaService& again = restarted(s);
  EXPECT_EQ(again.dg_map().at(0)->vds().size(), 2u);
  again.Stop();
}

// A virtual drive the restore cannot take (here its name no longer fits the
// driver's record) is not served, but its entry stays in the configuration
// with its data on the members: no new drive may be placed over its blocks
// or take an id the next start refuses, and the drives after it are served.
TEST_F(ServiceVdRequests, ADriveRefusedAtRestoreKeepsItsBlocksAndItsId) {
  for (int pd = 0; pd < 4; ++pd) add_drive(pd, 0);
  auto& group = add_group(0, DGM_RAID5, {0, 1, 2, 3}, 3);
  (*group.mutable_virtual_drives_map())[1].set_nqn("");
  VornaService& s = activated_without_worker();
  EXPECT_TRUE(log_.contains(err, "DG0/VD1 could not be restored"));
  EXPECT_EQ(listed(s, {}, {}, true), (std::vector<std::string>{"0/0", "0/2"}));
  // VD1's blocks are still counted as taken even though it is not served.
  EXPECT_EQ(s.dg_map().at(0)->free_block_num(), kGroupBlocks - 3 * kVdBlocks);

  // Ids 3 to 7 are free; a drive of one row each (three data drives).
  for (const std::int32_t id : {3, 4, 5, 6, 7}) {
    const Created made = create_vd(s, 0, 3 * 4096);
    ASSERT_TRUE(made.status.ok()) << made.status.error_message();
    EXPECT_EQ(made.reply.vd_id(), id);
  }
  const Created ninth = create_vd(s, 0, 3 * 4096);
  EXPECT_EQ(ninth.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(ninth.status.error_message(), "DG0: Exceed max VD number 8");
  // No two entries share a block.
  const auto expect_apart = [&] {
    std::map<std::uint64_t, std::uint64_t> ranges;
    for (const auto& [id, vd] : stored_vds(0)) ranges[vd.block_offset()] = vd.block_num();
    ASSERT_EQ(ranges.size(), stored_vds(0).size());
    std::uint64_t end = 0;
    for (const auto& [first, blocks] : ranges) {
      EXPECT_GE(first, end) << "entries overlap at block " << first;
      end = first + blocks;
    }
  };
  expect_apart();
  // VD3 goes after VD2, whose range ends at 3 * kVdBlocks.
  EXPECT_EQ(stored_vds(0).at(3).block_offset(), 3 * kVdBlocks);

  // The next start restores the same drives and the new ones.
  VornaService& again = restarted(s);
  EXPECT_EQ(listed(again, {}, {}, true),
            (std::vector<std::string>{"0/0", "0/2", "0/3", "0/4", "0/5", "0/6", "0/7"}));

  // Deleting every served drive gives back their blocks, never VD1's.
  const std::vector<std::uint32_t> top_down = {7, 6, 5, 4, 3, 2, 0};
  EXPECT_TRUE(delete_vds(again, 0, top_down).failed_vds().empty());
  // Only the space above VD1's end is free again; VD0's former blocks below VD1 are not counted.
  EXPECT_EQ(again.dg_map().at(0)->free_block_num(), kGroupBlocks - 2 * kVdBlocks);
  const Created after = create_vd(again, 0, 3 * 4096);
  ASSERT_TRUE(after.status.ok()) << after.status.error_message();
  // The new drive takes id 0, now free, and is placed right after VD1 at 2 * kVdBlocks, never over
  // VD1's blocks.
  EXPECT_EQ(after.reply.vd_id(), 0);
  EXPECT_EQ(stored_vds(0).at(0).block_offset(), 2 * kVdBlocks);
  expect_apart();
  again.Stop();
}

TEST_F(ServiceVdRequests, ACacheDriveStaysAndABusyDriveGoesOnlyWithForce) {
  // Every mapping query answers "1 open": the cached drive is busy.
  machine().processes().add_program(
      "dmsetup", [](const std::vector<std::string>& argv, sim::ProgramOutput& out) {
        // Any program call other than the info query gets empty output. A failed write of the
        // output exits with 1.
        const bool query = argv.size() > 1 && argv[1] == "info";
        return out.write(query ? "1" : "") ? sim::DWord{0} : sim::DWord{1};
      });
  write_two_groups();
  VornaService& s = activated_without_worker();
  ASSERT_TRUE(s.dg_map().at(0)->vds().at(1).cache_active());

  // A cache drive cannot be deleted while it caches another drive, with or without force.
  for (bool force : {false, true}) {
    const auto reply = delete_vds(s, 1, {0}, force);
    ASSERT_EQ(reply.failed_vds_size(), 1);
    EXPECT_EQ(reply.failed_vds(0).code(), 9u);
    EXPECT_EQ(reply.failed_vds(0).error_message(), "DG1/VD0 is a cache VD for DG0/VD1");
  }
  // Without force, the busy cached drive is refused and both of DG0's drives stay.
  const auto busy = delete_vds(s, 0, {1});
  ASSERT_EQ(busy.failed_vds_size(), 1);
  EXPECT_EQ(busy.failed_vds(0).error_message(), "VD1 is busy");
  EXPECT_EQ(s.dg_map().at(0)->vds().size(), 2u);

  // With force, the busy drive goes and both link maps are emptied.
  EXPECT_TRUE(delete_vds(s, 0, {1}, true).failed_vds().empty());
  EXPECT_TRUE(Access::cache_to_backend(s).empty());
  EXPECT_TRUE(Access::backend_to_cache(s).empty());
  const VornaVirtualDrive& cache = s.dg_map().at(1)->vds().at(0);
  EXPECT_EQ(cache.backend_vd(), nullptr);
  EXPECT_EQ(stored_vds(1).size(), 1u) << "the cache drive stays configured";
  // The former cache drive is presented as a plain disk again.
  EXPECT_EQ(describe(s, 1, 0).dev_path().rfind("\\\\.\\PHYSICALDRIVE", 0), 0u);
  s.Stop();
}

TEST_F(ServiceVdRequests, ADriveTheDriverWillNotStopIsKeptWithItsBlocks) {
  VornaService& s = raid5_with(2);
  // Every destroy call the driver gets fails with 170 from here on.
  driver().namespace_faults().fail(sim::NamespaceCall::kDestroyExported, 170, sim::kAlways);
  Access::adaptive_gpu_kernel(s) = false;  // no kick, so every save is the request's
  const auto epoch = saves();
  const auto reply = delete_vds(s, 0, {1});
  ASSERT_EQ(reply.failed_vds_size(), 1);
  EXPECT_EQ(reply.failed_vds(0).code(), 13u);
  EXPECT_EQ(reply.failed_vds(0).error_message(), "DG0/VD1 failed to stop in kernel module");
  EXPECT_EQ(s.dg_map().at(0)->vds().size(), 2u);
  EXPECT_EQ(s.dg_map().at(0)->free_block_num(), kGroupBlocks - 2 * kVdBlocks);
  EXPECT_EQ(stored_vds(0).size(), 2u);
  EXPECT_EQ(driver_vds().size(), 2u);
  // A refused deletion saves nothing and records no event.
  EXPECT_EQ(saves(), epoch);
  EXPECT_TRUE(vd_events(s, 30003).empty());
  // The blocks stay taken: a new drive goes after them.
  const Created next = create_vd(s, 0, 3 * 4096);
  ASSERT_TRUE(next.status.ok());
  // The new drive is placed after the drive that could not be stopped, at 2 * kVdBlocks.
  EXPECT_EQ(stored_vds(0).at(2).block_offset(), 2 * kVdBlocks);

  driver().namespace_faults().clear();
  // The ids are given top down, so each one is the last drive when its turn comes.
  EXPECT_TRUE(delete_vds(s, 0, {2, 1}).failed_vds().empty());
  EXPECT_EQ(s.dg_map().at(0)->vds().size(), 1u);
  s.Stop();
}

// A deletion the driver refuses leaves the disk as it found it: a read-only
// disk (a rescue group's) stays read-only, an offline one offline, and a
// plain one comes back online and writable.
TEST_F(ServiceVdRequests, ARefusedDeletionGivesTheDiskBackItsAttributes) {
  VornaService& s = raid5_with(1);
  driver().namespace_faults().fail(sim::NamespaceCall::kDestroyExported, 170, sim::kAlways);
  const std::string path = disk_path(s, 0, 0);
  const auto disk = machine().storage().disk("dg0vd0");
  ASSERT_TRUE(disk);
  const struct {
    const char* name;
    bool read_only, offline;
  } cases[] = {{"read-only", true, false}, {"offline", false, true}, {"both", true, true},
               {"plain", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The disk's attributes are set before each deletion; the refused deletion must leave them as
    // they were set.
    ASSERT_EQ(restore_disk_attributes(path, (c.read_only ? os::storage::kDiskAttributeReadOnly : 0) |
                                                (c.offline ? os::storage::kDiskAttributeOffline : 0)),
              0);
    const auto reply = delete_vds(s, 0, {0});
    ASSERT_EQ(reply.failed_vds_size(), 1);
    EXPECT_EQ(reply.failed_vds(0).error_message(), "DG0/VD0 failed to stop in kernel module");
    EXPECT_EQ(disk->read_only(), c.read_only);
    EXPECT_EQ(disk->offline(), c.offline);
  }
  s.Stop();
}

TEST_F(ServiceVdRequests, EditRefusesWithTheStatusTextAndLogOfEachCase) {
  write_two_groups();
  add_big_group();
  // DG2/VD0 just short of 1 GiB, DG2/VD1 exactly 1 GiB.
  auto& big = (*config().message().mutable_dg_map())[2];
  for (int vd_id = 0; vd_id < 2; ++vd_id) {
    auto& vd = (*big.mutable_virtual_drives_map())[vd_id];
    // VD0 is one block under 1 GiB and VD1 exactly 1 GiB. VD1 starts where VD0 ends, at kGiBBlocks
    // - 1, so together they take 2 * kGiBBlocks - 1 of the group's blocks.
    const std::uint64_t blocks = vd_id == 0 ? kGiBBlocks - 1 : kGiBBlocks;
    vd.set_dg_id(2);
    vd.set_vd_id(vd_id);
    vd.set_block_offset(vd_id == 0 ? 0 : kGiBBlocks - 1);
    vd.set_block_num(blocks);
    vd.set_cache_dg_vd_id(-1);
    // The serial and name are built the way a created drive's are, so the restore accepts both
    // drives.
    const std::string serial = build_vd_nqn_suffix(DGM_RAID0, {guid(4)}, vd_id, blocks);
    vd.set_model(std::string(kVdModel));
    vd.set_serial(serial);
    vd.set_fw_rev(std::string(kVdFirmware));
    vd.set_nqn(std::string(kVdNqnPrefix) + std::string(kVdModel) + serial);
  }
  VornaService& s = activated_without_worker();
  const std::string dg0vd0 = disk_path(s, 0, 0);
  const std::string dg0vd1 = disk_path(s, 0, 1);
  const std::string dg1vd0 = disk_path(s, 1, 0);
  const std::string small = disk_path(s, 2, 0);
  const std::string gib = disk_path(s, 2, 1);
  // Each drive must be shown as a physical disk, or the path cases below would test something
  // else.
  for (const auto& path : {dg0vd0, dg0vd1, dg1vd0, small, gib}) {
    ASSERT_EQ(path.rfind("\\\\.\\PHYSICALDRIVE", 0), 0u) << path;
  }

  // The cases run in this order on one service, and none may change anything, so each one is
  // checked against the same starting state. The level and prefix differ from case to case, and
  // the table records each.
  constexpr auto kPre = grpc::StatusCode::FAILED_PRECONDITION;
  const struct {
    std::int32_t dg_id, vd_id;
    std::string attr, value;
    grpc::StatusCode code;
    std::string text;
    spdlog::level::level_enum level;
    std::string tag;
  } cases[] = {
      {5, 0, "stripecache", "none", grpc::StatusCode::NOT_FOUND, "DG5 not found", warn,
       "EditVD: "},
      {0, 6, "stripecache", "none", grpc::StatusCode::NOT_FOUND, "DG0/VD6 not found", warn,
       "EditVD: "},
      {0, 0, "StripeCache", "none", grpc::StatusCode::INVALID_ARGUMENT,
       "Unknown VD attribute StripeCache", err, "Edit VD: "},
      {0, 0, "stripecache", "none", grpc::StatusCode::NOT_FOUND, "No stripe cache configured",
       err, "EditVD: "},
      {0, 1, "stripecache", gib, kPre, "DG0/VD1 has configured stripe-cache already", err,
       "EditVD: "},
      {0, 0, "stripecache", dg0vd0, kPre, "Cannot add self as the stripe cache", err,
       "Edit VD: "},
      {0, 0, "stripecache", "\\\\.\\PHYSICALDRIVE99", kPre,
       "Failed to find the corresponding VD of \\\\.\\PHYSICALDRIVE99", err, "Edit VD: "},
      {0, 0, "stripecache", "", kPre, "Failed to find the corresponding VD of ", err,
       "Edit VD: "},
      {0, 0, "stripecache", "N/A", kPre, "Failed to find the corresponding VD of N/A", err,
       "Edit VD: "},
      {0, 0, "stripecache", dg1vd0, kPre,
       dg1vd0 + " has already been set as the strip-cache for DG0/VD1", err, "EditVD: "},
      // DG1/VD0 already caches DG0/VD1: caching it in turn by DG0/VD1 is a loop.
      {1, 0, "stripecache", dg0vd1, kPre,
       "DG0/VD1 cannot cache DG1/VD0: the stripe caches would form a loop", err, "EditVD: "},
      {0, 0, "stripecache", small, kPre, "sripe cache cannot be smaller than 1 GiB", err,
       "EditVD: "},
      // Exactly 1 GiB passes the size; a disk path of this platform is then refused.
      {0, 0, "stripecache", gib, kPre, gib + " is not a VORNA virtual drive", err, "EditVD: "},
  };
  // Read before the first case, so it checks that no refusal, including the exported ones below,
  // saves anything.
  const auto epoch = saves();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const grpc::Status status = edit(s, c.dg_id, c.vd_id, c.attr, c.value);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.text);
    EXPECT_TRUE(log_.contains(c.level, c.tag + c.text));
  }

  // Exported drives on either side.
  {
    // Marking it exported under the service lock, as a request would, turns the otherwise valid 1
    // GiB cache into one that is refused for being exported.
    std::lock_guard lock(s.mutex());
    s.dg_map().at(2)->vds().at(1).set_exported(1);
  }
  grpc::Status status = edit(s, 0, 0, "stripecache", gib);
  EXPECT_EQ(status.error_message(),
            gib + " can not configure stripe-cache that is already exported.");
  EXPECT_TRUE(log_.contains(warn, "EditVD: " + status.error_message()));
  status = edit(s, 2, 1, "stripecache", dg0vd0);
  EXPECT_EQ(status.error_message(),
            "DG2/VD1 can not configure stripe-cache that is already exported.");

  // The single link stays the one write_two_groups set up, from DG0/VD1 to DG1/VD0.
  EXPECT_EQ(saves(), epoch);
  EXPECT_EQ(Access::cache_to_backend(s).size(), 1u);
  EXPECT_EQ(Access::backend_to_cache(s).size(), 1u);
  EXPECT_EQ(s.dg_map().at(0)->vds().at(0).cache_vd(), nullptr);
  EXPECT_EQ(s.dg_map().at(1)->vds().at(0).cache_vd(), nullptr);
  s.Stop();
}

// What the cache disk itself answers: a rotational disk is refused, a disk
// that cannot be opened is refused with the reason the open gave, and an
// empty value names a drive that has no disk.
TEST_F(ServiceVdRequests, EditAsksTheCacheDiskAndNamesWhyItCannotBeUsed) {
  write_two_groups();
  add_big_group();
  auto& big = (*config().message().mutable_dg_map())[2];
  auto& vd = (*big.mutable_virtual_drives_map())[0];
  vd.set_dg_id(2);
  vd.set_vd_id(0);
  vd.set_block_num(kGiBBlocks);
  vd.set_cache_dg_vd_id(-1);
  const std::string serial = build_vd_nqn_suffix(DGM_RAID0, {guid(4)}, 0, kGiBBlocks);
  vd.set_model(std::string(kVdModel));
  vd.set_serial(serial);
  vd.set_fw_rev(std::string(kVdFirmware));
  vd.set_nqn(std::string(kVdNqnPrefix) + std::string(kVdModel) + serial);
  VornaService& s = activated_without_worker();
  const std::string gib = disk_path(s, 2, 0);
  ASSERT_EQ(gib.rfind("\\\\.\\PHYSICALDRIVE", 0), 0u) << gib;

  // DG0/VD0 without a disk: an empty value names it, the drive itself.
  ASSERT_TRUE(machine().storage().set_present("dg0vd0", false));
  // A drive whose disk is absent is shown as "N/A".
  ASSERT_EQ(disk_path(s, 0, 0), "N/A");
  grpc::Status status = edit(s, 0, 0, "stripecache", "");
  EXPECT_EQ(status.error_message(), "Cannot add self as the stripe cache");

  // A rotational disk cannot cache.
  const auto cache_disk = machine().storage().disk("dg2vd0");
  ASSERT_TRUE(cache_disk);
  // Set back to false afterwards, so that the next case fails only on the open.
  cache_disk->set_rotational(true);
  status = edit(s, 1, 0, "stripecache", gib);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "sripe cache DG cannot have HDD");
  EXPECT_TRUE(log_.contains(err, "EditVD: sripe cache DG cannot have HDD"));
  cache_disk->set_rotational(false);

  // Known by its stored path but gone from the machine: the open's own reason.
  arrive_as_product_disk(s, 2, 0);
  ASSERT_TRUE(machine().storage().set_present("dg2vd0", false));
  status = edit(s, 1, 0, "stripecache", gib);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "Failed to open " + gib + ": No such file or directory");
  EXPECT_EQ(s.dg_map().at(1)->vds().at(0).cache_vd(), nullptr);
  s.Stop();
}

TEST_F(ServiceVdRequests, DetachWithForceUnlinksAnInactiveCacheAndTheUnlinkIsRestored) {
  write_two_groups();  // no mapping program: the restored cache is not active
  VornaService& s = activated_without_worker();
  const auto epoch = saves();
  grpc::Status status = edit(s, 0, 1, "stripecache", "none");
  // Without force, the inactive cache cannot be removed and nothing changes, with no save.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "Failed to remove stripe cache");
  EXPECT_EQ(Access::cache_to_backend(s).size(), 1u);
  EXPECT_EQ(saves(), epoch);

  // With force, the link is undone in both maps and on both drives, and the undone link is saved
  // once.
  ASSERT_TRUE(edit(s, 0, 1, "stripecache", "none", true).ok());
  EXPECT_TRUE(Access::cache_to_backend(s).empty());
  EXPECT_TRUE(Access::backend_to_cache(s).empty());
  EXPECT_EQ(s.dg_map().at(0)->vds().at(1).cache_vd(), nullptr);
  EXPECT_EQ(s.dg_map().at(1)->vds().at(0).backend_vd(), nullptr);
  EXPECT_EQ(stored_vds(0).at(1).cache_dg_vd_id(), -1);
  EXPECT_EQ(saves(), epoch + 1);
  // The cache drive can go now.
  VornaService& again = restarted(s);
  EXPECT_TRUE(Access::cache_to_backend(again).empty());
  // The restart brings no link back, so the former cache drive can now be deleted.
  EXPECT_TRUE(delete_vds(again, 1, {0}).failed_vds().empty());
  again.Stop();
}

TEST_F(ServiceVdRequests, DetachWithoutForceWaitsForTheFlush) {
  // The mapping is up; its status reports 5 of 10 dirty blocks written back.
  machine().processes().add_program(
      "dmsetup", [](const std::vector<std::string>& argv, sim::ProgramOutput& out) {
        // Only the status query gets this line; every other call gets empty output.
        const bool status = argv.size() > 1 && argv[1] == "status";
        return out.write(status ? "0 8000 writecache 0 10 5" : "") ? sim::DWord{0}
                                                                   : sim::DWord{1};
      });
  write_two_groups();
  VornaService& s = activated_without_worker();
  ASSERT_TRUE(s.dg_map().at(0)->vds().at(1).cache_active());
  EXPECT_EQ(describe(s, 0, 1).dev_path(), "/dev/mapper/dg0vd1");
  EXPECT_EQ(describe(s, 1, 0).dev_path(), "= Stripe Cache =");

  const grpc::Status status = edit(s, 0, 1, "stripecache", "none");
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  // 5 of 10 gives the 50% in the text. The detach is refused and the stored link stays.
  EXPECT_EQ(status.error_message(), "Cached data have not been completely flushed: 50%");
  EXPECT_EQ(Access::cache_to_backend(s).size(), 1u);
  EXPECT_EQ(stored_vds(0).at(1).cache_dg_vd_id(), test::ServiceMachineTest::kLinkToDg1Vd0);
  s.Stop();
}

TEST_F(ServiceVdRequests, AFailedCacheGroupShowsOnTheCachedDriveAndLetsItBeDeleted) {
  write_two_groups();
  VornaService& s = activated_without_worker();
  s.handle_driver_event(1, guid(2));  // DG1's one member is gone
  const std::int32_t failed = s.dg_map().at(1)->state();
  ASSERT_FALSE(dg_state_is_active(failed)) << dg_state_str(failed);
  // The cached drive shows the failed cache group's state instead of its own group's.
  EXPECT_EQ(describe(s, 0, 1).state(), failed) << "the cache's state shows through";
  EXPECT_EQ(describe(s, 0, 0).state(), DGS_OPTIMAL);

  // The failed group's drive cannot be made a cache; the text names its state.
  const grpc::Status status = edit(s, 1, 0, "stripecache", disk_path(s, 0, 0));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "DG1/VD0 not in active state: " + dg_state_str(failed));

  // Deleting the cached drive still succeeds. It stops the cache drive and clears the links, while
  // the cache drive stays configured.
  EXPECT_TRUE(delete_vds(s, 0, {1}).failed_vds().empty());
  const VornaVirtualDrive& cache = s.dg_map().at(1)->vds().at(0);
  EXPECT_FALSE(cache.started());
  EXPECT_EQ(cache.backend_vd(), nullptr);
  EXPECT_TRUE(Access::cache_to_backend(s).empty());
  EXPECT_TRUE(Access::backend_to_cache(s).empty());
  EXPECT_EQ(stored_vds(1).size(), 1u);
  EXPECT_EQ(vd_events(s, 30003), std::vector<std::string>{"0/1"});
  s.Stop();
}

TEST_F(ServiceVdRequests, DescribeAndListPresentTheDrives) {
  write_two_groups();  // the link's mapping is not up: the cached drive shows no path
  VornaService& s = activated_without_worker();
  const VirtualDriveInfo vd0 = describe(s, 0, 0);
  const VornaVirtualDrive& live = s.dg_map().at(0)->vds().at(0);
  EXPECT_EQ(vd0.dg_id(), 0);
  EXPECT_EQ(vd0.vd_id(), 0);
  EXPECT_EQ(vd0.uuid(), live.uuid());
  EXPECT_EQ(vd0.block_num(), kVdBlocks);
  EXPECT_EQ(vd0.state(), DGS_OPTIMAL);
  EXPECT_EQ(vd0.model(), "SER0001");
  EXPECT_EQ(vd0.nqn(), live.nqn());
  EXPECT_EQ(vd0.dev_path(), disk_path(s, 0, 0));
  EXPECT_EQ(vd0.name(), "");
  EXPECT_EQ(vd0.sc_state(), SCS_NOCACHE);
  // Without the mapping, the cached drive shows an empty path and the cache drive shows the
  // stripe-cache label.
  EXPECT_EQ(describe(s, 0, 1).dev_path(), "");
  EXPECT_EQ(describe(s, 1, 0).dev_path(), "= Stripe Cache =");

  const struct {
    std::int32_t dg_id, vd_id;
    std::string text;
  } missing[] = {{3, 0, "DG3 not found"}, {0, 5, "DG0/VD5 not found"}};
  for (const auto& c : missing) {
    grpc::Status status;
    const VirtualDriveInfo info = describe(s, c.dg_id, c.vd_id, &status);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), c.text);
    EXPECT_TRUE(log_.contains(warn, "VirtualDriveDescribe: " + c.text));
  }

  // all = true lists everything whatever the filters say. Duplicate ids list each drive once. A
  // filter matching no group lists nothing, without an error.
  const struct {
    std::vector<std::int32_t> dg_ids, vd_ids;
    bool all;
    std::vector<std::string> listed;
  } lists[] = {
      {{}, {}, false, {"0/0", "0/1", "1/0"}},
      {{7}, {7}, true, {"0/0", "0/1", "1/0"}},
      {{1}, {0}, false, {"1/0"}},
      {{}, {0, 0}, false, {"0/0", "1/0"}},
      {{0, 0}, {}, false, {"0/0", "0/1"}},
      {{7}, {}, false, {}},
  };
  for (const auto& c : lists) {
    EXPECT_EQ(listed(s, c.dg_ids, c.vd_ids, c.all), c.listed);
  }

  VirtualDriveListIDRequest ids_request;
  VirtualDriveListIDReply ids;
  ids_request.set_dg_id(0);
  ASSERT_TRUE(s.VirtualDriveListID(nullptr, &ids_request, &ids).ok());
  EXPECT_EQ(std::vector<std::uint32_t>(ids.vd_ids().begin(), ids.vd_ids().end()),
            (std::vector<std::uint32_t>{0, 1}));
  // An absent group answers OK with no ids, unlike describe's NOT_FOUND; 4000000000 is beyond the
  // int32 range.
  for (std::uint32_t absent : {3u, 4000000000u}) {
    VirtualDriveListIDReply none;
    ids_request.set_dg_id(absent);
    EXPECT_TRUE(s.VirtualDriveListID(nullptr, &ids_request, &none).ok());
    EXPECT_EQ(none.vd_ids_size(), 0);
  }
  s.Stop();
}

TEST_F(ServiceVdRequests, PresentingADriveBringsStoppedKernelsBack) {
  write_two_groups();
  VornaService& s = activated_without_worker();
  // Simulates kernels that have exited and are not held.
  Access::gpu_kernel_exited(s) = true;
  Access::keep_gpu_kernel(s) = false;
  auto kicks = Access::gpu_kicks_made(s);
  // A list that presents no drive neither holds the kernels nor kicks.
  EXPECT_TRUE(listed(s, {7}, {}, false).empty());
  EXPECT_EQ(Access::gpu_kicks_made(s), kicks) << "nothing presented, nothing kicked";
  EXPECT_FALSE(Access::keep_gpu_kernel(s));

  // Presenting a drive holds the kernels and kicks at least once.
  describe(s, 0, 0);
  EXPECT_TRUE(Access::keep_gpu_kernel(s));
  EXPECT_GT(Access::gpu_kicks_made(s), kicks);

  // With the adaptive kernel off, even listing every drive neither holds the kernels nor kicks.
  Access::adaptive_gpu_kernel(s) = false;
  Access::keep_gpu_kernel(s) = false;
  Access::gpu_kernel_exited(s) = true;
  kicks = Access::gpu_kicks_made(s);
  listed(s, {}, {}, true);
  EXPECT_FALSE(Access::keep_gpu_kernel(s));
  EXPECT_EQ(Access::gpu_kicks_made(s), kicks);
  s.Stop();
}

TEST_F(ServiceVdRequests, BeforeActivationEveryVirtualDriveRequestIsRefused) {
  VornaService& s = new_service();
  VirtualDriveDescribeRequest describe_request;
  VirtualDriveDescribeReply describe_reply;
  VirtualDriveListRequest list_request;
  VirtualDriveListReply list_reply;
  VirtualDriveListIDRequest ids_request;
  VirtualDriveListIDReply ids_reply;
  // All six requests are made before activation, and each must be refused the same way.
  const std::vector<grpc::Status> refused = {
      create_vd(s, 0, 4096).status,
      [&] {
        grpc::Status status;
        delete_vds(s, 0, {0}, false, &status);
        return status;
      }(),
      edit(s, 0, 0, "stripecache", "none"),
      s.VirtualDriveDescribe(nullptr, &describe_request, &describe_reply),
      s.VirtualDriveList(nullptr, &list_request, &list_reply),
      s.VirtualDriveListID(nullptr, &ids_request, &ids_reply),
  };
  for (const grpc::Status& status : refused) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "Service not activated");
  }
  // The describe reply always carries its drive, empty here.
  EXPECT_TRUE(describe_reply.has_virtual_drive());
  // The drive in the describe reply is left at its defaults, so dg_id reads 0.
  EXPECT_EQ(describe_reply.virtual_drive().dg_id(), 0);
}

}  // namespace
}  // namespace vorna
