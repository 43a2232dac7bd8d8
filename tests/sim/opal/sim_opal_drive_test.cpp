// The simulated Opal drive's description, and what it answers to calls that
// the client never makes.
#include "vornaserver/sim/opal/sim_opal_drive.h"

#include <gtest/gtest.h>

#include "vornaserver/platform/os/errors.h"

namespace vorna::sim {
namespace {

using opal::Byte;

std::vector<Byte> discover(SimOpalDrive& drive) {
  std::vector<Byte> out(opal::kDiscoverySize);
  EXPECT_EQ(drive.receive(opal::kProtocolTcg, opal::kLevel0ComId, out), 0u);
  return out;
}

// The feature descriptors of a discovery answer: code -> data.
std::map<std::uint16_t, std::vector<Byte>> features(const std::vector<Byte>& d) {
  std::map<std::uint16_t, std::vector<Byte>> out;
  const auto end = opal::get_be<opal::Level0Header::ParameterLength, std::uint32_t>(d) + 4;
  for (std::size_t at = opal::Level0Header::kSize; at + 4 <= end;) {
    const std::uint16_t code = static_cast<std::uint16_t>(d[at] << 8 | d[at + 1]);
    out[code].assign(d.begin() + at + 4, d.begin() + at + 4 + d[at + 3]);
    at += 4 + d[at + 3];
  }
  return out;
}

TEST(SimOpalDrive, LoadsItsDescription) {
  SimOpalDrive drive;
  std::string error;
  ASSERT_TRUE(drive.load(YAML::Load("{credential: k, locked: false, try_limit: 2, "
                                    "ssc: {opal1: 0x0800, opal2: 0x1000}}"),
                         &error))
      << error;
  EXPECT_FALSE(drive.read_locked());
  const auto f = features(discover(drive));
  EXPECT_EQ(f.at(opal::feature::kLocking)[0], opal::feature::kLockingSupported | opal::feature::kLockingEnabled);
  EXPECT_EQ(f.at(opal::feature::kOpalV1)[0], 0x08);
  EXPECT_EQ(f.at(opal::feature::kOpalV2)[0], 0x10);
  EXPECT_EQ(f.count(opal::feature::kEnterprise), 0u);

  // Defaults: locked Opal 2 on ComID 0x07FE; the data is refused.
  ASSERT_TRUE(drive.load(YAML::Node(), &error));
  EXPECT_TRUE(drive.read_locked());
  EXPECT_EQ(drive.io_error(false), os::err::kAccessDenied);
  EXPECT_EQ(drive.io_error(true), os::err::kAccessDenied);
  const auto d = features(discover(drive));
  EXPECT_EQ(d.at(opal::feature::kLocking)[0], 0x07);
  EXPECT_EQ(d.at(opal::feature::kOpalV2)[1], 0xFE);
}

TEST(SimOpalDrive, RefusesAnUnusableDescription) {
  const char* bad[] = {"[1, 2]", "{ssc: {opal3: 1}}", "{ssc: [opal2]}", "{try_limit: -1}",
                       "{locked: maybe}"};
  for (const char* text : bad) {
    SimOpalDrive drive;
    std::string error;
    EXPECT_FALSE(drive.load(YAML::Load(text), &error)) << text;
    EXPECT_EQ(error.rfind("opal: ", 0), 0u) << text;
  }
}

TEST(SimOpalDrive, AnswersNothingItDoesNotUnderstand) {
  SimOpalDrive drive;
  std::vector<Byte> out(opal::kTransferSize, 0xEE);
  // No call pending: an empty ComPacket.
  EXPECT_EQ(drive.receive(opal::kProtocolTcg, 0x07FE, out), 0u);
  EXPECT_EQ((opal::get_be<opal::Frame::ComLength, std::uint32_t>(out)), 0u);
  // Another protocol is not spoken.
  EXPECT_EQ(drive.send(2, 0x07FE, out), os::err::kInvalidParameter);
  // Garbage in a frame is answered with a failed method status.
  std::vector<Byte> frame(opal::kTransferSize, 0);
  opal::put_be<opal::Frame::SubLength>(frame, std::uint32_t{3});
  frame[56] = 0xF8;
  frame[57] = 0x91;
  EXPECT_EQ(drive.send(opal::kProtocolTcg, 0x07FE, frame), 0u);
  EXPECT_EQ(drive.receive(opal::kProtocolTcg, 0x07FE, out), 0u);
  EXPECT_EQ(drive.calls(), std::vector<std::string>{"?"});
  EXPECT_EQ(out[56 + 4], opal::status::kInvalidParameter);
}

}  // namespace
}  // namespace vorna::sim
