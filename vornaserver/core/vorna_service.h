// The server's one central object: it owns the run-time state of the RAID
// (drives, groups with their virtual drives, hotspares, stripe-cache links),
// the GPU, the DMA space and the IPC page, the event database and the
// consistency-check manager, and the worker and GPU threads. Every management
// request ends in one of its request methods, under `mutex`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include "vornaserver/base/shutdown_cleaner.h"
#include "vornaserver/api/proto/vornaapi_async.pb.h"
#include "vornaserver/api/proto/vornaapi_private.pb.h"
#include "vornaserver/api/proto/vornaapi_public.pb.h"
#include "vornaserver/config/vorna_config.h"
#include "vornaserver/gpu/gpu_launch.h"
#include "vornaserver/platform/vorna_handle.h"
#include "vornaserver/raid/hotspare_manager.h"

namespace vorna {

class CCManager;
class DMASpace;
class GPUDevice;
class ResourceUpdateNotifier;
class VornaDriveGroup;
class VornaEventDB;
class VornaLedManager;
class VornaPhysicalDrive;
class VornaVirtualDrive;
struct IPCPage;

// The CPU count the GPU code is sized for.
inline constexpr int kMaxServiceCpus = 128;
inline constexpr int kInitialKernelQueueLimit = 65;

class VornaService {
 public:
  // Keeps copies of the three pointers; `cpu_count` is capped at 128. Starts
  // no thread and touches neither the driver nor the GPU.
  VornaService(VornaHandlePtr handle, std::shared_ptr<VornaConfig> config,
               std::shared_ptr<ResourceUpdateNotifier> notifier, int cpu_count);
  // Normally follows Stop. A service whose stop was refused (GPU assertion)
  // still has both threads: they are told to leave and joined here. Then runs
  // what is left in the undo list.
  ~VornaService();
  VornaService(const VornaService&) = delete;
  VornaService& operator=(const VornaService&) = delete;

  // Saves the configuration (file and member metadata), ignoring the result:
  // the store logs a failure itself; then announces PD, DG, VD and CC as
  // changed. The caller holds `mutex`.
  void SaveConfigAndNotify();

  // The readiness gate of the request frame: OK when requests may run, else
  // status 14 with the text that says why. Never logs.
  grpc::Status ReadinessGate() const;

  // Read without the lock by the status request, hence atomic.
  bool activated() const { return activated_.load(); }
  bool reboot_for_hags() const { return reboot_for_hags_.load(); }
  bool reboot_for_mcdm() const { return reboot_for_mcdm_.load(); }
  int cpu_count() const { return cpu_count_; }
  int kernel_queue_limit() const { return kernel_queue_limit_; }
  bool adaptive_gpu_kernel() const { return adaptive_gpu_kernel_.load(); }

  // Brings the constructed service up from the configuration: event database,
  // CC manager, GPU, DMA space, IPC page, LED configuration, drives, groups
  // with their virtual drives and links, hotspares, then the GPU and worker
  // threads. 0, or a negative errno with every acquired resource released.
  // `lock_held`: the caller already holds `mutex`.
  int Activate(bool lock_held);
  // Asked before a stop: false while a virtual drive is busy or after a GPU
  // assertion.
  bool PrepareShutdown();
  // Ends the active service in order; does nothing unless activated, and
  // only logs after a GPU assertion.
  void Stop();

  // Hands a change to the GPU thread (restart) or ends it (shutdown). The
  // caller holds `mutex`. Returns once the GPU thread has taken the kick up;
  // at once, with a warning, after a GPU assertion (the kernels never return).
  void KickGpuThread(bool shutdown);
  // Once per worker cycle, outside `mutex`: one diagnostic report per GPU
  // assertion.
  void CheckGpuAssertion();

  // The worker's steps; each runs under `mutex` and returns true when the GPU
  // kernels must see a change (a restart kick follows).
  bool HandleGpuReportedPdFailures();
  bool UpdateDgProgress();
  bool ReplaceFailedPdsWithHotspares();
  bool RunCCScheduler();
  bool PollPdHealth();
  bool CheckInternalIoFailures();
  // False when the kernels must not stop as idle (adaptive mode off, or a
  // group checking, rebuilding, initialising, resyncing or in rescue).
  bool AllDgsIdle();

  // The service lock: taken for the body of every gated request.
  std::mutex& mutex() { return mutex_; }

