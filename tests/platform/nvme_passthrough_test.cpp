/*
 * Tests the NVMe pass-through commands and the nvme_dev_* path wrappers on simulated storage.
 * Requests sent to a probe device are compared byte for byte. Requests to simulated controllers
 * ("fast" with optional features, "plain" without) meet fault hooks that fail requests or edit
 * replies, so each refusal path and its log text can be checked. The second fixture switches a
 * controller between the inbox and the product driver. It checks which paths still answer, which
 * device events are raised and that the namespace bytes survive.
 */
#include "vornaserver/platform/nvme_passthrough.h"
#include "vornaserver/platform/driver_binding.h"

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
namespace storage = os::storage;

// The 32-bit words of a request, with the words given here and zero elsewhere.
void expect_words(const std::vector<std::uint8_t>& bytes,
                  std::vector<std::pair<std::size_t, std::uint64_t>> words) {
  // Starts from all zeros and copies each given value in at its byte offset, so every byte not
  // named must be zero in the request.
  std::vector<std::uint8_t> expected(bytes.size(), 0);
  for (auto [at, value] : words) {
    // Values above 32 bits take eight bytes, the rest four. For example, 0x1234 * 512 = 2392064
    // fits in four.
    const int width = value > 0xFFFFFFFFu ? 8 : 4;
    std::memcpy(expected.data() + at, &value, width);
  }
  EXPECT_EQ(bytes, expected);
}

class NvmePassthrough : public test::StorageTest {
 protected:
  // Opens an existing path for reading and writing with read and write sharing; the handle is
  // closed when the UniqueHandle goes away.
  UniqueHandle open(const std::string& path) {
    return UniqueHandle(os::io().create_file(path, os::access::kGenericRead | os::access::kGenericWrite,
                                             os::share::kRead | os::share::kWrite,
                                             os::disposition::kOpenExisting, 0x80));
  }
  // Returns the input bytes of the first ioctl the probe recorded, and fails the test when none
  // was sent.
  std::vector<std::uint8_t> sent_request() {
    for (const auto& c : probe_calls()) {
      if (c.kind == "ioctl") return c.in;
    }
    ADD_FAILURE() << "no request reached the device";
    return {};
  }
  sim::SimNvmeController& fast() { return *machine().storage().nvme_controller("fast"); }
  // Applies edit to every reply of the named controller, whatever the ioctl code or property. The
  // reply buffer size the hook receives is not passed on.
  void patch(const std::string& controller, std::function<void(std::uint8_t*, DWord*)> edit) {
    machine().storage().faults(controller)->patch_replies(
        sim::kAnyCode, sim::kAnyProperty,
        [edit](std::uint8_t* out, DWord, DWord* returned) { edit(out, returned); });
  }
};

