#include "vornaserver/sim/driver/sim_dma_memory.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "vornaserver/gpu/shared/dma_table.h"
#include "vornaserver/sim/base/sim_wake_lines.h"

namespace vorna::sim {
namespace {

constexpr std::uint64_t kNodeStride(std::uint32_t pages) { return std::uint64_t{pages} * 4096; }

std::uint64_t prealloc_bytes() {
  std::uint64_t total = 0;
  for (int i = 0; i < dma_table::kEntries; ++i) total += dma_table::buffer_size(i);
  return total;
}

// Address space the views are placed in, one after the other; past its end
// a view gets an address of its own from the system.
constexpr std::size_t kWindowBytes = std::size_t{64} << 30;

// The mmap system call itself, for views inside the window. A view there is
// never placed where an earlier one was (the window is only used forward), so
// the bookkeeping that memory checking tools attach to the library's mmap and
// munmap buys nothing; it resets the tool's shadow of the range on every call,
// and a DMA space maps and unmaps thousands of buffers, which made that most
// of a service test's time under ThreadSanitizer. The window itself is
// mapped and unmapped through the library, so the tools know it.
void* place(void* at, std::size_t bytes, int prot, int flags, int fd, off_t offset) {
  const long result = ::syscall(SYS_mmap, at, bytes, prot, flags | MAP_FIXED, fd, offset);
  return result == -1 ? MAP_FAILED : reinterpret_cast<void*>(result);
}

}  // namespace

// Memory layout: every possible kernel pool node, every possible GPU pool
// node, the preallocated buffers, the register spaces.
SimDmaMemory::SimDmaMemory(DmaLayout layout)
    : layout_(std::move(layout)),
      size_(kDmaPoolMaxNodes * (kNodeStride(layout_.kern_node_pages) + kNodeStride(layout_.gpu_node_pages)) +
            prealloc_bytes() + kRegisterSpaces * kRegisterSpaceBytes) {}

SimDmaMemory::~SimDmaMemory() {
  for (auto& [address, view] : views_) {
    sim_wake_lines().remove_alias(view.base);
    if (!in_window(view.base)) ::munmap(view.base, view.bytes);
  }
  if (window_ != nullptr) ::munmap(window_, kWindowBytes);
  if (own_ != nullptr) ::munmap(own_, size_);
  if (fd_ >= 0) ::close(fd_);
}

bool SimDmaMemory::ensure_reserved() {
  if (own_ != nullptr) return true;
  fd_ = ::memfd_create("vorna-dma", MFD_CLOEXEC);
  if (fd_ < 0) return false;
  if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) return false;
  void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) return false;
  own_ = static_cast<std::uint8_t*>(p);
  void* window = ::mmap(nullptr, kWindowBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (window != MAP_FAILED) window_ = static_cast<std::uint8_t*>(window);
  // Each listed node's page-address table, at the end of the node, holds the
  // physical address of each of its data pages.
  auto fill_table = [&](std::uint64_t node, std::uint32_t pages, std::uint32_t data_pages) {
    auto* table = reinterpret_cast<std::uint64_t*>(own_ + (node - kPhysicalBase) + std::uint64_t{data_pages} * kPage);
    const std::uint64_t entries = std::uint64_t{pages - data_pages} * kPage / 8;
    for (std::uint64_t j = 0; j < data_pages && j < entries; ++j) table[j] = node + j * kPage;
  };
  for (const int n : layout_.nodes) {
    if (n < 0 || n >= kDmaPoolMaxNodes) continue;
    fill_table(kern_node(n), layout_.kern_node_pages, layout_.kern_node_data_pages);
    fill_table(gpu_node(n), layout_.gpu_node_pages, layout_.gpu_node_data_pages);
  }
  reserved_.store(own_, std::memory_order_release);
  return true;
}

std::uint64_t SimDmaMemory::kern_node(int n) const {
  return kPhysicalBase + static_cast<std::uint64_t>(n) * kNodeStride(layout_.kern_node_pages);
}
std::uint64_t SimDmaMemory::gpu_node(int n) const {
  return kPhysicalBase + kDmaPoolMaxNodes * kNodeStride(layout_.kern_node_pages) +
         static_cast<std::uint64_t>(n) * kNodeStride(layout_.gpu_node_pages);
}
std::uint64_t SimDmaMemory::prealloc_base() const { return gpu_node(kDmaPoolMaxNodes); }
std::uint64_t SimDmaMemory::register_base() const { return prealloc_base() + prealloc_bytes(); }

DmaPoolInfo SimDmaMemory::pool_info() {
  DmaPoolInfo info;
  std::memset(&info, 0, sizeof info);
  info.node_count = static_cast<std::uint32_t>(layout_.nodes.size());
  info.kern_node_pages = layout_.kern_node_pages;
  info.kern_node_data_pages = layout_.kern_node_data_pages;
  info.gpu_node_pages = layout_.gpu_node_pages;
  info.gpu_node_data_pages = layout_.gpu_node_data_pages;
  for (std::size_t k = 0; k < layout_.nodes.size() && k < kDmaPoolMaxNodes; ++k) {
    const int n = layout_.nodes[k];
    info.node_list[k] = static_cast<std::uint8_t>(n);
    if (n < 0 || n >= kDmaPoolMaxNodes) continue;
    info.kern_node_addr[n] = kern_node(n);
    info.gpu_node_addr[n] = gpu_node(n);
    info.kern_ptbl_addr[n] = kern_node(n) + std::uint64_t{layout_.kern_node_data_pages} * kPage;
    info.gpu_ptbl_addr[n] = gpu_node(n) + std::uint64_t{layout_.gpu_node_data_pages} * kPage;
  }
  return info;
}

