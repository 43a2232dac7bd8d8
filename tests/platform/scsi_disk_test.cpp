/*
 * Tests how disk identity is read. wwid_from_device_id turns a device-identification answer into
 * WWID text. scsi_get_dev_info opens a path and gathers the WWID, model, size and rotational flag
 * through separate queries, and the single-query helpers are also checked on an open handle. The
 * parser tests build answers by hand with id_descriptor. The fixture tests use the simulated
 * storage and fail or patch the replies to chosen requests, and in several cases only one failing
 * query makes the whole call fail.
 */
#include "vornaserver/platform/scsi_disk.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/platform/storage_fixture.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/platform/os/seams.h"
#include "vornaserver/platform/os/storage_layouts.h"
#include "vornaserver/platform/unique_handle.h"

namespace vorna {
namespace {

using os::DWord;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::warn;
namespace storage = os::storage;

// Builds a device-identification answer the way a device lays it out.
struct Id {
  // type selects how the parser treats the identifier, and bytes are its raw contents. Any
  // association other than 0 makes the parser ignore the identifier, as the preference table
  // shows.
  std::uint32_t type;
  std::string bytes;
  std::uint32_t association = 0;
};

// Lays out a 12-byte header followed by each identifier: a 16-byte storage::Identifier header, its
// bytes, then zero padding up to a multiple of 4. For example, "VEN T10" has 7 bytes, so its
// next_offset is (16 + 7 + 3) & ~3 = 24. code_set is 2 in every identifier built here.
std::vector<std::uint8_t> id_descriptor(const std::vector<Id>& ids) {
  std::vector<std::uint8_t> out(12, 0);
  for (const auto& id : ids) {
    storage::Identifier h{};
    h.code_set = 2;
    h.type = id.type;
    h.identifier_size = static_cast<std::uint16_t>(id.bytes.size());
    h.next_offset = static_cast<std::uint16_t>((16 + id.bytes.size() + 3) & ~3u);
    h.association = id.association;
    const auto at = out.size();
    out.resize(at + h.next_offset, 0);
    std::memcpy(out.data() + at, &h, sizeof(h));
    std::memcpy(out.data() + at + 16, id.bytes.data(), id.bytes.size());
  }
  // The header is written last because the total size is known only once every identifier has been
  // appended. Its three words are 16, the total size and the identifier count, and the parser
  // refuses any answer whose first word is not 16.
  const std::uint32_t head[3] = {16, static_cast<std::uint32_t>(out.size()),
                                 static_cast<std::uint32_t>(ids.size())};
  std::memcpy(out.data(), head, sizeof(head));
  return out;
}

// Builds raw bytes, zero bytes included, which a string literal would cut short.
std::string bin(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// In these cases naa outranks eui, and eui outranks t10. A later t10 replaces an earlier one. A
// name string (type 8) and naa replace each other in either order. naa bytes come out as
// upper-case hex, while eui bytes appear as given. Text ends at a zero byte and at 255 characters,
// prefix included: "t10." plus 251.
TEST(Wwid, PreferenceAmongIdentifiers) {
  const std::string naa16 = bin({0x60, 0x01, 0xE5, 0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAB, 0xCD});
  const std::string naa8 = bin({0x50, 0x00, 0x0c, 0x29, 0x12, 0x34, 0x56, 0x78});
  const struct {
    const char* name;
    std::vector<Id> ids;
    int result;
    std::string wwid;
  } cases[] = {
      {"naa wins over t10 and a later eui",
       {{1, "VEN T10"}, {3, naa16}, {2, "EUI-0123"}}, 0, "naa.6001E5A000000000000000000000ABCD"},
      {"eui wins over t10", {{1, "VEN T10"}, {2, "0123456789ABCDEF"}}, 0, "eui.0123456789ABCDEF"},
      {"eui of 12 bytes, taken raw", {{2, "abcdefghijkl"}}, 0, "eui.abcdefghijkl"},
      {"naa of 8 bytes", {{3, naa8}}, 0, "naa.50000C2912345678"},
      {"a later t10 replaces an earlier one", {{1, "FIRST"}, {1, "SECOND"}}, 0, "t10.SECOND"},
      {"t10 after eui is ignored", {{2, "01234567"}, {1, "LATE"}}, 0, "eui.01234567"},
      {"a name string replaces naa", {{3, naa8}, {8, "iqn.2001-04.dev.vornasim:d1"}}, 0,
       "iqn.2001-04.dev.vornasim:d1"},
      {"naa after a name string replaces it", {{8, "name"}, {3, naa8}}, 0, "naa.50000C2912345678"},
      {"eui-20 and naa-12 are unusable", {{2, std::string(20, 'e')}, {3, std::string(12, 'n')}}, -2, ""},
      {"port and target identifiers never count",
       {{3, naa16, 1}, {2, "01234567", 2}, {1, "T10", 1}}, -2, ""},
      {"unknown types are ignored", {{4, "x"}, {1, "T10"}}, 0, "t10.T10"},
      {"a zero byte ends the text", {{1, std::string("AB\0CD", 5)}}, 0, "t10.AB"},
      {"texts stop at 255 characters", {{1, std::string(300, 'x')}}, 0, "t10." + std::string(251, 'x')},
      {"no identifiers", {}, -2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = id_descriptor(c.ids);
    // The preset "kept" shows that a failed parse leaves the caller's string untouched.
    std::string wwid = "kept";
    EXPECT_EQ(wwid_from_device_id(answer.data(), static_cast<DWord>(answer.size()), wwid), c.result);
    EXPECT_EQ(wwid, c.result == 0 ? c.wwid : "kept");
  }
}

TEST(Wwid, MalformedAnswersAreRefused) {
  test::LogCapture log;
  std::string wwid;
  // Layout of this answer: the header takes 0-11, "T10" takes 12-31 (next_offset 20), and the
  // 16-byte naa takes 32-63, for 64 bytes. With only 20 bytes returned the first identifier
  // already overruns. With 60 bytes only the second does, so the t10 is kept and a warning is
  // logged.
  auto answer = id_descriptor({{1, "T10"}, {3, std::string(16, 'n')}});
  std::string naa = "naa.";
  for (int i = 0; i < 16; ++i) naa += "6E";  // 'n'

  // Fewer bytes returned than the identifiers claim: cut off in the first
  // identifier, nothing is read; in the last, what came before is kept.
  EXPECT_EQ(wwid_from_device_id(answer.data(), 20, wwid), -22);
  EXPECT_TRUE(log.contains(err, "scsi_get_dev_wwid: identifier 0 lies outside the 20 bytes returned"));
  wwid.clear();
  EXPECT_EQ(wwid_from_device_id(answer.data(), static_cast<DWord>(answer.size() - 4), wwid), 0);
  EXPECT_EQ(wwid, "t10.T10");
  EXPECT_TRUE(log.contains(warn, "scsi_get_dev_wwid: identifier 1 lies outside the 60 bytes returned"));

  // A count beyond the identifiers present: the ones present are read.
  auto more = answer;
  // Byte 8 is the low byte of the header's count. A claimed count of three over two identifiers
  // still reads both, so the naa of 'n' bytes (0x6E each) wins.
  more[8] = 3;
  EXPECT_EQ(wwid_from_device_id(more.data(), static_cast<DWord>(more.size()), wwid), 0);
  EXPECT_EQ(wwid, naa);

  // An identifier whose size runs past the answer.
  auto oversized = answer;
  // Byte 8 of an identifier header is the low byte of its size. 0xFF there claims more bytes than
  // the answer holds. That is an error for the first identifier, at 12. For the second, at 12 +
  // 20, the earlier t10 is kept.
  oversized[12 + 8] = 0xFF;
  EXPECT_EQ(wwid_from_device_id(oversized.data(), static_cast<DWord>(oversized.size()), wwid), -22);
  auto oversized_last = answer;
  oversized_last[12 + 20 + 8] = 0xFF;
  wwid.clear();
  EXPECT_EQ(wwid_from_device_id(oversized_last.data(), static_cast<DWord>(oversized_last.size()), wwid), 0);
  EXPECT_EQ(wwid, "t10.T10");

  // A zero next offset ends the walk instead of reading the same identifier again.
  auto stuck = answer;
  // Bytes 10 and 11 are the first identifier's next offset. With zero there, the walk stops after
  // it and gives t10.T10.
  stuck[12 + 10] = 0;
  stuck[12 + 11] = 0;
  EXPECT_EQ(wwid_from_device_id(stuck.data(), static_cast<DWord>(stuck.size()), wwid), 0);
  EXPECT_EQ(wwid, "t10.T10");

  auto version = answer;
  version[0] = 40;
  log.clear();
  EXPECT_EQ(wwid_from_device_id(version.data(), static_cast<DWord>(version.size()), wwid), -22);
  EXPECT_TRUE(log.contains(err, "scsi_get_dev_wwid: data descriptor header not valid."));
  // An answer of 8 bytes is shorter than the 12-byte header and is refused.
  EXPECT_EQ(wwid_from_device_id(answer.data(), 8, wwid), -22);
}

class ScsiDisk : public test::StorageTest {};

// Model text keeps the device's trailing spaces, and size is in bytes. On the volume path the WWID
// is the underlying disk's, but the size is the volume's 255 MiB rather than the disk's 256 MiB.
TEST_F(ScsiDisk, IdentityOfSimulatedDisks) {
  const struct {
    std::string disk;
    std::string wwid;
    std::string model;
    std::uint64_t size;
  } cases[] = {
      {"sys", "naa.6001E5A00000000000000000000000A1", "System Disk     ", 256ull << 20},
      {"data", "eui.1E5A0000000000D2", "Data Disk       ", 128ull << 20},
      {"fastn1", "eui.1E5A0000000000F1", "Test NVMe Fast", 64ull << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disk);
    std::string wwid, model;
    std::uint64_t size = 0;
    bool rotational = true;
    ASSERT_EQ(scsi_get_dev_info(disk_path(c.disk), wwid, model, &size, &rotational), 0);
    EXPECT_EQ(wwid, c.wwid);
    EXPECT_EQ(model, c.model);
    EXPECT_EQ(size, c.size);
    EXPECT_FALSE(rotational);
  }
  // Through the volume on it: the disk's identity and the volume's length.
  std::string wwid, model;
  std::uint64_t size = 0;
  bool rotational = true;
  ASSERT_EQ(scsi_get_dev_info("\\\\?\\Volume{6b1f3c2e-58a4-4d0e-9b7a-2f41c0e5d9a1}", wwid, model,
                              &size, &rotational),
            0);
  EXPECT_EQ(wwid, "naa.6001E5A00000000000000000000000A1");
  EXPECT_EQ(size, 255ull << 20);
}

// A failed device-id query does not fail scsi_get_dev_info: it returns 0, leaves wwid as the
// caller had it, still reads the model, and logs a warning with -22. A failed length query does
// fail the whole call with -5, and an unopenable path returns -2.
TEST_F(ScsiDisk, UnreadableIdentityStillReportsTheSize) {
  machine().storage().faults("data")->requests().fail(
      {storage::ioctl::kQueryProperty, storage::property::kDeviceId}, 1117, sim::kAlways);
  std::string wwid = "caller's", model;
  std::uint64_t size = 0;
  bool rotational = true;
  const auto path = disk_path("data");
  EXPECT_EQ(scsi_get_dev_info(path, wwid, model, &size, &rotational), 0);
  EXPECT_EQ(wwid, "caller's");
  EXPECT_EQ(model, "Data Disk       ");
  EXPECT_TRUE(log.contains(err, "scsi_get_dev_wwid: DeviceIoControl failed: 1117"));
  EXPECT_TRUE(log.contains(warn, "Faid to get WWID of " + path + ": -22"));

  machine().storage().faults("data")->requests().fail(
      {storage::ioctl::kDiskGetLengthInfo, sim::kAnyProperty}, 21, sim::kAlways);
  EXPECT_EQ(scsi_get_dev_info(path, wwid, model, &size, &rotational), -5);
  EXPECT_TRUE(log.contains(err, "scsi_get_dev_size: DeviceIoControl failed: 21"));
  EXPECT_TRUE(log.contains(err, "Faid to get size of " + path + ": -5"));

  EXPECT_EQ(scsi_get_dev_info("\\\\?\\nothing", wwid, model, &size, &rotational), -2);
  EXPECT_TRUE(log.contains(err, "Failed to CreateFile \\\\?\\nothing: 2"));
}

TEST_F(ScsiDisk, ModelFromTheDeviceDescriptor) {
  auto faults = machine().storage().faults("sys");
  UniqueHandle h(os::io().create_file(disk_path("sys"), os::access::kGenericRead, 3,
                                      os::disposition::kOpenExisting, 0));
  ASSERT_TRUE(h);
  // patch drops earlier faults, then lets edit rewrite each reply to the device-descriptor query
  // and its returned byte count.
  const auto patch = [&](std::function<void(std::uint8_t*, DWord*)> edit) {
    faults->clear();
    faults->patch_replies(storage::ioctl::kQueryProperty, storage::property::kDevice,
                          [edit](std::uint8_t* out, DWord, DWord* returned) { edit(out, returned); });
  };
  const auto set_u32 = [](std::uint8_t* out, std::size_t at, std::uint32_t v) {
    std::memcpy(out + at, &v, 4);
  };
  std::string model = "kept";

  // A zero word at byte 16 gives "no product id found". A word of 36 at byte 0 is refused as a bad
  // header.
  patch([&](std::uint8_t* out, DWord*) { set_u32(out, 16, 0); });
  EXPECT_EQ(scsi_get_dev_model(h.get(), model), -2);
  EXPECT_TRUE(log.contains(err, "scsi_get_dev_model: no product id found"));

  patch([&](std::uint8_t* out, DWord*) { set_u32(out, 0, 36); });
  EXPECT_EQ(scsi_get_dev_model(h.get(), model), -22);
  EXPECT_TRUE(log.contains(err, "scsi_get_dev_model: data descriptor header not valid."));

  // An offset past the answer, or a text the answer cuts off.
  patch([&](std::uint8_t* out, DWord*) { set_u32(out, 16, 2000); });
  EXPECT_EQ(scsi_get_dev_model(h.get(), model), -22);
  patch([&](std::uint8_t* out, DWord* returned) {
    std::uint32_t product = 0;
    std::memcpy(&product, out + 16, 4);
    *returned = product + 4;
  });
  EXPECT_EQ(scsi_get_dev_model(h.get(), model), -22);
  EXPECT_EQ(model, "kept");

  faults->clear();
  EXPECT_EQ(scsi_get_dev_model(h.get(), model), 0);
  EXPECT_EQ(model, "System Disk     ");
}

// plainn1 is 32 MiB, logged as 33554432 bytes. An open failure returns -2, as the open gave it. A
// failed length query and a reply cut to 4 bytes both return -5.
TEST_F(ScsiDisk, DeviceSize) {
  std::uint64_t size = 0;
  ASSERT_EQ(get_dev_size(disk_path("plainn1"), &size), 0);
  EXPECT_EQ(size, 32ull << 20);
  EXPECT_TRUE(log.contains(debug, "Got total size of " + disk_path("plainn1") + " => 33554432"));
  // A disk that cannot be opened gives the reason the open gave.
  EXPECT_EQ(get_dev_size("\\\\.\\PHYSICALDRIVE99", &size), -2);

  machine().storage().faults("plain")->requests().fail(
      {storage::ioctl::kDiskGetLengthInfo, sim::kAnyProperty}, 1117, sim::kAlways);
  EXPECT_EQ(get_dev_size(disk_path("plainn1"), &size), -5);
  EXPECT_TRUE(log.contains(err, "Faid to get size of " + disk_path("plainn1") + ": -5"));
  // A length answer cut short is no length.
  machine().storage().faults("sys")->patch_replies(
      storage::ioctl::kDiskGetLengthInfo, sim::kAnyProperty,
      [](std::uint8_t*, DWord, DWord* returned) { *returned = 4; });
  EXPECT_EQ(get_dev_size(disk_path("sys"), &size), -5);
}

// The seek-penalty answer, byte for byte: version and size 12, the flag at
// byte 8. A disk that does not answer counts as not rotational.
TEST_F(ScsiDisk, RotationalFromTheSeekPenaltyAnswer) {
  auto faults = machine().storage().faults("sys");
  UniqueHandle h(os::io().create_file(disk_path("sys"), os::access::kGenericRead, 3,
                                      os::disposition::kOpenExisting, 0));
  ASSERT_TRUE(h);
  // Replaces the seek-penalty reply with exactly these bytes and reports their count as returned.
  const auto answer_with = [&](std::vector<std::uint8_t> bytes) {
    faults->clear();
    faults->patch_replies(storage::ioctl::kQueryProperty, storage::property::kSeekPenalty,
                          [bytes](std::uint8_t* out, DWord, DWord* returned) {
                            std::memcpy(out, bytes.data(), bytes.size());
                            *returned = static_cast<DWord>(bytes.size());
                          });
  };
  bool rotational = false;
  answer_with({12, 0, 0, 0, 12, 0, 0, 0, 1, 0, 0, 0});
  EXPECT_EQ(scsi_get_dev_rotational(h.get(), &rotational), 0);
  EXPECT_TRUE(rotational);
  answer_with({12, 0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(scsi_get_dev_rotational(h.get(), &rotational), 0);
  EXPECT_FALSE(rotational);
  rotational = true;
  // A first word of 8 instead of 12, or a reply of only 8 bytes, is refused with -22. In both
  // cases rotational is left as it was.
  answer_with({8, 0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(scsi_get_dev_rotational(h.get(), &rotational), -22);
  answer_with({12, 0, 0, 0, 12, 0, 0, 0});
  EXPECT_EQ(scsi_get_dev_rotational(h.get(), &rotational), -22);
  EXPECT_TRUE(rotational);

  faults->clear();
  // The seek-penalty query fails with 50, yet scsi_get_dev_info still succeeds and reports not
  // rotational. Once the disk itself is set rotational, the flag follows it.
  faults->requests().fail({storage::ioctl::kQueryProperty, storage::property::kSeekPenalty}, 50,
                          sim::kAlways);
  std::string wwid, model;
  std::uint64_t size = 0;
  ASSERT_EQ(scsi_get_dev_info(disk_path("sys"), wwid, model, &size, &rotational), 0);
  EXPECT_FALSE(rotational);
  faults->clear();
  machine().storage().disk("sys")->set_rotational(true);
  ASSERT_EQ(scsi_get_dev_info(disk_path("sys"), wwid, model, &size, &rotational), 0);
  EXPECT_TRUE(rotational);
}

}  // namespace
}  // namespace vorna
