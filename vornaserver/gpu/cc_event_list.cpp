/*
 * Moves the GPU's consistency-check event list to the host, using a stream created for each call.
 * fetch_event_list first reads the count and checks it against kCcEventCapacity, then copies that
 * many 8-byte entries into the device's host buffer. clear_event_list later removes the entries a
 * fetch returned: it copies the entries appended since then to the front, zeroes the freed slots
 * and writes the remaining count back. Both select the device first and use the same host buffer,
 * so a clear overwrites the entries a fetch handed out.
 */
#include "vornaserver/gpu/cc_event_list.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "vornaserver/gpu/rt/gpu_api.h"
#include "vornaserver/platform/os/error_codes.h"

namespace vorna {
namespace {

namespace gerr = gpu_rt::err;

// A copy stream of the operation's own, synchronised and destroyed however
// the operation ends.
class CopyStream {
 public:
  // A failed creation sets ok_ to false, so the destructor neither synchronizes nor destroys a
  // stream that was never made.
  explicit CopyStream(const char* operation) {
    if (const auto e = gpu_rt::api().stream_create(&stream_); e != gerr::kSuccess) {
      spdlog::error("{} Failed to create copy stream, {}", operation,
                    gpu_rt::api().get_error_string(e));
      stream_ = 0;
      ok_ = false;
    }
  }
  // Synchronizing before destroying means that after an early return no queued copy is still
  // writing into the caller's locals.
  ~CopyStream() {
    if (!ok_) return;
    gpu_rt::api().stream_synchronize(stream_);
    gpu_rt::api().stream_destroy(stream_);
  }
  CopyStream(const CopyStream&) = delete;
  CopyStream& operator=(const CopyStream&) = delete;

  bool ok() const { return ok_; }
  gpu_rt::Stream get() const { return stream_; }
  // Waits for the copies; logs a failure with `failure`.
  bool synchronize(const char* failure) {
    if (const auto e = gpu_rt::api().stream_synchronize(stream_); e != gerr::kSuccess) {
      spdlog::error("{}, {}", failure, gpu_rt::api().get_error_string(e));
      return false;
    }
    return true;
  }

