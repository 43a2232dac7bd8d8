/*
 * Maps device addresses onto host bytes for the simulated GPU through one table of regions, keyed
 * by first device address and guarded by a mutex. Registration, allocation, release and the device
 * globals reserved on first use all edit that table and then call regions_changed, which stamps it
 * with a fresh number from a process-wide counter. translate is the hot path and takes no lock
 * while the stamp is unchanged. Each thread keeps its own copy of the table plus an index by page
 * number. It rebuilds both under the lock only when the instance or the stamp differs from the one
 * it copied.
 */
#include "vornaserver/sim/gpu/sim_device_memory.h"

#include <sys/mman.h>

#include <algorithm>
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
    // On failure memory stays null; symbol() checks for that and leaves its slot empty.
    memory = p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
  }
  ~Reservation() {
    // Unmaps only what was mapped, so a failed reservation is destroyed without a munmap call.
    if (memory != nullptr) ::munmap(memory, size);
  }
  std::size_t size;
  std::uint8_t* memory = nullptr;
};

namespace {

// Starts at 1, so a fresh thread's copy, whose version is 0, never matches a live table. The
// numbers are shared by all instances, so a new instance built at a destroyed one's address still
// gets a version no thread has copied.
std::atomic<std::uint64_t> g_region_tables{1};

std::uint64_t new_region_table() { return g_region_tables.fetch_add(1, std::memory_order_relaxed); }

// A thread's copy of one memory's table of regions, ordered by first
// device address, and which table it copies. The kernel driver's memory
// comes as thousands of page-sized registrations: regions starting on a page
// are also found by that page's number in an open-addressing table.
struct RegionCopy {
  DevicePtr first;
  std::size_t size;
  std::uint8_t* host;
};
constexpr unsigned kPageShift = 12;
struct PageSlot {
  std::uint64_t page = 0;  // 0: empty (no device address lies in page 0)
  std::uint32_t region = 0;
};
struct ThreadRegions {
  const void* memory = nullptr;
  std::uint64_t version = 0;
  std::vector<RegionCopy> regions;
  std::vector<PageSlot> by_page;  // a power of two, at most half full
  std::size_t last = 0;           // where the last search found its region: asked first

  static std::size_t slot_of(std::uint64_t page, std::size_t slots) {
    // Multiplies the page number by a fixed constant and keeps the bits from 20 upward, masked to
    // the slot count; the mask works only because the count is a power of two.
    return static_cast<std::size_t>((page * 0x9E3779B97F4A7C15ull) >> 20) & (slots - 1);
  }
  void index_pages() {
    // At least 16 slots and at least twice the region count, so the table is at most half full and
    // every probe chain ends at an empty slot. Example: 100 regions give 16, 32, 64, 128, then 256
    // slots.
    std::size_t slots = 16;
    while (slots < 2 * regions.size()) slots *= 2;
    by_page.assign(slots, PageSlot{});
    for (std::size_t i = 0; i < regions.size(); ++i) {
      // Only regions whose first address is page-aligned are indexed; others are found by the
      // later stages of translate.
      if (regions[i].first % (std::uint64_t{1} << kPageShift) != 0) continue;
      const std::uint64_t page = regions[i].first >> kPageShift;
      // Linear probing: on a taken slot, try the next one, wrapping with the mask.
      std::size_t at = slot_of(page, slots);
      while (by_page[at].page != 0) at = (at + 1) & (slots - 1);
      by_page[at] = PageSlot{page, static_cast<std::uint32_t>(i)};
    }
  }
  // The region starting on the page of `device`, or null.
  const RegionCopy* starting_on_page_of(DevicePtr device) const {
    const std::uint64_t page = device >> kPageShift;
    const std::size_t mask = by_page.size() - 1;
    // Ends because the table always has an empty slot.
    for (std::size_t at = slot_of(page, by_page.size());; at = (at + 1) & mask) {
      if (by_page[at].page == page) return &regions[by_page[at].region];
      if (by_page[at].page == 0) return nullptr;
    }
  }
};
thread_local ThreadRegions t_regions;

// Precondition: device lies in [first, first + region_size), so offset < region_size and the
// subtraction below cannot wrap. Example: a 4096-byte region with offset 4000 and size 200 gives
// 200 > 96, so null; size 96 fits exactly.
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
  // upper_bound finds the first region starting after device, so the one before it is the only
  // region that can contain device.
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
  // The two checks cover both kinds of overlap. Here a region starting inside [first, first +
  // size) is caught; below, region_of catches one starting before first and reaching over it.
  // Example: with a 4096-byte region at A, registering A - 100 for 200 bytes fails here, and A +
  // 4000 for 200 bytes fails below.
  if (next != regions_.end() && next->first < first + size) return err::kHostMemoryAlreadyRegistered;
  if (const Region* r = region_of(first); r != nullptr) return err::kHostMemoryAlreadyRegistered;
  regions_[first] = Region{static_cast<std::uint8_t*>(host), size, Kind::kRegistered, flags};
  regions_changed();
  return err::kSuccess;
}

