/*
 * Simulates PCI configuration space for functions keyed by address, each with its config bytes, a
 * per-byte read-only mask and an optional write hook, all guarded by mutex_. read and write show
 * what software sees: an absent function or invalid access reads all ones and loses writes, and
 * writes skip read-only bytes before the hook runs. poke and protect are the setup path, storing
 * past the mask; set_capabilities and set_extended_capabilities use them to lay out linked
 * capability lists.
 */
#include "vornaserver/sim/pci/sim_pci.h"

#include "vornaserver/platform/byte_layout.h"
#include "vornaserver/platform/pci_address.h"

namespace vorna::sim {
namespace {

constexpr std::uint32_t kStatus = 0x06;
constexpr std::uint16_t kStatusCapabilityList = 0x10;
constexpr std::uint32_t kCapabilityPointer = 0x34;

// Identification and layout registers the server cannot change: vendor and
// device id, status, revision and class, header type, capability pointer.
constexpr std::pair<std::uint32_t, std::uint32_t> kReadOnlyHeader[] = {
    {0x00, 4}, {0x06, 2}, {0x08, 4}, {0x0E, 1}, {kCapabilityPointer, 1}};

// Only 1-, 2- or 4-byte accesses lying wholly inside config space; the subtraction keeps offset +
// width from wrapping.
bool fits(std::uint32_t offset, std::uint32_t width) {
  return (width == 1 || width == 2 || width == 4) && offset < kPciConfigSize &&
         kPciConfigSize - offset >= width;
}

// Width 2 gives 0xFFFF; width 4 is handled apart because shifting 1 by 32 bits is undefined.
std::uint32_t all_ones(std::uint32_t width) {
  return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
}

}  // namespace

SimPciBus::Function* SimPciBus::find(std::uint64_t address) {
  auto it = functions_.find(address);
  return it == functions_.end() ? nullptr : &it->second;
}

const SimPciBus::Function* SimPciBus::find(std::uint64_t address) const {
  // Shares the lookup with the non-const form; callers hold mutex_.
  return const_cast<SimPciBus*>(this)->find(address);
}

bool SimPciBus::add_function(std::uint64_t address) {
  std::lock_guard lock(mutex_);
  // A duplicate address returns false and leaves the existing function untouched; a new one gets
  // its identification header marked read-only.
  auto [it, added] = functions_.try_emplace(address);
  if (!added) return false;
  for (const auto& [offset, size] : kReadOnlyHeader) {
    for (std::uint32_t i = 0; i < size; ++i) it->second.read_only[offset + i] = true;
  }
  return true;
}

bool SimPciBus::remove_function(std::uint64_t address) {
  std::lock_guard lock(mutex_);
  return functions_.erase(address) > 0;
}

bool SimPciBus::present(std::uint64_t address) const {
  std::lock_guard lock(mutex_);
  return find(address) != nullptr;
}

std::uint32_t SimPciBus::read(std::uint64_t address, std::uint32_t offset,
                              std::uint32_t width) const {
  std::lock_guard lock(mutex_);
  const Function* f = find(address);
  if (f == nullptr || !fits(offset, width)) return all_ones(width);
  return static_cast<std::uint32_t>(layout::load_le(f->bytes.data() + offset, width));
}

void SimPciBus::write(std::uint64_t address, std::uint32_t offset, std::uint32_t width,
                      std::uint32_t value) {
  WriteHook hook;
  {
    std::lock_guard lock(mutex_);
    Function* f = find(address);
    if (f == nullptr || !fits(offset, width)) return;  // nobody answers: the write is lost
    // Byte by byte, so a 4-byte write at 0x04 changes bytes 0x04-0x05 but not the read-only status
    // at 0x06-0x07.
    for (std::uint32_t i = 0; i < width; ++i) {
      if (!f->read_only[offset + i]) f->bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    // The hook is copied and called after the lock is released, so it may use the bus itself; it
    // gets the value as written, not the stored bytes.
    hook = f->hook;
  }
  if (hook) hook(offset, width, value);
}

bool SimPciBus::poke(std::uint64_t address, std::uint32_t offset, std::uint32_t width,
                     std::uint32_t value) {
  std::lock_guard lock(mutex_);
  Function* f = find(address);
  if (f == nullptr || !fits(offset, width)) return false;
  // Unlike write, ignores the read-only mask and calls no hook.
  layout::store_le(f->bytes.data() + offset, value, width);
  return true;
}

bool SimPciBus::protect(std::uint64_t address, std::uint32_t offset, std::uint32_t size) {
  std::lock_guard lock(mutex_);
  Function* f = find(address);
  // A size of 0 succeeds and marks nothing.
  if (f == nullptr || offset >= kPciConfigSize || kPciConfigSize - offset < size) return false;
  for (std::uint32_t i = 0; i < size; ++i) f->read_only[offset + i] = true;
  return true;
}

bool SimPciBus::set_write_hook(std::uint64_t address, WriteHook hook) {
  std::lock_guard lock(mutex_);
  Function* f = find(address);
  if (f == nullptr) return false;
  f->hook = std::move(hook);
  return true;
}

bool SimPciBus::set_capabilities(std::uint64_t address,
                                 const std::vector<Capability>& capabilities) {
  for (size_t i = 0; i < capabilities.size(); ++i) {
    const auto& cap = capabilities[i];
    // Entries are dword-aligned within 0x40-0xFC; each header holds the id in its low byte and the
    // next entry's offset in its high byte, 0 ending the chain. Entries at 0x40 (id 0x01) and 0x50
    // (id 0x05) store 0x5001 and 0x0005.
    if (cap.at < 0x40 || cap.at > 0xFC || cap.at % 4 != 0) return false;
    const std::uint32_t next = i + 1 < capabilities.size() ? capabilities[i + 1].at : 0;
    if (!poke(address, cap.at, 2, cap.id | next << 8) || !protect(address, cap.at, 2)) return false;
  }
  if (capabilities.empty()) return present(address);
  // Sets the capability-list status bit and points 0x34 at the first entry.
  const std::uint32_t status = read(address, kStatus, 2) | kStatusCapabilityList;
  return poke(address, kStatus, 2, status) &&
         poke(address, kCapabilityPointer, 1, capabilities.front().at);
}

bool SimPciBus::set_extended_capabilities(std::uint64_t address,
                                          const std::vector<ExtendedCapability>& capabilities) {
  for (size_t i = 0; i < capabilities.size(); ++i) {
    const auto& cap = capabilities[i];
    if (cap.at < 0x100 || cap.at > 0xFFC || cap.at % 4 != 0) return false;
    const std::uint32_t next = i + 1 < capabilities.size() ? capabilities[i + 1].at : 0;
    // Id in bits 0-15, version in 16-19, next offset in 20-31: id 0x0001, version 1 and next 0x148
    // give 0x14810001.
    const std::uint32_t header = cap.id | (cap.version & 0xFu) << 16 | next << 20;
    if (!poke(address, cap.at, 4, header) || !protect(address, cap.at, 4)) return false;
  }
  // An empty list only reports whether the function exists.
  return present(address);
}

}  // namespace vorna::sim
