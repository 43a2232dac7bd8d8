// Activation: from the constructed service to the running one. Every step that
// acquires something registers its undo in `undo_list_`; a failed activation
// runs that list before it returns, so the service is back where it started
// (drives and groups made before the failure stay in their maps).
#include <chrono>
#include <cstring>
#include <system_error>

#include <spdlog/spdlog.h>

#include "vornaserver/base/task_group.h"
#include "vornaserver/config/server_options.h"
#include "vornaserver/core/vorna_service.h"
#include "vornaserver/drives/vorna_physical_drive.h"
#include "vornaserver/events/event_db.h"
#include "vornaserver/gpu/dma_space.h"
#include "vornaserver/gpu/gpu_device.h"
#include "vornaserver/gpu/gpu_tables.h"
#include "vornaserver/gpu/rt/gpu_api.h"
#include "vornaserver/gpu/shared/device_compat.h"
#include "vornaserver/gpu/shared/ipc_page.h"
#include "vornaserver/led/vorna_led_manager.h"
#include "vornaserver/platform/hw_sch_mode.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/platform/os/seams.h"
#include "vornaserver/raid/cc_manager.h"

namespace vorna {
namespace {

// The one CUDA device of the machine carries the data path.
constexpr std::int32_t kServiceGpuIndex = 0;
// The locking range whose key unlocks a whole self-encrypting drive.
constexpr std::uint32_t kSedGlobalRange = 0;
constexpr auto kSettleBeforeDrives = std::chrono::milliseconds(1000);

}  // namespace

int VornaService::Activate(bool lock_held) {
  std::unique_lock lock(mutex_, std::defer_lock);
  if (!lock_held) lock.lock();
  // Declared after the lock so that a failure's undo still runs under it.
  ShutdownCleaner guard;
  guard.Add([this] { undo_list_->Run(); });

  if (activated_) {
    guard.Clear();
    return -os::kEALREADY;
  }

  event_db_ = VornaEventDB::GetInstance();
  if (!event_db_) {
    spdlog::error("Failed to initialize event DB");
    return -os::kEINVAL;
  }
  undo_list_->Add([this] { event_db_.reset(); });

  cc_manager_ = CCManager::GetInstance();
  if (!cc_manager_) {
    spdlog::error("Failed to initialize CC manager");
    return -os::kEINVAL;
  }
  undo_list_->Add([this] { cc_manager_.reset(); });

  const std::unique_ptr<VornaServerConfig> options = LoadServerOptions();
  if (options->GetGlobalBool("hags")) {
    bool reboot_needed = false;
    ensure_hw_sch_mode(reboot_needed);
    if (reboot_needed) reboot_for_hags_ = true;
  }
  if (!options->GetGlobalBool("adaptive_gpu_kernel")) adaptive_gpu_kernel_ = false;
  // The gate answers with the reboot message from now on.
  if (reboot_for_mcdm_ || reboot_for_hags_) return -os::kEINVAL;

  gpu_rt::api().nvml_init();  // the device lookup below goes through it
  gpu_ = GPUDevice::Create(handle_, kServiceGpuIndex);
  if (!gpu_) {
    spdlog::error("Failed to get GPU device");
    return -os::kEINVAL;
  }
  undo_list_->Add([this] { gpu_.reset(); });

  dma_space_ = DMASpace::Create(handle_, gpu_);
  if (!dma_space_) {
    spdlog::error("Failed to setup host DMA memory");
    return -os::kENOMEM;
  }
  undo_list_->Add([this] { dma_space_.reset(); });

  if (init_gpu_device_tables(dma_space_->pool_info(), dma_space_->addr_offs(),
                             gpu_->bar1_base()) != 0) {
    spdlog::error("Failed to init GPU device resources");
    return -os::kENOMEM;
  }
  undo_list_->Add([] { release_gpu_tables(); });

  const DmaAddr ipc = dma_space_->GetIpcPage();
  ipc_page_addr_[0] = ipc.user;
  ipc_page_addr_[1] = ipc.kernel;
  ipc_page_addr_[2] = ipc.device;
  ipc_page_ = reinterpret_cast<IPCPage*>(ipc.user);
  std::memset(static_cast<void*>(ipc_page_), 0, sizeof(IPCPage));
  shared_store(&ipc_page_->cc_dg_id, std::int16_t{-1});

  vornapi::VornaConfig& stored = config_->message();
  if (led_manager_) {
    if (!stored.has_led_conf() || stored.led_conf().auto_import()) {
      vornapi::LedConfig led;
      if (led_manager_->LoadConfig(led) == 0) {
        led_manager_->SetConfig(led);
        config_->SetLedConfig(led);
      }
    } else {
      led_manager_->SetConfig(stored.led_conf());
    }
  }

  os::clock().sleep(kSettleBeforeDrives);

  {
    std::mutex init_mutex;
    TaskGroup tasks;
    int rc = 0;
    // The keys go in before any task starts: the tasks read the configuration.
    for (auto& [pd_id, entry] : *stored.mutable_pd_map_v3()) {
      entry.set_sed_key(config_->GetSedKey(entry.guid(), kSedGlobalRange));
    }
    try {
      for (const auto& [pd_id, entry] : stored.pd_map_v3()) {
        tasks.Run([this, entry = entry, &init_mutex] { return InitPhysicalDriveTask(entry, init_mutex); });
      }
    } catch (const std::system_error& e) {
      spdlog::error("Failed to start a drive task: {}", e.what());
      rc = -os::kEAGAIN;
    }
    if (const int waited = tasks.Wait(); waited < 0) rc = waited;
    if (rc < 0) {
      spdlog::error("Initialize failed: some PD got error: {}", rc);
      return rc;
    }
  }
  for (const auto& [guid, drive] : pd_map_) config_->UpdatePhysicalDrive(drive);

  if (const int rc = RestoreDriveGroups(); rc != 0) return rc;

  SaveConfigAndNotify();
  hotspares_.Load(pd_map_);

  {
    std::lock_guard gpu_lock(gpu_mutex_);
    gpu_thread_enabled_ = true;
  }
  shared_store(&ipc_page_->assert_code, std::int32_t{0});
  shared_store(&ipc_page_->assert_reported, std::uint8_t{0});

  try {
    gpu_thread_ = std::thread(&VornaService::GpuThread, this);
    worker_running_ = true;
    worker_thread_ = std::thread(&VornaService::WorkerThread, this);
  } catch (const std::system_error& e) {
    spdlog::error("Failed to start the service threads: {}", e.what());
    worker_running_ = false;
    JoinServiceThreads();
    return -os::kEAGAIN;
  }

  if (!dg_map_.empty()) KickGpuThread(false);

  guard.Clear();
  activated_ = true;
  return 0;
}

int VornaService::InitPhysicalDriveTask(const vornapi::PhysicalDriveConfig& config,
                                        std::mutex& init_mutex) {
  const DriveServices services{handle_, dma_space_, gpu_, led_manager_, ipc_page_};
  PhysicalDrivePtr drive = create_physical_drive(services, config);
  if (!drive) {
    spdlog::error("Failed to initialize PD{}", config.pd_id());
    return -os::kEIO;
  }
  std::lock_guard lock(init_mutex);
  const vornapi::VornaConfig& stored = config_->message();
  // A mismatch is the drive's own business: it marks itself offline.
  drive->check_metadata(stored.config_epoch(), stored.uuid_high(), stored.uuid_low());
  if (drive->state() == vornapi::PDS_MISSING && drive->pd_type() == vornapi::PDT_NVME_PCI &&
      drive->has_flag(vornapi::PDF_USED)) {
    spdlog::info("PD{} is missing during init, light missing LED", drive->pd_id());
    if (led_manager_) led_manager_->SetPdLed(drive->GetLedInfo(), vornapi::LP_MISSING);
  }
  pd_map_.try_emplace(drive->guid(), std::move(drive));
  return 0;
}

}  // namespace vorna
