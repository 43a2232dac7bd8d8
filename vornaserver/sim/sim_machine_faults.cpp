// The fault board of the simulated machine: each part puts its injectable
// calls on it under its name.
#include <fmt/format.h>

#include "vornaserver/platform/driver_requests.h"
#include "vornaserver/sim/opal/sim_opal_drive.h"
#include "vornaserver/sim/sim_machine.h"

namespace vorna::sim {
namespace {

// A storage device's request and transfer faults, as one part.
FaultBoard::Part storage_device_part(std::shared_ptr<StorageFaults> faults) {
  FaultBoard::Part part;
  for (const auto& n : kStorageRequestFaultNames) part.calls.emplace_back(n.name);
  for (const auto& n : kIoFaultNames) part.calls.emplace_back(n.name);
  std::tie(part.min_code, part.max_code) = FaultBoard::code_range<DWord>();
  constexpr std::size_t kRequests = std::size(kStorageRequestFaultNames);
  part.arm = [faults](std::string_view, const FaultRequest& f) {
    const auto code = FaultBoard::code_of<DWord>(f.code);
    if (f.call < kRequests) {
      faults->requests().fail(kStorageRequestFaultNames[f.call].call, code, f.times, f.after);
    } else {
      faults->io().fail(kIoFaultNames[f.call - kRequests].call, code, f.times, f.after);
    }
  };
  part.clear = [faults] {
    faults->requests().clear();
    faults->io().clear();
  };
  return part;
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

// The kernel driver's requests, by the names of the request table.
std::vector<FaultName<DWord>> driver_request_names() {
  std::vector<FaultName<DWord>> names;
  for (const auto& spec : driver::kRequests) names.push_back({spec.name.data(), spec.code});
  return names;
}

}  // namespace

void SimMachine::register_faults() {
  faults_.add("shell", kShellFaultNames, shell_->faults());
  faults_.add("file", host_file_part(handles_.host_file_faults()), true);
  faults_.add("registry", kRegistryFaultNames, registry_.faults());
  faults_.add("wmi", kWmiFaultNames, wmi_.faults());
  faults_.add("ipmi", kIpmiFaultNames, wmi_.ipmi().faults());
  faults_.add("device_tree", kDeviceTreeFaultNames, device_tree_.faults());
  faults_.add("volumes", kVolumeCallFaultNames, storage_->volume_faults());
  if (kernel_driver_) {
    static const auto kDriverNames = driver_request_names();
    faults_.add("kernel_driver", kDriverNames, kernel_driver_->faults());
  }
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
