// One drive group: an ordered set of member drives at one RAID level, the
// virtual drives carved out of it, and what the kernel driver (its group
// requests) and the GPU code (the group's IPC record) are told about it.
// The group has no lock of its own: the service calls it under the service
// mutex, and the GPU thread only while the GPU code is stopped.
// Results are 0 or a negative errno (platform/os/error_codes.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vornaserver/api/proto/vornaapi_private.pb.h"
#include "vornaserver/drives/vorna_physical_drive.h"
#include "vornaserver/gpu/nvme_qps.h"
#include "vornaserver/platform/vorna_handle.h"
#include "vornaserver/raid/vorna_virtual_drive.h"

namespace vorna {

class DMASpace;
struct IPCPage;

inline constexpr std::uint64_t kSyncComplete = ~std::uint64_t{0};
// The rebuild-speed byte of a record while the group is being zeroed.
inline constexpr std::uint8_t kZeroInitSpeed = 16;

// A consistency check running on some group, as the check's manager reports it.
struct CcCoverage {
  std::int32_t dg_id = -1;
  std::uint8_t policy = 0;    // CCPolicy
  std::uint64_t cur_pos = 0;  // the check's position on that group
};

// What the group needs of the consistency-check manager. Both are optional:
// without them no check is running and there is no error entry to clear.
struct CcLink {
  std::function<std::optional<CcCoverage>()> running;
  std::function<void(std::int32_t dg_id)> clear_error;
};

// The kernel driver's code for a group state: 3 offline or failed, 1 optimal,
// 4 initialising or resyncing, 2 otherwise.
std::uint32_t kernel_dg_state_code(std::int32_t state);

// How a group comes to be. Only a group being created may have its members
// trimmed and its initialisation chosen: a restored one (at activation, after
// a clean or an unclean stop) may hold what users wrote while it initialised.
enum class GroupOrigin { kCreated, kRestored };

class VornaDriveGroup {
 public:
  // Settles the flags and sync position (a group not stopped cleanly resyncs,
  // or starts its initialisation again), resets the members that are not
  // local NVMe drives, writes the staged IPC record and computes the first
  // state. A group being created also gets its initialisation: none for an
  // all solid-state set that every member trims, a zeroing pass where asked
  // for or where a member spins. `ipc_page` is borrowed and may be null (no
  // record is written). Null (logged) when no thread can be started for the
  // members' trim or reset: no group and no record, though the members
  // trimmed or reset before that stay so.
  static std::shared_ptr<VornaDriveGroup> Create(
      std::int32_t dg_id, std::int32_t mode, std::uint64_t block_num,
      std::vector<PhysicalDrivePtr> members, IPCPage* ipc_page, VornaHandlePtr handle,
      std::uint32_t flags, std::uint64_t uuid, std::uint64_t sync_pos, std::int32_t init_type,
      std::int32_t rebuild_speed, CcLink cc = {}, GroupOrigin origin = GroupOrigin::kRestored);

  VornaDriveGroup(const VornaDriveGroup&) = delete;
  VornaDriveGroup& operator=(const VornaDriveGroup&) = delete;

  // ---- The kernel driver.
  // Creates the group in the driver; -22 for more members than its record holds.
  int Start();
  int Stop();
  int Reset();
  int Resume();
  // Unbinds every member and frees the IPC slot; nothing is sent to the
  // driver. -16, with nothing changed, while the group holds a virtual drive.
  int Delete();

  // ---- The IPC record and the state.
  // Rewrites the staged record and recomputes the state.
  void Update();
  std::int32_t UpdateState();
  // The 128 queue pairs of the group's slot, each descriptor number added to
  // `changed`.
  void SetupQueuePairs(const DMASpace& dma, ChangedQueueSet& changed) const;

  // ---- Members, compared by GUID.
  void ReplaceMember(const PhysicalDrivePtr& drive, std::size_t index);
  // The former index, or -2 when the drive is no member.
  int RemoveMember(const PhysicalDrivePtr& drive);
  int SwapMember(const PhysicalDrivePtr& old_drive, const PhysicalDrivePtr& new_drive);
  PhysicalDrivePtr FindPD(std::int32_t instance) const;

  // ---- Sizes (see drive_group_geometry.h).
  std::int32_t DataDriveCount() const;
  std::uint64_t GetPDRequiredSectors() const;
  std::uint64_t GetPDSyncSectors() const;
  std::uint64_t AlignVDSize(std::uint64_t bytes) const;

