// The server's one controller object for the GPU of the data path: it makes
// the GPU current, holds its primary context for the activation, checks that
// GPU and driver are fit for the device code, and keeps the table of host
// memory made visible to the GPU (mapped by the kernel driver, then
// registered with the GPU).
// Results are 0 or a negative errno (platform/os/error_codes.h).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "vornaserver/gpu/shared/cc_events.h"
#include "vornaserver/gpu/shared/dma_addr.h"
#include "vornaserver/platform/vorna_handle.h"

namespace vorna {

// The GPU's multiprocessor count; Create sets it, the kernel launch sizes its
// primary grid from it.
extern std::int32_t gpu_sm_count;

inline constexpr std::size_t kCcEventListBytes = kCcEventCapacity * sizeof(std::uint64_t);

class GPUDevice {
 public:
  // One host mapping as the table keeps it: what was registered with the GPU
  // (user, device, length) and what the driver mapped (mapped), which differ
  // for I/O memory longer than a page.
  struct Mapping {
    std::uint64_t user = 0;
    std::uint64_t device = 0;
    std::uint64_t length = 0;
    std::uint64_t mapped = 0;
    // Tells a mapping from a later one of the same memory at the same addresses.
    std::uint64_t serial = 0;
    friend bool operator==(const Mapping&, const Mapping&) = default;
  };

  // Null on any failure (logged).
  static std::shared_ptr<GPUDevice> Create(const VornaHandlePtr& handle, std::int32_t device_index);
  ~GPUDevice();
  GPUDevice(const GPUDevice&) = delete;
  GPUDevice& operator=(const GPUDevice&) = delete;

  // Makes the GPU current on the calling thread; 0, or -5.
  int SelectDevice();
  // Maps [kernel, kernel + length) of driver memory into the process and the
  // GPU; `is_memory` is false for device I/O memory. The zero triple on failure.
  DmaAddr MapHostMemory(std::uint64_t kernel, std::uint64_t length, bool is_memory);
  void UnmapHostMemory(std::uint64_t kernel, std::uint64_t length);
  // Keeps the mapping valid until ProcessUnmapQueue, for memory GPU code may
  // still touch.
  void QueueUnmap(std::uint64_t kernel, std::uint64_t length);
  void ProcessUnmapQueue();
  // The SM clock in MHz; 0 on failure.
  std::uint32_t GetClock();

  std::int32_t device_index() const { return id_.device_index; }
  bool bar1_supported() const { return id_.bar1_supported; }
  std::uint64_t bar1_base() const { return bar1_base_; }
  std::uint64_t bar1_size() const { return bar1_size_; }
  const std::string& uuid_text() const { return id_.uuid_text; }
  std::uint64_t cc_event_nr_address() const { return id_.cc_event_nr_address; }
  std::uint64_t cc_event_list_address() const { return id_.cc_event_list_address; }
  std::span<std::uint8_t, kCcEventListBytes> cc_event_host_buffer() { return cc_event_host_buffer_; }

  // The mapping table and the unmap queue, keyed by driver address.
  std::map<std::uint64_t, Mapping> mappings() const;
  std::map<std::uint64_t, Mapping> unmap_queue() const;

 private:
  struct Identity {
    std::uint32_t pci_domain = 0;
    std::uint32_t pci_bus = 0;
    std::uint32_t pci_device = 0;
    std::int32_t device_index = 0;
    bool bar1_supported = false;
    std::string uuid_text;
    std::uint64_t cc_event_nr_address = 0;
    std::uint64_t cc_event_list_address = 0;
  };
  GPUDevice(const Identity& identity, VornaHandlePtr handle);

  void unmap_locked(std::uint64_t kernel, const Mapping& mapping);

  // What Create found out about the GPU; fixed for the device's life.
  const Identity id_;
  // The platform offers no BAR1 window: these stay 0.
  const std::uint64_t bar1_base_ = 0;
  const std::uint64_t bar1_size_ = 0;
  const VornaHandlePtr handle_;
  mutable std::mutex mutex_;  // guards mappings_ and unmap_queue_
  std::map<std::uint64_t, Mapping> mappings_;
  std::map<std::uint64_t, Mapping> unmap_queue_;
  std::uint64_t next_serial_ = 1;
  std::array<std::uint8_t, kCcEventListBytes> cc_event_host_buffer_{};
};

// "dddd:bb:dd.0" in lowercase hexadecimal.
std::string gpu_pci_text(std::uint32_t domain, std::uint32_t bus, std::uint32_t device);

}  // namespace vorna
