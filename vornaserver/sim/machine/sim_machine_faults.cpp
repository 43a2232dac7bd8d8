// The fault board of the simulated machine: each part puts its injectable
// calls on it under its name.
#include <fmt/format.h>

#include <functional>

#include "vornaserver/platform/driver_requests.h"
#include "vornaserver/sim/machine/sim_machine.h"
#include "vornaserver/sim/opal/sim_opal_drive.h"

namespace vorna::sim {
namespace {

// Two tables of calls (of static storage), each armed on its own Faults, as
// one part: the first table's names, then the second's. `keep` owns the
// Faults when the board must keep them alive.
template <typename NamesA, typename FaultsA, typename NamesB, typename FaultsB>
FaultBoard::Part joined_part(NamesA a, FaultsA& faults_a, NamesB b, FaultsB& faults_b,
                             std::shared_ptr<const void> keep = nullptr) {
  FaultBoard::Part part;
  for (const auto& n : a) part.calls.emplace_back(n.name);
  for (const auto& n : b) part.calls.emplace_back(n.name);
  std::tie(part.min_code, part.max_code) = FaultBoard::code_range<DWord>();
  part.arm = [a, b, &faults_a, &faults_b, keep](std::string_view, const FaultRequest& f) {
    const auto code = FaultBoard::code_of<DWord>(f.code);
    if (f.call < a.size()) {
      faults_a.fail(a[f.call].call, code, f.times, f.after);
    } else {
      faults_b.fail(b[f.call - a.size()].call, code, f.times, f.after);
    }
  };
  part.clear = [&faults_a, &faults_b, keep] {
    faults_a.clear();
    faults_b.clear();
  };
  return part;
}

// A storage device's request and transfer faults, as one part.
FaultBoard::Part storage_device_part(const std::shared_ptr<StorageFaults>& faults) {
  return joined_part(std::span(kStorageRequestFaultNames), faults->requests(),
                     std::span(kIoFaultNames), faults->io(), faults);
}

// The kernel driver's requests, by the names of the request table, then what
// its virtual drives' namespaces meet ("vd_exported").
FaultBoard::Part kernel_driver_part(SimKernelDriver& driver) {
  static const auto kRequestNames = [] {
    std::vector<FaultName<DWord>> names;
    for (const auto& spec : driver::kRequests) names.push_back({spec.name.data(), spec.code});
    return names;
  }();
  return joined_part(std::span<const FaultName<DWord>>(kRequestNames), driver.faults(),
                     std::span(kNamespaceFaultNames), driver.namespace_faults());
}

// Host files: "file:<Windows path>" fails that file's calls; "file:*" every file's.
FaultBoard::Part host_file_part(HostFileFaults& faults) {
  FaultBoard::Part part;
  for (const auto& n : kHostFileFaultNames) part.calls.emplace_back(n.name);
  std::tie(part.min_code, part.max_code) = FaultBoard::code_range<DWord>();
  part.arm = [&faults](std::string_view target, const FaultRequest& f) {
    const std::string path = target == "*" ? std::string() : std::string(target);
    faults.fail({kHostFileFaultNames[f.call].call, path}, FaultBoard::code_of<DWord>(f.code), f.times,
                f.after);
  };
  part.clear = [&faults] { faults.clear(); };
  return part;
}

// The faults of one device's queue commands, found by the target's device
// name; null when there is no such device.
using QueueFaultsOf = std::function<NvmeQueueFaults*(std::string_view device)>;

// The commands a device takes from its I/O queues, as one keyed part:
// "<part>:<device>[@<first block>+<blocks>]". `device` is how the answer
// to a malformed target names the device, `kind` how it names one it does
// not know.
FaultBoard::Part queue_part(QueueFaultsOf faults_of, std::function<void()> clear_all, std::string device,
                            std::string kind) {
  FaultBoard::Part part;
  for (const auto& n : kQueueFaultNames) part.calls.emplace_back(n.name);
  std::tie(part.min_code, part.max_code) = FaultBoard::code_range<std::int64_t>();
  part.check = [faults_of, device, kind](std::string_view target, const FaultRequest& f) -> std::string {
    const auto t = read_queue_fault_target(target);
    if (!t) return fmt::format("target '{}' reads <{}>[@<first block>+<blocks>]", target, device);
    if (faults_of(t->controller) == nullptr) return fmt::format("no {} '{}'", kind, t->controller);
    return check_queue_fault_code(kQueueFaultNames[f.call].call, f.code);
  };
  part.arm = [faults_of](std::string_view target, const FaultRequest& f) {
    const auto t = read_queue_fault_target(target);
    NvmeQueueFaults* faults = t ? faults_of(t->controller) : nullptr;
    if (faults == nullptr) return;
    faults->fail({kQueueFaultNames[f.call].call, t->first_block, t->blocks}, f.code, f.times, f.after);
  };
  part.clear = std::move(clear_all);
  return part;
}

// The commands NVMe controllers take from their I/O queues:
// "nvme_queue:<controller id>[@<first block>+<blocks>]".
FaultBoard::Part nvme_queue_part(SimStorage& storage) {
  return queue_part(
      [&storage](std::string_view id) -> NvmeQueueFaults* {
        const auto controller = storage.nvme_controller(id);
        return controller ? &controller->queue_faults() : nullptr;
      },
      [&storage] {
        for (const auto& c : storage.nvme_controllers()) c->queue_faults().clear();
      },
      "controller id", "NVMe controller");
}

// The commands the kernel driver takes from the queues it serves for a disk
// registered as a block device, or for a fake drive:
// "block_queue:<disk id>|fake:<n>[@<first sector>+<sectors>]".
FaultBoard::Part block_queue_part(SimStorage& storage) {
  return queue_part(
      [&storage](std::string_view id) -> NvmeQueueFaults* {
        if (const auto number = fake_drive_number(id)) return &storage.fake_drive(*number)->queue_faults();
        const auto disk = storage.disk(id);
        return disk ? &disk->queue_faults() : nullptr;
      },
      [&storage] {
        for (const auto& d : storage.disks()) d->queue_faults().clear();
        for (std::uint32_t n = 0; n < kFakeDriveStores; ++n) storage.fake_drive(n)->queue_faults().clear();
      },
      "disk id or fake:<n>", "disk or fake drive");
}

}  // namespace

void SimMachine::register_faults() {
  faults_.add("shell", kShellFaultNames, shell_->faults());
  faults_.add("file", host_file_part(handles_.host_file_faults()), true);
  faults_.add("nvme_queue", nvme_queue_part(*storage_), true);
  faults_.add("block_queue", block_queue_part(*storage_), true);
  faults_.add("registry", kRegistryFaultNames, registry_.faults());
  faults_.add("wmi", kWmiFaultNames, wmi_.faults());
  faults_.add("ipmi", kIpmiFaultNames, wmi_.ipmi().faults());
  faults_.add("device_tree", kDeviceTreeFaultNames, device_tree_.faults());
  faults_.add("volumes", kVolumeCallFaultNames, storage_->volume_faults());
  if (kernel_driver_) faults_.add("kernel_driver", kernel_driver_part(*kernel_driver_));
  // Device ids keep to a safe character set without ':' and never take a
  // fixed part's name (the description is refused), so each adds.
  for (const auto& c : storage_->nvme_controllers()) {
    faults_.add(c->id(), storage_device_part(c->faults()));
    if (c->opal()) faults_.add("opal:" + c->id(), kOpalFaultNames, c->opal()->faults());
  }
  for (const auto& d : storage_->disks()) {
    if (!d->controller()) faults_.add(d->id(), storage_device_part(d->faults()));
  }
  for (const auto& v : storage_->volumes()) {
    const std::string guid = v->name().substr(v->name().find('{'));
    faults_.add("volume:" + guid, kVolumeFaultNames, v->faults());
  }
  faults_.add("gpu", gpu_fault_names(), gpu_->faults());
  faults_.add("service_manager", kServiceFaultNames, services_.faults());
  faults_.add("console", kConsoleFaultNames, console_.faults());
  faults_.add("device_notify", kNotifyFaultNames, device_notify_.faults());
  faults_.add("message_windows", kWindowFaultNames, windows_.faults());
}

}  // namespace vorna::sim
