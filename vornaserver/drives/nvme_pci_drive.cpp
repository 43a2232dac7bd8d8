/*
 * Drives a local NVMe controller that the kernel driver takes over. The constructor picks doorbell
 * forwarding, binds the controller and starts the SMART worker paused. init_drive, which also runs
 * on hot-plug, queries and vets the controller, copies its geometry into the drive and resumes the
 * worker with the device path. Doorbells reach the GPU either through the driver's forwarding to a
 * DMA-space page or through the controller's own doorbell page mapped for the GPU. Any failing
 * init step runs fail_init, which returns the controller to the inbox driver, clears the query and
 * marks the drive missing.
 */
#include "vornaserver/drives/nvme_pci_drive.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "vornaserver/config/server_options.h"
#include "vornaserver/drives/drive_led.h"
#include "vornaserver/drives/nvme_cache_ops.h"
#include "vornaserver/drives/registered_block_drive.h"
#include "vornaserver/gpu/dma_space.h"
#include "vornaserver/gpu/gpu_device.h"
#include "vornaserver/led/vorna_led_manager.h"
#include "vornaserver/platform/device_lookup.h"
#include "vornaserver/platform/driver_binding.h"
#include "vornaserver/platform/driver_ioctls.h"
#include "vornaserver/platform/nvme_passthrough.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/platform/os/seams.h"
#include "vornaserver/platform/pci_address.h"
#include "vornaserver/platform/sysinfo.h"
#include "vornaserver/states/state_text.h"