TEST_F(NvmePassthrough, RequestsAreBuiltByteForByte) {
  auto h = open(kProbePath);
  ASSERT_TRUE(h);
  os::nvme::IdentifyController ctrl;
  os::nvme::IdentifyNamespace ns;
  os::nvme::SmartLog smart;
  std::uint32_t value = 0;

  // Runs one call and returns the single probe record it adds. The recorded output size must equal
  // the input size, except for the trim request, which expects no output.
  const auto sent = [&](auto call) {
    const auto before = probe_calls().size();
    call();
    const auto calls = probe_calls();
    EXPECT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().out_size, calls.back().code == storage::ioctl::kManageDataSetAttributes
                                         ? 0u
                                         : calls.back().in.size());
    return calls.back();
  };

  // Against the probe each command returns its failure code; only the recorded request is checked.
  auto c = sent([&] { EXPECT_EQ(nvme_identify_controller(h.get(), &ctrl), -22); });
  EXPECT_EQ(c.code, 0x2D1400u);
  ASSERT_EQ(c.in.size(), 4144u);
  expect_words(c.in, {{0, 49}, {8, 3}, {12, 1}, {16, 1}, {24, 40}, {28, 4096}});

  // Same 4144-byte size as Identify Controller, but byte 16 is zero and namespace 7 appears at
  // byte 20.
  c = sent([&] { EXPECT_EQ(nvme_identify_namespace(h.get(), 7, &ns), -22); });
  ASSERT_EQ(c.in.size(), 4144u);
  expect_words(c.in, {{0, 49}, {8, 3}, {12, 1}, {20, 7}, {24, 40}, {28, 4096}});

  // A 560-byte request with 512 at byte 28, where the identify requests carry 4096.
  c = sent([&] { EXPECT_EQ(nvme_get_smart_log(h.get(), &smart), -22); });
  ASSERT_EQ(c.in.size(), 560u);
  expect_words(c.in, {{0, 49}, {8, 3}, {12, 2}, {16, 2}, {24, 40}, {28, 512}});

  // Feature 6 and argument 0x55 land at bytes 16 and 20. The feature commands report failure as -5
  // rather than -22.
  c = sent([&] { EXPECT_EQ(nvme_get_feature(h.get(), 6, 0x55, &value), -5); });
  ASSERT_EQ(c.in.size(), 52u);
  expect_words(c.in, {{0, 49}, {8, 3}, {12, 3}, {16, 6}, {20, 0x55}, {24, 40}, {28, 4}});

  // Setting uses its own ioctl code and a 76-byte request, with the value 1 at byte 20.
  c = sent([&] { EXPECT_EQ(nvme_set_feature(h.get(), 6, 1), -5); });
  EXPECT_EQ(c.code, 0x2D93FCu);
  ASSERT_EQ(c.in.size(), 76u);
  expect_words(c.in, {{0, 49}, {8, 3}, {12, 3}, {16, 6}, {20, 1}, {24, 40}, {28, 4}});

  // The byte length 0x1234 * 512 ends up as a 32-bit word at byte 40 of the 48-byte request.
  c = sent([&] { EXPECT_EQ(nvme_dealloc(h.get(), 0, 0x1234ull * 512), -22); });
  EXPECT_EQ(c.code, 0x2D9404u);
  ASSERT_EQ(c.in.size(), 48u);
  // One range at byte 32, trimming only blocks no file system holds.
  expect_words(c.in, {{0, 28}, {4, 1}, {8, 0x80000000u}, {20, 32}, {24, 16}, {40, 0x1234 * 512}});
}

TEST_F(NvmePassthrough, FailedRequestsLogTheirErrors) {
  // Every request to "fast" fails with error 31, every time. Each command must return its failure
  // code and log the error under its own prefix.
  machine().storage().faults("fast")->requests().fail(
      {sim::kAnyCode, sim::kAnyProperty}, 31, sim::kAlways);
  auto h = open(port_path("fast"));
  ASSERT_TRUE(h);
  os::nvme::IdentifyController ctrl;
  os::nvme::IdentifyNamespace ns;
  os::nvme::SmartLog smart;
  std::uint32_t value = 0;
  EXPECT_EQ(nvme_identify_controller(h.get(), &ctrl), -22);
  EXPECT_TRUE(log.contains(err, "Identify Controller: DeviceIoControl failed: 31"));
  EXPECT_EQ(nvme_identify_namespace(h.get(), 1, &ns), -22);
  EXPECT_TRUE(log.contains(err, "Identify Namespace: DeviceIoControl failed"));
  EXPECT_EQ(nvme_get_smart_log(h.get(), &smart), -22);
  EXPECT_TRUE(log.contains(err, "Get SMART Data: DeviceIoControl failed: 31"));
  EXPECT_EQ(nvme_get_feature(h.get(), 6, 0, &value), -5);
  EXPECT_TRUE(log.contains(err, "nvme_get_feature: DeviceIoControl failed: 31"));
  EXPECT_EQ(nvme_set_feature(h.get(), 6, 0), -5);
  EXPECT_TRUE(log.contains(err, "nvme_set_feature: DeviceIoControl failed: 31"));
  EXPECT_EQ(nvme_dealloc(h.get(), 0, 4096), -22);
  EXPECT_TRUE(log.contains(err, "nvme_dealloc: DeviceIoControl failed"));
}

