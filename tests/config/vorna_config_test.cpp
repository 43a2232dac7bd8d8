/*
 * Checks the persisted configuration: how VornaConfig writes its protobuf message to the
 * configuration file, how GetInstance loads, creates or refuses that file, and how saves behave
 * when host file operations fail. GetInstance hands out one shared instance per process. The
 * fixture's release_instance drops it, so the next call reloads from disk, standing in for a
 * restart. Each Save raises config_epoch by one, even when the write then fails. The write goes
 * through a ".tmp" file moved over the real one, so a save cut short leaves the last complete file
 * loadable.
 */
#include "vornaserver/config/vorna_config.h"

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "tests/support/config_fixture.h"
#include "tests/support/log_capture.h"

namespace vorna {
namespace {

using test::LogCapture;

// Upper-case hex bytes separated by spaces, so a failed comparison shows exactly which byte
// differs.
std::string hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", c);
  return out;
}

class ConfigStore : public test::ConfigTest {};

TEST_F(ConfigStore, SavedBytesFollowTheWireFormat) {
  VornaConfig config;
  auto& m = config.message();
  m.set_config_ver(4);
  m.set_uuid_low(0x2000000000000001);
  m.set_uuid_high(0x3000000000000000);
  m.set_vorna_ver(kRunningVersion);
  auto& drive = (*m.mutable_pd_map_v3())[3];
  drive.set_pd_id(3);
  drive.set_dg_id(-1);
  drive.set_guid("nqn.a");
  drive.set_flags(vornapi::PDF_NO_METADATA);
  drive.set_rebuild_pos(~0ull);
  drive.set_pd_type(vornapi::PDT_NVME_PCI);
  drive.set_timeout_ms(120000);
  drive.set_uuid(0x1234);
  config.EnableSubscription(true);

  // Save was never called before, so the epoch goes from 0 to 1; that is why config_epoch 1 is in
  // the bytes though the test never set it.
  ASSERT_EQ(config.Save(nullptr), 0);
  // An exact byte image, so any change to field numbers, field types or the epoch step makes this
  // fail.
  EXPECT_EQ(hex(file_bytes()),
            "40 04 "                          // config_ver 4
            "50 01 "                          // config_epoch 1
            "5A 32 08 03 12 2E "              // pd_map_v3 entry 3
            "08 03 "                          //   pd_id
            "10 FF FF FF FF FF FF FF FF FF 01 "  // dg_id -1
            "1A 05 6E 71 6E 2E 61 "           //   guid
            "20 80 80 80 80 04 "              //   flags
            "28 FF FF FF FF FF FF FF FF FF 01 "  // rebuild_pos
            "38 01 "                          //   pd_type
            "48 C0 A9 07 "                    //   timeout_ms
            "68 B4 24 "                       //   uuid
            "70 81 80 80 80 80 80 80 80 20 "  // uuid_low
            "78 80 80 80 80 80 80 80 80 30 "  // uuid_high
            "80 01 A4 81 98 80 A0 20 "        // vorna_ver 0x102000600A4
            "8A 01 02 08 01");                // subscription_conf.enabled
  // A successful save leaves no temporary file beside the configuration file.
  EXPECT_FALSE(std::filesystem::exists(conf_file().string() + ".tmp"));
}

TEST_F(ConfigStore, MissingOrEmptyFileStartsANewConfiguration) {
  // Both a missing file and a zero-length one must give a brand-new configuration.
  for (bool empty_file : {false, true}) {
    if (empty_file) put_file("");
    LogCapture log;
    auto config = VornaConfig::GetInstance();
    ASSERT_NE(config, nullptr);
    const auto& m = config->message();
    EXPECT_EQ(m.config_ver(), 4u);
    EXPECT_EQ(m.vorna_ver(), kRunningVersion);
    EXPECT_EQ(m.config_epoch(), 1u);
    EXPECT_GE(m.uuid_low(), 1ull << 61);
    EXPECT_LE(m.uuid_high(), 1ull << 62);
    // The new configuration is written at once, so the stored file already equals the message in
    // memory, epoch 1 included.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(stored_message(), m));
    EXPECT_TRUE(log.contains(spdlog::level::info, "Config UUID: " + config->UuidString()));
    EXPECT_EQ(VornaConfig::GetInstance(), config) << "one instance per process";
    // Dropping the instance and the created file lets the second pass start from the empty file
    // alone.
    release_instance();
    std::filesystem::remove(conf_file());
  }
}

TEST_F(ConfigStore, CurrentFormatLoadsAndSavesByteForByte) {
  vornapi::VornaConfig m;
  m.set_config_ver(4);
  m.set_config_epoch(41);
  m.set_uuid_low(0x2000000000000001);
  m.set_uuid_high(0x2000000000000002);
  m.set_vorna_ver(kRunningVersion);
  for (int id : {0, 1, 5}) {
    auto& d = (*m.mutable_pd_map_v3())[id];
    d.set_pd_id(id);
    d.set_guid("nqn.drive" + std::to_string(id));
    d.set_dg_id(id == 5 ? -1 : 0);
  }
  auto& g = (*m.mutable_dg_map())[0];
  g.set_dg_id(0);
  g.set_mode(vornapi::DGM_RAID1);
  (*g.mutable_physical_drives_map())[0] = "nqn.drive0";
  (*g.mutable_physical_drives_map())[1] = "nqn.drive1";
  for (int vd : {0, 1}) (*g.mutable_virtual_drives_map())[vd].set_vd_id(vd);
  (*(*m.mutable_sed_conf()->mutable_key_map())["nqn.drive0"].mutable_range_key())[0] = "k";
  (*m.mutable_hotspares())[-1].add_pd_guids("nqn.drive5");
  m.mutable_led_conf()->set_vendor("v");
  m.mutable_cc_conf()->set_base_epoch(7);
  std::string original;
  {
    // Written as a careful writer writes it: map entries in key order.
    google::protobuf::io::StringOutputStream stream(&original);
    google::protobuf::io::CodedOutputStream coded(&stream);
    // Deterministic output sorts map entries by key. The byte-for-byte check at the end holds only
    // if Save orders them the same way.
    coded.SetSerializationDeterministic(true);
    ASSERT_TRUE(m.SerializeToCodedStream(&coded));
  }
  original += std::string("\xF8\x3E\x07", 3);  // field 999, unknown to this release: kept
  put_file(original);

  auto config = VornaConfig::GetInstance();
  ASSERT_NE(config, nullptr);
  // A file already at config_ver 4 and the running version is loaded without being written.
  EXPECT_EQ(file_bytes(), original) << "a current file is not rewritten by the load";
  ASSERT_EQ(config->Save(nullptr), 0);

  std::string expected = original;
  // The save changes only the epoch, 41 to 42, and both encodings are two bytes. So the expected
  // file is the original with those two bytes swapped, everything else, the unknown field
  // included, at its old offset.
  const std::string epoch_41("\x50\x29", 2), epoch_42("\x50\x2A", 2);
  const auto at = expected.find(epoch_41);
  ASSERT_NE(at, std::string::npos);
  expected.replace(at, 2, epoch_42);
  EXPECT_EQ(hex(file_bytes()), hex(expected));
}

TEST_F(ConfigStore, CurrentFormatWithoutUuidGetsOneInMemoryOnly) {
  vornapi::VornaConfig m;
  m.set_config_ver(4);
  m.set_config_epoch(3);
  m.set_vorna_ver(kRunningVersion);
  put_message(m);
  const std::string before = file_bytes();

  auto config = VornaConfig::GetInstance();
  ASSERT_NE(config, nullptr);
  // A UUID is generated on load so the instance always has one, but the file stays untouched until
  // the next Save.
  EXPECT_GE(config->message().uuid_low(), 1ull << 61);
  EXPECT_GE(config->message().uuid_high(), 1ull << 61);
  EXPECT_EQ(file_bytes(), before);
  ASSERT_EQ(config->Save(nullptr), 0);
  EXPECT_EQ(stored_message().uuid_low(), config->message().uuid_low());
  // That Save writes the generated UUID and raises the epoch from 3 to 4.
  EXPECT_EQ(stored_message().config_epoch(), 4u);
}

TEST_F(ConfigStore, UnusableFilesAreRefusedAndLeftAlone) {
  vornapi::VornaConfig newer;
  newer.set_config_ver(5);
  newer.set_uuid_low(1);
  std::string newer_bytes;
  ASSERT_TRUE(newer.SerializeToString(&newer_bytes));

  struct Case {
    std::string content;
    std::string log;
  };
  // A config_ver above 4 and bytes that do not parse as the message are both refused.
  const Case cases[] = {
      {newer_bytes, "Detected config of newer version; abort..."},
      {"\x0A\xFF garbage", std::string("Invalid Vorna config file: ") + kConfPath},
  };
  for (const auto& c : cases) {
    put_file(c.content);
    LogCapture log;
    // GetInstance returns null and logs the reason. It keeps no failed instance, so a later call
    // reads the file again.
    EXPECT_EQ(VornaConfig::GetInstance(), nullptr);
    EXPECT_TRUE(log.contains(spdlog::level::err, c.log)) << c.log;
    // The refused file is neither rewritten nor removed.
    EXPECT_EQ(file_bytes(), c.content);
    EXPECT_EQ(VornaConfig::GetInstance(), nullptr) << "a later call tries again";
  }

  std::filesystem::remove(conf_file());
  // A directory at the path makes opening it fail with Windows error 5, which the log line must
  // carry.
  std::filesystem::create_directory(conf_file());  // cannot be opened as a file
  LogCapture log;
  EXPECT_EQ(VornaConfig::GetInstance(), nullptr);
  EXPECT_TRUE(log.mentions(std::string("Failed to open config file ") + kConfPath + ": "));
  // The Windows error of the failed read, not a C runtime errno left from elsewhere.
  EXPECT_TRUE(log.contains(spdlog::level::err, std::string("Failed to open config file ") +
                                                   kConfPath + ": 5"));
}

TEST_F(ConfigStore, OlderReleaseIsRaisedToTheRunningVersion) {
  vornapi::VornaConfig m;
  m.set_config_ver(4);
  m.set_config_epoch(9);
  m.set_uuid_low(1);
  // 1.2.3-5 is older than the running 1.2.6-164, so the load raises vorna_ver, logs the upgrade
  // and saves at once, taking the epoch from 9 to 10.
  m.set_vorna_ver(0x10200030005);  // 1.2.3: no fix-ups
  auto& g = (*m.mutable_dg_map())[0];
  g.set_mode(vornapi::DGM_RAID5);
  g.set_flags(vornapi::DGF_INIT);
  g.set_sync_pos(77);
  put_message(m);

  LogCapture log;
  auto config = VornaConfig::GetInstance();
  ASSERT_NE(config, nullptr);
  EXPECT_TRUE(log.contains(spdlog::level::info,
                           "Detected old Vorna version 1.2.3-5; upgrade Vorna version to "
                           "v1.2.6-164..."));
  EXPECT_TRUE(log.contains(spdlog::level::info, "VORNA running version upgrade done"));
  const auto stored = stored_message();
  EXPECT_EQ(stored.vorna_ver(), kRunningVersion);
  EXPECT_EQ(stored.config_epoch(), 10u);
  // Raising the version keeps group state such as sync_pos.
  EXPECT_EQ(stored.dg_map().at(0).sync_pos(), 77u);

  // A file from a newer release keeps its version and is not rewritten.
  release_instance();
  // 1.3.0-1 is newer than the running version.
  m.set_vorna_ver(0x10300000001);
  put_message(m);
  const std::string before = file_bytes();
  config = VornaConfig::GetInstance();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->message().vorna_ver(), 0x10300000001u);
  EXPECT_EQ(file_bytes(), before);
}

