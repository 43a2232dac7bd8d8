// A disk as the host's storage stack presents it: a SCSI disk, or the disk
// the inbox NVMe driver makes of an NVMe namespace. It answers the storage
// property queries (device descriptor, device identification), the disk
// length, trim, and raw transfers on its sparse backing; protocol requests
// go to its NVMe controller when it has one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vornaserver/sim/storage/sim_backing.h"
#include "vornaserver/sim/storage/sim_nvme_queue_faults.h"
#include "vornaserver/sim/storage/sim_storage_faults.h"
#include "vornaserver/sim/storage/sim_storage_log.h"

namespace vorna::sim {

class SimNvmeController;

// One identifier of the device-identification data.
struct DiskIdentifier {
  std::uint32_t code_set = 0;
  std::uint32_t type = 0;
  std::uint32_t association = 0;
  std::vector<std::uint8_t> bytes;
};

struct DiskConfig {
  std::string id;              // the description's name of the disk
  std::string interface_path;  // "\\?\scsi#disk&ven_...#{53f56307-...}"
  std::string instance_id;     // "SCSI\DISK&VEN_...\..."
  std::string friendly_name;
  std::string pdo_name;        // "\Device\000000NN"
  // The device descriptor's texts (zero-terminated, as given).
  std::string vendor;
  std::string product;
  std::string revision;
  std::string serial;
  std::uint32_t bus_type = 0;
  std::vector<DiskIdentifier> identifiers;
  std::uint64_t size = 0;
  std::uint32_t sector_size = 512;
  std::int32_t disk_number = -1;
  std::uint16_t numa_node = 0;
  bool supports_trim = false;
  bool rotational = false;  // the seek-penalty property's answer
  // Where the disk's reads and writes go instead of its backing file (a
  // virtual drive's namespace: through the kernel driver's queues); the
  // transfer is whole sectors inside the disk. Unset: the backing file.
  std::function<IoResult(bool write, std::uint64_t offset, void* buffer, DWord length)> data_path;
};

class SimDisk : public std::enable_shared_from_this<SimDisk> {
 public:
  SimDisk(DiskConfig config, std::shared_ptr<SparseBacking> backing,
          std::shared_ptr<StorageFaults> faults,
          std::shared_ptr<SimNvmeController> controller = nullptr, std::uint32_t nsid = 0);

  const DiskConfig& config() const { return config_; }
  const std::string& id() const { return config_.id; }
  std::uint64_t size() const { return config_.size; }
  // Gone when removed itself or when its controller was removed.
  bool present() const;
  void set_present(bool present) {
    if (present_.exchange(present) && !present) count_removal();
  }
  // How often the disk went away, on its own or with its controller: one
  // that comes back is a new device to whoever held it.
  std::uint64_t removals() const { return removals_; }
  void count_removal() { ++removals_; }
  // What the disk answers when asked whether it pays for seeks.
  bool rotational() const { return rotational_; }
  void set_rotational(bool rotational) { rotational_ = rotational; }
  // Whether Windows shows the disk: present and, for an NVMe namespace, its
  // controller bound to the inbox driver.
  bool visible() const;
  const std::shared_ptr<SimNvmeController>& controller() const { return controller_; }
  std::uint32_t nsid() const { return nsid_; }
  SparseBacking& backing() { return *backing_; }
  const std::shared_ptr<SparseBacking>& backing_file() const { return backing_; }
  const std::shared_ptr<StorageFaults>& faults() const { return faults_; }
  // Faults of the commands the kernel driver takes from the I/O queues it
  // serves for the disk, while the disk is registered as a block device.
  NvmeQueueFaults& queue_faults() { return queue_faults_; }

  // A storage request sent to the disk (through a disk or volume handle).
  IoResult request(DWord code, const void* in, DWord in_size, void* out, DWord out_size);
  // A raw transfer at a byte offset: sector aligned, starting inside the disk;
  // one that runs past the end moves the bytes up to the end.
  IoResult transfer(bool write, std::uint64_t offset, void* buffer, DWord length);

  // A new handle object on the disk, opened with `access`.
  std::shared_ptr<SimObject> open(DWord access = os::access::kGenericRead |
                                                 os::access::kGenericWrite);

  // Disk attributes (offline, read-only), as the host's disk driver keeps
  // them until the disk goes away. A read-only disk refuses writes (19); the
  // volumes on an offline disk are gone from the host's view.
  std::uint64_t attributes() const { return attributes_; }
  bool offline() const;
  bool read_only() const;
  void set_log(std::shared_ptr<StorageLog> log) { log_ = std::move(log); }

  // The answers to the two property queries, whole (callers copy what fits).
  std::vector<std::uint8_t> device_descriptor() const;
  std::vector<std::uint8_t> device_id_descriptor() const;

 private:
  IoResult query_property(const void* in, DWord in_size, void* out, DWord out_size);
  IoResult manage_data_set(const void* in, DWord in_size);
  IoResult device_number(void* out, DWord out_size) const;
  IoResult set_attributes(const void* in, DWord in_size);

  DiskConfig config_;
  std::shared_ptr<SparseBacking> backing_;
  std::shared_ptr<StorageFaults> faults_;
  std::shared_ptr<SimNvmeController> controller_;
  std::uint32_t nsid_;
  std::atomic<bool> present_{true};
  std::atomic<std::uint64_t> removals_{0};
  NvmeQueueFaults queue_faults_;
  std::atomic<bool> rotational_{config_.rotational};
  std::atomic<std::uint64_t> attributes_{0};
  std::shared_ptr<StorageLog> log_;
};

}  // namespace vorna::sim
