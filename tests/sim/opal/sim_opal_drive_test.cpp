// The simulated Opal drive's description, and what it answers to calls that
// the client never makes.
#include "vornaserver/sim/opal/sim_opal_drive.h"

#include <gtest/gtest.h>

#include "tests/support/sim_fixture.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/sim/machine/sim_machine.h"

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

// A controller's `opal:` entry makes it self-encrypting: the drive answers
// discovery as described, and its faults are on the machine's board.
class OpalDescription : public test::SimMachineTest {
 protected:
  void SetUp() override {
    SimMachineTest::SetUp();
    use_machine(
           "nvme_controllers:\n"
           "  - {id: sed0, pci_address: '0000:03:00.0', namespaces: [{size: 1MiB}],\n"
           "     opal: {credential: k, locked: false, try_limit: 2, ssc: {opal1: 0x0800, opal2: 0x1000}}}\n"
           "  - {id: sed1, pci_address: '0000:04:00.0', namespaces: [{size: 1MiB}], opal: {}}\n"
           "  - {id: plain, pci_address: '0000:05:00.0', namespaces: [{size: 1MiB}]}\n");
  }
  std::shared_ptr<SimOpalDrive> drive(const std::string& id) {
    for (const auto& c : machine().storage().nvme_controllers())
      if (c->id() == id) return c->opal();
    return nullptr;
  }
};

TEST_F(OpalDescription, SetsUpTheDriveItDescribes) {
  ASSERT_NE(drive("sed0"), nullptr);
  EXPECT_EQ(drive("plain"), nullptr);
  EXPECT_FALSE(drive("sed0")->read_locked());
  const auto f = features(discover(*drive("sed0")));
  EXPECT_EQ(f.at(opal::feature::kLocking)[0], opal::feature::kLockingSupported | opal::feature::kLockingEnabled);
  EXPECT_EQ(f.at(opal::feature::kOpalV1)[0], 0x08);
  EXPECT_EQ(f.at(opal::feature::kOpalV2)[0], 0x10);
  EXPECT_EQ(f.count(opal::feature::kEnterprise), 0u);

  // Defaults: locked Opal 2 on ComID 0x07FE; the data is refused.
  auto& plain = *drive("sed1");
  EXPECT_TRUE(plain.read_locked());
  EXPECT_EQ(plain.io_error(false), os::err::kAccessDenied);
  EXPECT_EQ(plain.io_error(true), os::err::kAccessDenied);
  const auto d = features(discover(plain));
  EXPECT_EQ(d.at(opal::feature::kLocking)[0], 0x07);
  EXPECT_EQ(d.at(opal::feature::kOpalV2)[1], 0xFE);

  ASSERT_EQ(machine().faults().apply("opal:sed1 start_session 12"), "");
  EXPECT_TRUE(plain.faults().armed(OpalCall::kStartSession));
  EXPECT_NE(machine().faults().apply("opal:plain send 5"), "");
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
