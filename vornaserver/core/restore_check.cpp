/*
 * Validates a stored configuration's drive-group table before a restore, stopping at the first
 * problem it finds. Each problem goes through refuse, which logs it and turns it into -EINVAL.
 * Each group's key must equal its dg_id and lie below kIpcDriveGroups, and its member positions
 * must form the range 0..n-1 with n from 1 to kDgRecordMaxMembers. Its virtual drives must sit
 * under keys equal to their ids and below kMaxVirtualDriveIds. Stripe-cache links are checked
 * across the whole table only after every group has passed. Keys are visited in ascending order,
 * so the refused entry is the lowest failing one.
 */
#include "vornaserver/core/restore_check.h"

#include <set>

#include <spdlog/spdlog.h>

#include "vornaserver/gpu/shared/ipc_page.h"
#include "vornaserver/platform/driver_records.h"
#include "vornaserver/platform/os/error_codes.h"

namespace vorna {
namespace {

// Every refusal returns the same code; only the logged text tells the cases apart.
int refuse(const std::string& what) {
  spdlog::error("Configuration cannot be restored: {}", what);
  return -os::kEINVAL;
}

// For example, vd_name(2, 5) is "DG2/VD5".
std::string vd_name(std::int32_t dg_id, std::int32_t vd_id) {
  return "DG" + std::to_string(dg_id) + "/VD" + std::to_string(vd_id);
}

int check_members(std::int32_t dg_id, const vornapi::DriveGroupConfig& group) {
  const auto& members = group.physical_drives_map();
  const auto count = static_cast<std::int64_t>(members.size());
  // An empty group is refused as well as an oversized one.
  if (count == 0 || count > kDgRecordMaxMembers) {
    return refuse("DG" + std::to_string(dg_id) + " has " + std::to_string(count) + " members");
  }
  // With as many keys as members, keys inside 0..n-1 are exactly 0..n-1.
  for (const std::int32_t position : sorted_keys(members)) {
    const std::string& guid = members.at(position);
    // Members at 0, 1 and 3 give count 3, so position 3 fails; members at 0, 1 and 2 all pass.
    if (position < 0 || position >= count) {
      return refuse("DG" + std::to_string(dg_id) + " member position " + std::to_string(position) +
                    " (guid = " + guid + ") is not below " + std::to_string(count));
    }
  }
  return 0;
}

int check_virtual_drives(std::int32_t dg_id, const vornapi::DriveGroupConfig& group) {
  for (const std::int32_t key : sorted_keys(group.virtual_drives_map())) {
    const auto& vd = group.virtual_drives_map().at(key);
    // The entry's own vd_id must agree with its key: key 3 holding vd_id 4 is refused.
    if (key < 0 || key >= kMaxVirtualDriveIds || vd.vd_id() != key) {
      return refuse("DG" + std::to_string(dg_id) + " virtual drive entry " + std::to_string(key) +
                    " (vd_id " + std::to_string(vd.vd_id()) +
                    "): key and id must be one drive id below " +
                    std::to_string(kMaxVirtualDriveIds));
    }
  }
  return 0;
}

// Every drive's link names a drive of the table, and following the links from
// any drive never comes back to a drive already passed.
int check_stripe_cache_links(const vornapi::VornaConfig& config) {
  const auto& groups = config.dg_map();
  // Called only on keys that exists has just confirmed, so both at lookups find their entries.
  const auto cache_key_of = [&](std::int32_t dg_id, std::int32_t vd_id) {
    return groups.at(dg_id).virtual_drives_map().at(vd_id).cache_dg_vd_id();
  };
  const auto exists = [&](std::int32_t key) {
    // A link holds the group id in its upper 16 bits and the drive id in the lower 16: 0x00020003
    // names DG2/VD3.
    const auto group = groups.find(key >> 16);
    return group != groups.end() && group->second.virtual_drives_map().contains(key & 0xFFFF);
  };
  for (const std::int32_t dg_id : sorted_keys(groups)) {
    const auto& drives = groups.at(dg_id).virtual_drives_map();
    for (const std::int32_t vd_id : sorted_keys(drives)) {
      const std::int32_t link = drives.at(vd_id).cache_dg_vd_id();
      // A negative link means the drive has no stripe cache.
      if (link < 0) continue;
      if (!exists(link)) {
        return refuse(vd_name(dg_id, vd_id) + " names stripe cache " +
                      vd_name(link >> 16, link & 0xFFFF) + ", which does not exist");
      }
      // The starting drive is seeded into `passed`, so a chain that comes back to it counts as a
      // loop.
      std::set<std::int32_t> passed{static_cast<std::int32_t>(
          driver::virtual_drive_key(static_cast<std::uint32_t>(dg_id),
                                    static_cast<std::uint32_t>(vd_id)))};
      // The walk stops at a negative link or one naming a missing drive; such a dangling link is
      // refused when the outer loop reaches the drive that holds it.
      for (std::int32_t next = link; next >= 0 && exists(next);
           next = cache_key_of(next >> 16, next & 0xFFFF)) {
        // insert fails on a key already seen, as in A to B to A or a drive linking to itself; each
        // step adds one key, so the walk ends within as many steps as there are drives.
        if (!passed.insert(next).second) {
          return refuse(vd_name(dg_id, vd_id) + " leads into a loop of stripe-cache links");
        }
      }
    }
  }
  return 0;
}

}  // namespace

int check_restorable_groups(const vornapi::VornaConfig& config) {
  for (const std::int32_t key : sorted_keys(config.dg_map())) {
    const auto& group = config.dg_map().at(key);
    // The key must equal the group's own dg_id and fit the IPC group table.
    if (key < 0 || key >= kIpcDriveGroups || group.dg_id() != key) {
      return refuse("drive group entry " + std::to_string(key) + " (dg_id " +
                    std::to_string(group.dg_id()) + "): key and id must be one group id below " +
                    std::to_string(kIpcDriveGroups));
    }
    // Members are checked before virtual drives, and the first failure of either ends the whole
    // check.
    if (const int rc = check_members(key, group); rc != 0) return rc;
    if (const int rc = check_virtual_drives(key, group); rc != 0) return rc;
  }
  // Reached only when every group entry passed.
  return check_stripe_cache_links(config);
}

}  // namespace vorna