  // Run-time state, read and changed under `mutex` only.
  PhysicalDriveMap& pd_map() { return pd_map_; }
  std::map<int, std::shared_ptr<VornaDriveGroup>>& dg_map() { return dg_map_; }
  HotspareManager& hotspares() { return hotspares_; }
  const std::shared_ptr<VornaConfig>& config() const { return config_; }
  const std::shared_ptr<ResourceUpdateNotifier>& notifier() const { return notifier_; }
  const VornaHandlePtr& handle() const { return handle_; }
  const std::shared_ptr<VornaLedManager>& led_manager() const { return led_manager_; }

  // --- additions of the API services ---

  // Version, status and ping: no lock and no readiness gate, so that they
  // answer while the service is not (or not yet) activated.
  grpc::Status Version(grpc::ServerContext* context, const vornapi::VersionRequest* request,
                       vornapi::VersionReply* reply);
  grpc::Status Ping(grpc::ServerContext* context, const vornapi::PingRequest* request,
                    vornapi::PingReply* reply);
  grpc::Status ServiceStatus(grpc::ServerContext* context,
                             const vornapi::ServiceStatusRequest* request,
                             vornapi::ServiceStatusReply* reply);

  // --- consistency-check and configuration requests ---
  // The request frame: `mutex` held throughout, readiness gate first. The
  // setters store unchecked values; a start or stop that changes the task
  // saves and restarts the GPU kernels, a refused one changes nothing.
  grpc::Status CCSetScheduleMode(grpc::ServerContext* context,
                                 const vornapi::CCSetScheduleModeRequest* request,
                                 vornapi::Void* reply);
  grpc::Status CCSetPolicy(grpc::ServerContext* context, const vornapi::CCSetPolicyRequest* request,
                           vornapi::Void* reply);
  grpc::Status CCSetExcludedDGs(grpc::ServerContext* context,
                                const vornapi::CCSetExcludedDGsRequest* request,
                                vornapi::Void* reply);
  grpc::Status CCDescribe(grpc::ServerContext* context, const vornapi::Void* request,
                          vornapi::CCDescribeReply* reply);
  grpc::Status CCStartManualTask(grpc::ServerContext* context,
                                 const vornapi::CCStartManualTaskRequest* request,
                                 vornapi::Void* reply);
  grpc::Status CCStopCurrentTask(grpc::ServerContext* context, const vornapi::Void* request,
                                 vornapi::Void* reply);
  // LED configuration and self-encrypting-drive keys, by the request's type;
  // stored keys are never given back, only the GUIDs that have one.
  grpc::Status ConfigEdit(grpc::ServerContext* context, const vornapi::ConfigEditRequest* request,
                          vornapi::ConfigEditReply* reply);
  grpc::Status ConfigDescribe(grpc::ServerContext* context,
                              const vornapi::ConfigDescribeRequest* request,
                              vornapi::ConfigDescribeReply* reply);
  grpc::Status ConfigDelete(grpc::ServerContext* context, const vornapi::ConfigDeleteRequest* request,
                            vornapi::ConfigDeleteReply* reply);

  // --- event and small requests ---

  // The stored events of a time span from a severity up, in table order;
  // `eventtypes` is not read. Lock and readiness gate; 13 when the database
  // fails, with the reply left empty.
  grpc::Status EventList(grpc::ServerContext* context, const vornapi::EventListRequest* request,
                         vornapi::EventListReply* reply);
  // Removes events older than `epoch` (when above 0), then all but the newest
  // `entries`. Lock and readiness gate; 13 when the database fails.
  grpc::Status EventDelete(grpc::ServerContext* context,
                           const vornapi::EventDeleteRequest* request, vornapi::Void* reply);
  // The event-type catalogue; lock, no gate. OK and empty while there is no
  // event database (before activation or after it was undone).
  grpc::Status EventJson(grpc::ServerContext* context, const vornapi::EventJsonRequest* request,
                         vornapi::EventJsonReply* reply);
  // Store the subscription setting, save and announce; lock, no gate, always
  // OK (a failed save is logged by the store).
  grpc::Status SubscriptionEnable(grpc::ServerContext* context, const vornapi::Void* request,
                                  vornapi::Void* reply);
  grpc::Status SubscriptionDisable(grpc::ServerContext* context, const vornapi::Void* request,
                                   vornapi::Void* reply);
  // The driver's four request counters; no lock, no gate; 13 when the driver
  // request fails.
  grpc::Status Test(grpc::ServerContext* context, const vornapi::TestRequest* request,
                    vornapi::TestReply* reply);
  // The driver's version text, left empty when the driver cannot tell; OK.
  grpc::Status ExtendedVersion(grpc::ServerContext* context,
                               const vornapi::ExtendedVersionRequest* request,
                               vornapi::ExtendedVersionReply* reply);
  // The NVMe over Fabrics target rpcs: nothing to do here, OK with an empty
  // reply. The remote-target rpcs: always 12. Neither reads its request.
  grpc::Status NVMeoFTargetStub(grpc::ServerContext* context,
                                const google::protobuf::Message* request,
                                google::protobuf::Message* reply);
  grpc::Status RemoteTargetStub(grpc::ServerContext* context,
                                const google::protobuf::Message* request,
                                google::protobuf::Message* reply);

