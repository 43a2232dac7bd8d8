/*
 * Sets up one GPU for the engine and tracks the host memory it maps into that GPU's address space.
 * Create selects the device, retains its primary context, and checks its properties, limits,
 * kernel symbols and shared memory; only when all pass does it hand the context to a GPUDevice,
 * whose destructor releases it. MapHostMemory maps kernel memory through the driver, registers it
 * with the GPU runtime and records it in mappings_ under its kernel address. UnmapHostMemory
 * undoes a mapping at once, while QueueUnmap defers it to ProcessUnmapQueue. Every shown method
 * that touches the two tables holds mutex_.
 */
#include "vornaserver/gpu/gpu_device.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "vornaserver/gpu/rt/gpu_api.h"
#include "vornaserver/gpu/rt/uuid_text.h"
#include "vornaserver/platform/driver_ioctls.h"
#include "vornaserver/platform/exec.h"
#include "vornaserver/platform/os/error_codes.h"

namespace vorna {

// Written by Create from the device's multiprocessor count as soon as the properties are read,
// even when a later check then fails; it stays 0 until then.
std::int32_t gpu_sm_count = 0;

namespace {

using gpu_rt::api;
namespace err = gpu_rt::err;

// Driver versions below this skip the peer-to-peer token probe, and BAR1 counts as unusable.
constexpr int kFirstDriverWithoutPageReleaseBug = 11040;
// Size of the device allocation whose peer-to-peer tokens are requested; it is freed right after.
constexpr std::size_t kBar1ProbeBytes = 1024;
// Create raises the device stack limit to this only when it is lower; a larger limit is kept as it
// is.
constexpr std::size_t kMinStackSize = 4096;
// Both the default and the opt-in per-block shared-memory limits must reach this, or Create fails.
constexpr int kMinSharedMemoryPerBlock = 49152;
// Used to pick the doorbell page out of a mapped I/O region in MapHostMemory.
constexpr std::uint64_t kPage = 4096;

// Compute capability majors that Create accepts; any other major makes it return nullptr.
bool supported_major(int major) { return major == 6 || major == 7 || major == 8 || major == 12; }

const void* as_ptr(std::uint64_t address) { return reinterpret_cast<const void*>(address); }
void* as_mutable_ptr(std::uint64_t address) { return reinterpret_cast<void*>(address); }

// Releases the primary context when creation fails after retaining it.
class PrimaryContextGuard {
 public:
  explicit PrimaryContextGuard(int device) : device_(device) {}
  // Runs on every early return of Create after the retain succeeded. keep() is called just before
  // a GPUDevice takes over the context, and the GPUDevice destructor then does the release
  // instead.
  ~PrimaryContextGuard() {
    if (!kept_) api().cu_device_primary_ctx_release(device_);
  }
  void keep() { kept_ = true; }

