// The diagnostic report written after a GPU assertion. The test plays the GPU
// code: it prints into the run's ring, fills the pools and raises the mark.
#include "vornaserver/core/diagnostic_report.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

#include "tests/core/gunzip.h"
#include "tests/support/log_capture.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/time_zone.h"
#include "vornaserver/base/install_paths.h"
#include "vornaserver/core/report_codec.h"
#include "vornaserver/gpu/gpu_diag_pools.h"
#include "vornaserver/gpu/gpu_printf.h"
#include "vornaserver/gpu/shared/device_printf.h"
#include "vornaserver/platform/os/path_mapper.h"

namespace vorna {
namespace {

using gpu_rt::DevSymbol;
using sim::GpuCall;
using test::TimeZone;
using spdlog::level::err;
using spdlog::level::info;
namespace fs = std::filesystem;

// The name is the seed read as seconds in the process's local time zone. The same seed gives times
// nine hours apart under UTC and JST-9, and the date part moves with them.
TEST(DiagnosticReportName, IsTheSeedsLocalTime) {
  TimeZone utc("UTC");
  EXPECT_EQ(diagnostic_report_name(1700000000), "diagReport-20231114-221320");
  TimeZone tokyo("JST-9");
  EXPECT_EQ(diagnostic_report_name(1700000000), "diagReport-20231115-071320");
}

class DiagnosticReportTest : public test::SimMachineTest {
 protected:
  // The page is zeroed so no assertion is pending. The log directory is created at its host path
  // so the report can land there, and the capture is cleared so set-up output does not count.
  void SetUp() override {
    test::SimMachineTest::SetUp();
    page_ = std::make_unique<IPCPage>();
    std::memset(page_.get(), 0, sizeof(IPCPage));
    log_dir_ = os::to_host_path(get_log_dir());
    fs::create_directories(log_dir_);
    // The printf ring must exist before gpu_asserts prints into it; TearDown frees it.
    ASSERT_EQ(setup_printf_ring(), 0);
    log_.clear();
  }
  void TearDown() override {
    free_printf_ring();
    test::SimMachineTest::TearDown();
  }
  // What the GPU code leaves behind when it asserts.
  void gpu_asserts(int code) {
    auto& gpu = machine().gpu();
    const HostPrintfRing ring = host_printf_ring();
    // The ring as seen through the simulated GPU's host mapping, with the device's printf buffer
    // pointer, so cu_printf writes where the server reads.
    const PrintfRing view{ring.address, gpu.host_view(ring.address, ring.length), ring.length,
                          reinterpret_cast<std::uint64_t*>(gpu.symbol_memory(DevSymbol::printfBufferPtr))};
    cu_printf(view, "GPU assertion, code %d\n", code);
    // Markers for the pool-used count, the command pool's start and the last four bytes of the job
    // pool. The decoded report must show each at its own offset.
    const std::uint32_t used = 0x2A;
    std::memcpy(gpu.symbol_memory(DevSymbol::raid_pool_used), &used, 4);
    std::memcpy(gpu.symbol_memory(DevSymbol::raid_cmd_pool), "CMD-POOL", 8);
    std::memcpy(gpu.symbol_memory(DevSymbol::pjob_pool) + kDiagJobPoolBytes - 4, "LAST", 4);
    // A nonzero assert_code with assert_reported still 0 is the case check_gpu_assertion acts on.
    page_->assert_code = code;
  }
  // Report files are picked out by their "diagReport-" prefix, so other files in the log directory
  // do not count.
  std::vector<fs::path> reports() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(log_dir_)) {
      if (e.path().filename().string().rfind("diagReport-", 0) == 0) out.push_back(e.path());
    }
    return out;
  }

  std::unique_ptr<IPCPage> page_;
  fs::path log_dir_;
  test::LogCapture log_;
};