std::vector<std::uint64_t> SimDmaMemory::prealloc_addresses() {
  std::vector<std::uint64_t> addresses(dma_table::kPreallocAddresses, 0);
  std::uint64_t next = prealloc_base();
  for (int i = 0; i < dma_table::kEntries; ++i) {
    addresses[static_cast<std::size_t>(i)] = next;
    next += dma_table::buffer_size(i);
  }
  return addresses;
}

std::uint64_t SimDmaMemory::register_space(int i) {
  return register_base() + static_cast<std::uint64_t>(i) * kRegisterSpaceBytes;
}

bool SimDmaMemory::attach_register_space(std::uint64_t physical) {
  std::lock_guard lock(mutex_);
  if (attached_.count(physical) > 0) return true;
  if (attached_.size() >= static_cast<std::size_t>(kRegisterSpaces)) return false;
  attached_.emplace(physical, static_cast<int>(attached_.size()));
  return true;
}

bool SimDmaMemory::in_memory_object(std::uint64_t physical, std::uint64_t length) const {
  return length != 0 && physical >= kPhysicalBase && physical - kPhysicalBase <= size_ &&
         length <= size_ - (physical - kPhysicalBase);
}

std::optional<std::uint64_t> SimDmaMemory::offset_of(std::uint64_t physical, std::uint64_t length) const {
  if (length == 0) return std::nullopt;
  if (in_memory_object(physical, length)) return physical - kPhysicalBase;
  auto it = attached_.upper_bound(physical);
  if (it == attached_.begin()) return std::nullopt;
  --it;
  const std::uint64_t within = physical - it->first;
  if (within >= kRegisterSpaceBytes || length > kRegisterSpaceBytes - within) return std::nullopt;
  return register_base() - kPhysicalBase + static_cast<std::uint64_t>(it->second) * kRegisterSpaceBytes + within;
}

bool SimDmaMemory::contains(std::uint64_t physical, std::uint64_t length) const {
  std::lock_guard lock(mutex_);
  return offset_of(physical, length).has_value();
}

std::optional<std::uint64_t> SimDmaMemory::map(std::uint64_t physical, std::uint64_t length) {
  std::lock_guard lock(mutex_);
  if (refused_.erase(physical) > 0) return std::nullopt;
  const auto found = offset_of(physical, length);
  if (!found || !ensure_reserved()) return std::nullopt;
  const std::uint64_t offset = *found;
  const std::uint64_t first_page = offset & ~(kPage - 1);
  const std::size_t bytes = static_cast<std::size_t>(((offset + length + kPage - 1) & ~(kPage - 1)) - first_page);
  void* base = MAP_FAILED;
  // A page left out after each view makes a run past its end fault.
  if (window_ != nullptr && kWindowBytes - window_used_ >= bytes + kPage) {
    base = place(window_ + window_used_, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_,
                 static_cast<off_t>(first_page));
    if (base != MAP_FAILED) window_used_ += bytes + kPage;
  } else {
    base = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, static_cast<off_t>(first_page));
  }
  if (base == MAP_FAILED) return std::nullopt;
  const std::uint64_t mapped = reinterpret_cast<std::uint64_t>(base) + (offset - first_page);
  views_.emplace(mapped, View{physical, length, base, bytes});
  // A doorbell rung through this view wakes whoever listens on its bytes.
  sim_wake_lines().add_alias(base, bytes, own_ + first_page);
  return mapped;
}

bool SimDmaMemory::unmap(std::uint64_t physical, std::uint64_t mapped, std::uint64_t length) {
  std::lock_guard lock(mutex_);
  auto [first, last] = views_.equal_range(mapped);
  for (auto it = first; it != last; ++it) {
    if (it->second.physical == physical && it->second.length == length) {
      sim_wake_lines().remove_alias(it->second.base);
      if (in_window(it->second.base)) {
        // Inaccessible again, and never handed out again.
        place(it->second.base, it->second.bytes, PROT_NONE,
              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      } else {
        ::munmap(it->second.base, it->second.bytes);
      }
      views_.erase(it);
      return true;
    }
  }
  return false;
}

void SimDmaMemory::refuse_next_map(std::uint64_t physical) {
  std::lock_guard lock(mutex_);
  refused_.insert(physical);
}

bool SimDmaMemory::in_window(const void* base) const {
  const auto* p = static_cast<const std::uint8_t*>(base);
  return window_ != nullptr && p >= window_ && p < window_ + kWindowBytes;
}

std::size_t SimDmaMemory::live_mappings() const {
  std::lock_guard lock(mutex_);
  return views_.size();
}

std::uint8_t* SimDmaMemory::own_view(std::uint64_t physical, std::uint64_t length) {
  if (std::uint8_t* own = reserved_.load(std::memory_order_acquire);
      own != nullptr && in_memory_object(physical, length)) {
    return own + (physical - kPhysicalBase);
  }
  std::lock_guard lock(mutex_);
  const auto offset = offset_of(physical, length);
  if (!offset || !ensure_reserved()) return nullptr;
  return own_ + *offset;
}

}  // namespace vorna::sim
