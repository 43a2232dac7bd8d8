// Drive groups and virtual drives as the driver keeps them: the decoded
// records, checked as the driver would before it accepts them. A created
// virtual drive's namespace shows as a disk until the drive is destroyed.
#include <algorithm>
#include <set>

#include "vornaserver/sim/driver/sim_kernel_driver.h"

namespace vorna::sim {
namespace {

using namespace driver;

constexpr DWord kBad = os::err::kInvalidParameter;
constexpr std::uint32_t kDriveGroups = 4;
constexpr std::uint64_t kBlockSize = 4096;
constexpr std::uint32_t kRaid5 = 4;
constexpr std::uint32_t kRaid6 = 5;
// The instance half of a member word for a slot without a drive (instance -1).
constexpr std::uint32_t kNoInstance = 0xFFFF;

bool valid_state(std::uint32_t state) { return state >= 1 && state <= 4; }

std::uint8_t parity_of(std::uint32_t mode) { return mode == kRaid5 ? 1 : mode == kRaid6 ? 2 : 0; }

bool valid_group(std::span<const Byte> bytes, const DriveGroupRecord& g) {
  const bool zeros = layout::is_zero<DriveGroupRecord::Zero4>(bytes) &&
                     layout::is_zero<DriveGroupRecord::Zero18>(bytes) &&
                     layout::is_zero<DriveGroupRecord::Zero156>(bytes);
  const bool members_packed =
      g.member_count <= kMaxMembers &&
      std::all_of(g.members.begin() + std::min<size_t>(g.member_count, kMaxMembers),
                  g.members.end(), [](std::uint32_t w) { return w == 0; });
  return zeros && members_packed && g.dg_id < kDriveGroups && g.member_count > 0 &&
         g.raid_mode >= 1 && g.raid_mode <= 5 && g.parity_drives == parity_of(g.raid_mode) &&
         valid_state(g.state) && g.size_blocks > 0;
}

// The member words' instances: each one the driver has attached (a fake
// drive, block device or controller, else 1168), none twice and none beyond
// the driver's ids (87). A slot without a drive is let through: a degraded
// group is built with its missing members.
DWord check_members(const DriverState& s, std::span<const std::uint32_t> words) {
  std::set<std::uint32_t> seen;
  for (const std::uint32_t word : words) {
    const std::uint32_t instance = word >> 16;
    if (instance == kNoInstance) continue;
    if (instance >= InstanceIds::kCount || !seen.insert(instance).second) return kBad;
    if (s.ids.owner(instance) == InstanceIds::Owner::kFree) return driver_error::kNotFound;
  }
  return os::err::kSuccess;
}

// The member states (a member word's low half) in which the GPU uses a
// member's queues.
constexpr std::uint32_t kMemberOnline = 1;
constexpr std::uint32_t kMemberRebuild = 5;

// A fake drive has no reset of its own: the server sets its queues up again
// (from their start) whenever it takes the drive into use anew, and the
// driver starts its side of them over whenever it learns the GPU has put
// them down: its group's members in a state the GPU does not serve (offline,
// failed, missing), or its group gone. Until the server takes it up again
// nothing moves on them.
void restart_idle_fake_queues(DriverState& s, std::span<const std::uint32_t> words, bool group_gone) {
  for (const std::uint32_t word : words) {
    const std::uint32_t instance = word >> 16;
    const std::uint32_t state = word & 0xFFFF;
    if (!s.fake_drives.count(instance)) continue;
    if (group_gone || (state != kMemberOnline && state != kMemberRebuild)) {
      s.create_member_queues(instance);
    }
  }
}

DriverAnswer create_group(DriverState& s, const DriverRequest& r) {
  const auto g = r.record<DriveGroupRecord>();
  if (!valid_group(r.payload, g)) return DriverAnswer::fail(kBad);
  if (const DWord error =
          check_members(s, std::span(g.members).first(g.member_count))) {
    return DriverAnswer::fail(error);
  }
  if (s.drive_groups.count(g.dg_id)) return DriverAnswer::fail(driver_error::kExists);
  s.drive_groups[g.dg_id] = SimDriveGroup{g, std::nullopt, 0, ++s.group_queue_creations};
  restart_idle_fake_queues(s, std::span(g.members).first(g.member_count), false);
  return DriverAnswer::ok();
}

bool has_virtual_drives(const DriverState& s, std::uint32_t dg_id) {
  return std::any_of(s.virtual_drives.begin(), s.virtual_drives.end(),
                     [&](const auto& vd) { return vd.second.record.dg_id == dg_id; });
}

DriverAnswer destroy_group(DriverState& s, const DriverRequest& r) {
  const auto dg_id = r.record<U32Record>().value;
  if (dg_id >= kDriveGroups) return DriverAnswer::fail(kBad);
  if (!s.drive_groups.count(dg_id)) return DriverAnswer::fail(driver_error::kNotFound);
  // A group's virtual drives go first; the driver never frees a group under them.
  if (has_virtual_drives(s, dg_id)) return DriverAnswer::fail(driver_error::kBusy);
  // Its members as the driver last heard of them.
  const SimDriveGroup& group = s.drive_groups[dg_id];
  const auto& members = group.resumed ? group.resumed->members : group.created.members;
  restart_idle_fake_queues(s, std::span(members).first(group.created.member_count), true);
  s.drive_groups.erase(dg_id);
  return DriverAnswer::ok();
}

DriverAnswer reset_group(DriverState& s, const DriverRequest& r) {
  const auto dg_id = r.record<U32Record>().value;
  if (dg_id >= kDriveGroups) return DriverAnswer::fail(kBad);
  auto it = s.drive_groups.find(dg_id);
  if (it == s.drive_groups.end()) return DriverAnswer::fail(driver_error::kNotFound);
  ++it->second.resets;
  it->second.queues = ++s.group_queue_creations;
  return DriverAnswer::ok();
}

DriverAnswer resume_group(DriverState& s, const DriverRequest& r) {
  const auto rec = r.record<DriveGroupResumeRecord>();
  if (rec.dg_id >= kDriveGroups || !valid_state(rec.state) || rec.read_only > 1) {
    return DriverAnswer::fail(kBad);
  }
  auto it = s.drive_groups.find(rec.dg_id);
  if (it == s.drive_groups.end()) return DriverAnswer::fail(driver_error::kNotFound);
  const std::size_t count = it->second.created.member_count;
  const bool members_packed = std::all_of(rec.members.begin() + count, rec.members.end(),
                                          [](std::uint32_t w) { return w == 0; });
  if (!members_packed) return DriverAnswer::fail(kBad);
  if (const DWord error = check_members(s, std::span(rec.members).first(count))) {
    return DriverAnswer::fail(error);
  }
  // A resume hands the group's members' states over; its queues go on where
  // they are, as the GPU's positions in them do from one run to the next.
  it->second.resumed = rec;
  restart_idle_fake_queues(s, std::span(rec.members).first(count), false);
  return DriverAnswer::ok();
}

bool valid_virtual_drive(std::span<const Byte> bytes, const VirtualDriveRecord& v,
                         const SimDriveGroup& group) {
  const bool zeros = layout::is_zero<VirtualDriveRecord::Zero36>(bytes) &&
                     layout::is_zero<VirtualDriveRecord::Zero385>(bytes) &&
                     layout::is_zero<VirtualDriveRecord::Zero387>(bytes);
  const bool nqn_terminated = v.nqn.size() < VirtualDriveRecord::Nqn::size && !v.nqn.empty();
  // Inside the group, and a namespace whose byte size fits 64 bits.
  const bool fits = v.blocks > 0 && v.first_block < group.created.size_blocks &&
                    v.blocks <= group.created.size_blocks - v.first_block &&
                    v.blocks <= ~std::uint64_t{0} / kBlockSize;
  return zeros && nqn_terminated && fits && v.ready <= 1 && v.stripe_shift >= 5 &&
         v.stripe_shift <= 9 && v.redundant <= 1 && v.no_doorbell_forwarding <= 1;
}

// Against the virtual drives the driver has: the NQN names one namespace
// (183 when another drive has it) and the blocks belong to one drive of the
// group (87 when the range meets another's).
DWord check_placement(const DriverState& s, const VirtualDriveRecord& v) {
  for (const auto& [key, other] : s.virtual_drives) {
    const auto& o = other.record;
    if (o.nqn == v.nqn) return driver_error::kExists;
    // Both ranges lie inside the group, so the sums cannot wrap.
    const bool overlap = o.dg_id == v.dg_id && v.first_block < o.first_block + o.blocks &&
                         o.first_block < v.first_block + v.blocks;
    if (overlap) return kBad;
  }
  return os::err::kSuccess;
}

DriverAnswer create_virtual_drive(DriverState& s, const DriverRequest& r) {
  const auto v = r.record<VirtualDriveRecord>();
  if (v.dg_id >= kDriveGroups) return DriverAnswer::fail(kBad);
  auto group = s.drive_groups.find(v.dg_id);
  if (group == s.drive_groups.end()) return DriverAnswer::fail(driver_error::kNotFound);
  if (!valid_virtual_drive(r.payload, v, group->second)) return DriverAnswer::fail(kBad);
  const auto key = virtual_drive_key(v.dg_id, v.vd_id);
  if (s.virtual_drives.count(key)) return DriverAnswer::fail(driver_error::kExists);
  if (const DWord error = check_placement(s, v)) return DriverAnswer::fail(error);
  if (s.namespace_disks) {
    if (const DWord error = s.namespace_disks->arrive(v)) return DriverAnswer::fail(error);
  }
  s.virtual_drives[key] = SimVirtualDrive{v, v.ready};
  r.answer(v);
  return DriverAnswer::ok(VirtualDriveRecord::kSize);
}

DriverAnswer destroy_virtual_drive(DriverState& s, const DriverRequest& r) {
  const auto key = r.record<U32Record>().value;
  auto it = s.virtual_drives.find(key);
  if (it == s.virtual_drives.end()) return DriverAnswer::fail(driver_error::kNotFound);
  if (const auto error = s.namespace_faults.take(NamespaceCall::kDestroyExported)) {
    return DriverAnswer::fail(*error);
  }
  s.virtual_drives.erase(it);
  if (s.namespace_disks) s.namespace_disks->leave(key);
  return DriverAnswer::ok();
}

DriverAnswer resume_virtual_drive(DriverState& s, const DriverRequest& r) {
  const auto rec = r.record<VdResumeRecord>();
  if (rec.ready > 1) return DriverAnswer::fail(kBad);
  auto it = s.virtual_drives.find(rec.key);
  if (it == s.virtual_drives.end()) return DriverAnswer::fail(driver_error::kNotFound);
  it->second.ready = rec.ready;
  return DriverAnswer::ok();
}

}  // namespace

void install_group_models(SimKernelDriver& d) {
  d.set_model(IOCTL_DG_CREATE, create_group);
  d.set_model(IOCTL_DG_DESTROY, destroy_group);
  d.set_model(IOCTL_DG_RESET, reset_group);
  d.set_model(IOCTL_DG_RESUME, resume_group);
  d.set_model(IOCTL_VD_CREATE, create_virtual_drive);
  d.set_model(IOCTL_VD_DESTROY, destroy_virtual_drive);
  d.set_model(IOCTL_VD_RESUME, resume_virtual_drive);
}

}  // namespace vorna::sim
