// The disks of the machine that could become physical drives. These listings
// work before and without activation (lock, no readiness gate); the disks
// holding the system volume are never offered.
#include <set>
#include <string>

#include <spdlog/spdlog.h>

#include "vornaserver/core/vorna_service.h"
#include "vornaserver/platform/device_listing.h"
#include "vornaserver/platform/disk_inventory.h"
#include "vornaserver/platform/scsi_disk.h"

namespace vorna {

namespace {

// Logs under the tag and returns INTERNAL with `what` followed by the code, for example "Failed to
// get system NVMe device: -5" for code -5.
grpc::Status inventory_failure(const char* tag, const char* what, int code) {
  const std::string text = std::string(what) + std::to_string(code);
  spdlog::warn("{}{}", tag, text);
  return {grpc::StatusCode::INTERNAL, text};
}

// Calls `take` with each NVMe namespace the listings offer: a controller
// reached over no PCIe path, or a PCIe controller with exactly one namespace,
// whose key (the namespace's identifier, or the controller's NQN) is neither
// a system disk nor a drive already.
template <typename Take>
void for_each_offered_namespace(const SystemDiskList& list, const std::set<std::string>& system_ids,
                                const PhysicalDriveMap& drives, Take take) {
  for (const auto& [nqn, entry] : list.disks) {
    const bool no_pcie = entry.disk_map_no_pcie();
    // A PCIe controller with two or more namespaces, or with none, is skipped entirely; an entry
    // reached over no PCIe path offers each of its namespaces.
    if (!no_pcie && entry.namespaces.size() != 1) continue;
    for (const auto& [nsid, ns] : entry.namespaces) {
      // One controller over no PCIe path may yield several keys, one per namespace identifier.
      const std::string& key = no_pcie ? ns.wwid : nqn;
      if (system_ids.count(key) != 0 || drives.count(key) != 0) continue;
      take(key, entry, nsid, ns);
    }
  }
}

}  // namespace

// Adds one entry per offered namespace. binded is always false, because namespaces already in
// pd_map_ are filtered out; address and NUMA node come from the entry's first disk-map item.
grpc::Status VornaService::ListNVMe(grpc::ServerContext* /*context*/,
                                    const vornapi::NVMeDriveListRequest* /*request*/,
                                    vornapi::NVMeDriveListReply* reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::set<std::string> system_ids = get_system_disk_ids();
  SystemDiskList list;
  if (const int result = list_system_disks(list); result < 0) {
    return inventory_failure("ListNVMe: ", "Failed to get system NVMe device: ", result);
  }
  for_each_offered_namespace(
      list, system_ids, pd_map_,
      [&](const std::string& key, const SystemDiskEntry& entry, std::int32_t nsid,
          const DiskNamespace& ns) {
        vornapi::NVMeDrive* drive = reply->add_nvme_drives();
        drive->set_nqn(key);
        drive->set_model(entry.model);
        drive->set_serial(entry.serial);
        drive->set_fw_rev(entry.fw_rev);
        drive->set_dev_path(ns.dev_path);
        drive->set_capacity(ns.size);
        drive->set_binded(false);
        drive->set_nsid(nsid);
        drive->set_address(entry.disk_map_first_name());
        drive->set_numa_node(entry.disk_map_first_id());
      });
  return grpc::Status::OK;
}

// Uses the same filter as ListNVMe but returns only device paths, and on failure logs with the
// same "ListNVMe: " tag.
grpc::Status VornaService::ListNVMePath(grpc::ServerContext* /*context*/,
                                        const vornapi::NVMeDriveListPathRequest* /*request*/,
                                        vornapi::NVMeDriveListPathReply* reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::set<std::string> system_ids = get_system_disk_ids();
  SystemDiskList list;
  if (const int result = list_system_disks(list); result < 0) {
    return inventory_failure("ListNVMe: ", "Failed to get system NVMe device: ", result);
  }
  for_each_offered_namespace(list, system_ids, pd_map_,
                             [&](const std::string&, const SystemDiskEntry&, std::int32_t,
                                 const DiskNamespace& ns) { reply->add_nvme_paths(ns.dev_path); });
  return grpc::Status::OK;
}

grpc::Status VornaService::SCSIDriveList(grpc::ServerContext* /*context*/,
                                         const vornapi::SCSIDriveListRequest* /*request*/,
                                         vornapi::SCSIDriveListReply* reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::set<std::string> system_ids = get_system_disk_ids();
  std::set<std::string> paths;
  // The paths come from a std::set, so they are listed sorted and without duplicates.
  if (const int result = list_all_disk_paths(paths); result < 0) {
    return inventory_failure("SCSIDriveList: ", "Failed to get system SCSI device: ", result);
  }
  for (const std::string& path : paths) {
    std::string wwid;
    std::string model;
    std::uint64_t size = 0;
    bool rotational = false;
    // A disk whose info cannot be read is skipped alone and does not fail the request.
    if (const int result = scsi_get_dev_info(path, wwid, model, &size, &rotational); result < 0) {
      spdlog::warn("Failed to get info of SCSI disk {}: {}", path, result);
      continue;
    }
    if (system_ids.count(wwid) != 0) continue;
    vornapi::SCSIDrive* drive = reply->add_scsi_drives();
    drive->set_wwid(wwid);
    drive->set_model(model);
    drive->set_dev_path(path);
    drive->set_capacity(size);
    // Unlike the NVMe listings, disks that are already drives are still listed, with binded true.
    drive->set_binded(pd_map_.count(wwid) != 0);
  }
  return grpc::Status::OK;
}

}  // namespace vorna
