/*
 * Builds and drives one RAID drive group. Create settles the stored flags and sync position,
 * chooses how a new group initialises by trimming its members on parallel threads, resets the
 * members that are not local NVMe drives, then constructs the group and calls Update. Start,
 * Resume, Stop and Reset each send one request for the group id through the driver handle; Start
 * and Resume carry a record built from the members and the last computed state. The member methods
 * edit members_ in place and bind or unbind each drive to this group's id, and the record
 * accessors reach this group's slot in the borrowed IPC page.
 */
#include "vornaserver/raid/vorna_drive_group.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <functional>
#include <system_error>

#include "vornaserver/base/task_group.h"
#include "vornaserver/gpu/shared/ipc_page.h"
#include "vornaserver/platform/driver_ioctls.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/raid/drive_group_geometry.h"
#include "vornaserver/raid/vd_identity.h"
#include "vornaserver/states/state_text.h"

namespace vorna {
namespace {

constexpr std::uint32_t kKernelOptimal = 1;
constexpr std::uint32_t kKernelDegraded = 2;
constexpr std::uint32_t kKernelOffline = 3;
constexpr std::uint32_t kKernelBackground = 4;

// One spinning member is enough to stop the trim in Create and to make a default initialisation a
// zeroing one.
bool any_rotational(const std::vector<PhysicalDrivePtr>& members) {
  return std::any_of(members.begin(), members.end(),
                     [](const PhysicalDrivePtr& m) { return m->is_rotational(); });
}

using MemberWork = std::function<int(const PhysicalDrivePtr&)>;

// Runs `work` on every member at once and leaves the last nonzero result of
// them in `result`. False (logged) when a thread cannot be started: the
// members already started are waited for, the rest are left untouched.
bool run_on_members(std::int32_t dg_id, const char* what,
                    const std::vector<PhysicalDrivePtr>& members, const MemberWork& work,
                    int& result) {
  // Wait runs on the failure path too, so no started task is left running with its reference to
  // `work` when the function returns.
  TaskGroup tasks;
  try {
    for (const auto& m : members) tasks.Run([m, &work] { return work(m); });
  } catch (const std::system_error& e) {
    spdlog::error("DG{}: no thread to {} the members: {}", dg_id, what, e.what());
    tasks.Wait();
    return false;
  }
  result = tasks.Wait();
  return true;
}

// 0 only for a local NVMe drive that trimmed.
int dealloc_member(const PhysicalDrivePtr& m) {
  // Any other drive type returns nonzero, so a mixed set never counts as fully trimmed and keeps
  // its initialisation.
  return m->pd_type() == vornapi::PDT_NVME_PCI ? m->dealloc() : -os::kENOENT;
}

// Members other than local NVMe drives start from a reset; its result does
// not matter to the group.
int reset_member(const PhysicalDrivePtr& m) {
  if (m->pd_type() != vornapi::PDT_NVME_PCI) m->reset();
  return 0;
}

// Examples: DIRTY|INIT on RAID5 sets sync_pos to 0 and adds no RESYNC; DIRTY alone on RAID1 adds
// RESYNC. An INCONSISTENT group comes back unchanged with its sync position kept. Every other
// result carries DIRTY, so the next settle sees an unclean stop unless something clears it first.
std::uint32_t settle_flags(std::int32_t mode, std::uint32_t flags, std::uint64_t& sync_pos) {
  if (flags & vornapi::DGF_INCONSISTENT) return flags;
  if (flags & vornapi::DGF_DIRTY) {
    // Not stopped cleanly: whatever was in flight is resynced from the start.
    sync_pos = 0;
    if (!(flags & vornapi::DGF_INIT) && mode != vornapi::DGM_RAID0) flags |= vornapi::DGF_RESYNC;
  }
  return flags | vornapi::DGF_DIRTY;
}

// The size of the vector means no match, and callers test for that. Matching is by GUID, so a
// different object for the same drive is found.
std::size_t index_of(const std::vector<PhysicalDrivePtr>& members, const PhysicalDrivePtr& drive) {
  const auto it = std::find_if(members.begin(), members.end(), [&](const PhysicalDrivePtr& m) {
    return m->guid() == drive->guid();
  });
  return static_cast<std::size_t>(it - members.begin());
}

}  // namespace

std::uint32_t kernel_dg_state_code(std::int32_t state) {
  switch (state) {
    case vornapi::DGS_OFFLINE:
    case vornapi::DGS_FAILED: return kKernelOffline;
    case vornapi::DGS_OPTIMAL: return kKernelOptimal;
    case vornapi::DGS_INIT:
    case vornapi::DGS_RESYNC: return kKernelBackground;
    // Any state not listed here, including unknown values, reports as degraded.
    default: return kKernelDegraded;
  }
}

std::shared_ptr<VornaDriveGroup> VornaDriveGroup::Create(
    std::int32_t dg_id, std::int32_t mode, std::uint64_t block_num,
    std::vector<PhysicalDrivePtr> members, IPCPage* ipc_page, VornaHandlePtr handle,
    std::uint32_t flags, std::uint64_t uuid, std::uint64_t sync_pos, std::int32_t init_type,
    std::int32_t rebuild_speed, CcLink cc, GroupOrigin origin) {
  spdlog::info("DG{}: Create DG{} start", dg_id, dg_id);
  // Settling comes first because it may reset sync_pos to 0, which the trim condition below
  // depends on.
  flags = settle_flags(mode, flags, sync_pos);
  const bool rotational = any_rotational(members);
  // A restored group keeps the initialisation it was given when it was made
  // (its zeroing mark is stored with its flags): trimming its members now
  // would throw away what users wrote meanwhile.
  if (origin == GroupOrigin::kCreated && (flags & vornapi::DGF_INIT)) {
    // A created group whose initialisation already advanced (sync_pos not 0) is not trimmed.
    // Example: all members are local NVMe, the init type is default and every member trims, so the
    // group skips initialisation. With one non-NVMe solid-state member the result is nonzero, INIT
    // stays and ZERO_INIT is not added.
    if (sync_pos == 0 && init_type == vornapi::DGIT_DEFAULT && !rotational) {
      int trimmed = 0;
      if (!run_on_members(dg_id, "deallocate", members, dealloc_member, trimmed)) return nullptr;
      if (trimmed == 0) {
        // A fully trimmed set reads as zeros already: nothing to initialise.
        sync_pos = kSyncComplete;
        flags &= ~static_cast<std::uint32_t>(vornapi::DGF_INIT | vornapi::DGF_ZERO_INIT);
      }
    }
    if ((flags & vornapi::DGF_INIT) &&
        (init_type == vornapi::DGIT_FOREGROUND ||
         (init_type == vornapi::DGIT_DEFAULT && rotational))) {
      flags |= vornapi::DGF_ZERO_INIT;
    }
  }
  int reset_result = 0;
  // Restored groups reach this reset as well.
  if (!run_on_members(dg_id, "reset", members, reset_member, reset_result)) return nullptr;
  spdlog::info("DG{}: Create DG{} end", dg_id, dg_id);
  // A plain new is used because the constructor is private, which make_shared cannot reach.
  std::shared_ptr<VornaDriveGroup> group(
      new VornaDriveGroup(dg_id, mode, block_num, std::move(members), ipc_page, std::move(handle),
                          flags, uuid, sync_pos, rebuild_speed, std::move(cc)));
  group->Update();
  return group;
}

VornaDriveGroup::VornaDriveGroup(std::int32_t dg_id, std::int32_t mode, std::uint64_t block_num,
                                 std::vector<PhysicalDrivePtr> members, IPCPage* ipc_page,
                                 VornaHandlePtr handle, std::uint32_t flags, std::uint64_t uuid,
                                 std::uint64_t sync_pos, std::int32_t rebuild_speed, CcLink cc)
    : dg_id_(dg_id),
      mode_(mode),
      parity_count_(parity_count_of(mode)),
      block_num_(block_num),
      free_block_num_(block_num),
      members_(std::move(members)),
      ipc_page_(ipc_page),
      handle_(std::move(handle)),
      flags_(flags),
      rebuild_speed_(rebuild_speed),
      sync_pos_(sync_pos),
      uuid_(uuid),
      cc_(std::move(cc)) {
  doorbell_forwarding_ = std::any_of(members_.begin(), members_.end(),
                                     [](const PhysicalDrivePtr& m) { return m->dblfwd(); });
  // Example: RAID5 with 3 data members gives head 3, used 3 and free block_num-3. When the head is
  // not positive or exceeds the group, nothing is skipped although the flag stays set.
  if (flags_ & vornapi::DGF_SKIP_HEAD_STRIPE) {
    // One block on every data member stays unused ahead of the first drive.
    const std::int32_t head = DataDriveCount();
    if (head > 0 && static_cast<std::uint64_t>(head) <= block_num_) {
      head_block_num_ = static_cast<std::uint64_t>(head);
      used_block_num_ = head_block_num_;
      free_block_num_ = block_num_ - used_block_num_;
    }
  }
}

// Instance and state are cut to 16 bits each, and the order of members_ is the member order the
// driver receives.
std::vector<std::uint32_t> VornaDriveGroup::member_words() const {
  std::vector<std::uint32_t> words;
  for (const auto& m : members_) {
    words.push_back(driver::member_word(static_cast<std::uint16_t>(m->instance()),
                                        static_cast<std::uint16_t>(m->state())));
  }
  return words;
}

int VornaDriveGroup::Start() {
  spdlog::info("DG{}: Start DG{} start", dg_id_, dg_id_);
  // This bound keeps the copy into the record's fixed member array in range.
  if (members_.size() > driver::kMaxMembers) {
    spdlog::error("DG{}: Can not create DG in kernel module: {}", dg_id_, -os::kEINVAL);
    return -os::kEINVAL;
  }
  driver::DriveGroupRecord record;
  record.dg_id = static_cast<std::uint32_t>(dg_id_);
  record.size_blocks = block_num_;
  record.parity_drives = static_cast<std::uint8_t>(parity_count_);
  record.member_count = static_cast<std::uint8_t>(members_.size());
  // state_ is whatever the last state computation left.
  record.state = kernel_dg_state_code(state_);
  record.raid_mode = static_cast<std::uint32_t>(mode_);
  const auto words = member_words();
  std::copy(words.begin(), words.end(), record.members.begin());
  // Start and Stop treat any nonzero reply as failure, while Resume and Reset fail only on a
  // negative one.
  if (const int rc = ioctl_dg_create(handle_, record); rc != 0) {
    spdlog::error("DG{}: Can not create DG in kernel module: {}", dg_id_, rc);
    return rc;
  }
  spdlog::info("DG{}: Start DG{} end (mode {} size {} bytes)", dg_id_, dg_id_, dg_mode_str(mode_),
               block_num_ * kBlockBytes);
  return 0;
}

int VornaDriveGroup::Resume() {
  spdlog::debug("DG{}: Resume start", dg_id_);
  if (members_.size() > driver::kMaxMembers) {
    spdlog::error("DG{}: Failed to resume : {}", dg_id_, -os::kEINVAL);
    return -os::kEINVAL;
  }
  driver::DriveGroupResumeRecord record;
  record.dg_id = static_cast<std::uint32_t>(dg_id_);
  record.state = kernel_dg_state_code(state_);
  record.read_only = has_flag(vornapi::DGF_READONLY) ? 1 : 0;
  const auto words = member_words();
  std::copy(words.begin(), words.end(), record.members.begin());
  if (const int rc = ioctl_dg_resume(handle_, record); rc < 0) {
    spdlog::error("DG{}: Failed to resume : {}", dg_id_, rc);
    return rc;
  }
  spdlog::debug("DG{}: Resume end", dg_id_);
  return 0;
}

int VornaDriveGroup::Stop() {
  spdlog::info("DG{}: Stop DG{} start", dg_id_, dg_id_);
  if (const int rc = ioctl_dg_destroy(handle_, static_cast<std::uint32_t>(dg_id_)); rc != 0) {
    spdlog::error("DG{}: Can not destroy DG in kernel module", dg_id_);
    return rc;
  }
  spdlog::info("DG{}: Stop DG{} end", dg_id_, dg_id_);
  return 0;
}

int VornaDriveGroup::Reset() {
  spdlog::info("DG{}: Reset DG{} start", dg_id_, dg_id_);
  if (const int rc = ioctl_dg_reset(handle_, static_cast<std::uint32_t>(dg_id_)); rc < 0) {
    spdlog::error("DG{}: Can not reset DG in kernel module", dg_id_);
    return rc;
  }
  spdlog::info("DG{}: Reset DG{} end", dg_id_, dg_id_);
  return 0;
}

int VornaDriveGroup::Delete() {
  spdlog::info("DG{}: Delete DG{} start", dg_id_, dg_id_);
  // The check runs before any member is unbound, so a refusal changes nothing.
  if (!vds_.empty()) {
    spdlog::error("DG{}: Deleting DG which contains VD", dg_id_);
    return -os::kEBUSY;
  }
  for (const auto& m : members_) m->unbind_dg();
  members_.clear();
  // The slot is skipped when there is no page or the id lies outside the slots.
  if (auto* record = staged_record()) record[kDgRecordMemberCount] = 0;
  clear_cc_error();
  spdlog::info("DG{}: Delete DG{} end", dg_id_, dg_id_);
  return 0;
}

// The drive is bound and reset before it is inserted. An index past the end appends it (4 members
// and index 9 insert at 4), and no check is made for a drive already present.
void VornaDriveGroup::ReplaceMember(const PhysicalDrivePtr& drive, std::size_t index) {
  drive->bind_dg(dg_id_, true);
  drive->reset();
  members_.insert(members_.begin() + static_cast<std::ptrdiff_t>(std::min(index, members_.size())),
                  drive);
}

int VornaDriveGroup::RemoveMember(const PhysicalDrivePtr& drive) {
  const std::size_t index = index_of(members_, drive);
  if (index == members_.size()) return -os::kENOENT;
  drive->unbind_dg();
  // Members after the removed one shift down by one index.
  members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(index));
  return static_cast<int>(index);
}