// The system disk is asked for an NQN it may not have: a SCSI disk refuses
// the NVMe query (50), which is its answer and no error to an admin.
TEST_F(NvmePassthrough, ASCSIDiskAskedForItsControllerIsNoError) {
  // The system disk is reached by its disk path, not through an NVMe port.
  auto h = open(disk_path("sys"));
  ASSERT_TRUE(h);
  os::nvme::IdentifyController ctrl;
  EXPECT_EQ(nvme_identify_controller(h.get(), &ctrl), -22);
  // The refusal is not logged as an error, only at debug level with its code.
  EXPECT_FALSE(log.mentions("Identify Controller: DeviceIoControl failed"));
  EXPECT_TRUE(log.contains(debug, "Identify Controller: not an NVMe device (50)"));
}

TEST_F(NvmePassthrough, IdentifyCapabilityBits) {
  // Seeded with 0xFF so the result shows the whole value is written, not just some bits set.
  std::uint64_t caps = 0xFF;
  ASSERT_EQ(nvme_dev_identify(disk_path("fastn1"), &caps), 0);
  EXPECT_EQ(caps, 0x3Fu);
  // The same answers reach the controller through its storage port.
  caps = 0xFF;
  ASSERT_EQ(nvme_dev_identify(port_path("fast"), &caps), 0);
  EXPECT_EQ(caps, 0x3Fu);
  // No optional features; deallocated blocks read back as ones.
  ASSERT_EQ(nvme_dev_identify(disk_path("plainn1"), &caps), 0);
  EXPECT_EQ(caps, 0u);
}

TEST_F(NvmePassthrough, NamespaceFailureKeepsControllerBits) {
  use_machine(R"(
nvme_controllers:
  - {id: odd, pci_address: '0000:07:00.0', vendor_id: 0x1e5a, oncs: 0x4, vwc: 1,
     namespaces: [{nsid: 2, size: 1MiB}]}
)");
  std::uint64_t caps = 0;
  const auto path = machine().storage().nvme_controller("odd")->config().port_path;
  // Controller "odd" has only namespace 2, so the namespace step fails with -22. caps still holds
  // 0x22, set before that failure.
  EXPECT_EQ(nvme_dev_identify(path, &caps), -22);
  EXPECT_EQ(caps, 0x22u);
  EXPECT_TRUE(log.contains(err, "Failed to identify " + path + " ns: -22"));
}

TEST_F(NvmePassthrough, MissingPathGivesTheNegatedWindowsError) {
  std::uint64_t caps = 0;
  // A disk interface path no device answers to. Each wrapper fails at the open and returns the
  // negated error.
  const std::string path = "\\\\?\\scsi#disk&ven_nvme&prod_gone#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  EXPECT_EQ(nvme_dev_identify(path, &caps), -2);
  EXPECT_TRUE(log.contains(err, "Failed to CreateFile " + path + ": 2"));
  bool enabled = false;
  EXPECT_EQ(nvme_dev_get_feature(path, &enabled), -2);
  EXPECT_EQ(nvme_dev_dealloc(path, 8, 1), -2);
}

TEST_F(NvmePassthrough, InvalidIdentifyDataIsRefusedAndNothingCopied) {
  use_machine(R"(
nvme_controllers:
  - {id: novid, pci_address: '0000:07:00.0', vendor_id: 0, namespaces: [{nsid: 1, size: 1MiB}]}
)");
  // With vendor id 0 the identify data counts as invalid.
  auto h = open(machine().storage().nvme_controller("novid")->config().port_path);
  os::nvme::IdentifyController ctrl;
  // Filled with 0x5A first, so a vid of 0x5A5A proves nothing was copied.
  std::memset(&ctrl, 0x5A, sizeof(ctrl));
  EXPECT_EQ(nvme_identify_controller(h.get(), &ctrl), -22);
  EXPECT_TRUE(log.contains(err, "Get Identify Controller Data not valid."));
  EXPECT_EQ(ctrl.vid, 0x5A5A);
}

