/*
 * Implements the base part of a member drive. Every change to the drive's condition goes through
 * the flag bits in flags_: binding, markers and rebuild steps set or clear bits and then call
 * update_state. update_state turns those bits into a state, writes it to the IPC page, and on a
 * change updates the LED and adds an event; it always notifies VORNA_PD listeners. disable and
 * reset share one retry routine that calls a subclass operation. reset_qps rebuilds this
 * instance's slice of the queue-pair descriptors, and wipe_metadata zeroes the start of the
 * metadata area.
 */
#include "vornaserver/drives/vorna_physical_drive.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <vector>

#include "vornaserver/events/event_codes.h"
#include "vornaserver/events/event_db.h"
#include "vornaserver/gpu/dma_space.h"
#include "vornaserver/gpu/shared/ipc_page.h"
#include "vornaserver/notify/resource_update_notifier.h"
#include "vornaserver/platform/device_lookup.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/states/state_text.h"

namespace vorna {
namespace {

// Short local names for the flag bits that derive_state and the marker operations test.
constexpr std::uint32_t kUsed = vornapi::PDF_USED;
constexpr std::uint32_t kError = vornapi::PDF_ERROR;
constexpr std::uint32_t kDisabled = vornapi::PDF_DISABLED;
constexpr std::uint32_t kDegraded = vornapi::PDF_DEGRADED;

// First match wins: offline beats everything, a failed member beats a
// rebuilding one.
std::int32_t derive_state(std::uint32_t flags) {
  // Examples: Used|Error|Degraded gives PDS_FAILED, because Error is tested before Degraded.
  // Disabled|Used gives PDS_OFFLINE, whatever else is set.
  if (flags & kDisabled) return vornapi::PDS_OFFLINE;
  if (flags & kUsed) {
    if (flags & kError) return vornapi::PDS_FAILED;
    if (flags & kDegraded) return vornapi::PDS_REBUILD;
    return vornapi::PDS_ONLINE;
  }
  // For a drive outside any group, Degraded is ignored: Error alone gives unconfigured bad, and no
  // bits give unconfigured good.
  if (flags & kError) return vornapi::PDS_UNCONFIGURED_BAD;
  return vornapi::PDS_UNCONFIGURED_GOOD;
}

// Only crossing the pd_state_is_online boundary counts. Two different states on the same side of
// it still give kTransitionSame.
int transition_kind(std::int32_t old_state, std::int32_t new_state) {
  const bool was = pd_state_is_online(old_state);
  const bool is = pd_state_is_online(new_state);
  if (was == is) return kTransitionSame;
  return is ? kTransitionOnline : kTransitionOffline;
}

// Total calls including the first, so one call plus at most two retries on -EBUSY.
constexpr int kBusyAttempts = 3;

}  // namespace

VornaPhysicalDrive::VornaPhysicalDrive(const DriveServices& services,
                                       const vornapi::PhysicalDriveConfig& config)
    : handle_(services.handle),
      dma_space_(services.dma_space),
      gpu_(services.gpu),
      led_manager_(services.led_manager),
      ipc_page_(services.ipc_page),
      notifier_(ResourceUpdateNotifier::GetInstance()),
      pd_type_(config.pd_type()),
      guid_(config.guid()),
      dg_id_(config.dg_id()),
      pd_id_(config.pd_id()),
      flags_(config.flags()),
      rebuild_pos_(config.rebuild_pos()),
      sed_key_(config.sed_key()),
      timeout_ms_(config.timeout_ms()),
      uuid_(config.uuid()),
      restricted_nr_sects_(config.restricted_nr_sects()) {
  if (pd_type_ != vornapi::PDT_NVME_PCI) flags_ &= ~std::uint32_t{vornapi::PDF_DBLFWD};
}

VornaPhysicalDrive::~VornaPhysicalDrive() = default;

int VornaPhysicalDrive::setup_doorbell_forward() { return 0; }
int VornaPhysicalDrive::clear_doorbell_forward() { return 0; }
void VornaPhysicalDrive::update_led() {}
int VornaPhysicalDrive::reset_device() { return 0; }
int VornaPhysicalDrive::disable_device() { return 0; }
bool VornaPhysicalDrive::check_smart() { return false; }
std::int32_t VornaPhysicalDrive::get_member_param() { return 1; }

void VornaPhysicalDrive::publish_state() {
  // With no IPC page, or an instance outside [0, kIpcDriveInstances), nothing is written and
  // nothing is reported.
  if (ipc_page_ == nullptr || instance_ < 0 || instance_ >= kIpcDriveInstances) return;
  // The state first: a kernel that sees the new position must also see the state.
  shared_store(&ipc_page_->pd_state[instance_], state_);
  shared_store(&ipc_page_->pd_rebuild_pos[instance_], rebuild_pos_);
}

void VornaPhysicalDrive::publish_rebuild_pos() {
  if (ipc_page_ == nullptr || instance_ < 0 || instance_ >= kIpcDriveInstances) return;
  shared_store(&ipc_page_->pd_rebuild_pos[instance_], rebuild_pos_);
}

int VornaPhysicalDrive::update_state(std::int32_t mode) {
  const std::int32_t old_state = state_;
  if (mode == kStateMissing) {
    state_ = vornapi::PDS_MISSING;
  } else if (mode == kStateRecompute) {
    state_ = 0;
  }
  // Under kStateKeep a drive already PDS_MISSING stays missing; any other state is rederived from
  // flags_.
  if (state_ != vornapi::PDS_MISSING) state_ = derive_state(flags_);

  // Published on every call, even when nothing changed, so the IPC page is refreshed each time.
  publish_state();

  int kind = kTransitionNone;
  // LED and event only on a real change, and kind stays kTransitionNone otherwise. The event code
  // comes from the new state, and st_old carries the old state's text.
  if (state_ != old_state) {
    kind = transition_kind(old_state, state_);
    update_led();
    if (auto db = VornaEventDB::GetInstance()) {
      db->AddEvent(static_cast<std::uint64_t>(pd_state_event_code(state_)),
                   {{"pd_id", std::to_string(pd_id_)}, {"st_old", pd_state_str(old_state)}});
    }
  }
  if (state_ == vornapi::PDS_REBUILD) spdlog::debug("PD{}: rebuild pos {}", pd_id_, rebuild_pos_);
  // Sent on every call, whether or not the state changed.
  if (notifier_) notifier_->NotifyChange({vornapi::VORNA_PD});
  return kind;
}

int VornaPhysicalDrive::bind_dg(std::int32_t dg_id, bool degraded) {
  dg_id_ = dg_id;
  flags_ |= kUsed;
  // A degraded binding restarts the rebuild at 0. Used|Degraded derives PDS_REBUILD unless Error
  // or Disabled is also set.
  if (degraded) {
    flags_ |= kDegraded;
    rebuild_pos_ = 0;
  }
  return update_state(kStateKeep);
}

int VornaPhysicalDrive::unbind_dg() {
  // Clearing both bits makes the drive derive unconfigured good or bad, or offline while Disabled
  // is set.
  flags_ &= ~(kUsed | kDegraded);
  dg_id_ = -1;
  rebuild_pos_ = 0;
  return update_state(kStateKeep);
}

int VornaPhysicalDrive::set_marker(std::int32_t marker) {
  // A marker whose flag already matches returns kMarkerAlreadySet before update_state, so no event
  // and no notification follow.
  switch (marker) {
    case vornapi::PDM_OFFLINE:
      if (flags_ & kDisabled) return kMarkerAlreadySet;
      rebuild_pos_ = 0;
      flags_ |= kDisabled;
      break;
    case vornapi::PDM_ONLINE:
      if (!(flags_ & kDisabled)) return kMarkerAlreadySet;
      flags_ &= ~kDisabled;
      break;
    case vornapi::PDM_BAD:
      if (flags_ & kError) return kMarkerAlreadySet;
      // Trace: an online drive (Used) marked BAD becomes Used|Error|Degraded, which is PDS_FAILED.
      // A later PDM_GOOD leaves Used|Degraded, which is PDS_REBUILD rather than online.
      if (state_ == vornapi::PDS_ONLINE) flags_ |= kDegraded;
      rebuild_pos_ = 0;
      flags_ |= kError;
      break;
    case vornapi::PDM_GOOD:
      if (!(flags_ & kError)) return kMarkerAlreadySet;
      flags_ &= ~kError;
      break;
    default:
      return kMarkerUnknown;
  }
  return update_state(kStateKeep);
}

int VornaPhysicalDrive::finish_rebuild() {
  // The end position is published before the flag changes. update_state then publishes state and
  // position again.
  rebuild_pos_ = kNoRebuildPos;
  publish_rebuild_pos();
  flags_ &= ~kDegraded;
  return update_state(kStateKeep);
}

bool VornaPhysicalDrive::mark_degraded_unless_online() {
  // No update_state here, so state_ and the IPC page keep their old values until the caller calls
  // it.
  if (state_ == vornapi::PDS_ONLINE || state_ == vornapi::PDS_REBUILD) return true;
  flags_ |= kDegraded;
  rebuild_pos_ = 0;
  return false;
}

void VornaPhysicalDrive::update_rebuild_progress(std::uint64_t pos) {
  // Progress is accepted only while rebuilding. Otherwise it is logged and dropped; on success
  // only the position is published, not the state.
  if (state_ != vornapi::PDS_REBUILD) {
    spdlog::error("Update rebuild progress on PD state: {}", pd_state_str(state_));
    return;
  }
  rebuild_pos_ = pos;
  publish_rebuild_pos();
  if (notifier_) notifier_->NotifyChange({vornapi::VORNA_PD});
}

int VornaPhysicalDrive::retry_device_op(const char* verb, const char* done_verb,
                                        int (VornaPhysicalDrive::*op)()) {
  spdlog::debug("{} PD{}", verb, pd_id_);
  // A missing drive returns 0 without calling op, so 0 does not prove that the operation ran.
  if (state_ == vornapi::PDS_MISSING) {
    spdlog::debug("Cannot {} missing PD", done_verb);
    return 0;
  }
  int rc = (this->*op)();
  // Example: -EBUSY, -EBUSY, 0 succeeds on the third call. Three -EBUSY results end with rc =
  // -EBUSY, which then takes the hot_removed path like any other failure.
  for (int calls = 1; rc == -os::kEBUSY && calls < kBusyAttempts; ++calls) rc = (this->*op)();
  if (rc < 0) {
    spdlog::error("Failed to {} PD{}: {}", done_verb, pd_id_, rc);
    hot_removed();
    return rc;
  }
  // After success, the volatile write cache is switched off again when PDF_VWC_OFF asks for that.
  if (flags_ & vornapi::PDF_VWC_OFF) set_vwc(false);
  return 0;
}

int VornaPhysicalDrive::disable() {
  const int rc = retry_device_op("Disabling", "disable", &VornaPhysicalDrive::disable_device);
  // Re-testing state_ keeps the "done" line from being logged for the missing-drive skip, which
  // also returns 0.
  if (rc == 0 && state_ != vornapi::PDS_MISSING) spdlog::debug("Disable PD{} done", pd_id_);
  return rc;
}

int VornaPhysicalDrive::reset() {
  const int rc = retry_device_op("Resetting", "reset", &VornaPhysicalDrive::reset_device);
  if (rc == 0 && state_ != vornapi::PDS_MISSING) spdlog::debug("Reset PD{} done", pd_id_);
  return rc;
}

void VornaPhysicalDrive::reset_qps(ChangedQueueSet& changed) {
  if (state_ == vornapi::PDS_MISSING) {
    spdlog::debug("Cannot reset_qps missing PD");
    return;
  }
  if (nr_queues_ == -1 || dma_space_ == nullptr) return;
  if (instance_ < 0 || instance_ >= kIpcDriveInstances) return;
  // Never past the instance's own descriptors, whatever count was reported.
  const int last = std::min(nr_queues_ + 1, kQueuePairsPerInstance);
  auto qps = nvme_qps_host();
  for (int q = 1; q <= last; ++q) {
    const DmaAddr cq = dma_space_->GetCQAddr(instance_, q, force_kmem_);
    const DmaAddr sq = dma_space_->GetSQAddr(instance_, q, force_kmem_);
    DmaAddr doorbell;
    get_doorbell_page(doorbell);
    const std::uint32_t stride = get_doorbell_stride();
    // Descriptor index = 65 * instance + q - 1. Instance 2 uses 130 (q 1) through 194 (q 65), so
    // instances never overlap.
    const int number = kQueuePairsPerInstance * instance_ + q - 1;
    NvmeQueuePair& qp = qps[static_cast<std::size_t>(number)];
    init_nvme_qp(qp, static_cast<std::uint16_t>(q), stride, doorbell, sq, cq, kDriveQueueKind);
    changed.insert(number);
    spdlog::debug(
        "pd_qp_id={}, qid={}, sq_db_h={}, sq_db_d={}, cq_db_h={}, cq_db_d={} cq_addr_p={:x}",
        instance_, q, qp.sq_doorbell_user, qp.sq_doorbell_device, qp.cq_doorbell_user,
        qp.cq_doorbell_device, qp.cq_kernel);
  }
}

int VornaPhysicalDrive::wipe_metadata() {
  // States that pd_state_is_usable rejects are skipped with 0.
  if (!pd_state_is_usable(state_)) {
    spdlog::info("PD{}: Skip wiping PD metadata in {} state", pd_id_, pd_state_str(state_));
    return 0;
  }
  const std::vector<std::uint8_t> zeros(kMetadataWipeBytes, 0);
  // The area starts right behind the usable sectors, at 512-byte units. Example: 1000 usable
  // sectors puts the zeros at byte 512000.
  return internal_write_at(zeros.data(), usable_sectors_ * 512, zeros.size());
}

int VornaPhysicalDrive::get_numa_node() const {
  // kNoNumaNode for non-NVMe-PCI drives, unusable states, or a failed lookup.
  if (pd_type_ != vornapi::PDT_NVME_PCI || !pd_state_is_usable(state_)) return kNoNumaNode;
  std::int32_t node = kNoNumaNode;
  if (get_dev_numa_node(dev_path_, &node) < 0) return kNoNumaNode;
  return node;
}

PdLedInfo VornaPhysicalDrive::GetLedInfo() const {
  PdLedInfo info;
  info.slot_bdf = slot_bdf_;
  info.dev_bdf = dev_bdf_;
  info.dev_path = dev_path_;
  info.state = static_cast<vornapi::PhysicalDriveState>(state_);
  info.hotspare = (flags_ & vornapi::PDF_HOTSPARE) != 0;
  info.locating = (flags_ & vornapi::PDF_LOCATING) != 0;
  return info;
}

std::uint64_t VornaPhysicalDrive::clamp_usable_sectors(std::uint64_t sectors) const {
  // restricted_nr_sects_ 0 means no cap. Example: cap 1005 with 2000 sectors gives 1005, rounded
  // down to 1000; no cap with 1003 gives 1000.
  if (restricted_nr_sects_ != 0 && sectors > restricted_nr_sects_) sectors = restricted_nr_sects_;
  return sectors & ~std::uint64_t{7};
}

}  // namespace vorna
