/*
 * Runs one virtual drive against the kernel driver. Start builds a create record from the drive's
 * config and its group's state and sends it; Stop destroys the namespace by vd_key_; Resume tells
 * the driver again whether the group is ready. Start and Resume both pass through group_serves
 * first, so nothing reaches the driver while the group is inactive or being zeroed. started_ gates
 * Stop, Resume and Check, and dev_path_ is cleared whenever the namespace is created or destroyed.
 * The stripe-cache methods hand off to cache_, using the cache_vd_ and backend_vd_ links to choose
 * which drive's path and mapping apply.
 */
#include "vornaserver/raid/vorna_virtual_drive.h"

#include <spdlog/spdlog.h>

#include "vornaserver/platform/disk_volumes.h"
#include "vornaserver/platform/driver_ioctls.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/raid/stripe_cache_links.h"
#include "vornaserver/raid/vd_create_record.h"
#include "vornaserver/raid/vorna_drive_group.h"
#include "vornaserver/states/state_text.h"

namespace vorna {
namespace {

// Shown instead of a device path for a drive that serves as another drive's stripe cache.
constexpr const char* kStripeCacheMarker = "= Stripe Cache =";

}  // namespace

// dg must not be null, because dg_id_ is read from it here. vd_key_ comes from the group and drive
// ids and is the key Stop and Resume later hand to the driver. cache_ is named from the same two
// ids.
VornaVirtualDrive::VornaVirtualDrive(VornaDriveGroup* dg, const vornapi::VirtualDriveConfig& config,
                                     VornaHandlePtr handle)
    : dg_(dg),
      dg_id_(static_cast<std::uint32_t>(dg->dg_id())),
      vd_id_(config.vd_id()),
      vd_key_(driver::virtual_drive_key(dg_id_, static_cast<std::uint32_t>(config.vd_id()))),
      block_offset_(config.block_offset()),
      block_num_(config.block_num()),
      nqn_(config.nqn()),
      model_(config.model()),
      serial_(config.serial()),
      fw_rev_(config.fw_rev()),
      handle_(std::move(handle)),
      uuid_(config.uuid()),
      cache_(static_cast<std::int32_t>(dg_id_), config.vd_id()) {}

// Start and Resume share this gate. When it returns false they return 0 without calling the
// driver, so a skipped drive looks like a success to the caller.
bool VornaVirtualDrive::group_serves(const char* verb) const {
  const std::int32_t state = dg_->state();
  if (!dg_state_is_active(state)) {
    spdlog::warn("DG{}: Cannot {} VD{} in state {}", dg_id_, verb, vd_id_, dg_state_str(state));
    return false;
  }
  if (dg_->has_flag(vornapi::DGF_ZERO_INIT)) {
    // The namespace appears only once zeroing has finished.
    spdlog::info("DG{}: Skip {} VD{} in state {}(ZERO)", dg_id_, verb, vd_id_,
                 dg_state_str(state));
    return false;
  }
  return true;
}

int VornaVirtualDrive::Start() {
  spdlog::info("DG{}: Start VD{} start", dg_id_, vd_id_);
  // A second Start returns 0 and sends no second create request.
  if (started_) {
    spdlog::warn("DG{}: VD{} already started", dg_id_, vd_id_);
    return 0;
  }
  if (!group_serves("start")) return 0;
  const std::int32_t state = dg_->state();
  VdStartInput in;
  in.dg_id = dg_id_;
  in.vd_id = vd_id_;
  in.block_offset = block_offset_;
  in.block_num = block_num_;
  // Only OPTIMAL, INIT and RESYNC mark the namespace ready. Any other state that group_serves lets
  // through still creates it, but marked not ready.
  in.ready = state == vornapi::DGS_OPTIMAL || state == vornapi::DGS_INIT ||
             state == vornapi::DGS_RESYNC;
  in.mode = dg_->mode();
  in.members = dg_->members().size();
  in.doorbell_forwarding = dg_->doorbell_forwarding();
  in.nqn = nqn_;
  in.model = model_;
  in.serial = serial_;
  in.fw_rev = fw_rev_;
  // An empty result means the serial gave no namespace identifiers. The drive then stays not
  // started.
  const auto record = build_vd_create_record(in);
  if (!record) {
    spdlog::error("DG{}: Can not start VD{}: serial {} gives no namespace identifiers", dg_id_,
                  vd_id_, serial_);
    return -os::kEINVAL;
  }
  if (const int rc = ioctl_vd_create(handle_, *record); rc != 0) {
    spdlog::error("DG{}: Can not start VD{}: {}", dg_id_, vd_id_, rc);
    return rc;
  }
  // A stored path could belong to an earlier namespace. Once it is cleared, GetDevPath looks the
  // disk up by NQN until RefreshDevPath stores a path again.
  dev_path_.clear();
  started_ = true;
  spdlog::info("DG{}: Start VD{} end, NQN {}", dg_id_, vd_id_, nqn_);
  return 0;
}

int VornaVirtualDrive::Stop() {
  spdlog::info("DG{}: Stop VD{} start", dg_id_, vd_id_);
  if (!started_) {
    spdlog::warn("DG{}: VD{} has not started yet", dg_id_, vd_id_);
    return 0;
  }
  // On failure started_ stays true, so a later Stop sends the destroy request again.
  if (const int rc = ioctl_vd_destroy(handle_, vd_key_); rc != 0) {
    spdlog::error("DG{}: Can not stop VD{}: {}", dg_id_, vd_id_, rc);
    return rc;
  }
  dev_path_.clear();
  started_ = false;
  spdlog::info("DG{}: Stop VD{} end", dg_id_, vd_id_);
  return 0;
}

int VornaVirtualDrive::Resume() {
  spdlog::debug("DG{}: Resume VD{} start", dg_id_, vd_id_);
  if (!started_) {
    spdlog::debug("DG{}: VD{} has not started yet", dg_id_, vd_id_);
    return 0;
  }
  if (!group_serves("resume")) return 0;
  const std::int32_t state = dg_->state();
  driver::VdResumeRecord record;
  record.key = vd_key_;
  // Unlike Start, RESYNC gives ready = 0 here; only OPTIMAL and INIT count.
  record.ready = state == vornapi::DGS_OPTIMAL || state == vornapi::DGS_INIT ? 1 : 0;
  // Only a negative result counts as failure; a positive one passes as success.
  if (const int rc = ioctl_vd_resume(handle_, record); rc < 0) {
    spdlog::error("DG{}: Failed to resume VD{}: {}", dg_id_, vd_id_, rc);
    return rc;
  }
  spdlog::debug("DG{}: Resume VD{} end", dg_id_, vd_id_);
  return 0;
}

std::int32_t VornaVirtualDrive::GetState() const {
  // Passes the cache_vd_ link, OPTIMAL as the baseline and a way to read any drive's group state,
  // so the helper can walk the chain of caches.
  return stripe_cache_presented_state(*this, &VornaVirtualDrive::cache_vd_,
                                      static_cast<std::int32_t>(vornapi::DGS_OPTIMAL),
                                      [](const VornaVirtualDrive& vd) { return vd.dg_->state(); });
}

std::string VornaVirtualDrive::GetDevPath() const {
  // A stored kNoDiskPath counts as unknown, so each call repeats the lookup. The result of a
  // lookup is returned here but never stored.
  if (!dev_path_.empty() && dev_path_ != kNoDiskPath) return dev_path_;
  std::string path;
  get_vd_physical_drive(nqn_, path);
  return path;
}

// Stores whatever GetDevPath returns, including the no-disk marker when the lookup finds nothing.
void VornaVirtualDrive::RefreshDevPath() { dev_path_ = GetDevPath(); }

std::string VornaVirtualDrive::GetDisplayPath(bool stored) const {
  if (backend_vd_ != nullptr) return kStripeCacheMarker;
  if (cache_vd_ != nullptr) {
    // A cached drive shows its mapping only while started and while the mapping is active;
    // otherwise the path is empty. For example, a mapping named X gives "/dev/mapper/X".
    return started_ && cache_.active() ? "/dev/mapper/" + cache_.name() : std::string();
  }
  return stored ? dev_path_ : GetDevPath();
}

int VornaVirtualDrive::Check() const {
  spdlog::debug("DG{}: Checking VD{}", dg_id_, vd_id_);
  if (!started_) {
    spdlog::debug("DG{}: VD{} has not started yet", dg_id_, vd_id_);
    return 0;
  }
  // A drive with neither link has no mapping to hold, so it reports idle.
  if (cache_vd_ != nullptr) return cache_.CheckBusy();
  // A cache drive is as busy as the mapping of the drive it serves.
  if (backend_vd_ != nullptr) return backend_vd_->cache_.CheckBusy();
  return 0;
}

void VornaVirtualDrive::WarnDestroyRunning() const {
  if (started_) spdlog::error("DG{}: Destroying running VD{}!!!!!!!!!!!!!!!!", dg_id_, vd_id_);
}

int VornaVirtualDrive::SetupStripeCache(bool zero_cache_head) {
  // The lambda reads the path only when Setup asks for it, not at this point.
  const StripeCacheSide self{started_, [this] { return GetDevPath(); }};
  if (cache_vd_ == nullptr) {
    // With no cache drive, Setup gets a null cache side.
    return cache_.Setup(self, nullptr, block_num_, dg_->DataDriveCount(), zero_cache_head);
  }
  // The lambda copies the cache_vd_ pointer, which must stay valid for the whole Setup call.
  const StripeCacheSide cache{cache_vd_->started_, [vd = cache_vd_] { return vd->GetDevPath(); }};
  return cache_.Setup(self, &cache, block_num_, dg_->DataDriveCount(), zero_cache_head);
}

int VornaVirtualDrive::StartCacheFlush() const { return cache_.StartFlush(); }

int VornaVirtualDrive::GetCacheFlushProgress(float& progress) const {
  if (cache_vd_ == nullptr) {
    // With no cache drive there is nothing to flush, so progress reads as complete.
    progress = 1.0F;
    return 0;
  }
  return cache_.GetFlushProgress(progress);
}

int VornaVirtualDrive::RemoveStripeCache(bool wait_flushed, float* progress) {
  return cache_.Remove(wait_flushed, progress);
}

}  // namespace vorna
