// Pins the bytes the server and the kernel driver exchange: every record's
// size and field offsets, the envelope, and the request table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vornaserver/platform/driver_records.h"
#include "vornaserver/platform/driver_requests.h"

namespace vorna::driver {
namespace {

// The little-endian value of `size` bytes at `offset`.
template <class Bytes>
std::uint64_t at(const Bytes& bytes, size_t offset, size_t size) {
  // Builds the value byte by byte, lowest byte first; bytes {0x02, 0x01} at offset 0 with size 2
  // give 0x0102.
  std::uint64_t v = 0;
  for (size_t i = 0; i < size; ++i) v |= std::uint64_t{bytes[offset + i]} << (8 * i);
  return v;
}

template <class Bytes>
std::string text_at(const Bytes& bytes, size_t offset, size_t size) {
  // Takes the bytes as they are, NULs included, so trailing padding shows up in comparisons.
  return std::string(reinterpret_cast<const char*>(&bytes[offset]), size);
}

template <class Bytes>
bool zero(const Bytes& bytes, size_t offset, size_t size) {
  // True only if every byte in [offset, offset + size) is zero; an empty range counts as zero.
  for (size_t i = 0; i < size; ++i) {
    if (bytes[offset + i] != 0) return false;
  }
  return true;
}

template <class Record>
void expect_round_trip(const Record& r) {
  // Decoding what was encoded must give back an equal record.
  const auto bytes = r.encode();
  EXPECT_EQ(Record::decode(bytes), r);
}

TEST(DriverRecords, ControllerRecordFieldsSitAtTheirOffsets) {
  ControllerRecord r;
  r.register_base = 0x1122334455667788;
  r.capacity_sectors = 0x0000000100000002;
  r.instance = 7;
  r.io_queues = 64;
  r.doorbell_stride = 4;
  r.forces_doorbell_forwarding = 1;
  r.queue_length = 1023;
  r.max_transfer_pages = 32;
  r.lba_shift = 12;
  r.mpsmin = 0;
  r.nqn = "nqn.2014-08.org.example:ctrl";
  r.model = std::string(40, 'M');
  r.serial = std::string(20, 'S');
  r.timeout_ms = 30000;
  r.controller_value = 0xABCD;
  const auto b = r.encode();
  // encode returns a fixed-size array, so its size is checked when compiling.
  static_assert(sizeof(b) == 384);
  EXPECT_EQ(at(b, 0, 8), 0x1122334455667788u);
  // Bytes 8 to 15 stay zero between the register base and the capacity.
  EXPECT_TRUE(zero(b, 8, 8));
  EXPECT_EQ(at(b, 16, 8), 0x0000000100000002u);
  EXPECT_EQ(at(b, 24, 4), 7u);
  EXPECT_EQ(at(b, 28, 4), 64u);
  EXPECT_EQ(at(b, 32, 2), 4u);
  EXPECT_EQ(at(b, 34, 2), 1u);
  EXPECT_EQ(at(b, 36, 2), 1023u);
  EXPECT_EQ(at(b, 38, 2), 32u);
  EXPECT_EQ(at(b, 40, 2), 12u);
  // mpsmin (0) at 42 and the 32 bytes after it, up to the NQN at 76, must be zero.
  EXPECT_TRUE(zero(b, 42, 2 + 32));
  EXPECT_EQ(text_at(b, 76, r.nqn.size()), r.nqn);
  // The NQN field is 223 bytes from 76 to 299, and the rest after the text is zero-filled.
  EXPECT_TRUE(zero(b, 76 + r.nqn.size(), 223 - r.nqn.size()));
  EXPECT_EQ(text_at(b, 299, 40), r.model);
  EXPECT_EQ(text_at(b, 339, 20), r.serial);
  // Model 299 to 339 and serial 339 to 359 are followed by 9 zero bytes, then the timeout at 368.
  EXPECT_TRUE(zero(b, 359, 9));
  EXPECT_EQ(at(b, 368, 4), 30000u);
  EXPECT_EQ(at(b, 372, 4), 0xABCDu);
  EXPECT_TRUE(zero(b, 376, 8));
  expect_round_trip(r);
}

TEST(DriverRecords, BlockDeviceRecordCarriesTheWidePdoName) {
  BlockDeviceRecord r;
  r.instance = 3;
  r.path = "\\\\?\\scsi#disk&ven_x#1";
  r.pdo_name = u"\\Device\\00000042";
  const auto b = r.encode();
  // 776 bytes: 4 for the instance, 4 for a count, 256 for the path and 512 for the two-byte PDO
  // name.
  static_assert(sizeof(b) == 776);
  EXPECT_EQ(at(b, 0, 4), 3u);
  EXPECT_EQ(at(b, 4, 4), 65u);
  EXPECT_EQ(text_at(b, 8, r.path.size()), r.path);
  EXPECT_EQ(at(b, 264, 2), u'\\');
  EXPECT_EQ(at(b, 266, 2), u'D');
  // The name has 16 two-byte units, so its last character '2' sits at 264 + 30 and everything from
  // unit 16 on is zero.
  EXPECT_EQ(at(b, 264 + 2 * 15, 2), u'2');
  EXPECT_TRUE(zero(b, 264 + 2 * 16, 512 - 2 * 16));
  expect_round_trip(r);
}

TEST(DriverRecords, DriveGroupAndResumeRecords) {
  DriveGroupRecord g;
  g.dg_id = 2;
  g.size_blocks = 0x123456789;
  g.parity_drives = 2;
  g.member_count = 4;
  g.state = 4;
  g.raid_mode = 5;
  for (std::uint16_t i = 0; i < 4; ++i) g.members[i] = member_word(i + 10, 3);
  const auto b = g.encode();
  static_assert(sizeof(b) == 160);
  EXPECT_EQ(at(b, 0, 4), 2u);
  EXPECT_TRUE(zero(b, 4, 4));
  EXPECT_EQ(at(b, 8, 8), 0x123456789u);
  EXPECT_EQ(b[16], 2);
  EXPECT_EQ(b[17], 4);
  EXPECT_TRUE(zero(b, 18, 2));
  EXPECT_EQ(at(b, 20, 4), 4u);
  EXPECT_EQ(at(b, 24, 4), 5u);
  // member_word puts its first argument in the upper 16 bits: member_word(10, 3) is 0x000A0003,
  // and the fourth member (13) is 0x000D0003 at 28 + 12.
  EXPECT_EQ(at(b, 28, 4), 0x000A0003u);
  EXPECT_EQ(at(b, 28 + 12, 4), 0x000D0003u);
  // Members fill 32 four-byte words from 28 to 156, and 4 zero bytes close the record at 160.
  EXPECT_TRUE(zero(b, 28 + 16, 128 - 16 + 4));
  expect_round_trip(g);

  DriveGroupResumeRecord r;
  r.dg_id = 1;
  r.state = 2;
  r.read_only = 1;
  r.members[31] = member_word(0xFFFF, 0x0102);
  const auto rb = r.encode();
  // 12 bytes of header plus 32 four-byte member words is 140; word 31 sits at 12 + 124.
  static_assert(sizeof(rb) == 140);
  EXPECT_EQ(at(rb, 0, 4), 1u);
  EXPECT_EQ(at(rb, 4, 4), 2u);
  EXPECT_EQ(at(rb, 8, 4), 1u);
  EXPECT_EQ(at(rb, 12 + 31 * 4, 4), 0xFFFF0102u);
  expect_round_trip(r);
}

TEST(DriverRecords, VirtualDriveRecordFieldsSitAtTheirOffsets) {
  VirtualDriveRecord v;
  v.first_block = 0x100;
  v.blocks = 0x200000;
  v.dg_id = 3;
  v.vd_id = 9;
  v.ready = 1;
  v.stripe = 0x40;
  v.parity_layout = 2;
  v.nqn = "nqn.2021-01.io.example:vd9";
  v.model = std::string(40, ' ');
  v.serial = "SERIAL              ";
  v.firmware = "1.0     ";
  for (int i = 0; i < 16; ++i) v.nguid[i] = static_cast<Byte>(0xA0 + i);
  for (int i = 0; i < 8; ++i) v.eui64[i] = static_cast<Byte>(0xE0 + i);
  v.stripe_shift = 7;
  v.redundant = 1;
  v.no_doorbell_forwarding = 1;
  const auto b = v.encode();
  static_assert(sizeof(b) == 392);
  EXPECT_EQ(at(b, 0, 8), 0x100u);
  EXPECT_EQ(at(b, 8, 8), 0x200000u);
  EXPECT_EQ(at(b, 16, 4), 3u);
  EXPECT_EQ(at(b, 20, 4), 9u);
  EXPECT_EQ(at(b, 24, 4), 1u);
  EXPECT_EQ(at(b, 28, 4), 0x40u);
  EXPECT_EQ(at(b, 32, 4), 2u);
  EXPECT_TRUE(zero(b, 36, 32));
  EXPECT_EQ(text_at(b, 68, v.nqn.size()), v.nqn);
  // Byte 68 + 222 is the last byte of the 223-byte NQN field and must stay zero.
  EXPECT_EQ(b[68 + 222], 0);
  EXPECT_EQ(text_at(b, 291, 40), v.model);
  EXPECT_EQ(text_at(b, 331, 20), v.serial);
  EXPECT_EQ(text_at(b, 351, 8), v.firmware);
  EXPECT_EQ(b[359], 0xA0);
  // The 16-byte NGUID spans 359 to 374 and the 8-byte EUI-64 spans 375 to 382.
  EXPECT_EQ(b[374], 0xAF);
  EXPECT_EQ(b[375], 0xE0);
  EXPECT_EQ(b[382], 0xE7);
  EXPECT_EQ(b[383], 7);
  EXPECT_EQ(b[384], 1);
  // Byte 385 belongs to no field set here and stays zero.
  EXPECT_EQ(b[385], 0);
  EXPECT_EQ(b[386], 1);
  EXPECT_TRUE(zero(b, 387, 5));
  expect_round_trip(v);
  // The group id goes in the upper 16 bits and only the low 16 bits of the drive id are kept: (3,
  // 0x10009) gives 0x30009.
  EXPECT_EQ(virtual_drive_key(3, 0x10009), 0x30009u);
}

TEST(DriverRecords, SmallRecords) {
  // Each small record is its fields in order, little-endian.
  const auto map = MapRecord{0x1000, 0x7f0000001000, 0x2000}.encode();
  EXPECT_EQ(at(map, 0, 8), 0x1000u);
  EXPECT_EQ(at(map, 8, 8), 0x7f0000001000u);
  EXPECT_EQ(at(map, 16, 8), 0x2000u);

  const auto reset = MemberResetRecord{2, 17}.encode();
  EXPECT_EQ(at(reset, 0, 4), 2u);
  EXPECT_EQ(at(reset, 4, 4), 17u);

  const auto resume = VdResumeRecord{0x20001, 1}.encode();
  EXPECT_EQ(at(resume, 0, 4), 0x20001u);
  EXPECT_EQ(at(resume, 4, 4), 1u);

  const auto dblfw = DoorbellForwardRecord{5, 16, 3}.encode();
  EXPECT_EQ(at(dblfw, 0, 4), 5u);
  EXPECT_EQ(at(dblfw, 4, 4), 16u);
  EXPECT_EQ(at(dblfw, 8, 4), 3u);

  const auto info = TestInfoRecord{1, 2, 3, 4}.encode();
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(at(info, 4 * i, 4), i + 1);

  const auto pci = PciConfigRecord{0x00FF1E03, 0x94, 0x2345, 2}.encode();
  EXPECT_EQ(at(pci, 0, 8), 0x00FF1E03u);
  EXPECT_EQ(at(pci, 8, 4), 0x94u);
  EXPECT_EQ(at(pci, 12, 4), 0x2345u);
  EXPECT_EQ(at(pci, 16, 8), 2u);

  InternalIoHeader h;
  h.drive_id = 11;
  h.instance = 4;
  h.direction = InternalIoHeader::kWrite;
  h.buffer_address = 0xDEAD0000;
  h.offset = 0x10000;
  h.length = 4096;
  const auto io = h.encode();
  EXPECT_EQ(at(io, 0, 4), 11u);
  EXPECT_EQ(at(io, 4, 4), 4u);
  EXPECT_EQ(at(io, 8, 4), 1u);
  // kWrite is stored as 1, followed by 4 zero bytes so the buffer address starts at 16.
  EXPECT_TRUE(zero(io, 12, 4));
  EXPECT_EQ(at(io, 16, 8), 0xDEAD0000u);
  EXPECT_EQ(at(io, 24, 8), 0x10000u);
  EXPECT_EQ(at(io, 32, 8), 4096u);

  const auto recv = SecurityReceiveRecord{6, 1, 0x0001}.encode();
  static_assert(sizeof(recv) == 16);
  EXPECT_EQ(at(recv, 0, 4), 6u);
  EXPECT_EQ(recv[4], 1);
  // The receive record is 16 bytes: instance, protocol byte, a zero byte, the ComID at 6 and 8
  // zero bytes.
  EXPECT_EQ(recv[5], 0);
  EXPECT_EQ(at(recv, 6, 2), 1u);
  EXPECT_TRUE(zero(recv, 8, 8));
}

TEST(DriverRecords, SecuritySendFramesItsPayload) {
  SecuritySendRecord s{6, 1, 0x07FE, {0xAA, 0xBB, 0xCC}};
  const auto b = s.encode();
  // Layout: instance (4), protocol, a spare byte, ComID (2), payload length (4), the payload, then
  // a 4-byte zero tail, so 3 + 16 bytes.
  ASSERT_EQ(b.size(), 3u + 16);
  EXPECT_EQ(at(b, 0, 4), 6u);
  EXPECT_EQ(b[4], 1);
  EXPECT_EQ(at(b, 6, 2), 0x07FEu);
  EXPECT_EQ(at(b, 8, 4), 3u);
  EXPECT_EQ(b[12], 0xAA);
  EXPECT_EQ(b[14], 0xCC);
  EXPECT_TRUE(zero(b, 15, 4));
  SecuritySendRecord back;
  ASSERT_TRUE(SecuritySendRecord::decode(b, &back));
  EXPECT_EQ(back, s);
  auto bad = b;
  bad[8] = 4;  // length disagrees with the size
  // decode refuses a length that disagrees with the total size, and a nonzero tail.
  EXPECT_FALSE(SecuritySendRecord::decode(bad, &back));
  bad = b;
  bad.back() = 1;  // trailing word not zero
  EXPECT_FALSE(SecuritySendRecord::decode(bad, &back));
}

TEST(DriverRecords, NqnTextsAreCutAndTerminatedAsEachRecordSays) {
  const std::string exact(223, 'q');
  const std::string longer(230, 'q');
  for (const auto& nqn : {exact, longer}) {
    const auto force = NqnRecord{nqn}.encode();
    // NqnRecord is exactly 223 bytes: a longer NQN is cut to 223, and an exact one leaves no room
    // for a NUL.
    static_assert(sizeof(force) == 223);
    EXPECT_EQ(text_at(force, 0, 223), exact);  // no NUL

    const auto dg = DgIdRecord{nqn, 2}.encode();
    static_assert(sizeof(dg) == 228);
    // DgIdRecord holds the same 223 bytes, then one zero byte, then the group id as a 4-byte value
    // at 224.
    EXPECT_EQ(text_at(dg, 0, 223), exact);
    EXPECT_EQ(dg[223], 0);
    EXPECT_EQ(at(dg, 224, 4), 2u);
  }
  const auto version = VersionRecord::decode(VersionRecord{"1.2.6.164"}.encode());
  EXPECT_EQ(version.text, "1.2.6.164");
  std::array<Byte, 64> full;
  full.fill('v');
  // A 64-byte answer with no NUL decodes to all 64 characters.
  EXPECT_EQ(VersionRecord::decode(full).text, std::string(64, 'v'));
}

TEST(DriverEnvelope, WrapsThePayloadBetweenHeaderAndZeroTail) {
  const auto empty = Envelope::build(0x4244C, {});
  // Header: total size, request code and payload length as 4-byte values, then the payload and 4
  // zero bytes; an empty payload gives 16 bytes.
  EXPECT_EQ(empty, (std::vector<Byte>{16, 0, 0, 0, 0x4C, 0x24, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  const auto four = Envelope::build(0x42420, U32Record{0x11223344}.encode());
  EXPECT_EQ(four, (std::vector<Byte>{20, 0, 0, 0, 0x20, 0x24, 0x04, 0, 4, 0, 0, 0, 0x44, 0x33,
                                     0x22, 0x11, 0, 0, 0, 0}));

  const auto parsed = Envelope::parse(four);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->code, 0x42420u);
  EXPECT_EQ(parsed->payload.size(), 4u);

  auto bad_total = four;
  bad_total[0] = 21;
  auto bad_payload = four;
  bad_payload[8] = 3;
  auto bad_tail = four;
  bad_tail[19] = 1;
  // parse refuses a wrong total, a payload length that does not fit, a nonzero tail, and input
  // shorter than the 16-byte minimum.
  for (const auto& b : {bad_total, bad_payload, bad_tail}) EXPECT_FALSE(Envelope::parse(b));
  EXPECT_FALSE(Envelope::parse(std::span(four).first(15)));
}

TEST(DriverRequestTable, HoldsThe32RequestsWithTheirCodesAndSizes) {
  struct Row {
    DWord code;
    DWord function;
    DWord in;
    DWord out;
  };
  // Sizes for the requests sized by their record are checked elsewhere; 0 here.
  const Row rows[] = {
      {0x42400, 0x900, 0, 4264},  {0x42404, 0x901, 24, 24},   {0x42408, 0x902, 24, 0},
      {0x4240C, 0x903, 0, 43840}, {0x42410, 0x904, 384, 384}, {0x42414, 0x905, 4, 0},
      {0x42418, 0x906, 8, 0},     {0x4241C, 0x907, 0, 4},     {0x42420, 0x908, 4, 0},
      {0x42424, 0x909, 776, 776}, {0x42428, 0x90A, 4, 0},     {0x4242C, 0x90B, 8, 0},
      {0x42430, 0x90C, 160, 0},   {0x42434, 0x90D, 4, 0},     {0x42438, 0x90E, 392, 392},
      {0x4243C, 0x90F, 4, 0},     {0x42444, 0x911, 8, 0},     {0x4244C, 0x913, 0, 4},
      {0x42454, 0x915, 4, 0},     {0x42458, 0x916, 12, 0},    {0x4245C, 0x917, 4, 0},
      {0x42460, 0x918, 0, 64},    {0x42464, 0x919, 223, 0},   {0x4246C, 0x91B, 0, 0},
      {0x42474, 0x91D, 0, 0},     {0x42478, 0x91E, 0, 0},     {0x4247C, 0x91F, 228, 0},
      {0x42480, 0x920, 4, 0},     {0x42484, 0x921, 140, 0},   {0x42488, 0x922, 0, 16},
      {0x4344C, 0xD13, 24, 4},    {0x43450, 0xD14, 24, 0},
  };
  ASSERT_EQ(std::size(rows), kRequests.size());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    // The code is 0x40000 plus the function number shifted left by 2: 0x900 gives 0x42400 and
    // 0xD13 gives 0x4344C.
    EXPECT_EQ(request_code(row.function), row.code);
    const RequestSpec* spec = find_request(row.code);
    ASSERT_NE(spec, nullptr);
    if (spec->sizing == Sizing::kFixed) {
      EXPECT_EQ(spec->in_size, row.in);
      EXPECT_EQ(spec->out_size, row.out);
    }
  }
  // These function numbers have no entry in the table.
  for (DWord unused : {0x910u, 0x912u, 0x914u, 0x91Au, 0x91Cu}) {
    EXPECT_EQ(find_request(request_code(unused)), nullptr);
  }
}

TEST(DriverRequestTable, RecordSizedRequestsFollowTheirRecord) {
  const RequestSpec& io = *find_request(IOCTL_PCI_INTERNAL_IO);
  InternalIoHeader h;
  h.length = 100;
  h.direction = InternalIoHeader::kWrite;
  auto head = h.encode();
  std::vector<Byte> write(head.begin(), head.end());
  write.resize(140);
  // A write's input is the 40-byte header plus length (100) data bytes, 140 in all, and it takes
  // no output.
  EXPECT_TRUE(sizes_match(io, write, 0));
  EXPECT_FALSE(sizes_match(io, std::span(write).first(139), 0));
  EXPECT_FALSE(sizes_match(io, write, 100));
  h.direction = InternalIoHeader::kRead;
  head = h.encode();
  // A read sends the header alone, and its output must be exactly length bytes.
  EXPECT_TRUE(sizes_match(io, head, 100));
  EXPECT_FALSE(sizes_match(io, head, 99));
  h.direction = 7;
  head = h.encode();
  // Any other direction is sized as the header alone with no output.
  EXPECT_TRUE(sizes_match(io, head, 0));

  const RequestSpec& send = *find_request(IOCTL_SECURITY_SEND);
  const auto framed = SecuritySendRecord{1, 1, 1, std::vector<Byte>(10, 0x5A)}.encode();
  // A send's input must equal its framed size, and it takes no output.
  EXPECT_TRUE(sizes_match(send, framed, 0));
  EXPECT_FALSE(sizes_match(send, std::span(framed).first(framed.size() - 1), 0));
  EXPECT_FALSE(sizes_match(send, framed, 4));

  const RequestSpec& recv = *find_request(IOCTL_SECURITY_RECV);
  const auto header = SecurityReceiveRecord{1, 1, 1}.encode();
  // A receive needs the full 16-byte header; a 512-byte output is accepted.
  EXPECT_TRUE(sizes_match(recv, header, 512));
  EXPECT_FALSE(sizes_match(recv, std::span(header).first(15), 512));
}

}  // namespace
}  // namespace vorna::driver