namespace vorna {
namespace {

bool global_option(const char* key) { return VornaServerConfig().GetGlobalBool(key); }

// Strips trailing spaces, tabs and line ends, as padded serials have; an all-blank text becomes
// empty because npos turns into erase(0).
std::string without_trailing_blanks(std::string text) {
  const auto end = text.find_last_not_of(" \t\r\n");
  text.erase(end == std::string::npos ? 0 : end + 1);
  return text;
}

}  // namespace

NVMePCIDrive::NVMePCIDrive(const DriveServices& services, const vornapi::PhysicalDriveConfig& config,
                           std::shared_ptr<SmartPacer> pacer)
    : VornaPhysicalDrive(services, config),
      worker_(config.pd_id(), nvme_dev_get_smart, std::move(pacer)) {
  // The first matching source decides: the drive's own flag, which also forces kernel memory, then
  // the global switch, then the Xeon-only switch.
  if (has_flag(vornapi::PDF_DBLFWD)) {
    dblfwd_ = force_kmem_ = true;
    spdlog::info("PD{}: Manually enabled doorbell forwarding", pd_id_);
  } else if (global_option("all_auto_dblfwd")) {
    dblfwd_ = true;
    spdlog::info("PD{}: Enabled doorbell forwarding by config", pd_id_);
  } else if (get_cpu_brand().find("Xeon(R)") != std::string::npos &&
             global_option("intel_auto_dblfwd")) {
    dblfwd_ = true;
    spdlog::info("PD{}: Enabled doorbell forwarding by config on Intel Xeon platform", pd_id_);
  }

  get_devpath_by_nqn(guid_, dev_path_, false);
  // If binding fails, the worker is never started and init_drive never runs.
  if (bind_nvme(guid_) != 0) {
    update_state(kStateMissing);
    return;
  }
  if (force_kmem_) ioctl_forcekmem_set(handle_, guid_);
  // The worker starts paused; init_drive sets its path and resumes it.
  worker_.start();

  if (init_drive(kStateKeep) < 0) spdlog::error("{}: init_drive failed", guid_);
  if (sed_unlock() < 0) {
    spdlog::error("{}: SED unlock failed", guid_);
    update_state(kStateMissing);
    return;
  }
  spdlog::info("PD{} created: guid {} state {} nrq {} qlen {} lba {} to {}", pd_id_, guid_,
               pd_state_str(state_), nr_queues_, queue_len_, lba_shift_, timeout_ms_);
}

NVMePCIDrive::~NVMePCIDrive() {
  // Forwarding and the mapped page are undone only for a present drive; a missing one skips both.
  if (state_ != vornapi::PDS_MISSING) {
    if (dblfwd_) ioctl_dblfw_clear(handle_, static_cast<std::uint32_t>(instance_));
    if (own_doorbell_page_.mapped() && gpu_) {
      gpu_->QueueUnmap(query_.register_base + kDoorbellOffset, kDoorbellPageBytes);
    }
  }
  remove_drive_led(*this);
  worker_.stop();
  held_handle_.reset();
  spdlog::info("PD{} destroyed: guid {}", pd_id_, guid_);
}

int NVMePCIDrive::fail_init(int rc) {
  // Zeroing the record drops register_base, so setup_doorbell_forward then finds no own page to
  // map.
  query_ = driver::ControllerRecord{};
  // When no device path is known, the controller is found by its NQN instead.
  if (dev_path_.empty()) {
    unbind_nvme_by_nqn(guid_);
  } else {
    unbind_nvme(guid_, dev_path_);
  }
  update_state(kStateMissing);
  return rc;
}

int NVMePCIDrive::query_controller() {
  // Makes one query per second for at least the controller's timeout. A 30000 ms timeout gives
  // (30000+999)/1000 = 30 attempts; a 0 ms timeout gives the minimum of 20.
  const std::uint32_t attempts = std::max(kMinQueryAttempts, (timeout_ms_ + 999) / 1000);
  int rc = 0;
  for (std::uint32_t attempt = 0; attempt < attempts; ++attempt) {
    // Each attempt starts from a fresh record holding only the NQN, so nothing from a failed query
    // carries over.
    query_ = driver::ControllerRecord{};
    query_.nqn = guid_;
    rc = ioctl_query_pci_nvme(handle_, query_);
    if (rc == 0) return 0;
    // A sleep follows every failed attempt, the last one included; the last attempt's error is
    // returned.
    os::clock().sleep(std::chrono::seconds(1));
  }
  spdlog::error("nvme {} failed to query info", guid_);
  return rc;
}

int NVMePCIDrive::check_controller() const {
  const auto& q = query_;
  // Only the first failed check is logged, and any failure gives -22. lba_shift 9 and 12 mean
  // 512-byte and 4096-byte sectors.
  if (q.max_transfer_pages < kMinTransferPages) {
    spdlog::error("nvme {} has too small MDTS: {} pages", guid_, q.max_transfer_pages);
  } else if (q.mpsmin != 0) {
    spdlog::error("nvme {} MPSMIN is not zero({})", guid_, q.mpsmin);
  } else if (q.queue_length < kMinQueueLen) {
    spdlog::error("nvme {} has too small queue len: {}", guid_, q.queue_length);
  } else if (q.io_queues < kMinIoQueues) {
    spdlog::error("nvme {} supports too few I/O queues: {}", guid_, q.io_queues);
  } else if (q.lba_shift != 9 && q.lba_shift != 12) {
    spdlog::error("nvme {} LBA shift not supported: {}", guid_, q.lba_shift);
  } else {
    return 0;
  }
  return -os::kEINVAL;
}

void NVMePCIDrive::find_slot() {
  std::uint64_t slot = 0;
  // A slot that cannot be found is only a warning; slot_bdf_ and the LED slot keep their earlier
  // values.
  if (const int rc = get_slot_bdf_by_nqn(guid_, &slot, true); rc != 0) {
    spdlog::warn("Failed to get slot bdf: nqn {} rc {}", guid_, rc);
    return;
  }
  slot_bdf_ = slot;
  spdlog::info("PD{} guid: {} slot bdf: {}", pd_id_, guid_, format_bdf(slot_bdf_));
  if (led_manager_) {
    led_manager_->AddSlot(slot_bdf_, -1);
    led_manager_->GetSlotId(slot_bdf_, led_slot_id_);
  }
}

void NVMePCIDrive::read_smart() {
  os::nvme::SmartLog log{};
  if (nvme_dev_get_smart(dev_path_, &log) < 0) {
    spdlog::error("PD{}: Failed to get S.M.A.R.T information", pd_id_);
    return;
  }
  // The raw log is kept byte for byte; after a failed read the earlier copy and temperature stay.
  std::memcpy(smart_log_.data(), &log, sizeof(log));
  temperature_ = smart_temperature(log);
  smart_valid_ = true;
  spdlog::trace(
      "PD{} get smart log temperature={}, critical warning={}, avail_spare={}, spare_thresh={}, "
      "wearout={}",
      pd_id_, temperature_, log.critical_warning, log.available_spare,
      log.available_spare_threshold, log.percentage_used);
}

int NVMePCIDrive::init_drive(std::int32_t mode) {
  if (const int rc = query_controller(); rc != 0) return fail_init(rc);
  if (const int rc = check_controller(); rc != 0) return fail_init(rc);
  find_slot();
  // Refreshes dev_path_ after the checks; the held handle, identify, SMART and the worker all use
  // this path.
  get_devpath_by_nqn(guid_, dev_path_, true);
  // A handle left from an earlier initialisation is dropped, so a hot-plug opens the device anew.
  if (held_handle_) {
    spdlog::debug("Release unexpectedly existing pd handle");
    held_handle_.reset();
  }
  if (global_option("hold_pd_handle")) {
    held_handle_ = open_device_handle(dev_path_);
    // With hold_pd_handle set, a device that cannot be opened fails the whole initialisation with
    // -5.
    if (!held_handle_) return fail_init(-os::kEIO);
  }
  get_bdf_by_nqn(guid_, &dev_bdf_, true);

  instance_ = static_cast<std::int32_t>(query_.instance);
  model_ = query_.model;
  serial_ = without_trailing_blanks(query_.serial);
  usable_sectors_ = clamp_usable_sectors(query_.capacity_sectors);
  nr_queues_ = static_cast<std::int32_t>(query_.io_queues);
  // The queue length is capped: a controller reporting 32 entries gets 15.
  queue_len_ = std::min<std::int32_t>(query_.queue_length, kMaxQueueLen);
  lba_shift_ = query_.lba_shift;
  timeout_ms_ = query_.timeout_ms;
  member_param_ = query_.controller_value;
  // The driver can demand forwarding even when the constructor did not choose it; kernel memory is
  // then forced as well.
  if (query_.forces_doorbell_forwarding != 0) {
    dblfwd_ = force_kmem_ = true;
    spdlog::info("PD{} forced doorbell forward by driver", pd_id_);
  }
  // The state is settled before identify and SMART, and their failures do not fail initialisation.
  update_state(mode);

  nvme_dev_identify(dev_path_, &id_caps_);
  read_smart();
  if (has_flag(vornapi::PDF_VWC_OFF)) set_vwc(false);
  // The path is set before resume, so the worker's first read uses the current device.
  worker_.set_path(dev_path_);
  worker_.resume();
  return 0;
}

// ---- Doorbells.

int NVMePCIDrive::setup_doorbell_forward() {
  if (dblfwd_) {
    // Forwarding accepts only DG ids 0 to 3; any other id makes the drive missing.
    if (dg_id_ < 0 || dg_id_ > 3) {
      spdlog::error("PD{} incorrect DG id: {}", pd_id_, dg_id_);
      update_state(kStateMissing);
      return -os::kEINVAL;
    }
    const driver::DoorbellForwardRecord record{static_cast<std::uint32_t>(instance_),
                                               static_cast<std::uint32_t>(nr_queues_),
                                               static_cast<std::uint32_t>(dg_id_)};
    if (const int rc = ioctl_dblfw_setup(handle_, record); rc != 0) {
      spdlog::error("Failed to setup door bell forward for PD{}: {}", pd_id_, -rc);
      update_state(kStateMissing);
      return rc;
    }
    return 0;
  }
  // Without forwarding, the GPU rings the controller's own doorbells. The page is mapped once, and
  // there is nothing to map when no register base is known.
  if (own_doorbell_page_.mapped() || query_.register_base == 0) return 0;
  spdlog::debug("PD{}: mapping doorbell address", pd_id_);
  if (gpu_) {
    own_doorbell_page_ =
        gpu_->MapHostMemory(query_.register_base + kDoorbellOffset, kDoorbellPageBytes, false);
  }
  // With no GPU, or after a failed mapping, the page stays unmapped and the drive goes missing
  // with -5.
  if (!own_doorbell_page_.mapped()) {
    update_state(kStateMissing);
    return -os::kEIO;
  }
  spdlog::debug("PD{}: mapped doorbell address", pd_id_);
  return 0;
}

int NVMePCIDrive::clear_doorbell_forward() {
  if (dblfwd_) return ioctl_dblfw_clear(handle_, query_.instance);
  if (!own_doorbell_page_.mapped()) return 0;
  spdlog::debug("PD{}: unmapping doorbell address", pd_id_);
  if (gpu_) gpu_->QueueUnmap(query_.register_base + kDoorbellOffset, kDoorbellPageBytes);
  // Forgetting the page lets a later setup_doorbell_forward map it again.
  own_doorbell_page_ = DmaAddr{};
  spdlog::debug("PD{}: unmapped doorbell address", pd_id_);
  return 0;
}

int NVMePCIDrive::get_doorbell_page(DmaAddr& page) {
  // Forwarded doorbells live in the DMA space's page for this instance, written at a 4-byte
  // stride; otherwise the drive uses the controller's own page and stride.
  page = dblfwd_ ? forwarded_doorbell_page(dma_space_, instance_) : own_doorbell_page_;
  return 0;
}

std::uint32_t NVMePCIDrive::get_doorbell_stride() { return dblfwd_ ? 4 : query_.doorbell_stride; }

void NVMePCIDrive::update_led() { show_drive_led(*this); }

// ---- Device operations.

int NVMePCIDrive::reset_device() {
  // The SMART worker is paused and forwarding is cleared before the reset; both are restored only
  // after the reset succeeds.
  worker_.pause();
  const auto instance = static_cast<std::uint32_t>(instance_);
  if (dblfwd_) ioctl_dblfw_clear(handle_, instance);
  if (const int rc = ioctl_pci_nvme_reset(handle_, static_cast<std::uint32_t>(dg_id_), instance);
      rc < 0) {
    spdlog::error("Failed to reset PD{}", pd_id_);
    return rc;
  }
  // A successful reset clears the failure flag that internal_io sets.
  internal_io_failed_ = false;
  if (dblfwd_) {
    ioctl_dblfw_setup(handle_, {instance, static_cast<std::uint32_t>(nr_queues_),
                                static_cast<std::uint32_t>(dg_id_)});
  }
  worker_.resume();
  return 0;
}

int NVMePCIDrive::disable_device() {
  // Nothing here resumes the worker after a disable.
  worker_.pause();
  const auto instance = static_cast<std::uint32_t>(instance_);
  if (dblfwd_) ioctl_dblfw_clear(handle_, instance);
  if (const int rc = ioctl_pci_nvme_ctrler_disable(handle_, instance); rc < 0) {
    spdlog::error("Failed to disable PD{}", pd_id_);
    return rc;
  }
  return 0;
}

int NVMePCIDrive::dealloc() {
  spdlog::debug("Dealloc PD{}", pd_id_);
  if (state_ == vornapi::PDS_MISSING) {
    spdlog::warn("Cannot dealloc missing PD");
    return -os::kENODEV;
  }
  // Dealloc is offered only when identify reported that deallocated blocks read back as zeroes.
  if ((id_caps_ & nvme_cap::kDeallocReadsZeroes) == 0) {
    spdlog::debug("PD{} does not support dealloc", pd_id_);
    return -os::kENOTSUP;
  }
  if (const int rc = ioctl_pci_nvme_dealloc(handle_, static_cast<std::uint32_t>(instance_));
      rc < 0) {
    spdlog::error("Failed to dealloc PD{}", pd_id_);
    return rc;
  }
  spdlog::debug("Dealloc PD{} done", pd_id_);
  return 0;
}

bool NVMePCIDrive::check_smart() {
  spdlog::trace("PD{}: Check SMART", pd_id_);
  // A drive that is not in a usable state takes no copy.
  if (!pd_state_is_usable(state_)) return false;
  SmartWorker::Copy copy;
  // A nonzero result means a read has been under way for that many seconds, and the copy is then
  // not filled.
  const std::int64_t running = worker_.take_copy(copy);
  if (running == 0 && copy.valid) {
    std::memcpy(smart_log_.data(), &copy.log, sizeof(copy.log));
    smart_valid_ = true;
    temperature_ = copy.temperature;
  } else if (running > SmartWorker::kSlowReadSeconds) {
    spdlog::warn("PD{}: took too long ({}s) to update S.M.A.R.T. info", pd_id_, running);
  }
  // A drive's health never changes its state from here.
  return false;
}

int NVMePCIDrive::get_vwc(bool& enabled) { return nvme_get_vwc(pd_id_, dev_path_, id_caps_, enabled); }

int NVMePCIDrive::set_vwc(bool enabled) {
  const int rc = nvme_set_vwc(pd_id_, dev_path_, id_caps_, enabled ? 1 : 0);
  if (rc == 0) set_flags(vornapi::PDF_VWC_OFF);
  return rc;
}

// member_param_ starts as all ones and holds the controller value once init_drive has run.
std::int32_t NVMePCIDrive::get_member_param() { return static_cast<std::int32_t>(member_param_); }

int NVMePCIDrive::internal_io(InternalIoRequest& request) {
  request.drive_id = static_cast<std::uint32_t>(pd_id_);
  // Tells the driver which drive and which controller instance the request is for.
  request.instance = static_cast<std::uint32_t>(instance_);
  const int rc = ioctl_pci_internal_io(handle_, request);
  if (rc != 0) {
    // The flag stays set until a successful reset_device clears it.
    internal_io_failed_ = true;
    spdlog::error("Failed to do internal IO to PD{}: {}", pd_id_, rc);
  }
  return rc;
}

int NVMePCIDrive::hot_plugged() {
  // Only a missing drive is reinitialised; any other state gives the already error.
  if (state_ != vornapi::PDS_MISSING) {
    spdlog::debug("PD{} hotplugged in state {}", pd_id_, pd_state_str(state_));
    return -os::kEALREADY;
  }
  if (const int rc = init_drive(kStateRecompute); rc < 0) {
    spdlog::error("{}: init_drive failed: {}", guid_, rc);
    return rc;
  }
  spdlog::info("PD{} hotplugged, state {}", pd_id_, pd_state_str(state_));
  return 0;
}

int NVMePCIDrive::hot_removed() {
  if (state_ == vornapi::PDS_MISSING) {
    spdlog::warn("PD{} hotremoved in missing state {}", pd_id_, "missing");
    return -os::kEALREADY;
  }
  // Nothing is read from a drive that is gone; a hot-plug's initialisation
  // resumes the reads, as after a reset.
  worker_.pause();
  // The held device handle is released, and instance -1 means no controller instance belongs to
  // the drive.
  held_handle_.reset();
  update_state(kStateMissing);
  instance_ = -1;
  return 0;
}

}  // namespace vorna