  // --- physical-drive creation and deletion ---
  // Claims each named device (a device path or a drive GUID) as a drive:
  // checked in request order, created in parallel, one result per device in
  // request order. OK once past the readiness gate. With `replace` set the
  // caller (drive replacement) already holds `mutex` and the busy test is
  // skipped.
  grpc::Status PDCreate(grpc::ServerContext* context,
                        const vornapi::PhysicalDriveCreateParameter* request,
                        vornapi::PhysicalDriveCreateReply* reply);
  // One accepted device's creation on its own thread: builds the drive from
  // its configuration entry and registers, saves and announces it, or drops
  // the entry and reports the failure in `result`. Everything shared is
  // touched under `creation_lock`. Always 0.
  int CreatePhysicalDriveTask(std::int32_t pd_id, const std::string& guid,
                              std::mutex& creation_lock,
                              vornapi::PhysicalDriveCreateResult* result);
  // Empty when the controller suits the RAID, else the reason. (The record is
  // declared with the platform's NVMe identity.)
  static std::string CheckNvmeControllerCaps(const struct NvmeControllerCaps& caps);
  // Removes drives that are in no group: registry, configuration, metadata,
  // the device back to the inbox driver. Failures per drive in `failed_pds`;
  // OK once past the readiness gate. With `replace` set the caller already
  // holds `mutex`.
  grpc::Status DeletePD(grpc::ServerContext* context,
                        const vornapi::PhysicalDriveDeleteParameter* request,
                        vornapi::PhysicalDriveDeleteReply* reply);

  // --- device-event handlers ---
  // Called on the thread that receives the device notifications; each takes
  // `mutex` for its whole run and does nothing before activation.
  // A disk interface has arrived (a virtual drive's disk or a member's).
  void handle_disk_added(const std::string& path);
  // A disk interface has gone: the drive with exactly that device path is
  // marked missing.
  void handle_disk_removed(const std::string& path);
  // A custom event of the kernel driver: 0 a controller came, 1 it went,
  // 2 reset and 3 error (logged only), 4 the adaptive GPU-kernel check.
  void handle_driver_event(std::int32_t code, const std::string& nqn);
  // An NVMe controller of a configured drive appeared under the inbox driver:
  // it is handed to the kernel driver.
  void handle_nvme_subsys_added(const std::string& guid);
  // With `mutex` held: the drive under `guid` has come back (`reported_by_driver`:
  // custom event 0) or gone. True when the GPU thread must restart.
  bool handle_pd_added(const std::string& guid, bool reported_by_driver);
  bool handle_pd_removed(const std::string& guid);
  void handle_pd_reset();
  void handle_pd_error();
  // Every virtual drive's disk path refreshed; those of rescue or read-only
  // groups made read-only.
  void UpdateVirtualDriveDisks();

