/*
 * Checks the simulated OS layer. It covers Windows paths mapped under a host root, UTF-8 and
 * UTF-16 text, GUID text, file and pipe handles, the virtual clock, and the machine and GPU
 * descriptions. The plain tests call the os functions directly. The SimHandleIo tests take their
 * machine, root folder, io() and clock() from test::SimMachineTest. Each failing call is followed
 * at once by get_last_error().
 */
#include "vornaserver/sim/machine/sim_machine.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/sim_fixture.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/platform/os/path_mapper.h"
#include "vornaserver/platform/os/seams.h"
#include "vornaserver/sim/machine/sim_gpu_description.h"

namespace vorna {
namespace {

using namespace os;

TEST(PathMapper, MapsWindowsPathsBelowTheRoot) {
  set_system_root("/r");
  // Drive C, in either case and with either slash, maps to the root, as do a rootless path and a
  // trailing separator; another drive letter stays a folder name, so D:\data\x becomes
  // /r/D:/data/x.
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\Program Files\\Brindlemoor\\conf\\vorna.conf",
       "/r/Program Files/Brindlemoor/conf/vorna.conf"},
      {"c:/Program Files/Brindlemoor/l10n/en-us.json",
       "/r/Program Files/Brindlemoor/l10n/en-us.json"},
      {"\\Brindlemoor\\conf\\vorna.conf", "/r/Brindlemoor/conf/vorna.conf"},
      {"C:\\Program Files\\Brindlemoor\\logs\\", "/r/Program Files/Brindlemoor/logs/"},
      {"D:\\data\\x", "/r/D:/data/x"},
  };
  for (const auto& [windows, host] : cases) EXPECT_EQ(to_host_path(windows).string(), host);
}

TEST(WideText, RoundTripsAndReplacesInvalidBytes) {
  EXPECT_EQ(to_wide("ab\xc3\xa9\xf0\x9f\x98\x80"), u"ab\u00e9\U0001F600");
  EXPECT_EQ(to_utf8(u"ab\u00e9\U0001F600"), "ab\xc3\xa9\xf0\x9f\x98\x80");
  // 0xFF starts no UTF-8 sequence, and a lone 0xC3 at the end is cut short; each becomes one
  // U+FFFD while the bytes around it stay.
  EXPECT_EQ(to_wide("a\xff" "b"), u"a\uFFFDb");
  EXPECT_EQ(to_wide("\xc3"), u"\uFFFD");
  // An unpaired high surrogate becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(to_utf8(std::u16string(1, char16_t{0xD800})), "\xef\xbf\xbd");
}

TEST(Guids, FormatAndParse) {
  // The braces are optional and hex digits may be lower case; guid_to_string writes braces and
  // upper case.
  const auto g = parse_guid("{9d2104ef-8e64-4b61-b1be-8a0a7ed85239}");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->data1, 0x9D2104EFu);
  EXPECT_EQ(g->data4[7], 0x39);
  EXPECT_EQ(guid_to_string(*g), "{9D2104EF-8E64-4B61-B1BE-8A0A7ED85239}");
  EXPECT_EQ(parse_guid("9D2104EF-8E64-4B61-B1BE-8A0A7ED85239"), g);
  EXPECT_FALSE(parse_guid("9D2104EF-8E64-4B61-B1BE-8A0A7ED8523"));
  EXPECT_FALSE(parse_guid("{9D2104EF-8E64-4B61-B1BE-8A0A7ED8523G}"));
  // Dashes out of their places, the length still right: no GUID, never a throw.
  for (const char* misplaced : {"2accfe5--c130-11d2-b-82-00a0c91efb8b", "9D2104EF-8E64-4B61-B1BE--A0A7ED85239",
                                "{9D2104EF-8E64-4B61-B1BE8-A0A7ED85239}", "------------------------------------"}) {
    EXPECT_FALSE(parse_guid(misplaced)) << misplaced;
  }
}

class SimHandleIo : public test::SimMachineTest {};

TEST_F(SimHandleIo, InstallFoldersExistOnANewMachine) {
  EXPECT_TRUE(std::filesystem::is_directory(root() / "Program Files/Brindlemoor/conf"));
  EXPECT_TRUE(std::filesystem::is_directory(root() / "Program Files/Brindlemoor/logs"));
  EXPECT_TRUE(std::filesystem::is_directory(root() / "sim"));
}

