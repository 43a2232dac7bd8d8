/*
 * Manages a ring of GPU memory that device printf fills with records, and turns those records into
 * log lines after a GPU assertion. Set-up allocates and zeroes the ring and writes its address and
 * length to device symbols. The host's record of the ring and its read position is shared by the
 * GPU thread and the dump under one mutex. The dump reads the device's write pointer, formats the
 * records up to it, and logs them once the lock is released.
 */
#include "vornaserver/gpu/gpu_printf.h"

#include <spdlog/spdlog.h>

#include <cstring>
#include <mutex>

#include "vornaserver/gpu/printf_format.h"
#include "vornaserver/gpu/rt/gpu_api.h"
#include "vornaserver/gpu/shared/device_printf.h"
#include "vornaserver/platform/os/error_codes.h"

namespace vorna {
namespace {

using gpu_rt::DevicePtr;
using gpu_rt::DevSymbol;
namespace gerr = gpu_rt::err;

// The dump's code for "there is no ring" (the runtime's "not initialised").
constexpr int kNoRing = 52;

// Written by a run's set-up and end (the GPU thread) and by the dump (the
// worker thread).
std::mutex& ring_mutex() {
  static std::mutex mutex;
  return mutex;
}
HostPrintfRing& ring() {
  static HostPrintfRing r;
  return r;
}

// Little-endian on any host: bytes 0x34, 0x12 give 0x1234.
std::uint16_t u16_at(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Copies `size` bytes of GPU memory to the host on `stream` and waits for them.
bool copy_from_device(void* dst, DevicePtr src, std::size_t size, gpu_rt::Stream stream) {
  auto& gpu = gpu_rt::api();
  return gpu.memcpy_device_to_host_async(dst, src, size, stream) == gerr::kSuccess &&
         gpu.stream_synchronize(stream) == gerr::kSuccess;
}

}  // namespace

HostPrintfRing host_printf_ring() {
  std::lock_guard lock(ring_mutex());
  return ring();
}

int setup_printf_ring() {
  auto& gpu = gpu_rt::api();
  std::lock_guard lock(ring_mutex());
  DevicePtr address = 0;
  // Kept as a 32-bit value, because the length symbol is written with sizeof length bytes.
  const std::int32_t length = kPrintfRingLength;
  bool ok = gpu.malloc_device(&address, kPrintfRingLength) == gerr::kSuccess;
  // Both pointer symbols get the same address, and the ring starts zeroed, so no stale bytes carry
  // the record magic.
  ok = ok && gpu.memset_device(address, 0, kPrintfRingLength) == gerr::kSuccess &&
       gpu.memcpy_to_symbol(DevSymbol::globalPrintfBuffer, &address, sizeof address, 0) ==
           gerr::kSuccess &&
       gpu.memcpy_to_symbol(DevSymbol::printfBufferPtr, &address, sizeof address, 0) ==
           gerr::kSuccess &&
       gpu.memcpy_to_symbol(DevSymbol::printfBufferLength, &length, sizeof length, 0) ==
           gerr::kSuccess;
  if (!ok) {
    spdlog::error("Failed to init cuPrintf");
    if (address != 0) gpu.free_device(address);
    return -os::kENOMEM;
  }
  // The read position starts at the base, and the dump treats a zero read position as no ring.
  ring() = HostPrintfRing{address, kPrintfRingLength, address};
  return 0;
}

void free_printf_ring() {
  std::lock_guard lock(ring_mutex());
  if (ring().address != 0) gpu_rt::api().free_device(ring().address);
  ring() = HostPrintfRing{};
}

int read_device_printf(DevicePtr start, DevicePtr end, DevicePtr from, DevicePtr to,
                       gpu_rt::Stream stream, std::vector<std::string>& lines) {
  int count = 0;
  DevicePtr at = from;
  // A position the GPU code corrupted must not keep the loop going round the
  // ring or reading past it.
  const DevicePtr records = end > start ? (end - start) / kPrintfRecordSize : 0;
  // Reads at most one ring's worth of records; if the ring held 64 records, no more than 64 lines
  // come out.
  while (at != to && static_cast<DevicePtr>(count) < records) {
    // An out-of-range position wraps to the start and is checked against `to` again, so a read
    // ending at the start stops there.
    if (at >= end || at < start) at = start;
    if (at == to) break;
    PrintfRecordCopy record{};
    if (!copy_from_device(record.data(), at, kPrintfRecordSize, stream)) break;
    const std::uint16_t format_offset = u16_at(record.data() + 2);
    // A missing magic or a format offset past the record ends the walk, and offset 0 becomes an
    // overflow line instead of being formatted.
    if (u16_at(record.data()) != kPrintfRecordMagic || format_offset >= kPrintfRecordSize) break;
    std::string line;
    if (format_offset == 0) {
      line = "Printf buffer overflow\n";
    } else if (!format_device_printf(record, format_offset, line)) {
      break;
    }
    lines.push_back(std::move(line));
    at += kPrintfRecordSize;
    ++count;
  }
  return count;
}

void dump_gpu_assert_info() {
  auto& gpu = gpu_rt::api();
  gpu_rt::Stream stream = 0;
  if (const auto e = gpu.stream_create(&stream); e != gerr::kSuccess) {
    spdlog::error("Failed to get assert info, {}", e);
    return;
  }
  std::vector<std::string> lines;
  {
    std::lock_guard lock(ring_mutex());
    HostPrintfRing& r = ring();
    // Also reached after free_printf_ring, which resets both fields.
    if (r.address == 0 || r.read_position == 0) {
      spdlog::error("Failed to get assert info, {}", kNoRing);
      gpu.stream_destroy(stream);
      return;
    }
    std::uint8_t magic[2] = {};
    // A ring the device has not yet written holds zeros at its base, so without the magic there is
    // nothing to read.
    if (copy_from_device(magic, r.address, sizeof magic, stream) &&
        u16_at(magic) == kPrintfRecordMagic) {
      std::uint64_t written = 0;
      if (gpu.memcpy_from_symbol_async(&written, DevSymbol::printfBufferPtr, sizeof written, 0,
                                       stream) == gerr::kSuccess &&
          gpu.stream_synchronize(stream) == gerr::kSuccess) {
        const DevicePtr ring_end = r.address + r.length;
        // Positions are reduced modulo the ring length from its base: with base 0x1000, length
        // 0x400 and written 0x1480, `to` is 0x1080.
        const DevicePtr to = r.address + (written - r.address) % r.length;
        const DevicePtr from = r.address + (r.read_position - r.address) % r.length;
        // Records left from before the ring last wrapped come first.
        read_device_printf(r.address, ring_end, to, ring_end, stream, lines);
        read_device_printf(r.address, ring_end, from, to, stream, lines);
        // The next dump starts where this one ended, so each line is logged once.
        r.read_position = written;
      }
    }
  }
  gpu.stream_destroy(stream);
  for (const auto& line : lines) spdlog::error("{}", line);
}

}  // namespace vorna
