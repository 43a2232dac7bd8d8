// What the kernel driver keeps for a fake drive: its blocks, in a sparse
// file below the machine's state folder ("<state>/fake_drives/fake<n>.img",
// created at first use and kept across restarts), as a device of its own
// that a test can take away and bring back ("fake:<n>" in control lines)
// and whose queue commands meet faults like any member's.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vornaserver/sim/storage/sim_backing.h"
#include "vornaserver/sim/storage/sim_nvme_queue_faults.h"

namespace vorna::sim {

// As large as the server ever makes a fake drive: 2^31 sectors of 512 bytes.
inline constexpr std::uint64_t kFakeDriveBytes = std::uint64_t{0x80000000} * 512;
// One store for each of the driver's instance ids.
inline constexpr std::uint32_t kFakeDriveStores = 32;

class SimFakeDriveStore {
 public:
  SimFakeDriveStore(std::uint32_t number, const std::filesystem::path& dir);

  std::uint32_t number() const { return number_; }
  // "fake:<n>", its name in control lines.
  std::string name() const;
  const std::shared_ptr<SparseBacking>& backing() const { return backing_; }

  bool present() const { return present_; }
  void set_present(bool present) {
    if (present_.exchange(present) && !present) ++removals_;
  }
  std::uint64_t removals() const { return removals_; }
  NvmeQueueFaults& queue_faults() { return queue_faults_; }

 private:
  std::uint32_t number_;
  std::shared_ptr<SparseBacking> backing_;
  std::atomic<bool> present_{true};
  std::atomic<std::uint64_t> removals_{0};
  NvmeQueueFaults queue_faults_;
};

// The store number a control line's "fake:<n>" names; nullopt for any other text.
std::optional<std::uint32_t> fake_drive_number(std::string_view name);

}  // namespace vorna::sim
