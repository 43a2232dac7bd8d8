// The method calls framed as the client sends them: whole frames pinned byte
// for byte, and the frame sizes of each call.
#include "vornaserver/sed/opal_commands.h"

#include <gtest/gtest.h>

#include "tests/sed/fake_hasher.h"
#include "tests/sed/opal_bytes.h"
#include "vornaserver/sed/opal_host_challenge.h"

namespace vorna::opal {
namespace {

using test::hex;

// Builds into a zeroed kTransferSize buffer and trims it to the length BuildComPacket returns, so
// a build that fails yields an empty vector.
std::vector<Byte> frame(COpalCommand& call) {
  std::vector<Byte> out(kTransferSize, 0);
  const std::uint32_t n = call.BuildComPacket(out);
  out.resize(n);
  return out;
}

// ComPacket, Packet and SubPacket headers for a payload of `length` bytes.
std::vector<Byte> headers(std::uint16_t com_id, std::uint32_t tsn, std::uint32_t hsn, std::uint32_t length) {
  std::vector<Byte> h(Frame::kPayloadOffset, 0);
  // For a 91-byte payload this is 104, so ComLength is 128. With its 20-byte header that makes the
  // 148-byte frame below.
  const std::uint32_t packet = Frame::packet_length(length);
  put_be<Frame::ComId>(h, com_id);
  put_be<Frame::ComLength>(h, packet + 24);
  put_be<Frame::TperSession>(h, tsn);
  put_be<Frame::HostSession>(h, hsn);
  put_be<Frame::PacketLength>(h, packet);
  put_be<Frame::SubLength>(h, length);
  return h;
}

// The key is the atom D0 20 followed by C0 through DF: exactly the 32 bytes FakeHasher writes,
// which pins where the hash output lands in the call.
const auto kStartWithKey = hex(
    "F8 A8 00000000000000FF A8 000000000000FF02"
    "F0 84 00000101 A8 0000020500000002 01"
    "F2 00 D0 20 C0C1C2C3C4C5C6C7C8C9CACBCCCDCECFD0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF F3"
    "F2 03 A8 0000000900010001 F3 F1"
    "F9 F0 00 00 00 F1");

TEST(OpalCommands, StartSessionWithKeyIsNinetyOneBytesFramedIn148) {
  test::FakeHasher hasher;
  CCmdStartSession call(0x1000);
  // The default FakeHasher succeeds, so the key comes from its fill pattern.
  ASSERT_EQ(call.SetArgs(257, kLockingSpIndex, kAdmin1Index, true, "secret", hasher), 0);
  ASSERT_EQ(kStartWithKey.size(), 91u);
  EXPECT_EQ(call.PayloadSize(), 91u);
  const auto bytes = frame(call);
  ASSERT_EQ(bytes.size(), 148u);
  // Packet length 104: one zero byte pads the payload.
  EXPECT_EQ(bytes, test::cat(test::cat(headers(0x1000, 0, 0, 91), kStartWithKey), hex("00")));
  EXPECT_EQ(call.pad_count(), 1u);
  EXPECT_EQ(call.total_length(), 148u);
  // The password, the challenge iteration count and the salt length must all reach the hasher
  // unchanged.
  EXPECT_EQ(hasher.last_password, "secret");
  EXPECT_EQ(hasher.last_iterations, kChallengeIterations);
  EXPECT_EQ(hasher.last_salt_length, kChallengeSalt.size());
}

TEST(OpalCommands, FrameSizesOfEachCall) {
  test::FakeHasher hasher;
  CCmdStartSession no_key(0x07FE);
  // With an empty password no key is sent. The 54-byte payload is padded by 2 to make 112 = 56 +
  // 54 + 2.
  ASSERT_EQ(no_key.SetArgs(257, kLockingSpIndex, kAdmin1Index, true, "", hasher), 0);
  EXPECT_EQ(no_key.PayloadSize(), 54u);
  EXPECT_EQ(frame(no_key).size(), 112u);
  EXPECT_TRUE(hasher.last_password.empty());  // no challenge without a key

  CLockGlobalRange set(257, 0x1001, 0x07FE);
  set.SetArgs(0, 0);
  const auto set_payload = hex(
      "F8 A8 0000080200000001 A8 0000000600000017"
      "F0 F2 01 F0 F2 07 00 F3 F2 08 00 F3 F1 F3 F1 F9 F0 00 00 00 F1");
  ASSERT_EQ(set_payload.size(), 40u);
  EXPECT_EQ(frame(set), test::cat(headers(0x07FE, 0x1001, 257, 40), set_payload));

  CCmdEndSession end(257, 0x1001, 0x07FE);
  // EndSession is the single token FA, padded with three zeros, giving 56 + 1 + 3 = 60 bytes.
  EXPECT_EQ(frame(end), test::cat(test::cat(headers(0x07FE, 0x1001, 257, 1), hex("FA")), std::vector<Byte>(3, 0)));
  EXPECT_EQ(frame(end).size(), 60u);
}

TEST(OpalCommands, FramingWritesNothingWhenTheBufferIsShort) {
  CCmdEndSession end(1, 2, 3);
  // This is one byte short of the 60 that EndSession needs. BuildComPacket must return 0 and leave
  // every byte at 0xEE.
  std::vector<Byte> out(59, 0xEE);
  EXPECT_EQ(end.BuildComPacket(out), 0u);
  EXPECT_EQ(out, std::vector<Byte>(59, 0xEE));
}

TEST(OpalCommands, AFailedHashLeavesNothingToSend) {
  test::FakeHasher failing(-1);
  CCmdStartSession call(0x07FE);
  // The hasher's -1 is passed back by SetArgs, and no arguments are kept that could be sent.
  EXPECT_EQ(call.SetArgs(257, kLockingSpIndex, kAdmin1Index, true, "secret", failing), -1);
  EXPECT_EQ(call.payload().args.size(), 0u);
}

}  // namespace
}  // namespace vorna::opal
