// The configuration edits that read live drive groups and virtual drives.
// They are members of the configuration store but live with the groups, so
// that the configuration library never links the code above it.
#include <algorithm>

#include "vornaserver/config/object_uuid.h"
#include "vornaserver/config/vorna_config.h"
#include "vornaserver/raid/drive_group_geometry.h"
#include "vornaserver/raid/vd_identity.h"
#include "vornaserver/raid/vorna_drive_group.h"

namespace vorna {
namespace {

// Counts up from 0 until it finds an id the map lacks, so freed ids are reused. For example, ids
// {0, 1, 3} give 2, and an empty map gives 0.
template <typename Map>
std::int32_t lowest_free_id(const Map& map) {
  std::int32_t id = 0;
  while (map.contains(id)) ++id;
  return id;
}

// The group's blocks from its smallest member: each data member gives its
// whole 4 KiB blocks, a RAID10 member half of them (the other half mirrors).
std::uint64_t group_blocks(vornapi::DriveGroupMode mode, std::uint64_t sectors, std::uint64_t n) {
  const std::uint64_t blocks = sectors / kSectorsPerBlock;
  switch (mode) {
    case vornapi::DGM_RAID0: return n * blocks;
    case vornapi::DGM_RAID1: return blocks;
    // Each RAID10 member gives only its whole 16-sector units. For example, 4 members of 1000
    // sectors give 4 * (1000 / 16) = 4 * 62 = 248 blocks.
    case vornapi::DGM_RAID10: return n * (sectors / (2 * kSectorsPerBlock));
    // The member-count guards keep the unsigned subtraction from wrapping when there are too few
    // members. In that case the group gets 0 blocks.
    case vornapi::DGM_RAID5: return n >= 1 ? (n - 1) * blocks : 0;
    case vornapi::DGM_RAID6: return n >= 2 ? (n - 2) * blocks : 0;
    default: return 0;
  }
}

// Stores the member's guid in the group's slot `index`, then copies the live drive's group id,
// flags, rebuild position and timeout into its pd_map_v3 entry. A drive without an entry there
// gets only the guid recorded.
void record_member(vornapi::VornaConfig& message, vornapi::DriveGroupConfig& group,
                   std::int32_t index, const VornaPhysicalDrive& drive) {
  (*group.mutable_physical_drives_map())[index] = drive.guid();
  auto& drives = *message.mutable_pd_map_v3();
  const auto entry = drives.find(drive.pd_id());
  if (entry == drives.end()) return;
  entry->second.set_dg_id(drive.dg_id());
  entry->second.set_flags(drive.flags());
  entry->second.set_rebuild_pos(drive.rebuild_pos());
  entry->second.set_timeout_ms(drive.timeout_ms());
}

}  // namespace

vornapi::DriveGroupConfig& VornaConfig::AddDriveGroup(
    vornapi::DriveGroupMode mode, vornapi::DriveGroupInitType init_type,
    const std::vector<std::shared_ptr<VornaPhysicalDrive>>& members) {
  auto& groups = *message_.mutable_dg_map();
  const std::int32_t dg_id = lowest_free_id(groups);
  // Starting at the largest value lets the loop keep the smallest member's usable sectors. With no
  // members it stays 0, and the group then has 0 blocks.
  std::uint64_t smallest = members.empty() ? 0 : ~std::uint64_t{0};
  bool rotational = false;
  for (const auto& m : members) {
    smallest = std::min(smallest, m->usable_sectors());
    // One rotational member is enough to give the whole group the low rebuild speed.
    rotational = rotational || m->is_rotational();
  }
  auto& group = groups[dg_id];
  group.set_uuid(make_object_uuid(kObjectDriveGroup));
  group.set_dg_id(dg_id);
  group.set_mode(mode);
  group.set_block_num(group_blocks(mode, smallest, members.size()));
  group.set_rebuild_speed(rotational ? vornapi::RBS_LOW : vornapi::RBS_HIGH);
  group.set_init_type(init_type);
  // RAID0 and force-clean groups need no initialisation, so their sync position starts complete.
  // Every other group is flagged for init and syncs from position 0.
  if (mode == vornapi::DGM_RAID0 || init_type == vornapi::DGIT_FORCE_CLEAN) {
    group.set_flags(vornapi::DGF_SKIP_HEAD_STRIPE);
    group.set_sync_pos(kSyncComplete);
  } else {
    group.set_flags(vornapi::DGF_SKIP_HEAD_STRIPE | vornapi::DGF_INIT);
    group.set_sync_pos(0);
  }
  // Members are recorded in the order given, so the vector index becomes the member's slot in the
  // group.
  for (std::size_t i = 0; i < members.size(); ++i) {
    record_member(message_, group, static_cast<std::int32_t>(i), *members[i]);
  }
  return group;
}

vornapi::VirtualDriveConfig& VornaConfig::AddVirtualDrive(
    const std::shared_ptr<VornaDriveGroup>& group, std::uint64_t block_offset,
    std::uint64_t block_num) {
  // Indexing the protobuf map adds a group entry with this id if none is present yet.
  auto& drives = *(*message_.mutable_dg_map())[group->dg_id()].mutable_virtual_drives_map();
  const std::int32_t vd_id = lowest_free_id(drives);
  auto& vd = drives[vd_id];
  vd.set_uuid(make_object_uuid(kObjectVirtualDrive));
  vd.set_dg_id(group->dg_id());
  vd.set_vd_id(vd_id);
  vd.set_block_offset(block_offset);
  vd.set_block_num(block_num);
  // -1 means no cache drive, the same value UpdateVirtualDrive writes when the drive has no cache.
  vd.set_cache_dg_vd_id(-1);
  // The group builds one suffix that serves both as the serial and as the end of the NQN (prefix +
  // model + serial).
  const std::string serial = group->BuildVDNqnSuffix(vd_id, block_num);
  vd.set_model(std::string(kVdModel));
  vd.set_serial(serial);
  vd.set_fw_rev(std::string(kVdFirmware));
  vd.set_nqn(std::string(kVdNqnPrefix) + std::string(kVdModel) + serial);
  return vd;
}

void VornaConfig::UpdateDriveGroup(const std::shared_ptr<VornaDriveGroup>& group) {
  // Member slots are rewritten by index, so a slot beyond the live member count keeps its older
  // guid.
  auto& entry = (*message_.mutable_dg_map())[group->dg_id()];
  entry.set_rebuild_speed(static_cast<vornapi::RebuildSpeed>(group->rebuild_speed()));
  entry.set_sync_pos(group->sync_pos());
  entry.set_flags(group->flags());
  const auto& members = group->members();
  for (std::size_t i = 0; i < members.size(); ++i) {
    record_member(message_, entry, static_cast<std::int32_t>(i), *members[i]);
  }
}

void VornaConfig::UpdateVirtualDrive(const VornaVirtualDrive& vd) {
  const auto dg_id = static_cast<std::int32_t>(vd.dg_id());
  auto& entry =
      (*(*message_.mutable_dg_map())[dg_id].mutable_virtual_drives_map())[vd.vd_id()];
  const VornaVirtualDrive* cache = vd.cache_vd();
  // The cache is stored as the driver's key combining its group and drive ids, narrowed to 32
  // bits, or -1 when there is no cache.
  entry.set_cache_dg_vd_id(
      cache == nullptr
          ? -1
          : static_cast<std::int32_t>(driver::virtual_drive_key(cache->dg_id(),
                                                                static_cast<std::uint32_t>(
                                                                    cache->vd_id()))));
  entry.set_exported(vd.exported() != 0);
}

}  // namespace vorna