TEST_F(DiagnosticReportTest, NothingToDoWithoutAnUnhandledAssertion) {
  // No report when no code is set, when the assertion is already marked reported, or when there is
  // no page at all.
  EXPECT_FALSE(check_gpu_assertion(page_.get()));
  page_->assert_code = 5;
  page_->assert_reported = 1;
  EXPECT_FALSE(check_gpu_assertion(page_.get()));
  EXPECT_FALSE(check_gpu_assertion(nullptr));
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_TRUE(reports().empty());
}

TEST_F(DiagnosticReportTest, AnAssertionGivesOneReportThatDecodesBackToThePools) {
  gpu_asserts(17);
  ASSERT_TRUE(check_gpu_assertion(page_.get()));
  EXPECT_EQ(page_->assert_reported, 1);
  // The first call set assert_reported, so a second call does nothing.
  EXPECT_FALSE(check_gpu_assertion(page_.get()));  // at most one report per assertion

  EXPECT_TRUE(log_.contains(err, "GPU assertion occured"));
  // The GPU's own printf output is copied into the error log.
  EXPECT_TRUE(log_.contains(err, "GPU assertion, code 17\n"));
  EXPECT_TRUE(log_.contains(info, "Generating diagnostic report..."));
  const auto files = reports();
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0], std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 8u);
  std::uint64_t seed = 0;
  // The file begins with the eight-byte seed, which also gives the file its name.
  std::memcpy(&seed, bytes.data(), 8);
  EXPECT_EQ(files[0].filename().string(), diagnostic_report_name(seed));
  // The log names the report by its path on the C: drive as the server sees it, while the test
  // reads it through the host path.
  EXPECT_TRUE(log_.contains(info, "Diagnostic report created: C:\\Program Files\\Brindlemoor\\logs\\" +
                                      diagnostic_report_name(seed)));

  std::string stream = bytes.substr(8);
  // The rest is a gzip stream scrambled with a xorshift sequence from the seed; scrambling again
  // with the same seed restores it.
  xorshift_scramble(stream.data(), stream.size(), seed);
  const std::string dump = test::gunzip(stream);
  ASSERT_EQ(dump.size(), kDiagPoolsBytes);
  // The 4-byte used count 0x2A written by gpu_asserts, followed by four zero bytes.
  EXPECT_EQ(dump.substr(0, 8), std::string("\x2A\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(dump.substr(kDiagCmdPoolOffset, 8), "CMD-POOL");
  EXPECT_EQ(dump.substr(kDiagPoolsBytes - 4), "LAST");
}

TEST_F(DiagnosticReportTest, AFailedReportIsLoggedAndStillCountsAsHandled) {
  struct Case {
    const char* name;
    std::function<void()> hurt;
    const char* message;
  };
  // Each case breaks one step: creating the diagnostic stream, copying a pool, or creating the
  // file by removing its directory.
  const Case cases[] = {
      {"stream", [this] {
         machine().gpu().faults().fail(GpuCall::kStreamCreate, gpu_rt::err::kMemoryAllocation, 1, 1);
       }, "Failed to create diag stream, 2"},
      {"pool", [this] {
         machine().gpu().faults().fail(GpuCall::kMemcpyFromSymbolAsync, gpu_rt::err::kInvalidValue, 1, 2);
       }, "Failed to copy RCMD pool, 1"},
      {"file", [this] { fs::remove_all(log_dir_); }, "Failed to CreateFile"},
  };
  for (const auto& c : cases) {
    // Recreated on each pass, because the file case removes it.
    fs::create_directories(log_dir_);
    log_.clear();
    page_->assert_reported = 0;
    gpu_asserts(3);
    c.hurt();
    // A failed report still marks the assertion handled, so it is not tried again.
    EXPECT_TRUE(check_gpu_assertion(page_.get())) << c.name;
    EXPECT_EQ(page_->assert_reported, 1) << c.name;
    EXPECT_FALSE(log_.mentions("Diagnostic report created")) << c.name;
    // For the file case only the missing success line is checked.
    if (c.name != std::string("file")) {
      EXPECT_TRUE(log_.contains(err, c.message)) << c.name;
      EXPECT_TRUE(log_.contains(err, "Failed to get diag report")) << c.name;
      EXPECT_TRUE(reports().empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace vorna
