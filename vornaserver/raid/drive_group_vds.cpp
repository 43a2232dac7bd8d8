// The group's virtual drives: laid out one after another from the used mark,
// so that the group's blocks stay a stack.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/raid/drive_group_geometry.h"
#include "vornaserver/raid/vorna_drive_group.h"

namespace vorna {
namespace {

// The identity texts must fit the fields of the driver's record.
bool identity_fits(const vornapi::VirtualDriveConfig& c) {
  // Each text must be non-empty as well as short enough: an empty one fails like an overlong one.
  auto within = [](const std::string& s, std::size_t max) { return !s.empty() && s.size() <= max; };
  return within(c.nqn(), 222) && within(c.model(), 40) && within(c.serial(), 20) &&
         within(c.fw_rev(), 8);
}

}  // namespace

// Every check runs before anything changes, so a refused drive leaves the counters and the map as
// they were. Example: used 100 and free 900, with a drive at offset 100 of 200 blocks, gives used
// 300 and free 700.
VornaVirtualDrive* VornaDriveGroup::CreateVD(const vornapi::VirtualDriveConfig& config) {
  const std::int32_t vd_id = config.vd_id();
  spdlog::info("DG{}: Create VD{} start, VD{} size: {} blocks, {} bytes", dg_id_, vd_id, vd_id,
               config.block_num(), config.block_num() * kBlockBytes);
  if (!identity_fits(config)) {
    spdlog::error("{}: Invalid nvme name size", "create_vd");
    return nullptr;
  }
  // A new drive must start exactly at the used mark, which keeps the drives packed from the
  // bottom.
  if (config.block_offset() != used_block_num_) {
    spdlog::error("DG{}: VD{} block offset {} != {}", dg_id_, vd_id, config.block_offset(),
                  used_block_num_);
    return nullptr;
  }
  if (config.block_num() > free_block_num_) {
    spdlog::error("DG{}: VD{} needs {} blocks, {} free", dg_id_, vd_id, config.block_num(),
                  free_block_num_);
    return nullptr;
  }
  // try_emplace builds the drive only when the id is new; the returned pointer points into the
  // map.
  const auto [it, inserted] = vds_.try_emplace(vd_id, this, config, handle_);
  if (!inserted) {
    spdlog::error("DG{}: VD{} exists already", dg_id_, vd_id);
    return nullptr;
  }
  spdlog::info("VD{}: offb {} lenb {}", vd_id, config.block_offset(), config.block_num());
  free_block_num_ -= config.block_num();
  used_block_num_ += config.block_num();
  last_vd_id_ = std::max(last_vd_id_, vd_id);
  spdlog::info("DG{}: Create VD{} end, DG{} free: {} blocks, {} bytes", dg_id_, vd_id, dg_id_,
               free_block_num_, free_block_num_ * kBlockBytes);
  return &it->second;
}

void VornaDriveGroup::ReserveBlocks(std::uint64_t block_offset, std::uint64_t block_num) {
  // A damaged entry may reach past the group (or past 2^64): the group's end
  // bounds it.
  const std::uint64_t end = block_num > block_num_ || block_offset > block_num_ - block_num
                                ? block_num_
                                : block_offset + block_num;
  // The mark only rises: a reservation that ends below it changes nothing.
  reserved_block_end_ = std::max(reserved_block_end_, end);
  recount_blocks();
  spdlog::info("DG{}: blocks up to {} stay reserved, DG free: {} blocks", dg_id_,
               reserved_block_end_, free_block_num_);
}

// The used mark is the highest of the head, the reservation end and every drive's end, capped at
// the group size so free cannot underflow. Example: head 16 and drives ending at 116 and 316 give
// used 316. The map is ordered, so its last key is the highest id.
void VornaDriveGroup::recount_blocks() {
  std::uint64_t used = std::max(head_block_num_, reserved_block_end_);
  for (const auto& [id, vd] : vds_) used = std::max(used, vd.block_offset() + vd.block_num());
  used_block_num_ = std::min(used, block_num_);
  free_block_num_ = block_num_ - used_block_num_;
  last_vd_id_ = vds_.empty() ? -1 : vds_.rbegin()->first;
}

int VornaDriveGroup::DeleteVD(std::int32_t vd_id) {
  spdlog::info("DG{}: Delete VD{} start", dg_id_, vd_id);
  const auto it = vds_.find(vd_id);
  if (it == vds_.end()) {
    spdlog::error("DG{}: Can not remove nonexistent VD{}", dg_id_, vd_id);
    return -os::kENOENT;
  }
  vds_.erase(it);
  // Only what lies above every remaining drive and reservation comes free.
  recount_blocks();
  spdlog::info("DG{}: Delete VD{} end, DG free = {} bytes", dg_id_, vd_id,
               free_block_num_ * kBlockBytes);
  return 0;
}

// The drive's own result comes back, or -os::kENOENT for an unknown id.
int VornaDriveGroup::StopVD(std::int32_t vd_id) {
  VornaVirtualDrive* vd = FindVD(vd_id);
  if (vd == nullptr) {
    spdlog::error("DG{}: Can not stop nonexistent VD{}", dg_id_, vd_id);
    return -os::kENOENT;
  }
  return vd->Stop();
}

int VornaDriveGroup::CheckVD(std::int32_t vd_id) {
  VornaVirtualDrive* vd = FindVD(vd_id);
  if (vd == nullptr) {
    spdlog::error("DG{}: Can not check nonexistent VD{}", dg_id_, vd_id);
    return -os::kENOENT;
  }
  return vd->Check();
}

VornaVirtualDrive* VornaDriveGroup::FindVD(std::int32_t vd_id) {
  const auto it = vds_.find(vd_id);
  return it == vds_.end() ? nullptr : &it->second;
}

// Comparing block - offset with the length avoids adding offset and length, which could overflow.
// The first match in id order is returned.
VornaVirtualDrive* VornaDriveGroup::FindVDByOffset(std::uint64_t block) {
  for (auto& [id, vd] : vds_) {
    if (block >= vd.block_offset() && block - vd.block_offset() < vd.block_num()) return &vd;
  }
  return nullptr;
}

}  // namespace vorna
