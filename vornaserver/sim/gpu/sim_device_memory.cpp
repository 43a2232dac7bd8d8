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

namespace {

std::atomic<std::uint64_t> g_region_tables{1};

std::uint64_t new_region_table() { return g_region_tables.fetch_add(1, std::memory_order_relaxed); }

// The regions a thread translated in last, each with the table it was found
// in; replaced in turn.
struct RememberedRegion {
  const void* memory = nullptr;
  std::uint64_t version = 0;
  DevicePtr first = 0;
  std::size_t size = 0;
  std::uint8_t* host = nullptr;
};
constexpr std::size_t kRememberedRegions = 16;
struct RememberedRegions {
  std::array<RememberedRegion, kRememberedRegions> slots{};
  std::size_t next = 0;
};
thread_local RememberedRegions t_remembered;

std::uint8_t* within(DevicePtr first, std::size_t region_size, std::uint8_t* host, DevicePtr device,
                     std::size_t size) {
  const std::size_t offset = device - first;
  if (size > region_size - offset) return nullptr;
  return host + offset;
}

}  // namespace

SimDeviceMemory::SimDeviceMemory() : version_(new_region_table()) {}
SimDeviceMemory::~SimDeviceMemory() = default;

void SimDeviceMemory::regions_changed() { version_.store(new_region_table(), std::memory_order_release); }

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
  regions_changed();
  return err::kSuccess;
}

Error SimDeviceMemory::unregister_host(void* host) {
  std::lock_guard lock(mutex_);
  auto it = regions_.find(to_device(host));
  if (host == nullptr || it == regions_.end() || it->second.kind != Kind::kRegistered) {
    return err::kHostMemoryNotRegistered;
  }
  regions_.erase(it);
  regions_changed();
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
  regions_changed();
  *device = address;
  return err::kSuccess;
}

Error SimDeviceMemory::release(Kind kind, DevicePtr device) {
  std::lock_guard lock(mutex_);
  auto it = regions_.find(device);
  if (it == regions_.end() || it->second.kind != kind) return err::kInvalidValue;
  regions_.erase(it);
  allocations_.erase(device);
  regions_changed();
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
    regions_changed();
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
  RememberedRegions& remembered = t_remembered;
  const std::uint64_t version = version_.load(std::memory_order_acquire);
  for (const RememberedRegion& r : remembered.slots) {
    if (r.memory == this && r.version == version && device >= r.first && device - r.first < r.size) {
      return within(r.first, r.size, r.host, device, size);
    }
  }
  std::lock_guard lock(mutex_);
  const Region* r = region_of(device);
  if (r == nullptr) return nullptr;
  const DevicePtr first = to_device(r->host);
  // The version read under the lock is the table the region was found in.
  remembered.slots[remembered.next] =
      RememberedRegion{this, version_.load(std::memory_order_relaxed), first, r->size, r->host};
  remembered.next = (remembered.next + 1) % kRememberedRegions;
  return within(first, r->size, r->host, device, size);
}

}  // namespace vorna::sim
