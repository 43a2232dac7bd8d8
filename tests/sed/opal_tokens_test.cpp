// The token encoding against the wire bytes of the standard, and reading
// tokens back, including input that must not be read.
#include "vornaserver/sed/opal_tokens.h"

#include <gtest/gtest.h>

#include "tests/sed/opal_bytes.h"

namespace vorna::opal {
namespace {

using test::hex;

// Sizes the buffer by EncodedSize and checks that Encode fills exactly that many bytes, so the two
// methods must agree.
std::vector<Byte> encode(const COpalData& d) {
  std::vector<Byte> out(d.EncodedSize());
  EXPECT_EQ(d.Encode(out), out.size());
  return out;
}

constexpr Uid kUid = {0x00, 0x00, 0x08, 0x02, 0x00, 0x00, 0x00, 0x01};

// Short atoms carry their length in the header byte: 0x80|4 = 84 for a 4-byte integer, 0xA0|8 = A8
// for a uid, 0xA0|15 = AF. At 16 bytes the encoding switches to D0 plus a length byte. 0x40 no
// longer fits a tiny atom, so it becomes 81 40.
TEST(OpalTokens, AtomsEncodeByTheirSizeClass) {
  COpalDataAtom four;
  four.SetUint4(257);
  std::vector<Byte> bytes32(32);
  for (int i = 0; i < 32; ++i) bytes32[i] = static_cast<Byte>(i);
  struct Case {
    const char* what;
    COpalDataAtom atom;
    std::vector<Byte> wire;
  } cases[] = {
      {"tiny", COpalDataAtom(std::uint8_t{3}), hex("03")},
      {"4-byte integer", four, hex("84 00 00 01 01")},
      {"uid", COpalDataAtom(kUid), hex("A8 00 00 08 02 00 00 00 01")},
      {"short string", COpalDataAtom(std::span<const Byte>(bytes32).first(15)),
       test::cat(hex("AF"), std::vector<Byte>(bytes32.begin(), bytes32.begin() + 15))},
      {"medium string", COpalDataAtom(std::span<const Byte>(bytes32).first(16)),
       test::cat(hex("D0 10"), std::vector<Byte>(bytes32.begin(), bytes32.begin() + 16))},
      {"32-byte string", COpalDataAtom(std::span<const Byte>(bytes32)), test::cat(hex("D0 20"), bytes32)},
      {"byte above the tiny range", COpalDataAtom(std::uint8_t{0x40}), hex("81 40")},
  };
  // Each case is encoded, sized, decoded, and encoded again. Decoding must give back the same
  // header and the same bytes.
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.atom), c.wire) << c.what;
    EXPECT_EQ(c.atom.EncodedSize(), c.wire.size()) << c.what;
    COpalDataAtom back;
    EXPECT_EQ(back.Decode(c.wire), c.wire.size()) << c.what;
    EXPECT_EQ(back.header(), c.atom.header()) << c.what;
    EXPECT_EQ(encode(back), c.wire) << c.what;
  }
}

// Only 1 to 32 bytes make a string atom; 0 or 33 bytes leave it empty. An empty atom encodes to
// nothing.
TEST(OpalTokens, AtomsOutsideOneToThirtyTwoBytesStayEmpty) {
  std::vector<Byte> none, big(33);
  EXPECT_TRUE(COpalDataAtom(std::span<const Byte>(none)).empty());
  EXPECT_TRUE(COpalDataAtom(std::span<const Byte>(big)).empty());
  std::array<Byte, 4> out{};
  EXPECT_EQ(COpalDataAtom().Encode(out), 0u);
}

