// A drive group as one engine command sees it: the active record of its
// slot in the IPC page, read member count first (an inactive record keeps
// older bytes behind a count of 0), every value bounded, and which members
// can be read or written now.
#pragma once

#include <cstdint>

#include "vornaserver/gpu/engine/raid_layout.h"
#include "vornaserver/gpu/shared/device_compat.h"
#include "vornaserver/gpu/shared/ipc_page.h"
#include "vornaserver/gpu/shared/nvme_entries.h"

namespace vorna::engine {

// Drive states as the record and pd_state carry them.
inline constexpr std::int32_t kPdOnline = 1;
inline constexpr std::int32_t kPdFailed = 3;
inline constexpr std::int32_t kPdOffline = 4;
inline constexpr std::int32_t kPdRebuild = 5;
inline constexpr std::int32_t kPdMissing = 6;

struct MemberView {
  std::uint8_t instance;
  std::uint32_t queue_depth;
  std::uint32_t lba_shift;  // 9 to 12
  std::uint32_t nsid;
  bool readable;
  bool writable;
};

struct GroupView {
  int dg;
  RaidGeometry geo;
  bool read_only;
  MemberView members[kMaxGroupMembers];
};

// The instance bits the engine itself found failed during this run.
struct FailedMembers {
  std::uint32_t* mask;
};

template <class Env, class T>
VORNA_HD inline T record_field(const Env& env, const IpcDgRecord& r, std::size_t offset) {
  return env.load(reinterpret_cast<const T*>(r.bytes + offset));
}

// False for an inactive slot or one whose record the engine cannot serve
// (unknown mode, impossible member count).
template <class Env>
VORNA_HD inline bool read_group(const Env& env, const IPCPage* page, const FailedMembers& failed,
                                int dg, GroupView* out) {
  if (dg < 0 || dg >= kIpcDriveGroups) return false;
  const IpcDgRecord& r = page->active_dg[dg];
  const int count = record_field<Env, std::uint8_t>(env, r, kDgRecordMemberCount);
  if (count == 0 || count > kMaxGroupMembers) return false;
  const int mode = record_field<Env, std::uint16_t>(env, r, kDgRecordMode);
  if (mode < static_cast<int>(RaidMode::kRaid0) || mode > static_cast<int>(RaidMode::kRaid6)) {
    return false;
  }
  out->dg = dg;
  out->geo = RaidGeometry{static_cast<RaidMode>(mode), count,
                          record_field<Env, std::uint64_t>(env, r, kDgRecordBlockNum)};
  if (!member_count_valid(out->geo.mode, count)) return false;
  out->read_only =
      (record_field<Env, std::uint8_t>(env, r, kDgRecordAttributes) & kDgRecordReadOnly) != 0;
  const std::uint32_t failed_mask = failed.mask != nullptr ? env.load(failed.mask) : 0;
  for (int i = 0; i < count; ++i) {
    const std::size_t at = kDgRecordMembers + kDgMemberEntrySize * static_cast<std::size_t>(i);
    MemberView& m = out->members[i];
    m.instance = record_field<Env, std::uint8_t>(env, r, at + kDgMemberInstance);
    const std::uint8_t state = record_field<Env, std::uint8_t>(env, r, at + kDgMemberState);
    const std::uint8_t queue = record_field<Env, std::uint8_t>(env, r, at + kDgMemberQueue);
    m.nsid = record_field<Env, std::uint32_t>(env, r, at + kDgMemberParam);
    const std::uint32_t depth_log = queue & 0x0Fu;
    m.queue_depth = drive_queue_depth(depth_log);
    m.lba_shift = static_cast<std::uint32_t>(queue >> 4);
    bool usable = m.instance < kIpcDriveInstances && m.lba_shift >= 9 && m.lba_shift <= 12;
    if (usable) {
      const std::int32_t now = env.load(&page->pd_state[m.instance]);
      usable = now != kPdFailed && now != kPdMissing && now != kPdOffline &&
               (failed_mask & (1u << m.instance)) == 0;
    }
    m.writable = usable && (state == kPdOnline || state == kPdRebuild);
    // A member being rebuilt holds stale blocks: written, never read.
    m.readable = m.writable && state == kPdOnline;
  }
  return true;
}

}  // namespace vorna::engine