Error SimDeviceMemory::unregister_host(void* host) {
  std::lock_guard lock(mutex_);
  auto it = regions_.find(to_device(host));
  // Only the exact start of a registration is accepted; an allocation or global at that address is
  // reported as not registered.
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
  // Any address inside a mapped registration qualifies; the device pointer is the biased host
  // address itself, not a stored value.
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
  // A zero-byte request still gets one byte, so the region has a nonzero size and region_of can
  // find it.
  if (size == 0) size = 1;
  std::unique_ptr<std::uint8_t[]> memory(new (std::nothrow) std::uint8_t[size]);
  if (!memory) return err::kMemoryAllocation;
  // Device memory is not cleared on allocation; a pattern shows reads of it.
  std::memset(memory.get(), 0xA5, size);
  // The lock is taken only after the allocation and fill, which keeps the memset outside the
  // critical section.
  std::lock_guard lock(mutex_);
  const DevicePtr address = to_device(memory.get());
  // allocations_ owns the bytes and regions_ only points at them, so release erases both.
  regions_[address] = Region{memory.get(), size, kind, 0};
  allocations_[address] = std::move(memory);
  regions_changed();
  *device = address;
  return err::kSuccess;
}

Error SimDeviceMemory::release(Kind kind, DevicePtr device) {
  std::lock_guard lock(mutex_);
  auto it = regions_.find(device);
  // The kind must match: a runtime free cannot release a driver allocation, a registration or a
  // global.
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
  // Reserved once per symbol; a failed reservation leaves the slot empty, so a later call tries
  // again.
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
  // Only symbols already reserved through symbol() count.
  for (const auto& slot : symbols_) {
    if (slot) total += slot->size;
  }
  return total;
}

std::uint8_t* SimDeviceMemory::translate(DevicePtr device, std::size_t size) const {
  ThreadRegions& copy = t_regions;
  // Fast path without the lock: only another instance or a changed stamp makes the thread copy the
  // table again.
  if (copy.memory != this || copy.version != version_.load(std::memory_order_acquire)) {
    std::lock_guard lock(mutex_);
    copy.regions.clear();
    for (const auto& [first, r] : regions_) copy.regions.push_back(RegionCopy{first, r.size, r.host});
    copy.memory = this;
    // Every writer changes regions_ and the stamp while holding this same lock, so the stamp read
    // here names exactly the table just copied.
    copy.version = version_.load(std::memory_order_relaxed);
    copy.index_pages();
  }
  // First stage: a region starting on device's page. If device lies below that region's start,
  // device - first wraps to a huge value and the size check rejects it.
  if (const RegionCopy* r = copy.starting_on_page_of(device); r != nullptr && device - r->first < r->size) {
    return within(r->first, r->size, r->host, device, size);
  }
  const std::vector<RegionCopy>& regions = copy.regions;
  // Second stage: the region the previous search found. This serves repeated lookups in a region
  // that is not indexed by page, or beyond a region's first page.
  if (copy.last < regions.size() && device - regions[copy.last].first < regions[copy.last].size) {
    const RegionCopy& r = regions[copy.last];
    return within(r.first, r.size, r.host, device, size);
  }
  // Last stage: a binary search for the last region starting at or before device, which then
  // becomes the remembered one.
  const auto next = std::upper_bound(regions.begin(), regions.end(), device,
                                     [](DevicePtr d, const RegionCopy& r) { return d < r.first; });
  if (next == regions.begin()) return nullptr;
  const RegionCopy& r = *(next - 1);
  if (device - r.first >= r.size) return nullptr;
  copy.last = static_cast<std::size_t>(next - 1 - regions.begin());
  return within(r.first, r.size, r.host, device, size);
}

}  // namespace vorna::sim
