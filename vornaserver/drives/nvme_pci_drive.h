// A local NVMe controller under the RAID. The controller is taken from the
// inbox NVMe driver and bound to the kernel driver, which owns its admin queue,
// creates its I/O queues where the GPU reaches them and, when asked, forwards
// its doorbells. The drive refuses controllers the GPU data path cannot serve,
// registers its slot with the LED manager and keeps a SMART copy that a
// worker thread of its own refreshes. Its guid is the controller's NQN.
#pragma once

#include <memory>

#include "vornaserver/drives/smart_worker.h"
#include "vornaserver/drives/vorna_physical_drive.h"
#include "vornaserver/platform/driver_records.h"

namespace vorna {

// What the kernel driver must report for a controller the GPU can serve.
inline constexpr std::uint32_t kMinTransferPages = 32;
inline constexpr std::uint32_t kMinQueueLen = 8;
inline constexpr std::uint32_t kMaxQueueLen = 15;
inline constexpr std::uint32_t kMinIoQueues = 4;
// At least this many queries before the controller counts as unknown.
inline constexpr std::uint32_t kMinQueryAttempts = 20;
// The controller's doorbells start this far into its register space.
inline constexpr std::uint64_t kDoorbellOffset = 0x1000;
inline constexpr std::uint64_t kDoorbellPageBytes = 4096;

class NVMePCIDrive final : public VornaPhysicalDrive {
 public:
  // Chooses doorbell forwarding, binds the controller to the kernel driver,
  // starts the SMART worker (paused), initialises the drive and unlocks it
  // when it is self-encrypting. A failure leaves the drive missing.
  // `pacer` paces the SMART worker (one second when null).
  NVMePCIDrive(const DriveServices& services, const vornapi::PhysicalDriveConfig& config,
               std::shared_ptr<SmartPacer> pacer = nullptr);
  ~NVMePCIDrive() override;

  // Queries the controller (with retries), checks it, finds its slot and
  // paths, takes its geometry, reads identify data and SMART, and resumes the
  // SMART worker. `mode` goes to update_state. 0, or -12/-5/-22 with the
  // controller handed back to the inbox driver and the drive missing.
  int init_drive(std::int32_t mode);

  int get_doorbell_page(DmaAddr& page) override;
  std::uint32_t get_doorbell_stride() override;
  bool is_rotational() override { return false; }
  int setup_doorbell_forward() override;
  int clear_doorbell_forward() override;
  void update_led() override;
  int reset_device() override;
  int dealloc() override;
  int disable_device() override;
  bool check_smart() override;
  int get_vwc(bool& enabled) override;
  int set_vwc(bool enabled) override;
  std::int32_t get_member_param() override;
  int internal_io(InternalIoRequest& request) override;
  int hot_plugged() override;
  int hot_removed() override;

  const driver::ControllerRecord& query() const { return query_; }
  std::uint64_t id_caps() const { return id_caps_; }
  const DmaAddr& own_doorbell_page() const { return own_doorbell_page_; }
  bool holds_handle() const { return held_handle_ != nullptr; }

 private:
  // Undoes a failed initialisation step: the controller goes back to the
  // inbox driver and the drive is missing. Returns `rc`.
  int fail_init(int rc);
  int query_controller();
  int check_controller() const;
  void find_slot();
  void read_smart();

  std::uint32_t member_param_ = ~std::uint32_t{0};
  driver::ControllerRecord query_;
  DmaAddr own_doorbell_page_;
  std::uint64_t id_caps_ = 0;
  VornaHandlePtr held_handle_;
  // Last: stopped and joined first, before the members it reads go.
  SmartWorker worker_;
};

}  // namespace vorna