  // ---- Background work.
  // Flushes each online member whose volatile write cache is on; -5 when a
  // flush failed (after all of them ran).
  int FlushVolatileWriteCache();
  // True when the GPU code must be told of the new speed.
  bool SetRebuildSpeed(std::int32_t speed);
  void ResetBackgroundState();

  // ---- Virtual drives.
  std::string BuildVDNqnSuffix(std::int32_t vd_id, std::uint64_t blocks) const;
  // The new drive inside the group, or null (identity texts of a bad length,
  // an offset other than the used mark, an id in use).
  VornaVirtualDrive* CreateVD(const vornapi::VirtualDriveConfig& config);
  // Blocks of a virtual drive the configuration holds but the group could not
  // take: no drive is placed over them, and a drive after them lines up.
  void ReserveBlocks(std::uint64_t block_offset, std::uint64_t block_num);
  // 0, or -2 for an unknown id.
  int DeleteVD(std::int32_t vd_id);
  int StopVD(std::int32_t vd_id);
  int CheckVD(std::int32_t vd_id);
  VornaVirtualDrive* FindVD(std::int32_t vd_id);
  VornaVirtualDrive* FindVDByOffset(std::uint64_t block);

  // ---- Fields.
  std::int32_t dg_id() const { return dg_id_; }
  std::int32_t mode() const { return mode_; }
  std::int32_t parity_count() const { return parity_count_; }
  std::uint64_t block_num() const { return block_num_; }
  std::uint64_t free_block_num() const { return free_block_num_; }
  std::uint64_t used_block_num() const { return used_block_num_; }
  std::int32_t last_vd_id() const { return last_vd_id_; }
  std::int32_t state() const { return state_; }
  const std::vector<PhysicalDrivePtr>& members() const { return members_; }
  std::map<std::int32_t, VornaVirtualDrive>& vds() { return vds_; }
  const std::map<std::int32_t, VornaVirtualDrive>& vds() const { return vds_; }
  std::uint32_t flags() const { return flags_; }
  void set_flags(std::uint32_t flags) { flags_ = flags; }
  bool has_flag(std::uint32_t flag) const { return (flags_ & flag) != 0; }
  std::int32_t rebuild_speed() const { return rebuild_speed_; }
  std::uint64_t sync_pos() const { return sync_pos_; }
  void set_sync_pos(std::uint64_t pos) { sync_pos_ = pos; }
  bool resync_restart() const { return resync_restart_; }
  void set_resync_restart(bool restart) { resync_restart_ = restart; }
  bool doorbell_forwarding() const { return doorbell_forwarding_; }
  std::uint64_t uuid() const { return uuid_; }

 private:
  VornaDriveGroup(std::int32_t dg_id, std::int32_t mode, std::uint64_t block_num,
                  std::vector<PhysicalDrivePtr> members, IPCPage* ipc_page,
                  VornaHandlePtr handle, std::uint32_t flags, std::uint64_t uuid,
                  std::uint64_t sync_pos, std::int32_t rebuild_speed, CcLink cc);
  // The member words of the create and resume records.
  std::vector<std::uint32_t> member_words() const;
  // The slot's records; null without a page or for an id beyond the slots.
  std::uint8_t* staged_record() const;
  const std::uint8_t* active_record() const;
  std::optional<CcCoverage> running_check() const;
  void clear_cc_error() const;
  // The used mark and free count from the head stripe, the reserved blocks
  // and the drives held.
  void recount_blocks();

  std::int32_t dg_id_;
  std::int32_t mode_;
  std::int32_t parity_count_;
  std::uint64_t block_num_;
  std::uint64_t free_block_num_;
  std::uint64_t used_block_num_ = 0;
  std::uint64_t head_block_num_ = 0;      // the skipped head stripe
  std::uint64_t reserved_block_end_ = 0;  // see ReserveBlocks
  std::int32_t last_vd_id_ = -1;
  std::int32_t state_ = 0;
  std::vector<PhysicalDrivePtr> members_;
  std::map<std::int32_t, VornaVirtualDrive> vds_;
  IPCPage* ipc_page_;
  VornaHandlePtr handle_;
  std::uint32_t flags_;
  std::int32_t rebuild_speed_;
  std::uint64_t sync_pos_;
  bool resync_restart_ = false;
  bool doorbell_forwarding_ = false;
  std::uint64_t uuid_;
  CcLink cc_;
};

}  // namespace vorna