int VornaDriveGroup::SwapMember(const PhysicalDrivePtr& old_drive,
                                const PhysicalDrivePtr& new_drive) {
  const std::size_t index = index_of(members_, old_drive);
  if (index == members_.size()) return -os::kENOENT;
  // The new drive takes the old drive's index, so the member order is otherwise unchanged.
  new_drive->bind_dg(dg_id_, true);
  old_drive->unbind_dg();
  members_[index] = new_drive;
  return 0;
}

PhysicalDrivePtr VornaDriveGroup::FindPD(std::int32_t instance) const {
  for (const auto& m : members_) {
    // The first member with that instance wins; null when none matches.
    if (m->instance() == instance) return m;
  }
  return nullptr;
}

std::int32_t VornaDriveGroup::DataDriveCount() const {
  return data_drive_count(mode_, members_.size());
}

std::uint64_t VornaDriveGroup::GetPDRequiredSectors() const {
  return pd_required_sectors(dg_id_, mode_, members_.size(), block_num_);
}

std::uint64_t VornaDriveGroup::GetPDSyncSectors() const {
  return pd_sync_sectors(dg_id_, mode_, members_.size(), block_num_,
                         has_flag(vornapi::DGF_ZERO_INIT));
}

std::uint64_t VornaDriveGroup::AlignVDSize(std::uint64_t bytes) const {
  return align_vd_blocks(mode_, members_.size(), bytes);
}

