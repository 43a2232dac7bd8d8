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

}  // namespace

int VornaPhysicalDrive::internal_read(int region, void* buffer, std::uint64_t length) {
  if (flags_ & vornapi::PDF_NO_METADATA) {
    spdlog::error("PD{}: can not internal read metadata in legacy PD", pd_id_);
    return -1;
  }
  const MetaRegion& r = kMetaRegions.at(static_cast<std::size_t>(region));
  if (length > r.size) {
    spdlog::warn("PD{}: Internal read {} size = {} too large. Need <= {}", pd_id_, r.name, length,
                 r.size);
    return -os::kEOVERFLOW;
  }
  if (length == 0) {
    spdlog::warn("PD{}: Internal read size = 0", pd_id_);
    return 0;
  }
  const std::uint64_t usable_bytes = usable_sectors_ * kSectorBytes;
  if (usable_bytes < length) {
    spdlog::error("PD{}: Internal read size = {} exceeds PD size = {}", pd_id_, length,
                  usable_bytes);
    return -os::kEOVERFLOW;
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
  if (length == 0) {
    spdlog::warn("PD{}: Internal write size = 0", pd_id_);
    return 0;
  }
  // Only the length is checked: metadata lies behind the usable bytes.
  const std::uint64_t usable_bytes = usable_sectors_ * kSectorBytes;
  if (usable_bytes < length) {
    spdlog::error("PD{}: Internal write size = {} exceeds PD size = {}", pd_id_, length,
                  usable_bytes);
    return -os::kEOVERFLOW;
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
