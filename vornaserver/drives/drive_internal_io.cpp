// Internal I/O: the server's own reads and writes of a drive's metadata area
// (and the flush of its write cache), each sent through the kind's
// internal_io; and the unlock of a self-encrypting drive.
#include <spdlog/spdlog.h>

#include "vornaserver/drives/vorna_physical_drive.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/sed/sed_unlock.h"

namespace vorna {
namespace {

constexpr std::uint64_t kSectorBytes = 512;

InternalIoRequest make_request(std::uint32_t type, const void* buffer, std::uint64_t offset,
                               std::uint64_t length) {
  InternalIoRequest request;
  request.direction = type;
  request.buffer_address = reinterpret_cast<std::uint64_t>(buffer);
  request.offset = offset;
  request.length = length;
  return request;
}

// The checks a read and a write share: nothing to do for length 0 (1), too
// long for the drive (-132), or go ahead (0). `verb` is "read" or "write".
int check_length(std::int32_t pd_id, const char* verb, std::uint64_t length,
                 std::uint64_t usable_bytes) {
  if (length == 0) {
    spdlog::warn("PD{}: Internal {} size = 0", pd_id, verb);
    return 1;
  }
  if (usable_bytes < length) {
    spdlog::error("PD{}: Internal {} size = {} exceeds PD size = {}", pd_id, verb, length,
                  usable_bytes);
    return -os::kEOVERFLOW;
  }
  return 0;
}

}  // namespace

int VornaPhysicalDrive::internal_read(int region, void* buffer, std::uint64_t length) {
  if (flags_ & vornapi::PDF_NO_METADATA) {
    spdlog::error("PD{}: can not internal read metadata in legacy PD", pd_id_);
    return os::kFailed;
  }
  const MetaRegion& r = kMetaRegions.at(static_cast<std::size_t>(region));
  if (length > r.size) {
    spdlog::warn("PD{}: Internal read {} size = {} too large. Need <= {}", pd_id_, r.name, length,
                 r.size);
    return -os::kEOVERFLOW;
  }
  const std::uint64_t usable_bytes = usable_sectors_ * kSectorBytes;
  if (const int rc = check_length(pd_id_, "read", length, usable_bytes); rc != 0) {
    return rc < 0 ? rc : 0;
  }
  InternalIoRequest request = make_request(kInternalRead, buffer, usable_bytes + r.offset, length);
  return internal_io(request);
}

int VornaPhysicalDrive::internal_write(int region, const void* buffer, std::uint64_t length) {
  if (flags_ & vornapi::PDF_NO_METADATA) {
    spdlog::debug("PD{}: skip internal write metadata in legacy PD", pd_id_);
    return 0;
  }
  const MetaRegion& r = kMetaRegions.at(static_cast<std::size_t>(region));
  if (length > r.size) {
    spdlog::warn("PD{}: Internal write {} size = {} too large. Need <= {}", pd_id_, r.name, length,
                 r.size);
    return -os::kEOVERFLOW;
  }
  return internal_write_at(buffer, usable_sectors_ * kSectorBytes + r.offset, length);
}

int VornaPhysicalDrive::internal_write_at(const void* buffer, std::uint64_t offset,
                                          std::uint64_t length) {
  // Only the length is checked: metadata lies behind the usable bytes.
  if (const int rc = check_length(pd_id_, "write", length, usable_sectors_ * kSectorBytes);
      rc != 0) {
    return rc < 0 ? rc : 0;
  }
  InternalIoRequest request = make_request(kInternalWrite, buffer, offset, length);
  return internal_io(request);
}

int VornaPhysicalDrive::internal_io_type2() {
  InternalIoRequest request = make_request(kInternalFlush, nullptr, 0, kInternalFlushLength);
  return internal_io(request);
}

int VornaPhysicalDrive::sed_unlock() {
  if (sed_key_.empty()) return 0;
  const auto block_id = static_cast<std::uint32_t>(instance_);
  bool locked = false;
  if (const int rc = sed_check_locked(handle_, block_id, locked); rc != 0) return rc;
  if (!locked) return 0;
  spdlog::debug("instance {} is locked", instance_);
  if (const int rc = vorna::sed_unlock(handle_, block_id, sed_key_); rc != 0) return rc;
  spdlog::debug("Unlock ({})-({}) successfully", instance_, "");
  return 0;
}

}  // namespace vorna