int VornaDriveGroup::FlushVolatileWriteCache() {
  TaskGroup tasks;
  bool failed = false;
  for (const auto& m : members_) {
    // Members that are not online are skipped without a flush.
    if (!pd_state_is_online(m->state())) continue;
    bool enabled = false;  // a drive that cannot tell counts as cache off
    m->get_vwc(enabled);
    if (!enabled) continue;
    spdlog::info("DG{}: flush vwc-on PD{}", dg_id_, m->pd_id());
    try {
      // The lambda holds its own copy of the pointer, so the task keeps the drive alive.
      tasks.Run([m] { return m->internal_io_type2(); });
    } catch (const std::system_error& e) {
      // No thread to be had: this member is flushed here, after the others.
      spdlog::warn("DG{}: PD{} is flushed on this thread: {}", dg_id_, m->pd_id(), e.what());
      if (m->internal_io_type2() != 0) failed = true;
    }
  }
  // Wait reports a nonzero result from any threaded flush, and an inline failure is recorded in
  // `failed`, so every failure maps to -5.
  return tasks.Wait() != 0 || failed ? -os::kEIO : 0;
}

bool VornaDriveGroup::SetRebuildSpeed(std::int32_t speed) {
  // An unchanged speed reports false and alters nothing.
  if (speed == rebuild_speed_) return false;
  rebuild_speed_ = speed;
  if (state_ == vornapi::DGS_RECOVERY || state_ == vornapi::DGS_INIT ||
      state_ == vornapi::DGS_RESYNC) {
    return true;
  }
  const std::uint8_t* active = active_record();
  // Outside recovery, initialisation and resync, the answer is true only when the GPU-side active
  // record shows a nonzero check-policy byte; it is false when there is no record.
  return active != nullptr && shared_load(&active[kDgRecordCcPolicy]) != 0;
}