// A uid atom needs 9 bytes. Given 8, both the atom and a call holding it return 0 and leave the
// buffer untouched.
TEST(OpalTokens, EncodeWritesNothingWhenTheBufferIsShort) {
  COpalDataAtom atom(kUid);
  std::vector<Byte> out(8, 0xEE);
  EXPECT_EQ(atom.Encode(out), 0u);
  EXPECT_EQ(out, std::vector<Byte>(8, 0xEE));
  COpalCmdPayload call;
  call.invoking_uid.SetUid(kUid);
  EXPECT_EQ(call.Encode(out), 0u);
  EXPECT_EQ(out, std::vector<Byte>(8, 0xEE));
}

TEST(OpalTokens, StatusListNamedValueAndCallEncode) {
  COpalMethodStatus status;
  // A fresh status list encodes as three zeros, yet status() reports 0x3F until one is decoded, so
  // an unread status counts as failure.
  EXPECT_EQ(encode(status), hex("F0 00 00 00 F1"));
  EXPECT_EQ(status.status(), 0x3Fu);

  COpalNamePair pair(COpalDataAtom(std::uint8_t{3}), COpalDataAtom(kUid));
  EXPECT_EQ(encode(pair), hex("F2 03 A8 00 00 08 02 00 00 00 01 F3"));

  // A pair without a name writes only its value.
  COpalNamePair unnamed(COpalDataAtom(), COpalDataAtom(std::uint8_t{5}));
  // With an empty name, the F2 and F3 around the pair are left out.
  EXPECT_EQ(encode(unnamed), hex("05"));

  COpalCmdPayload call;
  call.invoking_uid.SetUid(kUid);
  call.method_uid.SetUid(kUid);
  call.args.AppendCopy(COpalDataAtom(std::uint8_t{1}));
  // The call is laid out as F8, invoking uid, method uid, argument list, F9, then the status list.
  EXPECT_EQ(encode(call), hex("F8 A8 0000080200000001 A8 0000080200000001 F0 01 F1 F9 F0 00 00 00 F1"));
}

// AppendCopy and the pair constructor copy nested lists. Resetting the originals afterwards must
// change neither the pair nor its Clone.
TEST(OpalTokens, CopiesAreDeep) {
  COpalList inner;
  inner.AppendCopy(COpalDataAtom(std::uint8_t{7}));
  COpalList outer;
  outer.AppendCopy(inner);
  COpalNamePair pair(COpalDataAtom(std::uint8_t{1}), outer);
  const auto before = encode(pair);
  auto clone = Clone(pair);
  inner.Reset();
  outer.Reset();
  EXPECT_EQ(encode(pair), before);
  EXPECT_EQ(encode(*clone), before);
  EXPECT_EQ(before, hex("F2 01 F0 F0 07 F1 F1 F3"));
  // Cloning an empty call yields nullptr rather than a copy.
  EXPECT_EQ(Clone(COpalCmdPayload()), nullptr);
}

// The trailing 99 lies outside the list. Decode stops after the matching F1, so it consumes one
// byte less than the input.
TEST(OpalTokens, ReadsNestedListsNamedValuesAndIntegers) {
  const auto wire = hex("F0 05 82 01 02 F2 01 F0 F2 07 00 F3 F1 F3 A2 AB CD F1 99");
  COpalList list;
  ASSERT_EQ(list.Decode(wire), wire.size() - 1);  // stops after its EndList
  ASSERT_EQ(list.size(), 4u);
  // The tiny atom 05 is read back with header 0x81 and value 5. 82 01 02 reads as 0x0102, and A2
  // AB CD is the fourth element.
  const auto& tiny = dynamic_cast<const COpalDataAtom&>(list.at(0));
  EXPECT_EQ(tiny.header(), 0x81);
  EXPECT_EQ(tiny.integer(), 5u);
  EXPECT_EQ(dynamic_cast<const COpalDataAtom&>(list.at(1)).integer(), 0x0102u);
  EXPECT_NE(dynamic_cast<const COpalNamePair*>(&list.at(2)), nullptr);
  EXPECT_EQ(encode(list), std::vector<Byte>(wire.begin(), wire.end() - 1));
}

