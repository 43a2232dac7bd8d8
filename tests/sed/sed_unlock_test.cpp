// Unlocking a self-encrypting drive end to end: the client through the
// kernel driver's security requests to a simulated Opal drive whose data
// cannot be read while its global range is locked.
#include "vornaserver/sed/sed_unlock.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <functional>

#include "tests/support/driver_machine_test.h"
#include "tests/sed/fake_hasher.h"
#include "vornaserver/platform/driver_ioctls.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/sed/opal_device.h"
#include "vornaserver/sim/opal/sim_opal_drive.h"

namespace vorna {
namespace {

using driver::Byte;
using spdlog::level::err;
using sim::OpalCall;
using Calls = std::vector<std::string>;

constexpr const char* kKey = "drive-key-7";
constexpr std::uint16_t kComId = 0x07FE;

// A controller's bytes, kept in memory.
class Bytes final : public sim::ControllerStorage {
 public:
  os::DWord read(std::uint64_t offset, std::span<Byte> out) override {
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return 0;
  }
  os::DWord write(std::uint64_t offset, std::span<const Byte> data) override {
    std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    return 0;
  }
  std::vector<Byte> bytes = std::vector<Byte>(1 << 16, 0x5A);
};

class SedUnlock : public test::DriverMachineTest {
 protected:
  std::string machine_yaml() const override { return "kernel_driver: {}\n"; }

  void SetUp() override {
    DriverMachineTest::SetUp();
    instance = driver().with_state([](sim::DriverState& s) {
      sim::SimController c;
      c.identity.nqn = "nqn.2014-08.org.example:sed";
      c.identity.capacity_sectors = 128;
      c.instance = s.ids.allocate(sim::InstanceIds::Owner::kController);
      c.storage = std::make_shared<Bytes>();
      s.controllers[c.identity.nqn] = c;
      return *c.instance;
    });
    configure({});
    sim::attach_opal_drive(driver(), instance, drive);
  }

  void configure(std::function<void(sim::OpalDriveConfig&)> edit) {
    sim::OpalDriveConfig config;
    config.credential = kKey;
    if (edit) edit(config);
    drive->configure(config);
  }

  // An internal read of the drive's first sector through the driver.
  int read_first_sector() {
    std::vector<Byte> sector(512);
    driver::InternalIoHeader io{0, instance, driver::InternalIoHeader::kRead,
                                reinterpret_cast<std::uint64_t>(sector.data()), 0, sector.size()};
    return ioctl_pci_internal_io(h, io);
  }

  bool locked() {
    bool value = false;
    EXPECT_EQ(sed_check_locked(h, instance, value), 0);
    return value;
  }

  // Sends the drive received, each as the bytes of its frame header's length.
  std::vector<std::size_t> frame_sizes() const {
    std::vector<std::size_t> out;
    for (const auto& s : drive->sends()) {
      out.push_back(opal::Frame::kComHeaderSize +
                    opal::get_be<opal::Frame::ComLength, std::uint32_t>(s.data));
    }
    return out;
  }

