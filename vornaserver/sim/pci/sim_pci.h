// PCI configuration space of the simulated machine: 4 KiB per function, read
// and written by the kernel driver's configuration requests. An absent
// function reads as all ones and drops writes, as the hardware does. The
// identification registers and the capability headers are read-only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vorna::sim {

inline constexpr std::uint32_t kPciConfigSize = 4096;

class SimPciBus {
 public:
  // Sees every write to a function after it took effect (slot controls and
  // the like react to it).
  using WriteHook = std::function<void(std::uint32_t offset, std::uint32_t width,
                                       std::uint32_t value)>;

  // Adds a function with an all-zero space (vendor and device ids included);
  // false when the address is taken.
  bool add_function(std::uint64_t address);
  bool remove_function(std::uint64_t address);
  bool present(std::uint64_t address) const;

  // One access of 1, 2 or 4 bytes at an offset inside the space.
  std::uint32_t read(std::uint64_t address, std::uint32_t offset, std::uint32_t width) const;
  void write(std::uint64_t address, std::uint32_t offset, std::uint32_t width, std::uint32_t value);

  // Sets bytes as the device itself would, read-only ones included; false
  // when the function is absent.
  bool poke(std::uint64_t address, std::uint32_t offset, std::uint32_t width, std::uint32_t value);
  // Marks [offset, offset + size) read-only for the server.
  bool protect(std::uint64_t address, std::uint32_t offset, std::uint32_t size);
  bool set_write_hook(std::uint64_t address, WriteHook hook);

  // Standard capabilities at fixed offsets: links each to the next (in the
  // order given), points offset 0x34 at the first and sets the status bit.
  struct Capability {
    std::uint8_t id = 0;
    std::uint32_t at = 0;
  };
  bool set_capabilities(std::uint64_t address, const std::vector<Capability>& capabilities);
  struct ExtendedCapability {
    std::uint16_t id = 0;
    std::uint8_t version = 1;
    std::uint32_t at = 0;
  };
  bool set_extended_capabilities(std::uint64_t address,
                                 const std::vector<ExtendedCapability>& capabilities);

 private:
  struct Function {
    std::array<std::uint8_t, kPciConfigSize> bytes{};
    std::array<bool, kPciConfigSize> read_only{};
    WriteHook hook;
  };
  Function* find(std::uint64_t address);
  const Function* find(std::uint64_t address) const;

  mutable std::mutex mutex_;
  std::map<std::uint64_t, Function> functions_;
};

}  // namespace vorna::sim