  // --- physical-drive edit, queries and device listings ---
  // The drives as the API shows them: all, the free ones (plus one group's),
  // or one group's members; the ids in GUID order; one drive with its SMART
  // log. Read-only, lock and gate; 5 for a group or drive that is not there.
  grpc::Status PhysicalDriveList(grpc::ServerContext* context,
                                 const vornapi::PhysicalDriveListRequest* request,
                                 vornapi::PhysicalDriveListReply* reply);
  grpc::Status PhysicalDriveListID(grpc::ServerContext* context,
                                   const vornapi::PhysicalDriveListIDRequest* request,
                                   vornapi::PhysicalDriveListIDReply* reply);
  grpc::Status PhysicalDriveDescribe(grpc::ServerContext* context,
                                     const vornapi::PhysicalDriveDescribeRequest* request,
                                     vornapi::PhysicalDriveDescribeReply* reply);
  // The disks that could become drives (system disks never; claimed NVMe
  // disks left out, claimed SCSI disks marked). Lock, no gate; 13 when the
  // inventory fails.
  grpc::Status ListNVMe(grpc::ServerContext* context, const vornapi::NVMeDriveListRequest* request,
                        vornapi::NVMeDriveListReply* reply);
  grpc::Status ListNVMePath(grpc::ServerContext* context,
                            const vornapi::NVMeDriveListPathRequest* request,
                            vornapi::NVMeDriveListPathReply* reply);
  grpc::Status SCSIDriveList(grpc::ServerContext* context,
                             const vornapi::SCSIDriveListRequest* request,
                             vornapi::SCSIDriveListReply* reply);
  // One attribute of one drive: "marker", "hotspare" or "locating"; saves and
  // announces every accepted change, restarts the GPU kernels when a member's
  // marker changed its state.
  grpc::Status PhysicalDriveEdit(grpc::ServerContext* context,
                                 const vornapi::PhysicalDriveEditRequest* request,
                                 vornapi::PhysicalDriveEditReply* reply);

  // --- managed-resources snapshot ---
  // Every drive, group and virtual drive with the consistency-check state, as
  // one picture taken under `mutex`; no readiness gate, only reads, never
  // fails. Objects name each other by uuid (0 for one that does not exist).
  // While not activated the IPC page and the CC manager are not there: the
  // maps are shown as they stand with no background job (-1, uuid 0), no
  // check running and `cc_info` left unset.
  void ManagedResources(vornapi::ManagedResourcesInfo* info);

  // --- virtual-drive requests (h-vd) ---
  // A new virtual drive at the end of a group's used blocks: configured,
  // created in the group, started in the kernel driver, saved, event 30002.
  // Its disk's write cache is enabled (and, with `force_clean`, its
  // partition layout deleted) when the disk first arrives.
  grpc::Status CreateVD(grpc::ServerContext* context,
                        const vornapi::VirtualDriveCreateRequest* request,
                        vornapi::VirtualDriveCreateReply* reply, bool force_clean);
  // The first-arrival actions on the virtual drive's disk; failures are
  // logged at debug level only.
  void EnableDiskWriteBack(const VornaVirtualDrive& vd);
  void CleanVD(const VornaVirtualDrive& vd);
  // Runs (once) what is pending for the virtual drive whose disk just arrived
  // as `disk_name`; drives of rescue or read-only groups are left alone.
  void RunVdFirstArrivalActions(const std::string& disk_name);
  // Deletes a group's virtual drives, last one first; the ones that cannot go
  // are reported in the reply. Each deletion saves and records event 30003.
  grpc::Status DeleteVD(grpc::ServerContext* context,
                        const vornapi::VirtualDriveDeleteRequest* request,
                        vornapi::VirtualDriveDeleteReply* reply);
  // The one editable attribute, "stripecache": "none" detaches the drive's
  // stripe cache, a device path attaches that virtual drive as its cache.
  grpc::Status EditVD(grpc::ServerContext* context, const vornapi::VirtualDriveEditRequest* request,
                      vornapi::VirtualDriveEditReply* reply);
  // Read-only views; describing and listing keep the GPU kernels running.
  grpc::Status VirtualDriveDescribe(grpc::ServerContext* context,
                                    const vornapi::VirtualDriveDescribeRequest* request,
                                    vornapi::VirtualDriveDescribeReply* reply);
  grpc::Status VirtualDriveList(grpc::ServerContext* context,
                                const vornapi::VirtualDriveListRequest* request,
                                vornapi::VirtualDriveListReply* reply);
  grpc::Status VirtualDriveListID(grpc::ServerContext* context,
                                  const vornapi::VirtualDriveListIDRequest* request,
                                  vornapi::VirtualDriveListIDReply* reply);
  // With `mutex` held: in adaptive mode the kernels must stay (and, when they
  // have exited, be started again) while a virtual drive is being used.
  void KeepGpuKernelRunning();
  // With `mutex` held: drops the link between `backend` and its cache drive
  // from both drives and both link maps (the configuration is the caller's).
  void UnlinkStripeCache(VornaVirtualDrive& backend);

  // --- physical-drive replacement ---
  // Puts a new device in the place of a group member that failed, went
  // offline or went missing: the checks first, then the old drive leaves the
  // group and the registry, the new one is created under the old pd_id and
  // object id and rebuilt in the old place. A creation that fails puts the
  // old drive back exactly as it was. The readiness gate is passed before
  // `mutex` is taken.
  grpc::Status PDReplace(grpc::ServerContext* context,
                         const vornapi::PhysicalDriveReplaceRequest* request,
                         vornapi::PhysicalDriveReplaceReply* reply);

