/*
 * Turns a GPU assertion flagged in the IPC page into one diagnostic report file.
 * check_gpu_assertion checks the page's flags and takes the current time in seconds as the seed.
 * It then logs the GPU's printf output and calls write_report, which copies the GPU's diagnostic
 * pools into a heap buffer, builds the report bytes and writes them to the log directory. The same
 * seed names the file and is stored as the scramble key in its first 8 bytes. Each failure along
 * the way is logged and dropped, and the assertion is marked reported either way.
 */
#include "vornaserver/core/diagnostic_report.h"

#include <spdlog/spdlog.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "vornaserver/base/install_paths.h"
#include "vornaserver/core/report_codec.h"
#include "vornaserver/gpu/gpu_diag_pools.h"
#include "vornaserver/gpu/gpu_printf.h"
#include "vornaserver/platform/file_util.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/platform/os/seams.h"

namespace vorna {
namespace {

// Width of the plain seed prefix ahead of the compressed stream; the scramble starts right after
// it.
constexpr std::size_t kSeedBytes = 8;

std::uint64_t now_seconds() {
  const auto now = os::clock().now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// The pools as the GPU holds them, or nothing when there is no memory for them.
std::unique_ptr<std::uint8_t[]> read_diag_pools() {
  // The copy fills every byte but the gap after the used count, so only the
  // gap is cleared: clearing all 140 MB first doubled the report's cost.
  std::unique_ptr<std::uint8_t[]> dump(new (std::nothrow) std::uint8_t[kDiagPoolsBytes]);
  if (!dump) {
    spdlog::error("Failed to get diag report: no memory for {} bytes", kDiagPoolsBytes);
    return nullptr;
  }
  std::memset(dump.get() + kDiagPoolUsedOffset + kDiagPoolUsedBytes, 0,
              kDiagCmdPoolOffset - kDiagPoolUsedOffset - kDiagPoolUsedBytes);
  // A negative result means the copy failed; returning nullptr frees the partly filled buffer.
  if (copy_gpu_diag_pools(dump.get()) < 0) {
    spdlog::error("Failed to get diag report");
    return nullptr;
  }
  return dump;
}

void write_report(std::uint64_t seed) {
  const auto dump = read_diag_pools();
  if (!dump) return;
  std::string report;
  // On a nonzero result nothing is written and the assertion still counts as handled by the
  // caller.
  if (const int r = build_diagnostic_report(seed, dump.get(), kDiagPoolsBytes, report); r != 0) {
    spdlog::error("Failed to build diag report: {}", r);
    return;
  }
  // The file is named from the same seed that opens its bytes, so the name's time and the stored
  // key agree.
  const std::string path = get_log_dir() + diagnostic_report_name(seed);
  if (write_file(path, report) == 0) spdlog::info("Diagnostic report created: {}", path);
}

}  // namespace

std::string diagnostic_report_name(std::uint64_t seed) {
  // The seed is seconds since the epoch, so it converts straight to time_t; for example, seed 0 in
  // a UTC zone gives diagReport-19700101-000000.
  const auto when = static_cast<std::time_t>(seed);
  std::tm local{};
  localtime_r(&when, &local);
  char text[32];
  // strftime returns 0 when the text does not fit; this format yields 15 characters, well inside
  // 32, and n bounds the copy to them.
  const std::size_t n = std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return "diagReport-" + std::string(text, n);
}

int build_diagnostic_report(std::uint64_t seed, const void* dump, std::size_t length,
                            std::string& report) {
  std::string out;
  if (!try_resize(out, kSeedBytes)) return -os::kENOMEM;
  // Byte b takes bits 8b to 8b+7, so the seed lands little-endian: 0x0102 is stored as 02 01 then
  // six zero bytes.
  for (std::size_t b = 0; b < kSeedBytes; ++b) out[b] = static_cast<char>(seed >> (8 * b));
  if (const int r = gzip_compress(dump, length, Z_DEFAULT_COMPRESSION, out); r != 0) return r;
  // Only the gzip bytes are scrambled; the prefix stays plain so a reader can recover the key.
  xorshift_scramble(out.data() + kSeedBytes, out.size() - kSeedBytes, seed);
  // `report` is replaced only on success; each failure above leaves it as it was.
  report = std::move(out);
  return 0;
}

bool check_gpu_assertion(IPCPage* page) {
  if (page == nullptr || shared_load(&page->assert_reported) != 0 ||
      shared_load(&page->assert_code) == 0) {
    return false;
  }
  const std::uint64_t seed = now_seconds();
  spdlog::error("GPU assertion occured");
  dump_gpu_assert_info();
  spdlog::info("Generating diagnostic report...");
  write_report(seed);
  // Handled whatever became of the report: one try per assertion.
  shared_store(&page->assert_reported, std::uint8_t{1});
  return true;
}

}  // namespace vorna
