// The diagnostic report written once per GPU assertion: the GPU's diagnostic
// pools, gzip-compressed and scrambled, behind the 8-byte seed that
// unscrambles them, in the log directory.
// Results are 0 or a negative errno (platform/os/error_codes.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vornaserver/gpu/shared/ipc_page.h"

namespace vorna {

// "diagReport-" and the seed's local time as "%Y%m%d-%H%M%S".
std::string diagnostic_report_name(std::uint64_t seed);

// The file's bytes: the seed as a little-endian u64, then the gzip stream of
// `dump` scrambled with the seed.
int build_diagnostic_report(std::uint64_t seed, const void* dump, std::size_t length,
                            std::string& report);

// What the worker does once per cycle outside the service lock: when the GPU
// has asserted (the page's assert_code) and the assertion is not handled yet
// (assert_reported), log the GPU's printf output, write one report from the
// GPU's pools and mark the assertion handled, whatever became of the report.
// True when an assertion was handled by this call.
bool check_gpu_assertion(IPCPage* page);

}  // namespace vorna
