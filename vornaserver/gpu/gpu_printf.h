// The host side of the GPU code's printf ring: set up for every run, freed at
// the run's normal end, and read after a GPU assertion, when its records are
// logged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vornaserver/gpu/rt/gpu_codes.h"

namespace vorna {

// The process-wide view of the current run's ring (all 0 when there is none).
struct HostPrintfRing {
  gpu_rt::DevicePtr address = 0;
  std::uint32_t length = 0;
  // Where the next dump starts: the ring's start at set-up, then the write
  // position the last dump saw.
  std::uint64_t read_position = 0;
};
HostPrintfRing host_printf_ring();

// Allocates and clears the 65536-byte ring and tells the GPU code where it is
// (globalPrintfBuffer, printfBufferPtr, printfBufferLength). 0, or -12 after
// "Failed to init cuPrintf" (nothing is left allocated).
int setup_printf_ring();
// Frees the ring and forgets it; nothing happens when there is none.
void free_printf_ring();

// Reads the records from `from` up to `to` (GPU addresses inside the ring
// [start, end), wrapping at `end`) on `stream` and appends one line per
// record to `lines`; stops at a record never written, one with an invalid
// format offset, or a corrupt one. Returns the number of records read.
int read_device_printf(gpu_rt::DevicePtr start, gpu_rt::DevicePtr end, gpu_rt::DevicePtr from,
                       gpu_rt::DevicePtr to, gpu_rt::Stream stream, std::vector<std::string>& lines);

// Logs, at error level and one message each, the records written to the ring
// since the last dump, oldest first.
void dump_gpu_assert_info();

}  // namespace vorna