  std::shared_ptr<sim::SimOpalDrive> drive = std::make_shared<sim::SimOpalDrive>();
  std::uint32_t instance = 0;
};

TEST_F(SedUnlock, LockedDriveIsUnlockedAndBecomesReadable) {
  EXPECT_TRUE(locked());
  EXPECT_EQ(read_first_sector(), -5);
  log.clear();

  EXPECT_EQ(sed_unlock(h, instance, kKey), 0);
  EXPECT_EQ(drive->calls(), (Calls{"StartSession", "Set", "EndOfSession"}));
  EXPECT_FALSE(drive->read_locked());
  EXPECT_FALSE(drive->write_locked());
  EXPECT_FALSE(drive->session_open());
  EXPECT_EQ(drive->failed_tries(), 0);
  EXPECT_EQ(read_first_sector(), 0);
  EXPECT_FALSE(locked());

  // Every call moves a whole 4096-byte buffer on protocol 1 and the base
  // ComID: a security-send record of 4112 bytes.
  EXPECT_EQ(frame_sizes(), (std::vector<std::size_t>{148, 96, 60}));
  for (const auto& s : drive->sends()) {
    EXPECT_EQ(s.data.size(), opal::kTransferSize);
    EXPECT_EQ(s.protocol, 1);
    EXPECT_EQ(s.com_id, kComId);
  }
  int records = 0;
  for (const auto& envelope : driver().received()) {
    records += envelope.size() == 16 + 4112;
  }
  EXPECT_EQ(records, 3);
  for (const auto& line : log.lines()) EXPECT_NE(line.level, err) << line.text;
}

TEST_F(SedUnlock, DriveThatIsNotLockedGetsNoSession) {
  struct Case {
    const char* what;
    std::function<void(sim::OpalDriveConfig&)> edit;
  } cases[] = {
      {"unlocked", [](auto& c) { c.locked = false; }},
      {"locking not enabled", [](auto& c) { c.locking_enabled = false; }},
      {"no security subsystem class", [](auto& c) { c.ssc.clear(); }},
      {"a zero-length feature hides the SSC", [](auto& c) { c.empty_feature_before_ssc = true; }},
  };
  for (const auto& c : cases) {
    auto fresh = std::make_shared<sim::SimOpalDrive>();
    drive = fresh;
    configure(c.edit);
    sim::attach_opal_drive(driver(), instance, drive);
    EXPECT_FALSE(locked()) << c.what;
    EXPECT_EQ(sed_unlock(h, instance, kKey), 0) << c.what;
    EXPECT_TRUE(drive->sends().empty()) << c.what;
  }
}

// With Opal 1 and Opal 2 both listed the drive is Opal 2, on Opal 2's base
// ComID; an Enterprise drive is unlocked the same way on its own ComID.
TEST_F(SedUnlock, BaseComIdOfTheHighestSecuritySubsystemClass) {
  struct Case {
    std::map<std::uint16_t, std::uint16_t> ssc;
    std::uint16_t com_id;
  } cases[] = {
      {{{opal::feature::kOpalV1, 0x0800}, {opal::feature::kOpalV2, 0x1000}}, 0x1000},
      {{{opal::feature::kEnterprise, 0x0900}}, 0x0900},
  };
  for (const auto& c : cases) {
    drive = std::make_shared<sim::SimOpalDrive>();
    configure([&](auto& config) { config.ssc = c.ssc; });
    sim::attach_opal_drive(driver(), instance, drive);
    ASSERT_EQ(sed_unlock(h, instance, kKey), 0);
    EXPECT_FALSE(drive->read_locked());
    ASSERT_EQ(drive->sends().size(), 3u);
    for (const auto& s : drive->sends()) EXPECT_EQ(s.com_id, c.com_id);
  }
}

// A drive whose Level 0 Discovery answer is given byte for byte.
class CannedDiscovery final : public sim::SecurityResponder {
 public:
  explicit CannedDiscovery(std::vector<Byte> bytes) : bytes_(std::move(bytes)) {}
  os::DWord send(std::uint8_t, std::uint16_t, std::span<const Byte>) override { return 0; }
  os::DWord receive(std::uint8_t, std::uint16_t, std::span<Byte> out) override {
    std::copy_n(bytes_.begin(), std::min(bytes_.size(), out.size()), out.begin());
    return 0;
  }