TEST_F(SimHandleIo, HostFilesFollowTheirDisposition) {
  const std::string path = "C:\\Program Files\\Brindlemoor\\conf\\x.bin";
  // kOpenExisting on a missing file in an existing folder gives kFileNotFound; a missing folder
  // gives kPathNotFound instead.
  EXPECT_EQ(io().create_file(path, access::kGenericRead, 0, disposition::kOpenExisting, 0),
            kInvalidHandle);
  EXPECT_EQ(get_last_error(), err::kFileNotFound);
  EXPECT_EQ(io().create_file("C:\\nowhere\\x", access::kGenericRead, 0,
                             disposition::kOpenExisting, 0),
            kInvalidHandle);
  EXPECT_EQ(get_last_error(), err::kPathNotFound);

  Handle h = io().create_file(path, access::kGenericRead | access::kGenericWrite, 0,
                              disposition::kCreateNew, 0);
  ASSERT_NE(h, kInvalidHandle);
  DWord n = 0;
  ASSERT_TRUE(io().write_file(h, "hello", 5, &n, nullptr));
  EXPECT_EQ(n, 5u);
  // The offset in Overlapped makes the read start at byte 1, whatever position the write left: 3
  // bytes of "hello" give "ell".
  Overlapped at{};
  at.offset = 1;
  char buf[8] = {};
  ASSERT_TRUE(io().read_file(h, buf, 3, &n, &at));
  EXPECT_EQ(std::string(buf, n), "ell");
  std::int64_t pos = -1;
  // Seeking 0 from the end puts the file size, 5, in pos.
  ASSERT_TRUE(io().set_file_pointer(h, 0, &pos, seek::kEnd));
  EXPECT_EQ(pos, 5);
  EXPECT_TRUE(io().flush_file_buffers(h));
  EXPECT_FALSE(io().device_io_control(h, 0x2D1400, nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_EQ(get_last_error(), err::kInvalidFunction);
  EXPECT_TRUE(io().close_handle(h));
  EXPECT_FALSE(io().close_handle(h));
  EXPECT_EQ(get_last_error(), err::kInvalidHandle);

  // kCreateNew refuses an existing file, and the file written above stays on disk below the root.
  EXPECT_EQ(io().create_file(path, access::kGenericWrite, 0, disposition::kCreateNew, 0),
            kInvalidHandle);
  EXPECT_EQ(get_last_error(), err::kFileExists);
  EXPECT_TRUE(std::filesystem::exists(root() / "Program Files/Brindlemoor/conf/x.bin"));
}

TEST_F(SimHandleIo, UnclaimedDevicePathIsNotFound) {
  EXPECT_EQ(io().create_file("\\\\.\\PHYSICALDRIVE9", access::kGenericRead, 0,
                             disposition::kOpenExisting, 0),
            kInvalidHandle);
  EXPECT_EQ(get_last_error(), err::kFileNotFound);
}

TEST_F(SimHandleIo, PipeEndsWhenTheLastWriterGoes) {
  Handle r, w;
  // The writer's 16 bytes are more than the 8 given here, so it waits in write_file while this
  // thread reads them 5 bytes at a time.
  ASSERT_TRUE(io().create_pipe(&r, &w, 8));
  std::thread writer([&] {
    DWord n;
    io().write_file(w, "0123456789abcdef", 16, &n, nullptr);  // blocks until read
    io().close_handle(w);
  });
  std::string got;
  char buf[5];
  DWord n = 0;
  while (io().read_file(r, buf, sizeof buf, &n, nullptr)) got.append(buf, n);
  // The read loop ends only when read_file fails after the writer has closed its end, and that
  // failure leaves kBrokenPipe.
  writer.join();
  EXPECT_EQ(got, "0123456789abcdef");
  EXPECT_EQ(get_last_error(), err::kBrokenPipe);
  io().close_handle(r);
}

TEST_F(SimHandleIo, VirtualClockSleepsInstantly) {
  const auto start = clock().now();
  const auto real = std::chrono::steady_clock::now();
  // The virtual clock jumps an hour without the thread waiting, and the real clock must move less
  // than 5 seconds.
  clock().sleep(std::chrono::hours(1));
  EXPECT_GE(clock().now() - start, std::chrono::hours(1));
  EXPECT_LT(std::chrono::steady_clock::now() - real, std::chrono::seconds(5));
}

TEST(MachineDescriptionText, RejectsWhatIsNotAMap) {
  std::string error;
  // A YAML sequence is valid YAML but not a map, and an unclosed flow sequence does not parse;
  // both return nothing and set error.
  EXPECT_FALSE(sim::MachineDescription::parse("- a\n- b\n", &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(sim::MachineDescription::parse("windows: [unclosed", &error));
  const auto d = sim::MachineDescription::embedded_default();
  EXPECT_EQ(d.section("windows")["program_files"].as<std::string>(), "C:\\Program Files");
}

// The GPU's PCI address reads as every other PCI address of the description:
// each part within its range, nothing around it.
TEST(GpuDescription, PciAddressPartsAreReadAndBounded) {
  std::string error;
  const auto gpu = sim::parse_gpu_section(YAML::Load("pci: '0001:3B:1f.0'"), &error);
  ASSERT_TRUE(gpu) << error;
  EXPECT_EQ(gpu->pci_domain, 1);
  EXPECT_EQ(gpu->pci_bus, 0x3b);
  EXPECT_EQ(gpu->pci_device, 0x1f);
  // A three-digit bus, a three-digit device, a leading space and trailing text are each refused.
  for (const char* bad : {"0000:165:00.0", "0000:65:100.0", " 0000:65:00.0", "0000:65:00.0x"}) {
    EXPECT_FALSE(sim::parse_gpu_section(YAML::Load(std::string("pci: '") + bad + "'"), &error))
        << bad;
  }
}

}  // namespace
}  // namespace vorna
