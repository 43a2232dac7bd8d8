// The group's IPC record and its state: Update rewrites the staged record the
// GPU code will read from the next run on, recomputing the state on the way.
#include <algorithm>
#include <cstring>

#include "vornaserver/gpu/dma_space.h"
#include "vornaserver/gpu/shared/ipc_page.h"
#include "vornaserver/raid/drive_group_state.h"
#include "vornaserver/raid/vorna_drive_group.h"
#include "vornaserver/states/state_text.h"

namespace vorna {
namespace {

constexpr std::uint32_t kDgDoorbellStride = 4;
constexpr std::size_t kDoorbellPageBytes = 4096;

// The host is little-endian, as the record is.
template <typename T>
void put(std::uint8_t* record, std::size_t offset, T value) {
  std::memcpy(record + offset, &value, sizeof value);
}

void put_member(std::uint8_t* entry, VornaPhysicalDrive& m) {
  std::uint8_t kind = static_cast<std::uint8_t>(m.pd_type());
  if (m.is_rotational()) kind |= kDgMemberRotational;
  if (m.dblfwd()) kind |= kDgMemberDoorbellForwarding;
  put<std::uint8_t>(entry, kDgMemberInstance, static_cast<std::uint8_t>(m.instance()));
  put<std::uint8_t>(entry, kDgMemberState, static_cast<std::uint8_t>(m.state()));
  put<std::uint8_t>(entry, kDgMemberKind, kind);
  put<std::uint8_t>(entry, kDgMemberQueue,
                    static_cast<std::uint8_t>((m.queue_len() & 0xF) | (m.lba_shift() << 4)));
  put<std::uint32_t>(entry, kDgMemberParam, static_cast<std::uint32_t>(m.get_member_param()));
}

}  // namespace

std::int32_t VornaDriveGroup::UpdateState() {
  DriveGroupStateInput input;
  input.dg_id = dg_id_;
  input.mode = mode_;
  input.parity_count = parity_count_;
  input.flags = flags_;
  input.state = state_;
  for (const auto& m : members_) {
    input.members.push_back({m->state(), m->has_flag(vornapi::PDF_DEGRADED)});
  }
  resync_restart_ = false;
  const DriveGroupStateResult result = vorna::UpdateState(input);
  flags_ = result.flags;
  if (result.state != state_) {
    RecordDGStateChange(dg_id_, state_, result.state);
    state_ = result.state;
  }
  return state_;
}

void VornaDriveGroup::Update() {
  std::uint8_t* record = staged_record();
  if (record != nullptr) {
    put<std::uint16_t>(record, kDgRecordMode, static_cast<std::uint16_t>(mode_));
    put<std::uint64_t>(record, kDgRecordBlockNum, block_num_);
  }
  UpdateState();
  if (record == nullptr) return;
  if (!dg_state_is_active(state_)) {
    // The slot goes inactive; the rest of the record keeps its older bytes.
    record[kDgRecordMemberCount] = 0;
    return;
  }
  const std::size_t count = std::min<std::size_t>(members_.size(), kDgRecordMaxMembers);
  const bool zero_init = has_flag(vornapi::DGF_ZERO_INIT);
  record[kDgRecordMemberCount] = static_cast<std::uint8_t>(count);
  put<std::uint16_t>(record, kDgRecordState, static_cast<std::uint16_t>(state_));
  std::uint64_t position = sync_pos_;
  record[kDgRecordAttributes] =
      static_cast<std::uint8_t>((record[kDgRecordAttributes] & ~kDgRecordReadOnly) |
                                (has_flag(vornapi::DGF_READONLY) ? kDgRecordReadOnly : 0));
  record[kDgRecordZeroInit] = zero_init ? 1 : 0;

  // A check running on this group tells the GPU code its policy and position.
  const auto check = running_check();
  if (check && check->dg_id == dg_id_ &&
      (state_ == vornapi::DGS_OPTIMAL || state_ == vornapi::DGS_PARTIALLY_DEGRADED)) {
    record[kDgRecordCcPolicy] = check->policy;
    position = check->cur_pos;
  } else {
    record[kDgRecordCcPolicy] = 0;
  }
  put<std::uint64_t>(record, kDgRecordPosition, position);
  record[kDgRecordRebuildSpeed] =
      zero_init ? kZeroInitSpeed : static_cast<std::uint8_t>(rebuild_speed_ & 0xFF);

  for (std::size_t i = 0; i < count; ++i) {
    put_member(record + kDgRecordMembers + i * kDgMemberEntrySize, *members_[i]);
    // A member neither online nor rebuilding has stale data from now on: the
    // state machine then tells it from one that merely went missing.
    members_[i]->mark_degraded_unless_online();
  }
}

void VornaDriveGroup::SetupQueuePairs(const DMASpace& dma, ChangedQueueSet& changed) const {
  if (dg_id_ < 0 || dg_id_ >= kDriveGroups) return;
  const DmaAddr doorbells = dma.GetDgDoorbellPage(dg_id_);
  if (doorbells.user != 0) {
    std::memset(reinterpret_cast<void*>(doorbells.user), 0, kDoorbellPageBytes);
  }
  auto qps = nvme_qps_host();
  for (int q = 1; q <= NVMeMaxDGQNR; ++q) {
    const int number = dg_queue_pair_number(dg_id_, q);
    init_nvme_qp(qps[static_cast<std::size_t>(number)], static_cast<std::uint16_t>(q),
                 kDgDoorbellStride, doorbells, dma.GetDgSQAddr(dg_id_, q),
                 dma.GetDgCQAddr(dg_id_, q), kDgQueueKind);
    changed.insert(number);
  }
}

}  // namespace vorna
