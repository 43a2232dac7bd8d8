/*
 * Turns a virtual drive's start input into the driver's create record. vd_stripe_geometry picks
 * the stripe, shift and parity layout from the RAID mode and the data member count. vd_identifiers
 * turns the serial into the EUI-64 and namespace GUID. build_vd_create_record copies both into one
 * record, together with the block range and the blank-padded identity texts.
 */
#include "vornaserver/raid/vd_create_record.h"

#include <algorithm>
#include <bit>

#include "vornaserver/api/proto/vornaapi_public.pb.h"
#include "vornaserver/raid/drive_group_geometry.h"
#include "vornaserver/raid/vd_identity.h"

namespace vorna {
namespace {

constexpr std::uint32_t kMaxStripe = 2048;
constexpr std::uint8_t kMinShift = 5;
constexpr std::uint8_t kMaxShift = 9;

// bit_width minus one is the index of the highest set bit: 372 gives 8 and 2000 gives 10.
std::uint8_t log2_floor(std::uint64_t v) { return static_cast<std::uint8_t>(std::bit_width(v) - 1); }

std::string blank_padded(const std::string& text, std::size_t width) {
  // Longer text is cut at the width and shorter text is filled with spaces; no terminator is added
  // here.
  std::string out = text.substr(0, width);
  out.resize(width, ' ');
  return out;
}

}  // namespace

std::optional<VdStripeGeometry> vd_stripe_geometry(std::int32_t mode, std::size_t members) {
  const std::int32_t data = data_drive_count(mode, members);
  // A zero or negative data count yields no geometry, so build_vd_create_record fails too.
  if (data <= 0) return std::nullopt;
  const auto d = static_cast<std::uint32_t>(data);
  VdStripeGeometry g;
  switch (mode) {
    case vornapi::DGM_RAID5:
    case vornapi::DGM_RAID6: {
      const std::uint32_t limit = std::min<std::uint64_t>(124ULL * d, kMaxStripe);
      // With 3 data members the limit is min(372, 2048) = 372, the stripe is 372/12*12 = 372, the
      // shift is 8-2 = 6 and the layout is 2. With 20 data members the limit is 2048, the stripe
      // is 25*80 = 2000 and the shift is 10-2 = 8.
      g.stripe = limit / (4 * d) * (4 * d);
      g.shift = static_cast<std::uint8_t>(
          std::clamp<int>(log2_floor(g.stripe) - 2, kMinShift, kMaxShift));
      g.parity_layout = d - 1;
      break;
    }
    case vornapi::DGM_RAID1:
      g.stripe = 128;
      g.shift = kMinShift;
      break;
    default:  // RAID0 and RAID10
      // This counts all members, not data members: 4 members give stripe 512 and shift 5+2 = 7,
      // and from 16 members on the stripe is 2048 and the shift 9.
      g.stripe = static_cast<std::uint32_t>(std::min<std::uint64_t>(128ULL * members, kMaxStripe));
      g.shift = static_cast<std::uint8_t>(std::min<int>(kMinShift + log2_floor(members), kMaxShift));
      break;
  }
  return g;
}

std::optional<driver::VirtualDriveRecord> build_vd_create_record(const VdStartInput& in) {
  const auto geometry = vd_stripe_geometry(in.mode, in.members);
  const auto ids = vd_identifiers(in.serial);
  // Both derivations run before the check, so a failure of either one yields no record.
  if (!geometry || !ids) return std::nullopt;
  driver::VirtualDriveRecord r;
  r.first_block = in.block_offset;
  r.blocks = in.block_num;
  r.dg_id = in.dg_id;
  r.vd_id = static_cast<std::uint32_t>(in.vd_id);
  r.ready = in.ready ? 1 : 0;
  r.stripe = geometry->stripe;
  r.parity_layout = geometry->parity_layout;
  r.nqn = in.nqn;
  r.model = blank_padded(in.model, driver::VirtualDriveRecord::Model::size);
  r.serial = blank_padded(in.serial, driver::VirtualDriveRecord::Serial::size);
  r.firmware = blank_padded(in.fw_rev, driver::VirtualDriveRecord::Firmware::size);
  r.nguid = ids->nguid;
  r.eui64 = ids->eui64;
  r.stripe_shift = geometry->shift;
  // Only RAID0 is marked non-redundant.
  r.redundant = in.mode == vornapi::DGM_RAID0 ? 0 : 1;
  // The driver field has the opposite sense of the input flag.
  r.no_doorbell_forwarding = in.doorbell_forwarding ? 0 : 1;
  return r;
}

}  // namespace vorna
