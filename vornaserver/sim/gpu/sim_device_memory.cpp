#include "vornaserver/sim/gpu/sim_device_memory.h"

#include <sys/mman.h>

#include <cstring>

namespace vorna::sim {

using namespace gpu_rt;

// Anonymous memory reserved without backing: the kernel commits a page only
// when it is first touched, so the large device globals cost nothing until
// used. Zero-filled like device globals at load.
struct SimDeviceMemory::Reservation {
  explicit Reservation(std::size_t n) : size(n) {
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    memory = p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
  }
  ~Reservation() {
    if (memory != nullptr) ::munmap(memory, size);
  }
  std::size_t size;
  std::uint8_t* memory = nullptr;
};

SimDeviceMemory::SimDeviceMemory() = default;
SimDeviceMemory::~SimDeviceMemory() = default;

const SimDeviceMemory::Region* SimDeviceMemory::region_of(DevicePtr device) const {
  auto it = regions_.upper_bound(device);
  if (it == regions_.begin()) return nullptr;
  --it;
  const Region& r = it->second;
  return device - it->first < r.size ? &r : nullptr;
}

Error SimDeviceMemory::register_host(void* host, std::size_t size, unsigned flags) {
  if (host == nullptr || size == 0) return err::kInvalidValue;
  std::lock_guard lock(mutex_);
  const DevicePtr first = to_device(host);
  // Registered ranges must not overlap one another.
  auto next = regions_.lower_bound(first);
  if (next != regions_.end() && next->first < first + size) return err::kHostMemoryAlreadyRegistered;
  if (const Region* r = region_of(first); r != nullptr) return err::kHostMemoryAlreadyRegistered;
  regions_[first] = Region{static_cast<std::uint8_t*>(host), size, Kind::kRegistered, flags};
  return err::kSuccess;
}

Error SimDeviceMemory::unregister_host(void* host) {
  std::lock_guard lock(mutex_);
  auto it = regions_.find(to_device(host));
  if (host == nullptr || it == regions_.end() || it->second.kind != Kind::kRegistered) {
    return err::kHostMemoryNotRegistered;
  }
  regions_.erase(it);
  return err::kSuccess;
}

Error SimDeviceMemory::device_pointer_of(void* host, DevicePtr* device) const {
  std::lock_guard lock(mutex_);
  const DevicePtr address = to_device(host);
  const Region* r = region_of(address);
  if (r == nullptr || r->kind != Kind::kRegistered ||
      (r->flags & host_register_flag::kMapped) == 0) {
    return err::kInvalidValue;
  }
  *device = address;
  return err::kSuccess;
}

std::vector<HostRegistration> SimDeviceMemory::registrations() const {
  std::lock_guard lock(mutex_);
  std::vector<HostRegistration> out;
  for (const auto& [device, r] : regions_) {
    if (r.kind == Kind::kRegistered) out.push_back({r.host, r.size, r.flags, device});
  }
  return out;
}

Error SimDeviceMemory::allocate(Kind kind, std::size_t size, DevicePtr* device) {
  if (size == 0) size = 1;
  std::unique_ptr<std::uint8_t[]> memory(new (std::nothrow) std::uint8_t[size]);
  if (!memory) return err::kMemoryAllocation;
  // Device memory is not cleared on allocation; a pattern shows reads of it.
  std::memset(memory.get(), 0xA5, size);
  std::lock_guard lock(mutex_);
  const DevicePtr address = to_device(memory.get());
  regions_[address] = Region{memory.get(), size, kind, 0};
  allocations_[address] = std::move(memory);
  *device = address;
  return err::kSuccess;
}

Error SimDeviceMemory::release(Kind kind, DevicePtr device) {
  std::lock_guard lock(mutex_);
  auto it = regions_.find(device);
  if (it == regions_.end() || it->second.kind != kind) return err::kInvalidValue;
  regions_.erase(it);
  allocations_.erase(device);
  return err::kSuccess;
}

bool SimDeviceMemory::is_allocation(Kind kind, DevicePtr device) const {
  std::lock_guard lock(mutex_);
  auto it = regions_.find(device);
  return it != regions_.end() && it->second.kind == kind;
}

std::uint8_t* SimDeviceMemory::symbol(DevSymbol s) {
  std::lock_guard lock(mutex_);
  auto& slot = symbols_[static_cast<std::size_t>(s)];
  if (!slot) {
    const std::size_t size = symbol_info(s).size;
    auto reservation = std::make_unique<Reservation>(size);
    if (reservation->memory == nullptr) return nullptr;
    regions_[to_device(reservation->memory)] = Region{reservation->memory, size, Kind::kSymbol, 0};
    slot = std::move(reservation);
  }
  return slot->memory;
}

DevicePtr SimDeviceMemory::symbol_address(DevSymbol s) {
  std::uint8_t* memory = symbol(s);
  return memory == nullptr ? 0 : to_device(memory);
}

std::size_t SimDeviceMemory::reserved_symbol_bytes() const {
  std::lock_guard lock(mutex_);
  std::size_t total = 0;
  for (const auto& slot : symbols_) {
    if (slot) total += slot->size;
  }
  return total;
}

std::uint8_t* SimDeviceMemory::translate(DevicePtr device, std::size_t size) const {
  std::lock_guard lock(mutex_);
  const Region* r = region_of(device);
  if (r == nullptr) return nullptr;
  const auto first = reinterpret_cast<std::uintptr_t>(r->host) + kSimDeviceBias;
  const std::size_t offset = device - first;
  if (size > r->size - offset) return nullptr;
  return r->host + offset;
}

}  // namespace vorna::sim