void VornaDriveGroup::ResetBackgroundState() {
  // With resync_restart_ set, the position is kept so the resync can resume from it.
  if (!resync_restart_) sync_pos_ = kSyncComplete;
  flags_ &= ~static_cast<std::uint32_t>(vornapi::DGF_INIT | vornapi::DGF_RESYNC |
                                        vornapi::DGF_ZERO_INIT);
  for (const auto& m : members_) {
    // Members still marked rebuilding are finished along with the group's background flags.
    if (m->state() == vornapi::PDS_REBUILD) m->finish_rebuild();
  }
  clear_cc_error();
}

std::string VornaDriveGroup::BuildVDNqnSuffix(std::int32_t vd_id, std::uint64_t blocks) const {
  std::vector<std::string> guids;
  // GUIDs go in member order, so reordering the members changes the suffix.
  for (const auto& m : members_) guids.push_back(m->guid());
  return build_vd_nqn_suffix(mode_, guids, vd_id, blocks);
}

std::uint8_t* VornaDriveGroup::staged_record() const {
  // The id must lie in [0, kIpcDriveGroups) before it can index the page's slot arrays.
  if (ipc_page_ == nullptr || dg_id_ < 0 || dg_id_ >= kIpcDriveGroups) return nullptr;
  return ipc_page_->staged_dg[dg_id_].bytes;
}

const std::uint8_t* VornaDriveGroup::active_record() const {
  if (ipc_page_ == nullptr || dg_id_ < 0 || dg_id_ >= kIpcDriveGroups) return nullptr;
  return ipc_page_->active_dg[dg_id_].bytes;
}

std::optional<CcCoverage> VornaDriveGroup::running_check() const {
  // Without a callback, no check is running.
  return cc_.running ? cc_.running() : std::nullopt;
}

void VornaDriveGroup::clear_cc_error() const {
  if (cc_.clear_error) cc_.clear_error(dg_id_);
}

}  // namespace vorna