// Replies the device mangles: each command refuses them with its own text.
TEST_F(NvmePassthrough, MalformedRepliesAreRefused) {
  auto h = open(port_path("fast"));
  os::nvme::IdentifyController ctrl;
  os::nvme::IdentifyNamespace ns;
  os::nvme::SmartLog smart;
  std::uint32_t value = 0;
  struct Case {
    const char* name;
    std::function<void(std::uint8_t*, DWord*)> edit;
    std::function<int()> call;
    int result;
    const char* text;
  };
  // Builds an edit that overwrites the 32-bit word at byte at of the reply.
  const auto set_u32 = [](std::size_t at, std::uint32_t v) {
    return [at, v](std::uint8_t* out, DWord*) { std::memcpy(out + at, &v, 4); };
  };
  // One edit can trip different checks per command: offset 44 fails the header check for Identify
  // Controller and SMART but the offset/length check for Identify Namespace.
  const std::vector<Case> cases = {
      {"size 40", set_u32(4, 40), [&] { return nvme_identify_controller(h.get(), &ctrl); }, -22,
       "Get Identify Controller Data - data descriptor header not valid."},
      {"size 40", set_u32(4, 40), [&] { return nvme_identify_namespace(h.get(), 1, &ns); }, -22,
       "Get Identify Namespace Data - data descriptor header not valid."},
      {"size 40", set_u32(4, 40), [&] { return nvme_get_smart_log(h.get(), &smart); }, -22,
       "Get SMART Data - data descriptor header not valid."},
      {"size 40", set_u32(4, 40), [&] { return nvme_get_feature(h.get(), 6, 0, &value); }, -22,
       "nvme_get_featulre: Data descriptor header not valid."},
      {"size 40", set_u32(4, 40), [&] { return nvme_set_feature(h.get(), 6, 1); }, -22,
       "nvme_set_featulre: Data descriptor header not valid."},
      {"offset 44", set_u32(24, 44), [&] { return nvme_identify_controller(h.get(), &ctrl); }, -22,
       "Get Identify Controller Data - data descriptor header not valid."},
      {"offset 44", set_u32(24, 44), [&] { return nvme_identify_namespace(h.get(), 1, &ns); }, -22,
       "Get Identify Namespace Data - ProtocolData Offset/Length not valid."},
      {"length 512", set_u32(28, 512), [&] { return nvme_identify_namespace(h.get(), 1, &ns); }, -22,
       "Get Identify Namespace Data - ProtocolData Offset/Length not valid."},
      {"offset 44", set_u32(24, 44), [&] { return nvme_get_smart_log(h.get(), &smart); }, -22,
       "Get SMART Data - data descriptor header not valid."},
      {"offset 36", set_u32(24, 36), [&] { return nvme_get_feature(h.get(), 6, 0, &value); }, -22,
       "nvme_get_featulre: ProtocolSpecificData got invalid NVME_CDW11_FEATURES data size and "
       "offset."},
      {"length 2", set_u32(28, 2), [&] { return nvme_get_feature(h.get(), 6, 0, &value); }, -22,
       "nvme_get_featulre: ProtocolSpecificData got invalid NVME_CDW11_FEATURES data size and "
       "offset."},
      // Fewer bytes returned than the data needs: the copy would read stale memory.
      {"short", [](std::uint8_t*, DWord* returned) { *returned = 1000; },
       [&] { return nvme_identify_controller(h.get(), &ctrl); }, -22,
       "Get Identify Controller Data - data descriptor header not valid."},
      {"short", [](std::uint8_t*, DWord* returned) { *returned = 1000; },
       [&] { return nvme_identify_namespace(h.get(), 1, &ns); }, -22,
       "Get Identify Namespace Data - ProtocolData Offset/Length not valid."},
      {"short", [](std::uint8_t*, DWord* returned) { *returned = 40; },
       [&] { return nvme_get_feature(h.get(), 6, 0, &value); }, -22,
       "nvme_get_featulre: Data descriptor header not valid."},
  };
  // Each case clears the earlier faults and the log, so only its own patch and text count.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.text);
    auto faults = machine().storage().faults("fast");
    faults->clear();
    patch("fast", c.edit);
    log.clear();
    EXPECT_EQ(c.call(), c.result);
    EXPECT_TRUE(log.contains(err, c.text));
  }
}

