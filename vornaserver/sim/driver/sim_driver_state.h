// What the simulated kernel driver keeps between requests. The request models
// read and change it under the driver's lock; other parts of the machine
// reach it through SimKernelDriver::with_state.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "vornaserver/platform/driver_records.h"
#include "vornaserver/platform/os/types.h"
#include "vornaserver/sim/driver/sim_dma_memory.h"
#include "vornaserver/sim/faults/faults.h"

namespace vorna::sim {

class SimDeviceTree;
class SimPciBus;

using driver::Byte;
using os::DWord;

// Whether a member reset may name `dg_id`: one of the four groups the GPU
// serves, or none (all ones) for a drive outside any group.
constexpr bool member_reset_group(std::uint32_t dg_id) {
  return dg_id < 4 || dg_id == ~std::uint32_t{0};
}

// The driver's 32 instance ids, shared by fake drives (ALLOC_ID), block
// devices (BLK_CREATE) and attached NVMe controllers.
class InstanceIds {
 public:
  enum class Owner { kFree, kFake, kBlock, kController };
  static constexpr std::uint32_t kCount = 32;

  // The lowest free id, now owned by `owner`; nullopt when all are taken.
  std::optional<std::uint32_t> allocate(Owner owner);
  // Frees `id` when `owner` holds it.
  bool release(std::uint32_t id, Owner owner);
  Owner owner(std::uint32_t id) const { return id < kCount ? owners_[id] : Owner::kFree; }
  size_t in_use() const;

 private:
  std::array<Owner, kCount> owners_{};
};

// The storage behind a controller, for internal I/O.
class ControllerStorage {
 public:
  virtual ~ControllerStorage() = default;
  virtual DWord read(std::uint64_t offset, std::span<Byte> out) = 0;
  virtual DWord write(std::uint64_t offset, std::span<const Byte> data) = 0;
  // Deallocates [offset, offset + length): it reads as zeros afterwards.
  virtual DWord zero(std::uint64_t offset, std::uint64_t length);
};

// A drive's security protocol responder (a self-encrypting drive).
class SecurityResponder {
 public:
  virtual ~SecurityResponder() = default;
  virtual DWord send(std::uint8_t protocol, std::uint16_t com_id, std::span<const Byte> payload) = 0;
  virtual DWord receive(std::uint8_t protocol, std::uint16_t com_id, std::span<Byte> out) = 0;
  // Why the drive refuses data transfers now (a locked range), or 0.
  virtual DWord io_error(bool write) const { return 0; }
};

// A local NVMe controller bound to the product driver.
struct SimController {
  // What a query answers once the driver knows the controller; the driver
  // fills in the instance itself.
  driver::ControllerRecord identity;
  // Queries answered with capacity 0 before the driver knows the controller.
  int queries_before_known = 0;
  std::optional<std::uint32_t> instance;
  bool disabled = false;  // until the next reset
  int resets = 0;
  int disables = 0;
  int deallocations = 0;  // whole-drive trims
  std::optional<driver::DoorbellForwardRecord> doorbell_forwarding;
  int doorbell_setups = 0;
  int doorbell_clears = 0;
  std::shared_ptr<ControllerStorage> storage;
  // A self-encrypting drive's TCG side, put behind the security requests
  // for the instance while the controller holds one.
  std::shared_ptr<SecurityResponder> security;
};

struct SimBlockDevice {
  os::WString pdo_name;
  int resets = 0;
};

// A fake drive (an instance ALLOC_ID handed out): the driver keeps its
// blocks itself, in its store `number`, the lowest not held by another fake
// drive when the id was handed out (so a fake drive finds its blocks again
// after the driver starts afresh, whichever instance it gets).
struct SimFakeDrive {
  std::uint32_t number = 0;
};

struct SimDriveGroup {
  driver::DriveGroupRecord created;
  std::optional<driver::DriveGroupResumeRecord> resumed;
  int resets = 0;
  // Which creation of the group's queues is current (create and reset make
  // them anew); unique among the driver's groups.
  std::uint64_t queues = 0;
};

struct SimVirtualDrive {
  driver::VirtualDriveRecord record;
  std::uint32_t ready = 0;  // as created, then as resumed
};

// Where the namespaces of the driver's virtual drives show as disks: a
// created virtual drive arrives as a disk, a destroyed one leaves.
class NamespaceDisks {
 public:
  virtual ~NamespaceDisks() = default;
  // 0, or the Windows error that refuses the virtual drive's creation.
  virtual DWord arrive(const driver::VirtualDriveRecord& vd) = 0;
  virtual void leave(std::uint32_t vd_key) = 0;
};

// What a virtual drive's destroy can meet besides a malformed request: its
// namespace still exported over the fabric (the drive and its disk stay).
enum class NamespaceCall { kDestroyExported };

inline constexpr FaultName<NamespaceCall> kNamespaceFaultNames[] = {
    {"vd_exported", NamespaceCall::kDestroyExported},
};

// Memory the driver owns, by physical address, and what it mapped of it.
struct MemoryRegion {
  std::uint64_t physical = 0;
  Byte* host = nullptr;  // where the region lives in this process
  std::uint64_t length = 0;
};

struct DriverState {
  std::string version;
  std::uint32_t cpu_count = 0;
  InstanceIds ids;
  std::map<std::string, SimController> controllers;  // by NQN
  std::map<std::uint32_t, SimBlockDevice> block_devices;  // by instance
  std::map<std::uint32_t, SimFakeDrive> fake_drives;       // by instance
  std::map<std::uint32_t, SimDriveGroup> drive_groups;     // by dg id
  std::uint64_t group_queue_creations = 0;
  std::map<std::uint32_t, SimVirtualDrive> virtual_drives;  // by virtual-drive key
  std::set<std::string> forced_kernel_memory;  // NQNs
  std::map<std::string, std::uint32_t> dg_id_of_nqn;
  driver::TestInfoRecord counters;
  std::vector<MemoryRegion> memory;
  // The DMA pools, preallocated buffers and controller register spaces.
  std::shared_ptr<SimDmaMemory> dma;
  // By process address: a DMA space makes and drops thousands of them.
  std::multimap<std::uint64_t, driver::MapRecord> mappings;
  std::map<std::uint32_t, std::shared_ptr<SecurityResponder>> security;  // by instance
  // Null on a machine without storage: virtual drives then show no disk.
  std::shared_ptr<NamespaceDisks> namespace_disks;
  // Thread-safe on its own, so the driver hands it out without its lock.
  Faults<NamespaceCall, DWord> namespace_faults;

  SimDeviceTree* devices = nullptr;
  SimPciBus* pci = nullptr;

  // Told, under the driver's lock, when a controller's I/O queues are
  // created anew (it is attached, reset, or its doorbells move); null when
  // nothing serves the queues.
  std::function<void(const std::string& nqn, const SimController& controller)> io_queues_created;

  // Told, under the driver's lock, when the driver creates anew the I/O
  // queues it serves itself, those of block device or fake drive
  // `instance`; null when nothing serves them.
  std::function<void(const DriverState& state, std::uint32_t instance)> member_queues_created;

  SimController* controller_by_instance(std::uint32_t instance);
  // Tells io_queues_created about `controller` (one of `controllers`).
  void create_io_queues(const SimController& controller);
  // Tells member_queues_created about `instance`.
  void create_member_queues(std::uint32_t instance);
};

}  // namespace vorna::sim