// Input a drive could send that is not a token: never read past, never kept.
TEST(OpalTokens, RefusesTokensThatRunPastTheirBytes) {
  // Each case either claims more bytes than follow or uses a header kind the decoder refuses, such
  // as a long atom (E2) or a signed short one (91). D0 21 claims 33 bytes, past the 32-byte limit.
  struct Case {
    const char* what;
    std::vector<Byte> wire;
  } cases[] = {
      {"integer cut short", hex("84 00 01")},
      {"short string cut short", hex("A8 01 02 03")},
      {"medium string longer than 32", test::cat(hex("D0 21"), std::vector<Byte>(33, 1))},
      {"medium string cut short", hex("D0 05 01 02")},
      {"medium header alone", hex("D0")},
      {"long atom", hex("E2 00 00 01 00")},
      {"signed short atom", hex("91 05")},
  };
  for (const auto& c : cases) {
    COpalDataAtom atom;
    // A refused atom returns 0 and keeps nothing.
    EXPECT_EQ(atom.Decode(c.wire), 0u) << c.what;
    EXPECT_TRUE(atom.empty()) << c.what;
  }
  // A list that is unclosed, holds a broken element or named value, or does not start with F0 is
  // refused whole and stays empty.
  const std::vector<Byte> lists[] = {
      hex("F0 01 02"),        // never closed
      hex("F0 F2 01 02"),     // named value never closed
      hex("F0 F2 F1"),        // named value without a name
      hex("F0 84 00 F1"),     // element cut short
      hex("05"),              // not a list
  };
  for (const auto& wire : lists) {
    COpalList list;
    EXPECT_EQ(list.Decode(wire), 0u) << ::testing::PrintToString(wire);
    EXPECT_EQ(list.size(), 0u);
  }
  // Deep nesting is refused rather than followed.
  std::vector<Byte> deep(200, token::kStartList);
  deep.insert(deep.end(), 200, token::kEndList);
  COpalList list;
  EXPECT_EQ(list.Decode(deep), 0u);
}

TEST(OpalTokens, StatusListReadsItsFirstValue) {
  COpalMethodStatus status;
  // The whole list, five bytes, is consumed. The first value becomes status(), and all three
  // values are kept.
  EXPECT_EQ(status.Decode(hex("F0 01 00 00 F1")), 5u);
  EXPECT_EQ(status.status(), 1u);
  EXPECT_EQ(status.size(), 3u);
  // A status list that cannot be read leaves FAIL.
  EXPECT_EQ(status.Decode(hex("F0 00 00")), 0u);
  EXPECT_EQ(status.status(), 0x3Fu);
  EXPECT_EQ(status.Decode(hex("F0 F1")), 0u);
  EXPECT_EQ(status.status(), 0x3Fu);
}

TEST(OpalTokens, CallNeedsItsTokensInPlace) {
  // This is the smallest call the decoder accepts: two uids, an empty argument list, EndOfData and
  // a zero status.
  const auto good = hex("F8 A8 0000000000000000 A8 0000000000000000 F0 F1 F9 F0 00 00 00 F1");
  COpalCmdPayload call;
  EXPECT_EQ(call.Decode(good), good.size());
  EXPECT_EQ(call.status_list.status(), 0u);
  auto no_call = good;
  no_call[0] = 0xF0;
  EXPECT_EQ(COpalCmdPayload().Decode(no_call), 0u);
  auto no_end = good;
  // The F9 sits six bytes from the end, just before the five-byte status list. Replacing it makes
  // the call unreadable, and its status stays 0x3F.
  no_end[good.size() - 6] = 0xF0;  // EndOfData replaced
  COpalCmdPayload bad;
  EXPECT_EQ(bad.Decode(no_end), 0u);
  EXPECT_EQ(bad.status_list.status(), 0x3Fu);
}

}  // namespace
}  // namespace vorna::opal