TEST_F(NvmePassthrough, SmartPageIsReadAndAFailureKeepsTheOldCopy) {
  os::nvme::SmartLog page{};
  ASSERT_EQ(nvme_dev_get_smart(disk_path("fastn1"), &page), 0);
  // The temperature is two little-endian bytes, 315 on the simulated controller.
  EXPECT_EQ(page.temperature[0] | page.temperature[1] << 8, 315);
  EXPECT_EQ(page.critical_warning, 2);
  EXPECT_EQ(page.available_spare, 97);
  EXPECT_EQ(page.available_spare_threshold, 10);
  EXPECT_EQ(page.percentage_used, 4);

  // The device now holds 9. One failed query, with error 1117, must leave the caller's page at 4,
  // and the next call reads 9.
  fast().edit_smart([](os::nvme::SmartLog& s) { s.percentage_used = 9; });
  machine().storage().faults("fast")->requests().fail(
      {storage::ioctl::kQueryProperty, sim::kAnyProperty}, 1117, 1);
  EXPECT_EQ(nvme_dev_get_smart(disk_path("fastn1"), &page), -22);
  EXPECT_EQ(page.percentage_used, 4);
  ASSERT_EQ(nvme_dev_get_smart(disk_path("fastn1"), &page), 0);
  EXPECT_EQ(page.percentage_used, 9);
}

TEST_F(NvmePassthrough, VolatileWriteCacheFeature) {
  const auto path = disk_path("fastn1");
  bool enabled = false;
  // The fast controller starts with its write cache on.
  ASSERT_EQ(nvme_dev_get_feature(path, &enabled), 0);
  EXPECT_TRUE(enabled);
  // Only the low 8 bits are sent: 0x100 switches the cache off.
  ASSERT_EQ(nvme_dev_set_feature(path, 0x100), 0);
  EXPECT_FALSE(fast().write_cache_enabled());
  ASSERT_EQ(nvme_dev_get_feature(path, &enabled), 0);
  EXPECT_FALSE(enabled);
  ASSERT_EQ(nvme_dev_set_feature(path, 0x101), 0);
  EXPECT_TRUE(fast().write_cache_enabled());
  // A controller without a write cache refuses both.
  EXPECT_EQ(nvme_dev_get_feature(disk_path("plainn1"), &enabled), -5);
  EXPECT_EQ(nvme_dev_set_feature(disk_path("plainn1"), 1), -5);
}

