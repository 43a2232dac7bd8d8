// The server's view of one member drive: its identity, geometry and flags,
// the state derived from those flags (published to the GPU, the slot LED, the
// event log and API listeners), and the few operations the server performs on
// the drive itself (reset, disable, trim, cache control, its own metadata
// area). Each kind of drive derives from VornaPhysicalDrive and fills in the
// abstract operations; create_physical_drive builds the kind a configuration
// entry names.
//
// No operation takes a lock: the callers hold the service mutex, or run on the
// one task thread the service started for this drive.
// Results are 0 or a negative errno (platform/os/error_codes.h).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vornaserver/api/proto/vornaapi_private.pb.h"
#include "vornaserver/api/proto/vornaapi_public.pb.h"
#include "vornaserver/gpu/nvme_qps.h"
#include "vornaserver/gpu/shared/dma_addr.h"
#include "vornaserver/led/pd_led_info.h"
#include "vornaserver/platform/driver_records.h"
#include "vornaserver/platform/vorna_handle.h"

namespace vorna {

class DMASpace;
class GPUDevice;
class ResourceUpdateNotifier;
class VornaLedManager;
struct IPCPage;

// The regions of a drive's metadata area, which starts right behind the
// sectors given to the drive group.
enum MetaRegionId : int {
  kMetaHeader = 0,
  kMetaConfig = 1,
};

struct MetaRegion {
  const char* name;
  std::uint64_t offset;  // from the start of the metadata area
  std::uint64_t size;
};

inline constexpr std::array<MetaRegion, 2> kMetaRegions{{
    {"VORNA_META_HEADER", 0, 4096},
    {"VORNA_META_CONFIG", 4096, 0x200000},
}};

// The bytes wipe_metadata clears at the start of the metadata area.
inline constexpr std::uint64_t kMetadataWipeBytes = 32768;

// One internal request: the driver's 40-byte internal I/O header, with the
// caller's buffer as its address. A flush carries no buffer.
using InternalIoRequest = driver::InternalIoHeader;
inline constexpr std::uint32_t kInternalRead = driver::InternalIoHeader::kRead;
inline constexpr std::uint32_t kInternalWrite = driver::InternalIoHeader::kWrite;
inline constexpr std::uint32_t kInternalFlush = driver::InternalIoHeader::kFlush;
inline constexpr std::uint64_t kInternalFlushLength = 4096;

// The queue-pair descriptors an instance owns in nvme_qps.
inline constexpr int kQueuePairsPerInstance = 65;

// The packed PCI address of a slot not known yet (low 32 bits all ones).
inline constexpr std::uint64_t kUnknownSlotBdf = 0xFFFFFFFF;
inline constexpr std::uint64_t kUnknownDevBdf = ~std::uint64_t{0};
inline constexpr std::uint64_t kNoRebuildPos = ~std::uint64_t{0};

inline constexpr std::size_t kSmartLogBytes = 512;

// update_state modes.
inline constexpr std::int32_t kStateMissing = -1;
inline constexpr std::int32_t kStateKeep = 0;
inline constexpr std::int32_t kStateRecompute = 1;

// update_state results: how the drive's being online changed.
inline constexpr int kTransitionNone = 0;
inline constexpr int kTransitionSame = 1;     // online before and after, or neither
inline constexpr int kTransitionOnline = 2;   // became online
inline constexpr int kTransitionOffline = 3;  // stopped being online

// set_marker refusals.
inline constexpr int kMarkerAlreadySet = -1;
inline constexpr int kMarkerUnknown = -2;

// The shared objects every drive works with; the service outlives every drive.
struct DriveServices {
  VornaHandlePtr handle;
  std::shared_ptr<DMASpace> dma_space;
  std::shared_ptr<GPUDevice> gpu;
  std::shared_ptr<VornaLedManager> led_manager;
  IPCPage* ipc_page = nullptr;  // not owned
};

class VornaPhysicalDrive {
 public:
  // Base construction: copies the configuration fields, takes the shared
  // objects and the notifier, drops PDF_DBLFWD unless the drive is an NVMe
  // PCI drive. Sends nothing to the driver or the device.
  VornaPhysicalDrive(const DriveServices& services, const vornapi::PhysicalDriveConfig& config);
  virtual ~VornaPhysicalDrive();
  VornaPhysicalDrive(const VornaPhysicalDrive&) = delete;
  VornaPhysicalDrive& operator=(const VornaPhysicalDrive&) = delete;