 private:
  int device_;
  bool kept_ = false;
};

// Whether the GPU's BAR1 aperture could serve for DMA. Never ends the
// creation; on this platform the answer always ends as false.
bool probe_bar1(const VornaHandlePtr& handle, std::uint32_t domain, std::uint32_t bus,
                std::uint32_t device) {
  auto& gpu = api();
  bool usable = false;
  int version = 0;
  if (const auto e = gpu.driver_get_version(&version); e != err::kSuccess) {
    spdlog::error("Failed to get driver version: {}", e);
  } else if (version < kFirstDriverWithoutPageReleaseBug) {
    spdlog::info("Driver have page release bug: {}", version);
  } else {
    gpu_rt::DevicePtr probe = 0;
    if (const auto r = gpu.cu_mem_alloc(&probe, kBar1ProbeBytes); r != gpu_rt::drv::kSuccess) {
      spdlog::error("Failed to allocate device memory: {}", r);
    } else {
      gpu_rt::P2pTokens tokens;
      // Usable only when the runtime hands out peer-to-peer tokens for the probe allocation.
      usable = gpu.cu_pointer_get_p2p_tokens(&tokens, probe) == gpu_rt::drv::kSuccess;
      gpu.cu_mem_free(probe);
    }
  }
  spdlog::info("GPU BAR1 support: {}", usable);
  if (usable) {
    std::uint64_t base = 0, size = 0;
    // Only a probe that got tokens reaches this platform call; the base and size it fills in are
    // not kept.
    if (platform_unsupported(handle.get(), domain, bus, device, &base, &size) != 0) {
      spdlog::warn("Failed to setup bar1 support, disable bar1 support");
      usable = false;
    }
  }
  return usable;
}

}  // namespace

// Hex fields are padded to 4, 2 and 2 digits, with function 0 always: domain 0, bus 0x3b, device 0
// gives 0000:3b:00.0.
std::string gpu_pci_text(std::uint32_t domain, std::uint32_t bus, std::uint32_t device) {
  return fmt::format("{:04x}:{:02x}:{:02x}.0", domain, bus, device);
}

std::shared_ptr<GPUDevice> GPUDevice::Create(const VornaHandlePtr& handle, std::int32_t device_index) {
  auto& gpu = api();
  if (gpu.set_device(device_index) != err::kSuccess) {
    spdlog::error("Failed to set current CUDA device");
    return nullptr;
  }
  // The flags are set between two selections of the device; the map-host flag is what lets
  // host_get_device_pointer in MapHostMemory return device pointers for registered host memory.
  if (const auto e = gpu.set_device_flags(gpu_rt::kDeviceMapHost); e != err::kSuccess) {
    spdlog::error("Failed to set device flag: {}", e);
    return nullptr;
  }
  if (gpu.set_device(device_index) != err::kSuccess) {
    spdlog::error("Failed to set current CUDA device");
    return nullptr;
  }
  int cu_device = 0;
  if (gpu.cu_device_get(&cu_device, device_index) != gpu_rt::drv::kSuccess) {
    spdlog::error("Failed to get CUdevice");
    return nullptr;
  }
  if (gpu.cu_device_primary_ctx_retain(cu_device) != gpu_rt::drv::kSuccess) {
    spdlog::error("Failed to retain primary context");
    return nullptr;
  }
  // From here on, every return of nullptr releases the retained primary context through the guard.
  PrimaryContextGuard context(cu_device);

  gpu_rt::DeviceProperties props;
  if (gpu.get_device_properties(&props, device_index) != err::kSuccess) {
    spdlog::error("Failed to get CUDA device properties");
    return nullptr;
  }
  Identity id;
  id.device_index = device_index;
  id.pci_domain = static_cast<std::uint32_t>(props.pci_domain_id);
  id.pci_bus = static_cast<std::uint32_t>(props.pci_bus_id);
  id.pci_device = static_cast<std::uint32_t>(props.pci_device_id);
  const std::string pci_text = gpu_pci_text(id.pci_domain, id.pci_bus, id.pci_device);
  id.uuid_text = gpu_rt::gpu_uuid_text(props.uuid);
  gpu_rt::NvmlDevice nvml_device = 0;
  // The NVML handle is only checked here and not kept; GetClock looks it up again by the same UUID
  // text.
  if (gpu.nvml_device_get_handle_by_uuid(id.uuid_text, &nvml_device) != gpu_rt::nvml::kSuccess) {
    spdlog::error("Failed to get NVML Device");
    return nullptr;
  }

  // The BAR1 result never fails Create; it is only recorded in the identity.
  id.bar1_supported = probe_bar1(handle, id.pci_domain, id.pci_bus, id.pci_device);
  gpu_sm_count = props.multi_processor_count;

  // The device code exists for compute capability 7.5 only.
  if (!supported_major(props.major)) {
    spdlog::error("Unsupported compute capability: {}.{}", props.major, props.minor);
    return nullptr;
  }

  std::size_t stack_size = 0;
  if (gpu.device_get_limit(&stack_size, gpu_rt::Limit::kStackSize) != err::kSuccess) {
    spdlog::error("Unable to get Stack Size");
    return nullptr;
  }
  if (stack_size < kMinStackSize &&
      gpu.device_set_limit(gpu_rt::Limit::kStackSize, kMinStackSize) != err::kSuccess) {
    spdlog::error("Unable to set Stack Size");
    return nullptr;
  }

  // The device addresses of cc_event_nr and cc_event_list are stored in the identity; a symbol
  // that cannot be found fails Create.
  if (const auto e = gpu.get_symbol_address(&id.cc_event_nr_address, gpu_rt::DevSymbol::cc_event_nr);
      e != err::kSuccess) {
    spdlog::error("Unable to get symbol address of cc_event_nr, {}", gpu.get_error_string(e));
    return nullptr;
  }
  if (const auto e = gpu.get_symbol_address(&id.cc_event_list_address, gpu_rt::DevSymbol::cc_event_list);
      e != err::kSuccess) {
    spdlog::error("Unable to get symbol address of cc_event_list, {}", gpu.get_error_string(e));
    return nullptr;
  }

  int shared = 0, shared_optin = 0;
  if (gpu.device_get_attribute(&shared, gpu_rt::DeviceAttr::kMaxSharedMemoryPerBlock, device_index) !=
      err::kSuccess) {
    spdlog::error("Failed to get MaxSharedMemoryPerBlock attribute");
    return nullptr;
  }
  if (gpu.device_get_attribute(&shared_optin, gpu_rt::DeviceAttr::kMaxSharedMemoryPerBlockOptin,
                               device_index) != err::kSuccess) {
    spdlog::error("Failed to get MaxSharedMemoryPerBlockOptin attribute");
    return nullptr;
  }
  spdlog::info("MaxSharedMemoryPerBlock={}, MaxSharedMemoryPerBlockOptin={}", shared, shared_optin);
  if (shared < kMinSharedMemoryPerBlock || shared_optin < kMinSharedMemoryPerBlock) {
    spdlog::error("Not enough shared memory");
    return nullptr;
  }

  spdlog::info("GPU PCI Device: {}", pci_text);
  // Only at this point does the guard give up the context.
  context.keep();
  return std::shared_ptr<GPUDevice>(new GPUDevice(id, handle));
}

GPUDevice::GPUDevice(const Identity& id, VornaHandlePtr handle)
    : id_(id), handle_(std::move(handle)) {}

// Releases the primary context that Create retained. When the CUdevice cannot be looked up again,
// it logs and returns without releasing.
GPUDevice::~GPUDevice() {
  ProcessUnmapQueue();
  // Mappings still in the table belong to their owners, who undo them first.
  int cu_device = 0;
  if (api().cu_device_get(&cu_device, id_.device_index) != gpu_rt::drv::kSuccess) {
    spdlog::error("Failed to get CUdevice");
    return;
  }
  spdlog::debug("GPUDevice releasing primary ctx");
  api().cu_device_primary_ctx_release(cu_device);
}

// Returns 0, or -EIO when the runtime cannot make this device current.
int GPUDevice::SelectDevice() {
  if (const auto e = api().set_device(id_.device_index); e != err::kSuccess) {
    spdlog::error("Failed to set current CUDA device: {}", e);
    return -os::kEIO;
  }
  return 0;
}

// A kernel address already mapped with the same length returns the recorded mapping and drops any
// pending queued unmap of it, so the deferred unmap no longer undoes it. A different length
// returns an empty DmaAddr. The DmaAddr holds the user address, the device pointer and the kernel
// address.
DmaAddr GPUDevice::MapHostMemory(std::uint64_t kernel, std::uint64_t length, bool is_memory) {
  std::lock_guard lock(mutex_);
  if (auto it = mappings_.find(kernel); it != mappings_.end()) {
    const Mapping& m = it->second;
    if (m.length != length) {
      spdlog::error("GPUDevice: {:p}~{} already mapped with different len {}", as_ptr(kernel), length,
                    m.length);
      return {};
    }
    spdlog::debug("GPUDevice: {:p}~{} already mapped", as_ptr(kernel), length);
    unmap_queue_.erase(kernel);
    return DmaAddr{m.user, m.device, kernel};
  }

  void* mapped = ioctl_map_addr(handle_, kernel, length);
  if (mapped == nullptr) {
    spdlog::error("GPUDevice: failed to mmap {:p}", as_ptr(kernel));
    return {};
  }
  const auto mapped_address = reinterpret_cast<std::uint64_t>(mapped);

  // Of I/O memory longer than a page only the second page is registered: the
  // doorbells of a controller's register space.
  std::uint64_t user = mapped_address;
  // For a 16 KiB register region, user becomes the mapped start plus 4096 and only 4096 bytes are
  // registered; mapped_address keeps the start for the later driver unmap.
  std::uint64_t registered_length = length;
  if (!is_memory && length > kPage) {
    user += kPage;
    registered_length = kPage;
  }
  unsigned flags = gpu_rt::host_register_flag::kPortable | gpu_rt::host_register_flag::kMapped;
  if (!is_memory) flags |= gpu_rt::host_register_flag::kIoMemory;

  auto& gpu = api();
  gpu_rt::DevicePtr device = 0;
  bool registered = false;
  // When registration succeeds but no device pointer is returned, the memory is unregistered
  // before the driver mapping is undone below.
  if (const auto e = gpu.host_register(as_mutable_ptr(user), registered_length, flags); e != err::kSuccess) {
    spdlog::error("Can not register host address: {:p}, rc = {}", as_ptr(user), e);
  } else if (const auto e2 = gpu.host_get_device_pointer(&device, as_mutable_ptr(user), 0);
             e2 != err::kSuccess) {
    gpu.host_unregister(as_mutable_ptr(user));
    spdlog::error("Failed to get device pointer for: {:p}, rc = {}", as_ptr(user), e2);
  } else {
    registered = true;
  }
  if (!registered) {
    spdlog::error("GPUDevice: failed to register host mem {:p}: phy={:p}, len={}", as_ptr(user),
                  as_ptr(kernel), length);
    // The driver unmaps exactly what it mapped.
    ioctl_unmap_addr(handle_, kernel, mapped, length);
    return {};
  }
  // Serials only grow, so two mappings made at one kernel address never carry equal serials.
  mappings_[kernel] = Mapping{user, device, length, mapped_address, next_serial_++};
  return DmaAddr{user, device, kernel};
}

// The caller holds mutex_ and erases the entry afterwards. Unregistering uses the registered start
// (user), but the driver unmap uses the start and full length that the driver mapped.
void GPUDevice::unmap_locked(std::uint64_t kernel, const Mapping& m) {
  api().host_unregister(as_mutable_ptr(m.user));
  ioctl_unmap_addr(handle_, kernel, as_mutable_ptr(m.mapped), m.length);
}

void GPUDevice::UnmapHostMemory(std::uint64_t kernel, std::uint64_t length) {
  std::lock_guard lock(mutex_);
  auto it = mappings_.find(kernel);
  if (it == mappings_.end()) {
    spdlog::error("Physical address not mapped");
    return;
  }
  // The driver unmaps what it mapped; another length would leave part of the
  // mapping behind or reach past it.
  if (length != it->second.length) {
    spdlog::warn("GPUDevice: {:p}~{} unmapped with its mapped length {}", as_ptr(kernel), length,
                 it->second.length);
  }
  // The whole recorded mapping is undone, whatever length was passed.
  unmap_locked(kernel, it->second);
  mappings_.erase(it);
}

// Stores a copy of the current mapping; the length argument is only logged. Until
// ProcessUnmapQueue runs, mapping the same address and length again removes the queued entry.
void GPUDevice::QueueUnmap(std::uint64_t kernel, std::uint64_t length) {
  std::lock_guard lock(mutex_);
  auto it = mappings_.find(kernel);
  if (it == mappings_.end()) {
    spdlog::error("Physical address not mapped");
    return;
  }
  unmap_queue_[kernel] = it->second;
  spdlog::debug("GPUDevice: {:p}~{} queued for unmapping", as_ptr(kernel), length);
}

// Called by the destructor among others; the queue is cleared whether or not each entry was
// unmapped.
void GPUDevice::ProcessUnmapQueue() {
  std::lock_guard lock(mutex_);
  for (const auto& [kernel, queued] : unmap_queue_) {
    // A mapping undone (or made anew) since it was queued is not this one:
    // unmapping it again would take away memory the driver has handed out since.
    auto it = mappings_.find(kernel);
    if (it == mappings_.end() || !(it->second == queued)) continue;
    unmap_locked(kernel, queued);
    mappings_.erase(it);
    spdlog::debug("GPUDevice: {:p}~{} unmapped", as_ptr(kernel), queued.length);
  }
  unmap_queue_.clear();
}

// Returns the SM clock in MHz as reported by NVML, or 0 when the handle or the clock cannot be
// obtained.
std::uint32_t GPUDevice::GetClock() {
  auto& gpu = api();
  gpu_rt::NvmlDevice device = 0;
  if (const auto r = gpu.nvml_device_get_handle_by_uuid(id_.uuid_text, &device); r != gpu_rt::nvml::kSuccess) {
    spdlog::error("Failed to get NVML Device {}", gpu.nvml_error_string(r));
    return 0;
  }
  unsigned mhz = 0;
  if (const auto r = gpu.nvml_device_get_clock_info(device, gpu_rt::ClockType::kSm, &mhz);
      r != gpu_rt::nvml::kSuccess) {
    spdlog::error("Failed to get GPU clock {}", gpu.nvml_error_string(r));
    return 0;
  }
  return mhz;
}

// Returns a copy taken under the lock, so the caller gets a consistent snapshot that later mapping
// calls do not change.
std::map<std::uint64_t, GPUDevice::Mapping> GPUDevice::mappings() const {
  std::lock_guard lock(mutex_);
  return mappings_;
}

std::map<std::uint64_t, GPUDevice::Mapping> GPUDevice::unmap_queue() const {
  std::lock_guard lock(mutex_);
  return unmap_queue_;
}

}  // namespace vorna