TEST_F(ConfigStore, FailedSaveReportsTheWriteAndKeepsTheEpochCount) {
  VornaConfig config;
  config.message().set_config_epoch(5);
  // Every host file write fails with error 112, and Save returns that error negated.
  machine().handles().host_file_faults().fail({sim::HostFileOp::kWrite}, 112, sim::kAlways);
  LogCapture log;
  EXPECT_EQ(config.Save(nullptr), -112);
  EXPECT_TRUE(log.contains(spdlog::level::err,
                           std::string("Failed to write config to file ") + kConfPath));
  // The epoch was raised in memory and stays raised even though nothing reached the file.
  EXPECT_EQ(config.message().config_epoch(), 6u);
}

// A save cut short at any step, the process then dying, must leave the
// previous configuration to the next start.
TEST_F(ConfigStore, InterruptedSaveLeavesThePreviousConfigurationLoadable) {
  using sim::HostFileOp;
  auto first = VornaConfig::GetInstance();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->AddPhysicalDrive("nqn.kept", vornapi::PDT_NVME_PCI, 0, -1, 1000, 0, 7), 0);
  ASSERT_EQ(first->Save(nullptr), 0);
  const std::string uuid = first->UuidString();
  const auto epoch = first->message().config_epoch();
  // Only the test's reference is dropped; the shared instance lives on until release_instance.
  first.reset();

  // Each pass fails a different step of the save: creating, writing, flushing or moving the
  // temporary file.
  for (auto failing :
       {HostFileOp::kCreate, HostFileOp::kWrite, HostFileOp::kFlush, HostFileOp::kMove}) {
    auto config = VornaConfig::GetInstance();
    ASSERT_NE(config, nullptr);
    // Adding nqn.lost and removing drive 0 in memory makes any leak of the failed save visible, as
    // a missing nqn.kept or a second drive entry.
    config->AddPhysicalDrive("nqn.lost", vornapi::PDT_NVME_PCI, 0, -1, 1000, 0, 8);
    config->RemovePhysicalDrive(0);
    machine().handles().host_file_faults().fail({failing}, 112, sim::kAlways);
    EXPECT_LT(config->Save(nullptr), 0);
    machine().handles().host_file_faults().clear();
    config.reset();
    release_instance();  // the process dies here

    auto restarted = VornaConfig::GetInstance();
    ASSERT_NE(restarted, nullptr) << static_cast<int>(failing);
    EXPECT_EQ(restarted->UuidString(), uuid);
    // The epoch is the one from the successful save; the failed saves changed only memory.
    EXPECT_EQ(restarted->message().config_epoch(), epoch);
    std::string guid;
    EXPECT_EQ(restarted->GetPhysicalDriveGuid(0, guid), 0);
    EXPECT_EQ(guid, "nqn.kept");
    EXPECT_EQ(restarted->message().pd_map_v3().size(), 1u);
    release_instance();
  }

  // A temporary file left by a crash between write and move is ignored and replaced.
  std::ofstream(conf_file().string() + ".tmp", std::ios::binary) << "torn";
  // The stray .tmp file does not stop the load; the real file still supplies the UUID.
  auto config = VornaConfig::GetInstance();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->UuidString(), uuid);
  EXPECT_EQ(config->Save(nullptr), 0);
  // Saving replaces the stray file and, once moved, leaves no temporary file behind.
  EXPECT_FALSE(std::filesystem::exists(conf_file().string() + ".tmp"));
}

}  // namespace
}  // namespace vorna