 private:
  gpu_rt::Stream stream_ = 0;
  bool ok_ = true;
};

constexpr const char* kSyncFailure = "Failed to synchronize stream after fetch event list";

// This only queues the copy; `dst` may be read only after the stream is synchronized.
bool copy_in(void* dst, gpu_rt::DevicePtr src, std::size_t size, CopyStream& stream,
             const char* failure) {
  if (const auto e = gpu_rt::api().memcpy_device_to_host_async(dst, src, size, stream.get());
      e != gerr::kSuccess) {
    spdlog::error("{}, {}", failure, gpu_rt::api().get_error_string(e));
    return false;
  }
  return true;
}

bool copy_out(gpu_rt::DevicePtr dst, const void* src, std::size_t size, CopyStream& stream,
              const char* failure) {
  if (const auto e = gpu_rt::api().memcpy_host_to_device_async(dst, src, size, stream.get());
      e != gerr::kSuccess) {
    spdlog::error("{}, {}", failure, gpu_rt::api().get_error_string(e));
    return false;
  }
  return true;
}

}  // namespace

int fetch_event_list(GPUDevice& gpu, std::uint32_t& count, const std::uint64_t*& entries) {
  count = 0;
  entries = nullptr;
  if (const int r = gpu.SelectDevice(); r != 0) {
    spdlog::error("fetch_event_list Failed to select device");
    return r;
  }
  std::uint32_t n = 0;  // before the stream: a queued copy may write it until the stream ends
  CopyStream stream("fetch_event_list");
  if (!stream.ok()) return -os::kEIO;
  // The count must have arrived before it is tested.
  if (!copy_in(&n, gpu.cc_event_nr_address(), sizeof n, stream, "Unable to zero out cc_event_nr") ||
      !stream.synchronize(kSyncFailure)) {
    return -os::kEIO;
  }
  // An empty list gives the same -kEIO as a failure, without a log line, so callers never get 0
  // with no entries.
  if (n == 0) return -os::kEIO;
  // The count is read from GPU memory and is refused here before it can size the entry copy.
  if (n > kCcEventCapacity) {
    spdlog::error("Reported invalid event number: {}", n);
    return -os::kEIO;
  }
  auto buffer = gpu.cc_event_host_buffer();
  // Each entry is 8 bytes, so n = 3 copies 24 bytes from the start of cc_event_list.
  if (!copy_in(buffer.data(), gpu.cc_event_list_address(), std::size_t{n} * 8, stream,
               "Unable to zero out cc_event_list") ||
      !stream.synchronize(kSyncFailure)) {
    return -os::kEIO;
  }
  count = n;
  entries = reinterpret_cast<const std::uint64_t*>(buffer.data());
  return 0;
}

int clear_event_list(GPUDevice& gpu, std::uint32_t count) {
  // The count is checked before any device work, so an invalid count leaves the list untouched.
  if (count > kCcEventCapacity) {
    spdlog::error("Invalid event number: {}", count);
    return -os::kEINVAL;
  }
  if (const int r = gpu.SelectDevice(); r != 0) {
    spdlog::error("clear_event_list Failed to select device");
    return r;
  }
  // Declared before the stream: queued copies use them until the stream ends.
  std::uint32_t now = 0;
  std::uint32_t kept = 0;
  std::vector<std::uint64_t> later;
  CopyStream stream("clear_event_list");
  if (!stream.ok()) return -os::kEIO;
  auto buffer = gpu.cc_event_host_buffer();
  // Zeroed so that it can serve as the source of the zeros written over the cleared slots.
  std::memset(buffer.data(), 0, buffer.size());

  // What the list holds now: the fetched entries and any appended since.
  if (!copy_in(&now, gpu.cc_event_nr_address(), sizeof now, stream, "Unable to zero out cc_event_nr") ||
      !stream.synchronize(kSyncFailure)) {
    return -os::kEIO;
  }
  // Clamped so that a count the GPU reports beyond capacity cannot size the tail copy past the
  // list.
  now = std::min(now, kCcEventCapacity);
  // Example: with count 5 fetched and now 8, kept is 3, and those 3 entries are the ones at
  // positions 5, 6 and 7.
  kept = now > count ? now - count : 0;
  later.resize(kept);
  const gpu_rt::DevicePtr list = gpu.cc_event_list_address();
  // The tail starts `count` entries in, at byte offset count * 8.
  if (kept > 0 && (!copy_in(later.data(), list + std::uint64_t{count} * 8, std::size_t{kept} * 8,
                            stream, "Unable to zero out cc_event_list") ||
                   !stream.synchronize(kSyncFailure))) {
    return -os::kEIO;
  }
  // The later entries move to the front; the places they and the fetched
  // ones leave are zeroed.
  const std::uint32_t cleared = std::max(now, count) - kept;
  // Example: now 8 and count 5 give kept 3 and cleared 5, so entries 5..7 move to slots 0..2 and
  // slots 3..7 are zeroed. With now 2 and count 5, kept is 0 and slots 0..4 are zeroed. The new
  // count is queued after both copies on the same stream.
  if ((kept > 0 && !copy_out(list, later.data(), std::size_t{kept} * 8, stream,
                             "Unable to zero out cc_event_list")) ||
      (cleared > 0 && !copy_out(list + std::uint64_t{kept} * 8, buffer.data(),
                                std::size_t{cleared} * 8, stream, "Unable to zero out cc_event_list")) ||
      !copy_out(gpu.cc_event_nr_address(), &kept, sizeof kept, stream,
                "Unable to zero out cc_event_nr") ||
      !stream.synchronize(kSyncFailure)) {
    return -os::kEIO;
  }
  return 0;
}

}  // namespace vorna
