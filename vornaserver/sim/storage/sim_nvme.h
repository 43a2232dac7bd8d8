// A simulated NVMe controller: its identify data, namespaces, SMART page and
// volatile write cache, its place on the PCI bus and the driver bound to it.
// It answers the storage protocol requests (identify, log page, get and set
// features) on every handle that reaches it: its storage-port interface, the
// disks of its namespaces and the volumes on those disks.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vornaserver/platform/os/nvme_pages.h"
#include "vornaserver/sim/opal/opal_drive_config.h"
#include "vornaserver/sim/storage/sim_backing.h"
#include "vornaserver/sim/storage/sim_disk.h"
#include "vornaserver/sim/storage/sim_nvme_queue_faults.h"
#include "vornaserver/sim/storage/sim_storage_faults.h"

namespace vorna::sim {

// The driver names a controller can be bound to.
inline constexpr const char* kInboxNvmeDriver = "inbox";
inline constexpr const char* kProductNvmeDriver = "vorna";

struct NvmeNamespaceConfig {
  std::uint32_t nsid = 1;
  std::uint64_t nsze = 0;  // size in blocks
  std::uint8_t flbas = 0;
  std::vector<os::nvme::LbaFormat> lba_formats;
  std::uint8_t dlfeat = os::nvme::kDlfeatReadsZeroes;
  std::array<std::uint8_t, 8> eui64{};
  std::array<std::uint8_t, 16> nguid{};
  // The identifiers the namespace's disk reports; built from the namespace when empty.
  std::vector<DiskIdentifier> identifiers;
  std::string disk_path;         // the disk's interface path; built when empty
  std::string disk_instance_id;  // the disk's device instance id; built
  std::int32_t disk_number = -1;

  // Bytes per block of the selected format; 0 when the format is unusable.
  std::uint32_t block_size() const;
  std::uint64_t size_bytes() const { return nsze * block_size(); }
};

class SimOpalDrive;

struct NvmeControllerConfig {
  std::string id;
  std::uint64_t pci_address = 0;   // packed: domain << 24 | bus << 16 | device << 8 | function
  std::uint64_t slot_address = 0;  // the bridge of the slot the controller sits in
  std::uint16_t numa_node = 0;
  std::string driver = kInboxNvmeDriver;
  std::uint16_t vendor_id = 0;
  std::uint16_t device_id = 0;
  std::uint16_t subsystem_vendor_id = 0;
  std::uint16_t subsystem_id = 0;
  std::string serial;    // up to 20 characters, blank padded in the identify data
  std::string model;     // up to 40
  std::string firmware;  // up to 8
  std::string subnqn;    // empty: the controller reports none
  std::uint32_t version = 0x10400;
  std::uint8_t mdts = 7;
  std::uint16_t cntlid = 1;
  std::uint16_t oacs = 0;
  std::uint16_t oncs = os::nvme::kOncsDatasetManagement | os::nvme::kOncsWriteZeroes;
  std::uint8_t vwc = os::nvme::kVwcPresent;
  bool write_cache_enabled = true;
  // Controller capabilities a driver reads from the registers.
  std::uint32_t io_queues = 32;
  std::uint32_t max_queue_entries = 1024;
  std::uint16_t mpsmin = 0;
  std::uint16_t doorbell_stride = 4;
  std::uint32_t timeout_ms = 30000;
  // What the product driver adds to its query answer: whether it forwards the
  // doorbells itself, and the value the drive hands on to its group records.
  bool forced_doorbell_forwarding = false;
  std::uint32_t member_param = 1;
  os::nvme::SmartLog smart{};
  std::vector<NvmeNamespaceConfig> namespaces;
  // A self-encrypting drive: its TCG side behind the kernel driver's security requests.
  std::optional<OpalDriveConfig> opal;
  // Where Windows shows the controller; built when empty.
  std::string port_path;
  std::string instance_id;
  std::string slot_instance_id;
  std::string pdo_name;
};

class SimNvmeController : public std::enable_shared_from_this<SimNvmeController> {
 public:
  SimNvmeController(NvmeControllerConfig config, const std::filesystem::path& backing_dir);

  const NvmeControllerConfig& config() const { return config_; }
  const std::string& id() const { return config_.id; }
  const std::shared_ptr<StorageFaults>& faults() const { return faults_; }
  // Faults of the commands taken from its I/O queues.
  NvmeQueueFaults& queue_faults() { return queue_faults_; }
  // The drive's TCG side when the description makes it self-encrypting, else null.
  const std::shared_ptr<SimOpalDrive>& opal() const { return opal_; }

  bool present() const { return present_; }
  void set_present(bool present) {
    if (present_.exchange(present) && !present) ++removals_;
  }
  // How often it was taken away: one that comes back is a new device that
  // knows none of the queues it had.
  std::uint64_t removals() const { return removals_; }
  std::string driver() const;
  void set_driver(std::string driver);
  bool on_inbox_driver() const { return driver() == kInboxNvmeDriver; }

  os::nvme::IdentifyController identify_controller() const;
  std::optional<os::nvme::IdentifyNamespace> identify_namespace(std::uint32_t nsid) const;
  os::nvme::SmartLog smart() const;
  void edit_smart(const std::function<void(os::nvme::SmartLog&)>& edit);
  bool write_cache_enabled() const;
  bool supports_dataset_management() const {
    return (config_.oncs & os::nvme::kOncsDatasetManagement) != 0;
  }
  // The bytes of a namespace (shared with its disk); null for an unknown nsid.
  std::shared_ptr<SparseBacking> namespace_backing(std::uint32_t nsid) const;

  // A protocol query or protocol set (IOCTL_STORAGE_QUERY_PROPERTY with a
  // protocol-specific property, IOCTL_STORAGE_SET_PROPERTY).
  IoResult protocol_request(DWord code, const void* in, DWord in_size, void* out,
                            DWord out_size);
  // A new handle object on the storage-port interface.
  std::shared_ptr<SimObject> open_port();

 private:
  IoResult query(const void* in, DWord in_size, void* out, DWord out_size);
  IoResult set(const void* in, DWord in_size, void* out, DWord out_size);

  NvmeControllerConfig config_;
  std::shared_ptr<StorageFaults> faults_ = std::make_shared<StorageFaults>();
  NvmeQueueFaults queue_faults_;
  std::shared_ptr<SimOpalDrive> opal_;
  std::map<std::uint32_t, std::shared_ptr<SparseBacking>> backings_;
  std::atomic<bool> present_{true};
  std::atomic<std::uint64_t> removals_{0};
  mutable std::mutex mutex_;  // guards the mutable state below
  std::string driver_;
  os::nvme::SmartLog smart_{};
  bool write_cache_enabled_ = false;
};

// The namespace disk of an NVMe controller's namespace, as the inbox driver shows it.
DiskConfig nvme_namespace_disk(const NvmeControllerConfig& controller,
                               const NvmeNamespaceConfig& ns);

}  // namespace vorna::sim