 private:
  std::vector<Byte> bytes_;
};

std::vector<Byte> descriptor(std::uint16_t code, std::vector<Byte> data) {
  std::vector<Byte> d(opal::FeatureHeader::kSize + data.size(), 0);
  opal::put_be<opal::FeatureHeader::Code>(d, code);
  d[2] = 0x10;  // version
  opal::put_be<opal::FeatureHeader::Length>(d, static_cast<std::uint8_t>(data.size()));
  std::copy(data.begin(), data.end(), d.begin() + opal::FeatureHeader::kSize);
  return d;
}

// A discovery answer of the descriptors given, its parameter length
// covering them unless `parameter_length` says otherwise.
std::vector<Byte> discovery(const std::vector<std::vector<Byte>>& descriptors,
                            std::uint32_t parameter_length = 0) {
  std::vector<Byte> out(opal::Level0Header::kSize, 0);
  for (const auto& d : descriptors) out.insert(out.end(), d.begin(), d.end());
  opal::put_be<opal::Level0Header::ParameterLength>(
      out, parameter_length != 0 ? parameter_length : static_cast<std::uint32_t>(out.size() - 4));
  out.resize(std::max(out.size(), opal::kDiscoverySize));
  return out;
}

TEST_F(SedUnlock, DiscoveryIsReadOnlyWithinWhatTheDriveSent) {
  const auto locking = descriptor(opal::feature::kLocking, {0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  const auto v1 = descriptor(opal::feature::kOpalV1, {0x08, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0});
  const auto v2 = descriptor(opal::feature::kOpalV2, {0x10, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  // Vendor descriptors lead to one 8 bytes before the end of the 2048
  // received that claims 255 data bytes.
  std::vector<std::vector<Byte>> chain{locking, v2};
  std::size_t at = opal::Level0Header::kSize + locking.size() + v2.size();
  const std::size_t last = opal::kDiscoverySize - 8;
  while (at < last) {
    const std::size_t data = std::min<std::size_t>(252, last - at - 4);
    chain.push_back(descriptor(0xC000, std::vector<Byte>(data, 0)));
    at += 4 + data;
  }
  chain.push_back(descriptor(opal::feature::kOpalV1, {0x08, 0x00, 0, 1}));
  auto past_end = discovery(chain, 0xFFFF);
  past_end.resize(opal::kDiscoverySize);
  past_end[last + 3] = 0xFF;
  struct Case {
    const char* what;
    std::vector<Byte> bytes;
    std::uint16_t ssc;
    std::uint16_t com_id;
    bool locked;
  } cases[] = {
      {"V2 before V1 is still V2", discovery({locking, v2, v1}), opal::feature::kOpalV2, 0x1000, true},
      {"V1 alone", discovery({locking, v1}), opal::feature::kOpalV1, 0x0800, true},
      {"parameter length ends before the SSC", discovery({locking, v2}, 48 + 16 - 4), 0, 0, false},
      {"a zero length ends the walk", discovery({locking, descriptor(0x0202, {}), v2}), 0, 0, false},
      {"a descriptor running past the buffer", past_end, opal::feature::kOpalV2, 0x1000, true},
  };
  for (const auto& c : cases) {
    driver().with_state([&](sim::DriverState& s) {
      s.security[instance] = std::make_shared<CannedDiscovery>(c.bytes);
    });
    opal::CVornaOpalDevice device(h, instance);
    ASSERT_EQ(device.Discovery0(), 0u) << c.what;
    EXPECT_EQ(device.ssc_code(), c.ssc) << c.what;
    EXPECT_EQ(device.GetBaseComId(), c.com_id) << c.what;
    EXPECT_EQ(device.IsLocked(), c.locked) << c.what;
  }
  EXPECT_TRUE(log.mentions("Level 0 Discovery refused: feature 0x0200"));
}

TEST_F(SedUnlock, WrongKeyIsRefusedCountedAndNeverEndsASession) {
  EXPECT_EQ(sed_unlock(h, instance, "not-the-key"), -13);
  EXPECT_TRUE(log.contains(err, "UnlockGlobalRange failed(1380) (1)"));
  EXPECT_EQ(drive->failed_tries(), 1);
  EXPECT_EQ(drive->calls(), (Calls{"StartSession"}));
  EXPECT_TRUE(drive->read_locked());
  EXPECT_EQ(read_first_sector(), -5);

  // An empty key sends no challenge at all (a 112-byte frame) and is refused too.
  EXPECT_EQ(sed_unlock(h, instance, ""), -13);
  EXPECT_EQ(frame_sizes().back(), 112u);
  EXPECT_EQ(drive->failed_tries(), 2);

  // Once the tries are spent even the right key is refused.
  for (int i = 2; i < 5; ++i) EXPECT_EQ(sed_unlock(h, instance, "not-the-key"), -13);
  log.clear();
  EXPECT_EQ(sed_unlock(h, instance, kKey), -13);
  EXPECT_TRUE(log.contains(err, "UnlockGlobalRange failed(1380) (18)"));
  EXPECT_TRUE(drive->read_locked());
}

// A key that cannot be hashed sends nothing: a zero challenge would spend
// one of the drive's tries.
TEST_F(SedUnlock, KeyThatCannotBeHashedSendsNothing) {
  opal::CVornaOpalDevice device(h, instance, std::make_unique<test::FakeHasher>(-1));
  ASSERT_EQ(device.Discovery0(), 0u);
  ASSERT_TRUE(device.IsLocked());
  EXPECT_EQ(device.UnlockGlobalRange(kKey), os::err::kInternalError);
  EXPECT_EQ(device.last_status(), 0x3Fu);
  EXPECT_TRUE(drive->sends().empty());
  EXPECT_EQ(drive->failed_tries(), 0);
  EXPECT_TRUE(log.mentions("StartSession not sent"));
}

TEST_F(SedUnlock, InjectedFaultsAreReportedAndLogged) {
  struct Case {
    const char* what;
    OpalCall call;
    std::int64_t code;
    int after;
    const char* logged;
    Calls calls;
    bool still_locked = true;
  } cases[] = {
      // A StartSession the drive took but whose answer is lost or cannot be
      // read may have opened a session: the ComID is reset, which closes it.
      {"discovery transport error", OpalCall::kReceive, 31, 0, "Try SED Discovery0 failed(31)", {}},
      {"StartSession not delivered", OpalCall::kSend, 1117, 0, "UnlockGlobalRange failed(1117) (63)", {}},
      {"session refused", OpalCall::kStartSession, 1, 0, "UnlockGlobalRange failed(1380) (1)",
       {"StartSession"}},
      {"receive fails after StartSession", OpalCall::kReceive, 1117, 1,
       "UnlockGlobalRange failed(1117) (63)", {"StartSession", "StackReset"}},
      {"Set refused", OpalCall::kSet, 1, 0, "UnlockGlobalRange failed(1359) (1)",
       {"StartSession", "Set", "EndOfSession"}},
      {"oversized session answer", OpalCall::kAnswerLength, 5000, 0,
       "UnlockGlobalRange failed(1380) (63)", {"StartSession", "StackReset"}},
      {"truncated session answer", OpalCall::kAnswerLength, 30, 0,
       "UnlockGlobalRange failed(1380) (63)", {"StartSession", "StackReset"}},
      // The drive did unlock; only its answer was lost.
      {"truncated Set answer", OpalCall::kAnswerLength, 40, 1, "UnlockGlobalRange failed(1359) (63)",
       {"StartSession", "Set", "EndOfSession"}, false},
  };
  for (const auto& c : cases) {
    drive = std::make_shared<sim::SimOpalDrive>();
    configure({});
    sim::attach_opal_drive(driver(), instance, drive);
    drive->faults().fail(c.call, c.code, 1, c.after);
    log.clear();
    EXPECT_EQ(sed_unlock(h, instance, kKey), -13) << c.what;
    EXPECT_TRUE(log.contains(err, c.logged)) << c.what;
    EXPECT_EQ(drive->calls(), c.calls) << c.what;
    EXPECT_EQ(drive->read_locked(), c.still_locked) << c.what;
    EXPECT_FALSE(drive->session_open()) << c.what;
  }
  // The reset is ComID management's STACK_RESET of the base ComID.
  drive = std::make_shared<sim::SimOpalDrive>();
  configure({});
  sim::attach_opal_drive(driver(), instance, drive);
  drive->faults().fail(OpalCall::kAnswerLength, 30, 1, 0);
  EXPECT_EQ(sed_unlock(h, instance, kKey), -13);
  const auto sends = drive->sends();
  ASSERT_EQ(sends.size(), 2u);
  const auto& reset = sends[1];
  EXPECT_EQ(reset.protocol, 2);
  EXPECT_EQ(reset.com_id, kComId);
  ASSERT_EQ(reset.data.size(), 512u);
  EXPECT_EQ(std::vector<Byte>(reset.data.begin(), reset.data.begin() + 8),
            (std::vector<Byte>{0x07, 0xFE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}));
  EXPECT_TRUE(std::all_of(reset.data.begin() + 8, reset.data.end(), [](Byte b) { return b == 0; }));
}

TEST_F(SedUnlock, NoUsableDriverHandleMeans1167) {
  struct NoHandle final : VornaHandle {
    os::Handle handle() const override { return os::kInvalidHandle; }
  };
  const auto before = driver().received().size();
  bool locked_flag = true;
  EXPECT_EQ(sed_check_locked(std::make_shared<NoHandle>(), instance, locked_flag), -13);
  EXPECT_TRUE(locked_flag);  // untouched on failure
  EXPECT_EQ(sed_unlock(nullptr, instance, kKey), -13);
  EXPECT_TRUE(log.contains(err, "Try SED Discovery0 failed(1167)"));
  EXPECT_EQ(driver().received().size(), before);

  // The driver gone from under an open handle answers 1167 as well.
  driver().set_present(false);
  log.clear();
  EXPECT_EQ(sed_unlock(h, instance, kKey), -13);
  EXPECT_TRUE(log.contains(err, "Try SED Discovery0 failed(1167)"));
}

// A self-encrypting controller as the machine description has it: taken up
// by the product driver, its Opal side answers for the instance the driver
// gives it, and its namespace's bytes cannot be read until the unlock.
class DescribedSed : public test::DriverMachineTest {
 protected:
  std::string machine_yaml() const override {
    return std::string("kernel_driver: {}\n"
                       "nvme_controllers:\n"
                       "  - {id: sed0, pci_address: '0000:03:00.0', driver: vorna, subnqn: 'nqn.2014-08.org.example:sed0',\n"
                       "     namespaces: [{size: 1MiB}], opal: {credential: '") +
           kKey + "'}}\n";
  }
};

TEST_F(DescribedSed, UnlocksThroughTheInstanceTheDriverGave) {
  driver::ControllerRecord controller;
  controller.nqn = "nqn.2014-08.org.example:sed0";
  ASSERT_EQ(ioctl_query_pci_nvme(h, controller), 0);
  ASSERT_NE(controller.capacity_sectors, 0u);
  std::vector<Byte> sector(512);
  driver::InternalIoHeader io{0, controller.instance, driver::InternalIoHeader::kRead,
                              reinterpret_cast<std::uint64_t>(sector.data()), 0, sector.size()};
  EXPECT_EQ(ioctl_pci_internal_io(h, io), -5);

  EXPECT_EQ(sed_unlock(h, controller.instance, kKey), 0);
  EXPECT_EQ(ioctl_pci_internal_io(h, io), 0);
  EXPECT_FALSE(machine().storage().nvme_controllers().front()->opal()->read_locked());
}

}  // namespace
}  // namespace vorna
