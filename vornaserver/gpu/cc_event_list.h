// The host's reading of the consistency-check event list the GPU code fills
// (cc_event_list, counted by cc_event_nr): fetch the entries, then clear
// what was fetched.
// Results are 0 or a negative errno (platform/os/error_codes.h).
#pragma once

#include <cstdint>

#include "vornaserver/gpu/gpu_device.h"

namespace vorna {

// Reads the list into the device's cc_event_host_buffer. 0 with `count` and
// `entries` (valid until the next fetch or clear on `gpu`) set; otherwise a
// negative value with `count` 0 and `entries` null. An empty list and a count
// above 8192 read as -5.
int fetch_event_list(GPUDevice& gpu, std::uint32_t& count, const std::uint64_t*& entries);

// Removes the first `count` entries (those a fetch returned): entries the GPU
// code appended after the fetch move to the front and stay counted. 0, -22
// for a count above 8192, or a negative failure value.
int clear_event_list(GPUDevice& gpu, std::uint32_t count);

}  // namespace vorna