  // ---- The eighteen virtual operations, in slot order (the destructor is 17).

  // 0: the doorbell page of the drive's queue-pair descriptors.
  virtual int get_doorbell_page(DmaAddr& page) = 0;
  // 1: the doorbell stride in bytes.
  virtual std::uint32_t get_doorbell_stride() = 0;
  // 2
  virtual bool is_rotational() = 0;
  // 3, 4: nothing in the base.
  virtual int setup_doorbell_forward();
  virtual int clear_doorbell_forward();
  // 5: shows the state on the slot LED; nothing in the base.
  virtual void update_led();
  // 6: 0 in the base.
  virtual int reset_device();
  // 7: rebuilds the drive's queue-pair descriptors, adding each to `changed`.
  virtual void reset_qps(ChangedQueueSet& changed);
  // 8: trims the whole drive.
  virtual int dealloc() = 0;
  // 9: 0 in the base.
  virtual int disable_device();
  // 10: false in the base.
  virtual bool check_smart();
  // 11, 12: the volatile write cache.
  virtual int get_vwc(bool& enabled) = 0;
  virtual int set_vwc(bool enabled) = 0;
  // 13: copied into the drive-group member records; 1 in the base.
  virtual std::int32_t get_member_param();
  // 14: one read, write or flush on the drive.
  virtual int internal_io(InternalIoRequest& request) = 0;
  // 15, 16
  virtual int hot_plugged() = 0;
  virtual int hot_removed() = 0;

  // ---- State rule and the operations built on it.

  // Mode -1 marks the drive missing, 0 keeps a missing drive missing, 1
  // derives the state afresh. Publishes state and rebuild position to the
  // IPC page on every call; on a change lights the LED and records an event;
  // always marks VORNA_PD changed. The transition kind, 0 when unchanged.
  int update_state(std::int32_t mode);
  int bind_dg(std::int32_t dg_id, bool degraded);
  int unbind_dg();
  // The transition kind, kMarkerAlreadySet or kMarkerUnknown.
  int set_marker(std::int32_t marker);
  int finish_rebuild();
  // True (and nothing changed) when the drive is online or rebuilding;
  // otherwise marks it degraded from position 0 without a state update.
  bool mark_degraded_unless_online();
  void update_rebuild_progress(std::uint64_t pos);
  // Retry a busy device up to three calls; any other failure takes the drive
  // out as missing.
  int disable();
  int reset();
  int wipe_metadata();
  // The NUMA node of a usable NVMe PCIe drive's device, else kNoNumaNode.
  static constexpr int kNoNumaNode = -1;
  int get_numa_node() const;
  PdLedInfo GetLedInfo() const;

  // Compares the configuration copy in the drive's metadata area with the
  // running configuration. 0 when it is this configuration at this epoch;
  // otherwise -22, and a drive whose area is unreadable or foreign is also
  // marked offline (a damaged or stale copy is rewritten by the next save).
  int check_metadata(std::uint64_t epoch, std::uint64_t uuid_high, std::uint64_t uuid_low);

  // ---- Internal I/O on the metadata area and the drive.

  int internal_read(int region, void* buffer, std::uint64_t length);
  int internal_write(int region, const void* buffer, std::uint64_t length);
  int internal_write_at(const void* buffer, std::uint64_t offset, std::uint64_t length);
  int internal_io_type2();

  // Unlocks a self-encrypting drive with its configured key.
  int sed_unlock();

  // ---- Accessors.

