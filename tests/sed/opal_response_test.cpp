// Reading a drive's answers: the session answer and a method answer, and
// answers whose lengths disagree with the bytes received.
#include "vornaserver/sed/opal_response.h"

#include <gtest/gtest.h>

#include "tests/sed/opal_bytes.h"
#include "tests/support/log_capture.h"

namespace vorna::opal {
namespace {

using test::hex;

// An answer as a drive sends it, in a whole transfer buffer.
std::vector<Byte> answer(const std::vector<Byte>& payload, std::size_t buffer = kTransferSize) {
  std::vector<Byte> out(std::max(buffer, Frame::total_size(payload.size())), 0);
  const std::uint32_t packet = Frame::packet_length(payload.size());
  put_be<Frame::ComId>(out, std::uint16_t{0x07FE});
  put_be<Frame::ComLength>(out, packet + 24);
  put_be<Frame::PacketLength>(out, packet);
  put_be<Frame::SubLength>(out, static_cast<std::uint32_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), out.begin() + Frame::kPayloadOffset);
  out.resize(buffer);
  return out;
}

std::vector<Byte> sync_session(const char* args) {
  return test::cat(test::cat(hex("F8 A8 00000000000000FF A8 000000000000FF03 F0"), hex(args)),
                   hex("F1 F9 F0 00 00 00 F1"));
}

TEST(OpalResponse, MethodAnswerStatus) {
  struct Case {
    const char* payload;
    std::uint32_t status;
    bool parsed;
  } cases[] = {
      {"F0 F1 F9 F0 00 00 00 F1", 0, true},
      {"F0 F1 F9 F0 01 00 00 F1", 1, true},
      {"F0 05 F2 01 02 F3 F1 F9 F0 00 00 00 F1", 0, true},
      {"F0 F1 F0 00 00 00 F1", 0x3F, false},  // no EndOfData after the result
      {"F0 F1 F9", 0x3F, false},              // no status list
      {"F0 F1 F9 F0 00 00", 0x3F, false},     // status list cut short
  };
  for (const auto& c : cases) {
    const auto payload = hex(c.payload);
    COpalMethodResp r;
    EXPECT_EQ(r.Parse(answer(payload)), c.parsed ? 56 + payload.size() : 0) << c.payload;
    EXPECT_EQ(r.Status(), c.status) << c.payload;
    EXPECT_EQ(COpalMethodResp(answer(payload)).Status(), c.status) << c.payload;
  }
}

TEST(OpalResponse, SessionNumberIsTheLastArgumentThatIsNotTheHosts) {
  struct Case {
    const char* args;
    std::uint32_t session;
  } cases[] = {
      {"84 00000101 84 00001001", 0x1001},
      {"84 00000101 84 00000101", 0},  // only the host's own number
      {"84 00000101 05", 5},           // a tiny atom
      {"84 00000101 82 1001", 0x1001},
      {"84 00000101 88 0000000100001002", 0x1002},  // the low 32 bits
      {"84 00000101 A1 07", 7},
  };
  for (const auto& c : cases) {
    const COpalSessionResp r(answer(sync_session(c.args)));
    EXPECT_EQ(r.Status(), 0u) << c.args;
    EXPECT_EQ(r.GetSessionNumber(257), c.session) << c.args;
  }
}

TEST(OpalResponse, AnUnreadableArgumentKindEndsTheSessionNumber) {
  test::LogCapture log;
  const COpalSessionResp r(answer(sync_session("84 00000101 89 000000000000001001")));
  EXPECT_EQ(r.Status(), 0u);
  EXPECT_EQ(r.GetSessionNumber(257), std::nullopt);
  EXPECT_TRUE(log.contains(spdlog::level::err, "Unsupported ATOM type!!!"));
}

TEST(OpalResponse, SessionAnswerStatusIsItsStatusList) {
  auto refused = sync_session("84 00000101");
  refused[refused.size() - 4] = 0x01;
  EXPECT_EQ(COpalSessionResp(answer(refused)).Status(), 1u);
  EXPECT_EQ(COpalSessionResp(answer(hex("F0 F1 F9 F0 00 00 00 F1"))).Status(), 0x3Fu);  // not a call
}

// Every length the drive sends is checked before it is used; a refused
// answer reads as FAIL and is logged.
TEST(OpalResponse, LengthsThatDisagreeWithTheBytesReceivedAreRefused) {
  const auto good = answer(hex("F0 F1 F9 F0 00 00 00 F1"));
  auto with = [&](auto edit) {
    auto bytes = good;
    edit(bytes);
    return bytes;
  };
  struct Case {
    const char* what;
    std::vector<Byte> bytes;
  } cases[] = {
      {"ComPacket past the buffer", with([](auto& b) { put_be<Frame::ComLength>(b, std::uint32_t{4077}); })},
      {"ComPacket length wraps", with([](auto& b) { put_be<Frame::ComLength>(b, std::uint32_t{0xFFFFFFF0}); })},
      {"ComPacket shorter than its headers", with([](auto& b) { put_be<Frame::ComLength>(b, std::uint32_t{35}); })},
      {"empty ComPacket", std::vector<Byte>(kTransferSize, 0)},
      {"Packet past the ComPacket", with([](auto& b) { put_be<Frame::PacketLength>(b, std::uint32_t{21}); })},
      {"Packet shorter than its SubPacket header", with([](auto& b) { put_be<Frame::PacketLength>(b, std::uint32_t{8}); })},
      {"SubPacket past the Packet", with([](auto& b) { put_be<Frame::SubLength>(b, std::uint32_t{9}); })},
      {"buffer shorter than the headers", std::vector<Byte>(good.begin(), good.begin() + 40)},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    COpalMethodResp r;
    EXPECT_EQ(r.Parse(c.bytes), 0u) << c.what;
    EXPECT_EQ(r.Status(), 0x3Fu) << c.what;
    EXPECT_TRUE(log.mentions("Opal answer refused")) << c.what;
    COpalSessionResp s;
    EXPECT_EQ(s.Parse(c.bytes), 0u) << c.what;
    EXPECT_EQ(s.Status(), 0x3Fu) << c.what;
  }
  // The whole buffer may be used, and no more.
  const auto full = with([](auto& b) { put_be<Frame::ComLength>(b, std::uint32_t{4076}); });
  EXPECT_EQ(COpalMethodResp(full).Status(), 0u);
}

// A payload cut short by its SubPacket length is not read beyond it, even
// when the bytes after it would complete the answer.
TEST(OpalResponse, PayloadEndsAtTheSubPacketLength) {
  auto cut = answer(hex("F0 F1 F9 F0 00 00 00 F1"));
  put_be<Frame::SubLength>(cut, std::uint32_t{6});
  EXPECT_EQ(COpalMethodResp(cut).Status(), 0x3Fu);
}

}  // namespace
}  // namespace vorna::opal
