// Drive creation: every named device is checked in request order on the
// request thread; each one that passes gets its configuration entry at once
// and a creation task of its own, so slow drive initialisations overlap.
// The call's creation lock serialises what the tasks share: the
// configuration, `pd_map_`, the saves, the events and the results.
#include <set>
#include <string>

#include <spdlog/spdlog.h>

#include "vornaserver/base/task_group.h"
#include "vornaserver/core/pd_device_resolution.h"
#include "vornaserver/core/vorna_service.h"
#include "vornaserver/drives/vorna_physical_drive.h"
#include "vornaserver/events/event_codes.h"
#include "vornaserver/events/event_db.h"
#include "vornaserver/platform/device_lookup.h"
#include "vornaserver/platform/disk_inventory.h"
#include "vornaserver/platform/disk_volumes.h"
#include "vornaserver/platform/nvme_identity.h"
#include "vornaserver/platform/os/error_codes.h"

namespace vorna {

namespace {

constexpr std::uint32_t kDefaultTimeoutMs = 20000;
constexpr int kMaxPhysicalDrives = 32;
constexpr std::uint64_t kMetadataTailBytes = std::uint64_t{64} << 20;

void fail(vornapi::PhysicalDriveCreateResult& result, int code, const std::string& text) {
  spdlog::warn("PDCreate: {}", text);
  result.set_code(code);
  result.set_error_message(text);
}

std::string failed_to_create(const std::string& guid) {
  return "Failed to create PD with \"" + guid + "\"";
}

}  // namespace

std::string VornaService::CheckNvmeControllerCaps(const NvmeControllerCaps& caps) {
  if (caps.max_queue_len == kControllerCapsUnavailable) return {};
  if (caps.mdts >= 1 && caps.mdts <= 4) {
    return "MDTS is too small: " + std::to_string(1U << caps.mdts) + " pages";
  }
  if (caps.mpsmin != 0) return "MPSMIN is not supported: " + std::to_string(caps.mpsmin);
  if (caps.max_queue_len <= 255) {
    return "queue len is too small: " + std::to_string(caps.max_queue_len);
  }
  if (caps.lba_shift != 9 && caps.lba_shift != 12) {
    // A shift of 32 or more is no size at all; shown as the raw shift then.
    const std::string size =
        caps.lba_shift < 64 ? std::to_string(std::uint64_t{1} << caps.lba_shift)
                            : "2^" + std::to_string(caps.lba_shift);
    return "LBA size is not supported: " + size;
  }
  return {};
}

grpc::Status VornaService::PDCreate(grpc::ServerContext* /*context*/,
                                    const vornapi::PhysicalDriveCreateParameter* request,
                                    vornapi::PhysicalDriveCreateReply* reply) {
  std::unique_lock<std::mutex> service_lock(mutex_, std::defer_lock);
  if (!request->replace()) service_lock.lock();
  const std::set<std::string> system_disk_ids = get_system_disk_ids();
  if (grpc::Status gate = ReadinessGate(); !gate.ok()) return gate;

  // A failed inventory only means that GUIDs needing it do not resolve.
  SystemDiskList inventory;
  list_system_disks(inventory);

  std::uint32_t flags = 0;
  if (request->door_bell_forward()) flags |= vornapi::PDF_DBLFWD;
  if (request->no_metadata()) flags |= vornapi::PDF_NO_METADATA;

  std::mutex creation_lock;
  std::set<std::string> accepted;
  TaskGroup tasks;
  for (int i = 0; i < request->nvme_devs_size(); ++i) {
    vornapi::PhysicalDriveCreateResult* result = nullptr;
    {
      std::lock_guard lock(creation_lock);
      result = reply->add_pds();
      result->set_pd_id(-1);
      result->set_reqname(trim(request->nvme_devs(i)));
    }
    const std::string& text = result->reqname();

    std::string guid;
    std::string path;
    vornapi::PhysicalDriveType kind = vornapi::PDT_UNKNOWN;
    if (is_device_path(text)) {
      std::uint32_t type = 0;
      if (get_disk_id_by_path(text, guid, &type) != 0) {
        fail(*result, grpc::StatusCode::NOT_FOUND, "Invalid device path " + text);
        continue;
      }
      path = text;
      kind = static_cast<vornapi::PhysicalDriveType>(type);
    } else if (find_device_path(text, path, kind, &inventory) != 0) {
      fail(*result, grpc::StatusCode::NOT_FOUND, "Invalid GUID " + text);
      continue;
    } else {
      guid = text;
    }
    result->set_guid(guid);

    if (!accepted.insert(guid).second) {
      fail(*result, grpc::StatusCode::FAILED_PRECONDITION,
           "Device " + guid + " is being created (duplicated operation).");
      continue;
    }
    if (system_disk_ids.count(guid) != 0) {
      fail(*result, grpc::StatusCode::FAILED_PRECONDITION,
           "Device " + guid + " is used by rootfs.");
      continue;
    }
    if (!request->replace() && has_disk_to_open(kind) && disk_has_volume(path)) {
      fail(*result, grpc::StatusCode::FAILED_PRECONDITION, "Device " + guid + " is busy");
      continue;
    }
    if (kind == vornapi::PDT_NVME_PCI) {
      NvmeControllerCaps caps;
      std::string nqn, model, serial, firmware, transport;
      std::uint64_t size = 0;
      const int rc =
          vorna_os_nvme_get_info(path, nqn, model, serial, firmware, &size, transport, &caps);
      if (rc != 0) {
        fail(*result, grpc::StatusCode::FAILED_PRECONDITION, "Can not get device info for " + path);
        continue;
      }
      if (const std::string reason = CheckNvmeControllerCaps(caps); !reason.empty()) {
        fail(*result, grpc::StatusCode::FAILED_PRECONDITION, "nvme " + path + " " + reason);
        continue;
      }
      // The last 64 MiB hold the drive's metadata: a namespace no larger
      // has no room for data, and its first metadata write would fail.
      if (!request->no_metadata() && size <= kMetadataTailBytes) {
        fail(*result, grpc::StatusCode::FAILED_PRECONDITION,
             "nvme " + path + " is too small: " + std::to_string(size) +
                 " bytes, no more than the " + std::to_string(kMetadataTailBytes) +
                 " bytes of metadata");
        continue;
      }
    }

    // The caller sends one id per device; a missing one picks the lowest free.
    const std::int32_t wanted_id = i < request->pd_ids_size() ? request->pd_ids(i) : -1;
    std::int32_t pd_id = -1;
    {
      std::lock_guard lock(creation_lock);
      if (pd_map_.count(guid) != 0) {
        fail(*result, grpc::StatusCode::ALREADY_EXISTS,
             "Device " + guid + " has already been created");
        continue;
      }
      // An id asked for must be one of the 32 and free: the configuration
      // would otherwise overwrite another drive's entry without a word.
      const bool id_usable =
          wanted_id == -1 || (wanted_id >= 0 && wanted_id < kMaxPhysicalDrives &&
                              !config_->message().pd_map_v3().contains(wanted_id));
      if (id_usable) {
        pd_id = config_->AddPhysicalDrive(guid, kind, flags, wanted_id, kDefaultTimeoutMs,
                                          request->restricted_size() >> 9, request->uuid());
      }
      if (pd_id < 0) {
        fail(*result, grpc::StatusCode::RESOURCE_EXHAUSTED,
             "Exceed max PD number: " + std::to_string(kMaxPhysicalDrives));
        continue;
      }
    }
    try {
      tasks.Run([this, pd_id, guid, &creation_lock, result] {
        return CreatePhysicalDriveTask(pd_id, guid, creation_lock, result);
      });
    } catch (const std::system_error& e) {
      // No thread for the task: the device is not created and leaves nothing.
      spdlog::error("PDCreate: failed to start the creation of {}: {}", guid, e.what());
      std::lock_guard lock(creation_lock);
      fail(*result, grpc::StatusCode::FAILED_PRECONDITION, failed_to_create(guid));
      config_->RemovePhysicalDrive(pd_id);
    }
  }
  tasks.Wait();
  return grpc::Status::OK;
}

int VornaService::CreatePhysicalDriveTask(std::int32_t pd_id, const std::string& guid,
                                          std::mutex& creation_lock,
                                          vornapi::PhysicalDriveCreateResult* result) {
  vornapi::PhysicalDriveConfig entry;
  {
    std::lock_guard lock(creation_lock);
    const auto& entries = config_->message().pd_map_v3();
    const auto found = entries.find(pd_id);
    if (found == entries.end()) {
      spdlog::error("PDCreate: PD{} lost its configuration entry", pd_id);
      fail(*result, grpc::StatusCode::FAILED_PRECONDITION, failed_to_create(guid));
      return 0;
    }
    entry = found->second;
  }

  const DriveServices services{handle_, dma_space_, gpu_, led_manager_, ipc_page_};
  PhysicalDrivePtr drive = create_physical_drive(services, entry);

  std::unique_lock lock(creation_lock);
  if (!drive || drive->state() == vornapi::PDS_MISSING) {
    fail(*result, grpc::StatusCode::FAILED_PRECONDITION, failed_to_create(guid));
    config_->RemovePhysicalDrive(pd_id);
    lock.unlock();
    drive.reset();  // its teardown may talk to the driver: outside the lock
    return 0;
  }
  config_->UpdatePhysicalDrive(drive);
  if (drive->pd_type() == vornapi::PDT_NVME_PCI) config_->SetBackupSlot(drive);
  pd_map_[guid] = drive;
  SaveConfigAndNotify();
  if (event_db_) event_db_->AddEvent(event_code::kPdCreated, {{"pd_id", std::to_string(pd_id)}});
  result->set_code(0);
  result->set_pd_id(pd_id);
  result->set_pd_uuid(entry.uuid());
  return 0;
}

}  // namespace vorna