TEST_F(NvmePassthrough, DeallocTrimsTheGivenSectorsAndKeepsTheMetadataArea) {
  auto disk = machine().storage().disk("fastn1");
  const std::uint64_t end = disk->size();
  const std::vector<char> pattern(4096, 'M');
  // Marks the first page, the page at 1 MiB and the last page of the namespace.
  ASSERT_EQ(disk->backing().write(0, pattern.data(), pattern.size()), 0u);
  ASSERT_EQ(disk->backing().write(1 << 20, pattern.data(), pattern.size()), 0u);
  ASSERT_EQ(disk->backing().write(end - 4096, pattern.data(), pattern.size()), 0u);

  // Nothing to trim: the device keeps every byte.
  ASSERT_EQ(nvme_dev_dealloc(disk_path("fastn1"), 0, 1), 0);
  std::vector<char> bytes(4096);
  ASSERT_EQ(disk->backing().read(0, bytes.data(), bytes.size()), 0u);
  EXPECT_EQ(bytes, pattern);

  // The drive group's sectors end before the last 4096 bytes.
  ASSERT_EQ(nvme_dev_dealloc(disk_path("fastn1"), (end - 4096) / 512, 1), 0);
  ASSERT_EQ(disk->backing().read(0, bytes.data(), bytes.size()), 0u);
  EXPECT_EQ(bytes, std::vector<char>(4096, 0));
  ASSERT_EQ(disk->backing().read(1 << 20, bytes.data(), bytes.size()), 0u);
  EXPECT_EQ(bytes, std::vector<char>(4096, 0));
  ASSERT_EQ(disk->backing().read(end - 4096, bytes.data(), bytes.size()), 0u);
  EXPECT_EQ(bytes, pattern);

  // A range beyond the device is refused by the device.
  EXPECT_EQ(nvme_dev_dealloc(disk_path("fastn1"), end / 512 + 8, 1), -22);
  // A controller without dataset management cannot trim.
  EXPECT_EQ(nvme_dev_dealloc(disk_path("plainn1"), 8, 1), -22);
}

}  // namespace
}  // namespace vorna

namespace vorna {
namespace {

// Uses the storage fixture's controllers for a round trip between the inbox and the product
// driver.
class NvmeDriverSwitch : public test::StorageTest {};

// Binding the controller to the product driver takes its disk away; the
// controller still answers through its storage port, and the namespace's
// bytes are there again when it returns to the inbox driver.
TEST_F(NvmeDriverSwitch, ControllerAnswersThroughItsPortOnEitherDriver) {
  const auto port = port_path("fast");
  const auto disk = disk_path("fastn1");
  std::vector<char> page(4096, 'k');
  auto backing = machine().storage().disk("fastn1");
  // This page must read back unchanged after both switches.
  ASSERT_EQ(backing->backing().write(0, page.data(), page.size()), 0u);

  ASSERT_EQ(switch_driver(os::to_wide(port), true), 0);
  std::uint64_t caps = 0;
  // Under the product driver the disk path is gone (-2), while the port still answers with 0x3F.
  EXPECT_EQ(nvme_dev_identify(disk, &caps), -2);
  EXPECT_EQ(nvme_dev_identify(port, &caps), 0);
  EXPECT_EQ(caps, 0x3Fu);

  ASSERT_EQ(switch_driver(os::to_wide(port), false), 0);
  // Back on the inbox driver, the disk path opens again.
  ASSERT_EQ(nvme_dev_identify(disk, &caps), 0);
  // Lets queued events finish delivery before the history is read.
  machine().device_events().wait_idle();
  using Kind = sim::SimDeviceEvent::Kind;
  // Each switch removes and re-adds the storage port. The disk leaves first on the way out and
  // arrives last on the way back.
  const std::vector<sim::SimDeviceEvent> expected = {
      {Kind::kInterfaceRemoval, os::interface_class::kDisk, disk},
      {Kind::kInterfaceRemoval, os::interface_class::kStoragePort, port},
      {Kind::kInterfaceArrival, os::interface_class::kStoragePort, port},
      {Kind::kInterfaceRemoval, os::interface_class::kStoragePort, port},
      {Kind::kInterfaceArrival, os::interface_class::kStoragePort, port},
      {Kind::kInterfaceArrival, os::interface_class::kDisk, disk},
  };
  EXPECT_EQ(machine().device_events().history(), expected);
  std::vector<char> back(4096);
  ASSERT_EQ(backing->backing().read(0, back.data(), back.size()), 0u);
  EXPECT_EQ(back, page);
}

}  // namespace
}  // namespace vorna
