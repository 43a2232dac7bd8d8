// The virtual drives as the management API shows them: one in detail, a
// filtered list, one group's ids. A drive shown to a client may be used next,
// so describing and listing keep the GPU kernels running.
#include <spdlog/spdlog.h>

#include <limits>
#include <set>
#include <string>

#include "vornaserver/core/vorna_service.h"
#include "vornaserver/platform/disk_volumes.h"
#include "vornaserver/raid/vorna_drive_group.h"
#include "vornaserver/raid/vorna_virtual_drive.h"

namespace vorna {
namespace {

// The disk lookup answers "N/A" while Windows shows no disk: clients see "".
std::string presented_path(const VornaVirtualDrive& vd) {
  // The no-disk marker becomes an empty string; any other path passes unchanged.
  std::string path = vd.GetDisplayPath(false);
  if (path == kNoDiskPath) path.clear();
  return path;
}

// Every describe failure is reported as NOT_FOUND and logged as a warning.
grpc::Status refuse_describe(const std::string& text) {
  spdlog::warn("VirtualDriveDescribe: {}", text);
  return {grpc::StatusCode::NOT_FOUND, text};
}

}  // namespace

// Does nothing unless the kernels are adaptive. The flag it sets is cleared by the worker's
// AdaptiveRestartWanted each cycle. The GPU thread is kicked only when the kernels have already
// exited. Callers hold mutex_.
void VornaService::KeepGpuKernelRunning() {
  if (!adaptive_gpu_kernel_) return;
  keep_gpu_kernel_ = true;
  if (gpu_kernel_exited_) KickGpuThread(false);
}

grpc::Status VornaService::VirtualDriveDescribe(grpc::ServerContext* /*context*/,
                                                const vornapi::VirtualDriveDescribeRequest* request,
                                                vornapi::VirtualDriveDescribeReply* reply) {
  vornapi::VirtualDriveInfo& info = *reply->mutable_virtual_drive();
  const std::lock_guard lock(mutex_);
  if (grpc::Status gate = ReadinessGate(); !gate.ok()) return gate;

  const std::string dg = "DG" + std::to_string(request->dg_id());
  const auto found = dg_map_.find(request->dg_id());
  if (found == dg_map_.end() || !found->second) return refuse_describe(dg + " not found");
  // The ids are filled from the request before the drive is looked up.
  info.set_dg_id(request->dg_id());
  info.set_vd_id(request->vd_id());
  const VornaVirtualDrive* vd = found->second->FindVD(request->vd_id());
  if (vd == nullptr) {
    return refuse_describe(dg + "/VD" + std::to_string(request->vd_id()) + " not found");
  }
  info.set_uuid(vd->uuid());
  info.set_block_num(vd->block_num());
  info.set_state(static_cast<vornapi::DriveGroupState>(vd->GetState()));
  info.set_model(vd->model());
  info.set_nqn(vd->nqn());
  // Called before the path is read, so exited kernels are restarted first.
  KeepGpuKernelRunning();
  info.set_dev_path(presented_path(*vd));
  return grpc::Status::OK;
}

grpc::Status VornaService::VirtualDriveList(grpc::ServerContext* /*context*/,
                                            const vornapi::VirtualDriveListRequest* request,
                                            vornapi::VirtualDriveListReply* reply) {
  const std::lock_guard lock(mutex_);
  if (grpc::Status gate = ReadinessGate(); !gate.ok()) return gate;

  // Sets drop duplicate ids. An empty set, or all, means no filter at that level: dg_ids {1} with
  // empty vd_ids lists every drive of DG1.
  const std::set<std::int32_t> dg_ids(request->dg_ids().begin(), request->dg_ids().end());
  const std::set<std::int32_t> vd_ids(request->vd_ids().begin(), request->vd_ids().end());
  const bool every_group = request->all() || dg_ids.empty();
  const bool every_vd = request->all() || vd_ids.empty();
  for (const auto& [dg_id, group] : dg_map_) {
    if (!group || (!every_group && !dg_ids.contains(dg_id))) continue;
    for (const auto& [vd_id, vd] : group->vds()) {
      if (!every_vd && !vd_ids.contains(vd_id)) continue;
      vornapi::VirtualDriveAbstract& shown = *reply->add_virtual_drives();
      shown.set_uuid(vd.uuid());
      shown.set_dg_id(dg_id);
      shown.set_vd_id(vd_id);
      shown.set_block_num(vd.block_num());
      shown.set_state(static_cast<vornapi::DriveGroupState>(vd.GetState()));
      shown.set_exported(vd.exported() != 0);
      // Called once per listed drive, so an empty listing leaves the GPU kernels alone.
      KeepGpuKernelRunning();
      shown.set_dev_path(presented_path(vd));
    }
  }
  return grpc::Status::OK;
}

grpc::Status VornaService::VirtualDriveListID(grpc::ServerContext* /*context*/,
                                              const vornapi::VirtualDriveListIDRequest* request,
                                              vornapi::VirtualDriveListIDReply* reply) {
  const std::lock_guard lock(mutex_);
  if (grpc::Status gate = ReadinessGate(); !gate.ok()) return gate;

  // Ids above int range cannot be keys of dg_map_. Such ids, and unknown or empty groups, give an
  // OK reply with no ids rather than an error.
  if (request->dg_id() > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
    return grpc::Status::OK;
  }
  const auto found = dg_map_.find(static_cast<int>(request->dg_id()));
  if (found == dg_map_.end() || !found->second) return grpc::Status::OK;
  for (const auto& [vd_id, vd] : found->second->vds()) {
    reply->add_vd_ids(static_cast<std::uint32_t>(vd_id));
  }
  return grpc::Status::OK;
}

}  // namespace vorna
