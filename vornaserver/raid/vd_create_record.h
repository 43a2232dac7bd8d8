// What the kernel driver is told when a virtual drive starts: its block range,
// whether its group serves I/O in full, the I/O geometry the namespace reports
// and its NVMe identity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "vornaserver/platform/driver_records.h"

namespace vorna {

// The stripe value, its shift and the parity layout value of a group.
struct VdStripeGeometry {
  std::uint32_t stripe = 0;
  std::uint8_t shift = 0;
  std::uint32_t parity_layout = 0;
  friend bool operator==(const VdStripeGeometry&, const VdStripeGeometry&) = default;
};

// RAID5/6: the largest multiple of 4 per data member within 124 per data
// member and 2048, its shift log2 - 2 kept within 5..9, and the data members
// less one. RAID1: 128 and 5. RAID0/10: 128 per member up to 2048, shift 5 +
// log2 of the members up to 9. Nothing for an unknown mode or a member count
// that leaves no data member.
std::optional<VdStripeGeometry> vd_stripe_geometry(std::int32_t mode, std::size_t members);

struct VdStartInput {
  std::uint32_t dg_id = 0;
  std::int32_t vd_id = 0;
  std::uint64_t block_offset = 0;
  std::uint64_t block_num = 0;
  bool ready = false;
  std::int32_t mode = 0;
  std::size_t members = 0;
  bool doorbell_forwarding = false;
  std::string nqn;
  std::string model;
  std::string serial;
  std::string fw_rev;
};

// The IOCTL_VD_CREATE record: texts blank-padded to their fields, the NQN
// followed by its NUL. Nothing when the geometry or the identifiers cannot be
// derived (the serial is not a hexadecimal number of at most 16 digits).
std::optional<driver::VirtualDriveRecord> build_vd_create_record(const VdStartInput& in);

}  // namespace vorna
