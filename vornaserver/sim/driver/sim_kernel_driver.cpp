/*
 * Builds the simulated driver, registers its adapter in the device tree, and turns each device
 * control on the adapter's interface into a call to the model stored for its request code.
 * create() constructs the driver, installs every area's models, then adds the adapter with one
 * storage-port interface; each open of that interface yields a DriverEndpoint that forwards ioctls
 * to control(). control() checks the code, presence, buffers, envelope and sizes, then injected
 * faults, before running the model on the shared DriverState under mutex_. A transfer a model
 * defers runs after the lock is released, so transfers of many requests can overlap.
 */
#include "vornaserver/sim/driver/sim_kernel_driver.h"

#include <optional>

#include "vornaserver/sim/driver/sim_driver_dma.h"
#include "vornaserver/sim/windows/sim_device_tree.h"

namespace vorna::sim {
namespace {

// received_ keeps this many envelopes; the next one drops the oldest.
constexpr size_t kReceivedKept = 256;
// The setup class of storage adapters.
constexpr os::Guid kScsiAdapterClass{0x4D36E97B, 0xE325, 0x11CE,
                                     {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// What a handle on the adapter's interface stands for.
class DriverEndpoint final : public SimObject {
 public:
  // The shared_ptr keeps the driver alive for as long as any handle is open.
  explicit DriverEndpoint(std::shared_ptr<SimKernelDriver> driver) : driver_(std::move(driver)) {}
  // overlapped is ignored: whether a request completes pending comes from the driver's options.
  IoResult ioctl(DWord code, const void* in, DWord in_size, void* out, DWord out_size,
                 bool overlapped) override {
    return driver_->control(code, in, in_size, out, out_size);
  }

 private:
  std::shared_ptr<SimKernelDriver> driver_;
};

}  // namespace

std::optional<KernelDriverOptions> SimKernelDriver::read_options(const YAML::Node& section,
                                                                DescriptionErrors& errors) {
  if (!section) return std::nullopt;
  KernelDriverOptions options;
  // Each key falls back to the option's current default; a bad value is recorded in errors, and
  // the options are still returned.
  read_section_map(section, "kernel_driver", errors, [&](DescriptionMap& m) {
    options.present = m.flag("present", options.present);
    options.instance_id = m.text("instance_id", options.instance_id);
    options.description = m.text("description", options.description);
    options.interface_path = m.text("interface_path", options.interface_path);
    options.interface_active = m.flag("interface_active", options.interface_active);
    options.version = m.text("version", options.version);
    if (options.version.size() >= driver::VersionRecord::kSize) {
      m.fail("version", "the version text has at most 63 bytes");
    }
    options.cpu_count = m.number<std::uint32_t>("cpu_count", options.cpu_count);
    options.discovery_queries = m.number<int>("discovery_queries", options.discovery_queries);
    if (options.discovery_queries < 0) m.fail("discovery_queries", "is negative");
    // Any text but these two is reported, and only "pending" sets pending.
    const auto completion = m.text("completion", "immediate");
    if (completion != "immediate" && completion != "pending") {
      m.fail("completion", "completion is 'immediate' or 'pending'");
    }
    options.pending = completion == "pending";
    m.map("dma", [&](DescriptionMap& dma) { read_dma_layout(dma, &options.dma); });
    options.export_virtual_drives = m.flag("export_virtual_drives", options.export_virtual_drives);
    options.vd_io_timeout_ms = m.number<std::uint32_t>("vd_io_timeout_ms", options.vd_io_timeout_ms);
  });
  return options;
}

SimKernelDriver::SimKernelDriver(KernelDriverOptions options, SimDeviceTree& devices,
                                 SimPciBus& pci)
    : options_(std::move(options)), devices_(devices), present_(options_.present) {
  state_.version = options_.version;
  state_.cpu_count = options_.cpu_count;
  state_.devices = &devices;
  state_.pci = &pci;
  state_.dma = std::make_shared<SimDmaMemory>(options_.dma);
  // Arms a fault that refuses every exported-namespace destroy with kBusy until it is cleared.
  if (options_.export_virtual_drives) {
    state_.namespace_faults.fail(NamespaceCall::kDestroyExported, driver_error::kBusy, kAlways);
  }
}

std::shared_ptr<SimKernelDriver> SimKernelDriver::create(const KernelDriverOptions& options,
                                                         SimDeviceTree& devices, SimPciBus& pci,
                                                         std::string* error) {
  std::shared_ptr<SimKernelDriver> driver(new SimKernelDriver(options, devices, pci));
  install_member_models(*driver);
  install_nvme_models(*driver);
  install_group_models(*driver);
  install_system_models(*driver);
  install_memory_models(*driver);
  install_dma_models(*driver);
  install_io_models(*driver);

  SimDeviceSpec adapter;
  adapter.instance_id = options.instance_id;
  adapter.setup_class = kScsiAdapterClass;
  adapter.present = options.present;
  adapter.properties[os::devpkey::kDeviceDesc] = PropertyValue::string(options.description);
  // Weak, so the device tree's open callback does not keep the driver alive; once it is gone,
  // opens fail with file-not-found.
  std::weak_ptr<SimKernelDriver> weak = driver;
  adapter.interfaces.push_back(SimInterfaceSpec{
      os::interface_class::kStoragePort, options.interface_path, options.interface_active,
      [weak](const OpenRequest&, DWord* open_error) -> std::shared_ptr<SimObject> {
        if (auto d = weak.lock()) return std::make_shared<DriverEndpoint>(d);
        *open_error = os::err::kFileNotFound;
        return nullptr;
      }});
  // On failure the only owner is this local, so the driver is destroyed.
  if (!devices.add_device(std::move(adapter), error)) return nullptr;
  return driver;
}

IoResult SimKernelDriver::control(DWord control_code, const void* in, DWord in_size, void* out,
                                  DWord out_size) {
  if (control_code != driver::kMiniportProcessServiceIrp) {
    return IoResult::fail(os::err::kInvalidFunction);
  }
  std::unique_lock lock(mutex_);
  std::optional<ChangeCount> changed;
  // Each call, early failures included, bumps state_changes_ once; changed is declared after lock,
  // so it counts before the lock is released.
  changed.emplace(state_changes_);
  const bool pending = options_.pending;
  auto finish = [&](DriverAnswer a) {
    // pending is read once under the lock, and a failure always reports zero bytes transferred.
    return IoResult{a.error, a.error == os::err::kSuccess ? a.transferred : 0, pending};
  };
  if (!present_) return finish(DriverAnswer::fail(os::err::kDeviceNotConnected));
  if (in == nullptr || (out == nullptr && out_size != 0)) {
    return finish(DriverAnswer::fail(os::err::kInvalidParameter));
  }
  const std::span<const Byte> input(static_cast<const Byte*>(in), in_size);
  // Only requests that pass the presence and buffer checks are recorded, and they are recorded
  // before parsing, so malformed envelopes appear in received().
  received_.emplace_back(input.begin(), input.end());
  if (received_.size() > kReceivedKept) received_.pop_front();

  const auto envelope = driver::Envelope::parse(input);
  const driver::RequestSpec* spec = envelope ? driver::find_request(envelope->code) : nullptr;
  if (spec == nullptr || !driver::sizes_match(*spec, envelope->payload, out_size)) {
    return finish(DriverAnswer::fail(os::err::kInvalidParameter));
  }
  // An injected fault fails the request before handled_ counts it, so handled() leaves faulted
  // requests out.
  if (const auto error = faults_.take(spec->code)) return finish(DriverAnswer::fail(*error));
  ++handled_[spec->code];
  const auto model = models_.find(spec->code);
  // A well-formed request with no model is still counted in handled_.
  if (model == models_.end()) return finish(DriverAnswer::fail(driver_error::kNotModelled));
  const DriverRequest request{spec->code, envelope->payload,
                              std::span<Byte>(static_cast<Byte*>(out), out_size)};
  DriverAnswer answer = model->second(state_, request);
  if (answer.transfer) {
    auto transfer = std::move(answer.transfer);
    // Counts the change while the lock is still held, then drops the lock; the transfer's answer
    // replaces the model's.
    changed.reset();
    lock.unlock();
    answer = transfer();
  }
  return finish(answer);
}

void SimKernelDriver::set_model(DWord code, RequestModel model) {
  std::lock_guard lock(mutex_);
  models_[code] = std::move(model);
}

void SimKernelDriver::set_pending(bool pending) {
  std::lock_guard lock(mutex_);
  options_.pending = pending;
}

void SimKernelDriver::set_present(bool present) {
  {
    std::lock_guard lock(mutex_);
    present_ = present;
  }
  // The device tree is updated outside the driver's lock.
  devices_.set_present(options_.instance_id, present);
}

void SimKernelDriver::set_interface_active(bool active) {
  devices_.set_interface_active(options_.interface_path, active);
}

std::vector<std::vector<Byte>> SimKernelDriver::received() const {
  std::lock_guard lock(mutex_);
  return {received_.begin(), received_.end()};
}

int SimKernelDriver::handled(DWord code) const {
  std::lock_guard lock(mutex_);
  auto it = handled_.find(code);
  return it == handled_.end() ? 0 : it->second;
}

}  // namespace vorna::sim
