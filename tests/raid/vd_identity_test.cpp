// The namespace identity and the start record of a virtual drive.
#include "vornaserver/raid/vd_identity.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vornaserver/api/proto/vornaapi_public.pb.h"
#include "vornaserver/raid/vd_create_record.h"

namespace vorna {
namespace {

using namespace vornapi;  // NOLINT: the schema's mode names read best bare
using Bytes = std::vector<std::uint8_t>;

// The hashed text is the mode number, the member GUIDs in order, the id and the size, joined with
// no separators. For RAID5 with a and b, id 0 and 256 blocks, that text is 4ab0256.
TEST(VdIdentity, NqnSuffixIsTheFnv1aHashOfModeMembersIdAndSize) {
  EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(build_vd_nqn_suffix(DGM_RAID5, {"a", "b"}, 0, 256),
            fmt::format("{:016X}", fnv1a_64("4ab0256")));
  // Always 16 upper-case digits, leading zeros kept.
  for (int id = 0; id < 64; ++id) {
    const std::string suffix = build_vd_nqn_suffix(DGM_RAID1, {"g1", "g2"}, id, 1000);
    EXPECT_EQ(suffix.size(), 16u);
    EXPECT_EQ(suffix.find_first_not_of("0123456789ABCDEF"), std::string::npos) << suffix;
  }
  // Member order is part of the hashed text, so swapping two GUIDs changes the suffix.
  EXPECT_NE(build_vd_nqn_suffix(DGM_RAID1, {"g1", "g2"}, 0, 1000),
            build_vd_nqn_suffix(DGM_RAID1, {"g2", "g1"}, 0, 1000));
}

TEST(VdIdentity, Eui64AndNamespaceGuidComeFromTheSerial) {
  // The 16 hex digits are read as one 64-bit number. The EUI-64 is the three company-id bytes
  // followed by the number's low five bytes. The first half of the namespace GUID holds AB CD EF
  // and then 01 23 45, each after a zero byte, and its second half repeats the EUI-64.
  const auto ids = vd_identifiers("0123456789ABCDEF");
  ASSERT_TRUE(ids);
  EXPECT_EQ(Bytes(ids->eui64.begin(), ids->eui64.end()),
            (Bytes{kVdCompanyId[0], kVdCompanyId[1], kVdCompanyId[2], 0x67, 0x89, 0xAB, 0xCD,
                   0xEF}));
  EXPECT_EQ(Bytes(ids->nguid.begin(), ids->nguid.begin() + 8),
            (Bytes{0x00, 0xAB, 0xCD, 0xEF, 0x00, 0x01, 0x23, 0x45}));
  EXPECT_EQ(Bytes(ids->nguid.begin() + 8, ids->nguid.end()),
            Bytes(ids->eui64.begin(), ids->eui64.end()));
  // Lower case and short serials read as the same number.
  EXPECT_EQ(vd_identifiers("abcdef")->eui64, vd_identifiers("00000000ABCDEF")->eui64);
}

TEST(VdIdentity, SerialsThatAreNoHexNumberGiveNoIdentifiers) {
  // Each serial here is rejected: empty, 17 digits (more than 64 bits), a non-hex digit, a 0x
  // prefix, an embedded space and a sign.
  for (const char* serial : {"", "0123456789ABCDEF0", "12G4", "0x1234", "12 34", "-1"}) {
    EXPECT_FALSE(vd_identifiers(serial)) << '"' << serial << '"';
  }
}

TEST(VdCreateRecord, StripeGeometryPerModeAndMembers) {
  struct Case {
    std::int32_t mode;
    std::size_t n;
    VdStripeGeometry want;
  };
  // Each expected value is the stripe value, the stripe shift and the parity layout. In these
  // cases the layout is the member count less 2 for RAID5 and less 3 for RAID6, and 0 for mirrors
  // and stripes. The shift is floor(log2(stripe value)) less 2, as 496 gives 8 - 2 = 6.
  const Case cases[] = {
      {DGM_RAID6, 6, {496, 6, 3}},
      {DGM_RAID5, 3, {248, 5, 1}},
      {DGM_RAID5, 4, {372, 6, 2}},
      {DGM_RAID5, 18, {2040, 8, 16}},
      {DGM_RAID6, 18, {1984, 8, 15}},
      {DGM_RAID1, 2, {128, 5, 0}},
      {DGM_RAID0, 1, {128, 5, 0}},
      {DGM_RAID0, 3, {384, 6, 0}},
      {DGM_RAID10, 4, {512, 7, 0}},
      {DGM_RAID0, 8, {1024, 8, 0}},
      {DGM_RAID0, 16, {2048, 9, 0}},
      {DGM_RAID10, 32, {2048, 9, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vd_stripe_geometry(c.mode, c.n), c.want) << "mode " << c.mode << " n " << c.n;
  }
  // Too few members for the mode, or the unknown mode 0, give no geometry.
  EXPECT_FALSE(vd_stripe_geometry(DGM_RAID5, 1));
  EXPECT_FALSE(vd_stripe_geometry(DGM_RAID6, 2));
  EXPECT_FALSE(vd_stripe_geometry(0, 3));
}

VdStartInput raid6_drive() {
  VdStartInput in;
  in.dg_id = 2;
  in.vd_id = 1;
  in.block_offset = 4;
  in.block_num = 0x40000;
  in.ready = true;
  in.mode = DGM_RAID6;
  in.members = 6;
  in.doorbell_forwarding = false;
  in.nqn = std::string(kVdNqnPrefix) + "SER00010123456789ABCDEF";
  in.model = "SER0001";
  in.serial = "0123456789ABCDEF";
  in.fw_rev = "0.01";
  return in;
}

TEST(VdCreateRecord, BytesAsTheDriverReadsThem) {
  const auto record = build_vd_create_record(raid6_drive());
  ASSERT_TRUE(record);
  const auto b = record->encode();
  // Little-endian 32-bit read at a byte offset of the encoded record.
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24);
  };
  auto text = [&](std::size_t at, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(b.data()) + at, n);
  };
  EXPECT_EQ(u32(0), 4u);
  EXPECT_EQ(u32(8), 0x40000u);
  EXPECT_EQ(u32(16), 2u);
  EXPECT_EQ(u32(20), 1u);
  EXPECT_EQ(u32(24), 1u);    // ready
  EXPECT_EQ(u32(28), 496u);  // stripe value
  EXPECT_EQ(u32(32), 3u);    // parity layout
  const std::string nqn = raid6_drive().nqn;
  EXPECT_EQ(text(68, nqn.size()), nqn);
  EXPECT_EQ(b[68 + nqn.size()], 0);
  // Model, serial and firmware revision are padded with spaces to 40, 20 and 8 bytes. They have no
  // terminator, so each field starts right after the one before.
  EXPECT_EQ(text(291, 40), "SER0001" + std::string(33, ' '));
  EXPECT_EQ(text(331, 20), "0123456789ABCDEF    ");
  EXPECT_EQ(text(351, 8), "0.01    ");
  EXPECT_EQ(Bytes(b.begin() + 359, b.begin() + 367),
            (Bytes{0x00, 0xAB, 0xCD, 0xEF, 0x00, 0x01, 0x23, 0x45}));
  EXPECT_EQ(Bytes(b.begin() + 375, b.begin() + 383),
            (Bytes{kVdCompanyId[0], kVdCompanyId[1], kVdCompanyId[2], 0x67, 0x89, 0xAB, 0xCD,
                   0xEF}));
  // Bytes 367 to 374 repeat the EUI-64 that follows them, just as the second half of the namespace
  // GUID does. The first half of the GUID starts at 359.
  EXPECT_EQ(Bytes(b.begin() + 367, b.begin() + 375), Bytes(b.begin() + 375, b.begin() + 383));
  EXPECT_EQ(b[383], 6);  // stripe shift
  EXPECT_EQ(b[384], 1);  // redundant
  EXPECT_EQ(b[385], 0);
  // This byte is the inverse of doorbell_forwarding: it is 1 here because forwarding is off.
  EXPECT_EQ(b[386], 1);  // no member forwards doorbells
}

TEST(VdCreateRecord, RaidZeroIsNotRedundantAndForwardingIsPassedOn) {
  auto in = raid6_drive();
  in.mode = DGM_RAID0;
  in.members = 3;
  in.doorbell_forwarding = true;
  in.ready = false;
  const auto record = build_vd_create_record(in);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->redundant, 0);
  EXPECT_EQ(record->no_doorbell_forwarding, 0);
  EXPECT_EQ(record->ready, 0u);
  EXPECT_EQ(record->parity_layout, 0u);
  // The identifiers come from the serial, so a serial that is not a hex number makes the whole
  // record fail.
  in.serial = "NOT-HEX";
  EXPECT_FALSE(build_vd_create_record(in));
}

}  // namespace
}  // namespace vorna