  // --- drive-group requests ---
  // The request frame: `mutex` held throughout, readiness gate first.
  // A new group at RAID 0, 1, 10, 5 or 6 from free drives, in the order of
  // the request's ids: checked, partition tables wiped, created in the kernel
  // driver (undone when it refuses), saved and handed to the GPU thread.
  grpc::Status CreateDG(grpc::ServerContext* context, const vornapi::DriveGroupCreateRequest* request,
                        vornapi::DriveGroupCreateReply* reply);
  // True when `members` may form a group of `mode`; otherwise the reason is
  // written to `message` and nothing else changes.
  bool ValidateDgMembers(std::int32_t mode,
                         const std::vector<std::shared_ptr<VornaPhysicalDrive>>& members,
                         std::ostream& message);
  // Deletes each named group that holds no virtual drive; refusals per id in
  // `failed_dgs`, OK once past the gate. The kernel driver's destroy follows
  // with the kick.
  grpc::Status DeleteDG(grpc::ServerContext* context, const vornapi::DriveGroupDeleteRequest* request,
                        vornapi::DriveGroupDeleteReply* reply);
  // One attribute of one group: "rebuild_speed", "locating", "rescue_mode"
  // or "marker".
  grpc::Status DriveGroupEdit(grpc::ServerContext* context,
                              const vornapi::DriveGroupEditRequest* request,
                              vornapi::DriveGroupEditReply* reply);
  // Read-only views of the live groups: one in detail, all or chosen ones in
  // brief, the ids.
  grpc::Status DriveGroupDescribe(grpc::ServerContext* context,
                                  const vornapi::DriveGroupDescribeRequest* request,
                                  vornapi::DriveGroupDescribeReply* reply);
  grpc::Status ListDG(grpc::ServerContext* context, const vornapi::DriveGroupListRequest* request,
                      vornapi::DriveGroupListReply* reply);
  grpc::Status DriveGroupListID(grpc::ServerContext* context,
                                const vornapi::DriveGroupListIDRequest* request,
                                vornapi::DriveGroupListIDReply* reply);

 private:
  friend class VornaServiceTestAccess;

  // Thread bodies, started by Activate and joined by Stop.
  void GpuThread();
  void WorkerThread();

  std::mutex mutex_;
  std::atomic<bool> reboot_for_mcdm_{false};
  std::atomic<bool> activated_{false};
  std::atomic<bool> reboot_for_hags_{false};
  std::atomic<bool> gpu_kernel_exited_{false};
  std::atomic<bool> keep_gpu_kernel_{false};
  std::atomic<bool> adaptive_gpu_kernel_{true};
  std::unique_ptr<ShutdownCleaner, void (*)(ShutdownCleaner*)> undo_list_;
  PhysicalDriveMap pd_map_;
  std::map<int, std::shared_ptr<VornaDriveGroup>> dg_map_;
  HotspareManager hotspares_;
  std::shared_ptr<VornaLedManager> led_manager_;
  VornaHandlePtr handle_;
  std::shared_ptr<VornaConfig> config_;
  std::shared_ptr<ResourceUpdateNotifier> notifier_;
  std::shared_ptr<GPUDevice> gpu_;
  std::shared_ptr<DMASpace> dma_space_;
  int cpu_count_;
  int kernel_queue_limit_ = kInitialKernelQueueLimit;
  std::uint64_t ipc_page_addr_[3] = {0, 0, 0};
  IPCPage* ipc_page_ = nullptr;
  std::thread gpu_thread_;
  bool gpu_thread_enabled_ = false;  // under gpu_mutex_
  std::mutex gpu_mutex_;
  GpuRunSignals gpu_signals_;  // .wake: gpu_wake, .done: gpu_done
  std::thread worker_thread_;
  std::atomic<bool> worker_running_{false};
  std::uint64_t worker_cycles_ = 0;
  std::vector<std::shared_ptr<VornaPhysicalDrive>> pending_pd_init_;
  std::vector<std::shared_ptr<VornaPhysicalDrive>> release_after_exit_;
  std::map<int, VornaVirtualDrive*> cache_to_backend_;
  std::map<int, VornaVirtualDrive*> backend_to_cache_;
  std::shared_ptr<VornaEventDB> event_db_;
  std::shared_ptr<CCManager> cc_manager_;