  std::int32_t pd_id() const { return pd_id_; }
  std::int32_t dg_id() const { return dg_id_; }
  std::int32_t instance() const { return instance_; }
  const std::string& guid() const { return guid_; }
  // The slot id from the LED manager; -1 when unknown.
  std::int32_t led_slot_id() const { return led_slot_id_; }
  const std::string& dev_path() const { return dev_path_; }
  const std::string& model() const { return model_; }
  const std::string& serial() const { return serial_; }
  std::uint64_t usable_sectors() const { return usable_sectors_; }
  std::uint32_t flags() const { return flags_; }
  std::int32_t state() const { return state_; }
  std::uint64_t rebuild_pos() const { return rebuild_pos_; }
  std::uint32_t timeout_ms() const { return timeout_ms_; }
  std::uint64_t slot_bdf() const { return slot_bdf_; }
  std::uint64_t dev_bdf() const { return dev_bdf_; }
  std::uint64_t uuid() const { return uuid_; }
  std::int32_t pd_type() const { return pd_type_; }
  std::int32_t nr_queues() const { return nr_queues_; }
  std::int32_t queue_len() const { return queue_len_; }
  std::int32_t lba_shift() const { return lba_shift_; }
  std::int16_t temperature() const { return temperature_; }
  const std::array<std::uint8_t, kSmartLogBytes>& smart_log() const { return smart_log_; }
  bool smart_valid() const { return smart_valid_; }
  bool internal_io_failed() const { return internal_io_failed_; }
  std::uint64_t restricted_nr_sects() const { return restricted_nr_sects_; }
  const std::string& sed_key() const { return sed_key_; }
  bool dblfwd() const { return dblfwd_; }
  bool force_kmem() const { return force_kmem_; }

  // Flag bits set or cleared directly (hotspare manager, service core);
  // follow with update_state(0).
  void set_flags(std::uint32_t bits) { flags_ |= bits; }
  void clear_flags(std::uint32_t bits) { flags_ &= ~bits; }
  bool has_flag(std::uint32_t bit) const { return (flags_ & bit) != 0; }

 protected:
  // Writes state and rebuild position into the drive's IPC page slots (only
  // while the instance is 0 to 31).
  void publish_state();
  void publish_rebuild_pos();
  // Sets PDF_DISABLED (rebuild from 0) unless it is set already.
  void mark_offline();
  // `sectors` capped by restricted_nr_sects and rounded down to 8.
  std::uint64_t clamp_usable_sectors(std::uint64_t sectors) const;

  VornaHandlePtr handle_;
  std::shared_ptr<DMASpace> dma_space_;
  std::shared_ptr<GPUDevice> gpu_;
  std::shared_ptr<VornaLedManager> led_manager_;
  IPCPage* ipc_page_ = nullptr;
  std::shared_ptr<ResourceUpdateNotifier> notifier_;
  std::int32_t pd_type_ = 0;
  std::string guid_;
  std::string dev_path_;
  std::int32_t led_slot_id_ = -1;
  std::int32_t dg_id_ = -1;
  std::int32_t pd_id_ = 0;
  std::int32_t instance_ = -1;
  std::uint64_t slot_bdf_ = kUnknownSlotBdf;
  std::string model_;
  std::string serial_ = "N/A";
  std::uint64_t usable_sectors_ = 0;
  std::int32_t nr_queues_ = 0;
  std::int32_t queue_len_ = 0;
  std::int32_t lba_shift_ = 0;
  std::uint32_t flags_ = 0;
  std::int32_t state_ = 0;
  std::uint64_t rebuild_pos_ = 0;
  std::string sed_key_;
  std::uint32_t timeout_ms_ = 0;
  std::uint64_t uuid_ = 0;
  bool dblfwd_ = false;
  bool force_kmem_ = false;
  std::uint64_t restricted_nr_sects_ = 0;
  bool internal_io_failed_ = false;
  std::uint64_t dev_bdf_ = kUnknownDevBdf;
  std::array<std::uint8_t, kSmartLogBytes> smart_log_{};
  bool smart_valid_ = false;
  std::int16_t temperature_ = 0;

 private:
  // Shared by disable and reset.
  int retry_device_op(const char* verb, const char* done_verb, int (VornaPhysicalDrive::*op)());
};

using PhysicalDrivePtr = std::shared_ptr<VornaPhysicalDrive>;

// Builds the drive a configuration entry names; null for a kind this
// platform cannot build. May block for seconds (controller queries).
PhysicalDrivePtr create_physical_drive(const DriveServices& services,
                                       const vornapi::PhysicalDriveConfig& config);

// Builders by kind. The platform's kinds (drive_kinds.h) are registered on
// first use; a registration replaces the builder of its kind (tests stand in
// their own). A kind without a builder is not built.
using DriveBuilder =
    std::function<PhysicalDrivePtr(const DriveServices&, const vornapi::PhysicalDriveConfig&)>;
void register_drive_builder(vornapi::PhysicalDriveType type, DriveBuilder builder);

}  // namespace vorna
