// The IPC page: the 4096 bytes that the server, the kernel driver and the GPU
// code share. One definition, compiled by the host compiler and by nvcc; every
// field sits at a fixed offset that the other agents rely on.
//
// The page is shared memory without locks. Read and write its fields through
// shared_load/shared_store (device/device_compat.h), never through plain
// accesses: another agent writes them while this one runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vornaserver/gpu/shared/device_compat.h"

namespace vorna {

inline constexpr int kIpcDriveGroups = 4;
inline constexpr int kIpcDriveInstances = 32;
inline constexpr int kIpcDgRecordSize = 288;

// Watchdog geometry: warps per block and blocks of the two persistent grids.
inline constexpr int kPrimaryMaxBlocks = 6;
inline constexpr int kPrimaryWarpsPerBlock = 12;
inline constexpr int kSecondaryBlocks = 3;
inline constexpr int kSecondaryWarpsPerBlock = 32;

// One drive-group record as the page carries it: its fields sit at the byte
// offsets below, all little-endian. The host writes only the staged records;
// the GPU code reads only the active ones, member count first, because an
// inactive record keeps older bytes behind a count of 0.
struct IpcDgRecord {
  std::uint8_t bytes[kIpcDgRecordSize];
};
inline constexpr std::size_t kDgRecordMode = 0;          // u16 DriveGroupMode
inline constexpr std::size_t kDgRecordState = 2;         // u16 DriveGroupState
inline constexpr std::size_t kDgRecordMemberCount = 4;   // u8, 0: the slot is inactive
inline constexpr std::size_t kDgRecordCcPolicy = 5;      // u8, non-zero while a check runs
inline constexpr std::size_t kDgRecordAttributes = 6;    // u8, bit 0 read-only; bits 1-7 not the host's
inline constexpr std::size_t kDgRecordZeroInit = 7;      // u8, 1 while the group is zeroed
inline constexpr std::size_t kDgRecordRebuildSpeed = 8;  // u8
inline constexpr std::size_t kDgRecordReserved = 9;      // 7 bytes, not the host's
inline constexpr std::size_t kDgRecordBlockNum = 16;     // u64, 4 KiB blocks
inline constexpr std::size_t kDgRecordPosition = 24;     // u64, sync or check position
inline constexpr std::size_t kDgRecordMembers = 32;      // the member entries
inline constexpr std::uint8_t kDgRecordReadOnly = 0x01;

// A member entry, at kDgRecordMembers + 8 * member index.
inline constexpr int kDgRecordMaxMembers = 32;
inline constexpr std::size_t kDgMemberEntrySize = 8;
inline constexpr std::size_t kDgMemberInstance = 0;  // u8
inline constexpr std::size_t kDgMemberState = 1;     // u8 PhysicalDriveState
inline constexpr std::size_t kDgMemberKind = 2;      // u8 PhysicalDriveType | the bits below
inline constexpr std::size_t kDgMemberQueue = 3;     // u8: queue_len & 15 | lba_shift << 4
inline constexpr std::size_t kDgMemberParam = 4;     // u32 the drive's member parameter
inline constexpr std::uint8_t kDgMemberRotational = 0x80;
inline constexpr std::uint8_t kDgMemberDoorbellForwarding = 0x40;

static_assert(kDgRecordState == kDgRecordMode + 2 && kDgRecordMemberCount == kDgRecordState + 2 &&
              kDgRecordCcPolicy == kDgRecordMemberCount + 1 &&
              kDgRecordAttributes == kDgRecordCcPolicy + 1 &&
              kDgRecordZeroInit == kDgRecordAttributes + 1 &&
              kDgRecordRebuildSpeed == kDgRecordZeroInit + 1 &&
              kDgRecordReserved == kDgRecordRebuildSpeed + 1 &&
              kDgRecordBlockNum == kDgRecordReserved + 7 &&
              kDgRecordPosition == kDgRecordBlockNum + 8 &&
              kDgRecordMembers == kDgRecordPosition + 8 &&
              kDgRecordMembers + kDgRecordMaxMembers * kDgMemberEntrySize == kIpcDgRecordSize);
static_assert(kDgMemberState == kDgMemberInstance + 1 && kDgMemberKind == kDgMemberState + 1 &&
              kDgMemberQueue == kDgMemberKind + 1 && kDgMemberParam == kDgMemberQueue + 1 &&
              kDgMemberParam + 4 == kDgMemberEntrySize);
static_assert(sizeof(IpcDgRecord) == kIpcDgRecordSize);

struct IPCPage {
  std::uint64_t pending_work;                                      // 0
  IpcDgRecord active_dg[kIpcDriveGroups];                          // 8
  IpcDgRecord staged_dg[kIpcDriveGroups];                          // 1160
  std::uint64_t requested_version;                                 // 2312
  std::uint64_t current_version;                                   // 2320
  std::int32_t pd_state[kIpcDriveInstances];                       // 2328
  std::uint64_t pd_rebuild_pos[kIpcDriveInstances];                // 2456
  std::uint8_t rebuild_members[kIpcDriveInstances];                // 2712
  std::uint64_t cc_pos;                                            // 2744
  std::uint64_t cc_end;                                            // 2752
  std::int16_t cc_dg_id;                                           // 2760
  std::uint16_t cc_event_pending;                                  // 2762
  std::int32_t rebuild_member_count;                               // 2764
  std::int32_t primary_stamps[kPrimaryMaxBlocks * kPrimaryWarpsPerBlock];        // 2768
  std::int32_t secondary_stamps[kSecondaryBlocks * kSecondaryWarpsPerBlock];     // 3056
  std::uint8_t primary_flags[kPrimaryMaxBlocks];                                 // 3440
  std::uint8_t secondary_flags[kSecondaryBlocks * kSecondaryWarpsPerBlock];      // 3446
  std::uint8_t unused_3542[2];                                     // 3542
  std::int32_t primary_block_count;                                // 3544
  std::int32_t dma_error_count[kIpcDriveInstances];                // 3548
  std::int32_t assert_code;                                        // 3676
  std::uint8_t assert_reported;                                    // 3680
  std::uint8_t unused_3681[415];                                   // 3681
};

static_assert(sizeof(IPCPage) == 4096);
static_assert(offsetof(IPCPage, pending_work) == 0);
static_assert(offsetof(IPCPage, active_dg) == 8);
static_assert(offsetof(IPCPage, staged_dg) == 1160);
static_assert(offsetof(IPCPage, requested_version) == 2312);
static_assert(offsetof(IPCPage, current_version) == 2320);
static_assert(offsetof(IPCPage, pd_state) == 2328);
static_assert(offsetof(IPCPage, pd_rebuild_pos) == 2456);
static_assert(offsetof(IPCPage, rebuild_members) == 2712);
static_assert(offsetof(IPCPage, cc_pos) == 2744);
static_assert(offsetof(IPCPage, cc_end) == 2752);
static_assert(offsetof(IPCPage, cc_dg_id) == 2760);
static_assert(offsetof(IPCPage, cc_event_pending) == 2762);
static_assert(offsetof(IPCPage, rebuild_member_count) == 2764);
static_assert(offsetof(IPCPage, primary_stamps) == 2768);
static_assert(offsetof(IPCPage, secondary_stamps) == 3056);
static_assert(offsetof(IPCPage, primary_flags) == 3440);
static_assert(offsetof(IPCPage, secondary_flags) == 3446);
static_assert(offsetof(IPCPage, primary_block_count) == 3544);
static_assert(offsetof(IPCPage, dma_error_count) == 3548);
static_assert(offsetof(IPCPage, assert_code) == 3676);
static_assert(offsetof(IPCPage, assert_reported) == 3680);

// Index of warp w of primary block b in primary_stamps, and of secondary
// warp w of block b in secondary_stamps and secondary_flags.
VORNA_HD constexpr int primary_stamp_index(int block, int warp) {
  return kPrimaryWarpsPerBlock * block + warp;
}
VORNA_HD constexpr int secondary_stamp_index(int block, int warp) {
  return kSecondaryWarpsPerBlock * block + warp;
}

// Either assert mark: the GPU code has asserted (its word), or the host has
// handled an assertion (its byte). Nothing that waits for the kernels to
// return may start then: after an assertion they never do.
VORNA_HD inline bool gpu_asserted(const IPCPage* page) {
  return shared_load(&page->assert_code) != 0 || shared_load(&page->assert_reported) != 0;
}

// The grids of a run end once the host has asked for another run (the
// requested version moved past the current one) or the GPU code asserted.
VORNA_HD inline bool run_is_over(const IPCPage* page) {
  return shared_load(&page->requested_version) != shared_load(&page->current_version) ||
         shared_load(&page->assert_code) != 0;
}

}  // namespace vorna