  // --- additions of the activation and stop (keep this block theirs) ---
  // One configured drive brought up for the activation: built, checked
  // against the configuration's metadata copy and put into `pd_map_` under
  // `init_mutex` (the activation's own, never `mutex_`). 0, or -5 when the
  // drive cannot be built.
  int InitPhysicalDriveTask(const vornapi::PhysicalDriveConfig& config, std::mutex& init_mutex);
  // The activation's group steps: every configured group with its virtual
  // drives, then the stripe-cache links between them. 0, or the failing
  // step's negative result (the group that failed is not kept).
  int RestoreDriveGroups();
  int RestoreDriveGroup(const vornapi::DriveGroupConfig& entry);
  void RestoreStripeCacheLinks();
  // The worker and GPU threads once their loops were told to end; used by the
  // destructor when no stop joined them (a stop refused after a GPU assertion).
  void JoinServiceThreads();

  // --- additions of the GPU thread and kick (keep this block theirs) ---
  // Kicks made and kicks taken up by the GPU thread, both under gpu_mutex_:
  // a kicker waits until the count taken reaches its own, so neither a
  // spurious wake-up nor a wake meant for another kicker releases it early.
  std::uint64_t gpu_kicks_made_ = 0;
  std::uint64_t gpu_kicks_taken_ = 0;
  // Either assert mark of the IPC page set (false without a page).
  bool GpuAsserted() const;
  // The GPU thread's steps around one run; gpu_mutex_ held.
  void PrepareGpuRun(ChangedQueueSet& changed_queues);
  void InitPendingDrives(ChangedQueueSet& changed_queues);
  void FinishGpuRun();
  // After an assertion: the run is over for good; answer kicks until the
  // thread is told to end.
  void WaitAsAsserted(std::unique_lock<std::mutex>& gpu_lock);
  // The restart kick's last steps: virtual drives and stripe caches follow
  // their groups' new states.
  void ResumeVirtualDrivesAfterKick();


  // --- additions of the worker thread and hotspares (keep this block theirs) ---
  // One worker cycle up to the release of the service lock: the checks when
  // the lock can be had (waited for once `last_checked` lies more than 3
  // seconds back), then the restart or adaptive decision and the event-table
  // trim. `last_checked` moves to the time the lock was taken.
  void RunWorkerCycle(std::chrono::steady_clock::time_point& last_checked);
  // The six steps in their order; a step that throws is logged and counts as
  // no change, so one faulty step never ends the worker. True when a step
  // asked for a restart.
  bool RunWorkerSteps();
  // The adaptive rule when no step asked for a restart: true when a restart
  // kick must stop idle kernels or bring needed ones back.
  bool AdaptiveRestartWanted();
  // Keeps the newest 1000 events every 8th cycle.
  void TrimEventTable();
  // One second in short slices, ending early once `worker_running_` clears.
  void SleepWorkerSecond();
  // Hotspare replacement of one group's replaceable members; true when one
  // was replaced.
  bool ReplaceGroupMembersWithHotspares(const std::shared_ptr<VornaDriveGroup>& group);
  // How a worker cycle asks the GPU thread for a restart; unset means
  // KickGpuThread(false). Tests stand in a recorder.
  std::function<void()> worker_restart_;

  // --- additions of the event and small requests ---
  // The configuration's subscription setting as the unlocked status request
  // reads it: the subscription requests write both under `mutex_`, and
  // nothing else writes the setting. Declared after `config_`, so it starts
  // from the loaded configuration.
  std::atomic<bool> subscription_enabled_{
      config_ && config_->message().has_subscription_conf() &&
      config_->message().subscription_conf().enabled()};
  void SetSubscription(bool enabled);
};

// Drive groups whose destroy request to the kernel driver waits for the next
// kick (appended under the service lock, drained by KickGpuThread).
std::vector<int>& pending_dg_destroys();

// The readiness gate's three refusals (status 14, UNAVAILABLE).
inline constexpr const char* kNotActivatedMcdm =
    "Service not activated\r\nDue to switch GPU to MCDM mode, Please reboot system to active service.";
inline constexpr const char* kNotActivatedHags =
    "Service not activated\r\nDue to enable hardware-accelerated GPU scheduling, Please reboot system "
    "to active service.";
inline constexpr const char* kNotActivated = "Service not activated";

}  // namespace vorna
