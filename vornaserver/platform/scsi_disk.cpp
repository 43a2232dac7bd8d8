/*
 * Queries a disk handle for its identity and geometry through storage property and length IOCTLs,
 * and finds a disk by its WWID. Each property query follows the same steps: property_buffer puts
 * the query at the start of a zeroed buffer, query runs the IOCTL in place so the answer
 * overwrites it, and the caller checks the returned size and descriptor version before using any
 * offset inside it. scsi_get_dev_info opens a path once and gathers the WWID, model, size and
 * rotation, but returns only the size's result. scsi_get_path_by_wwid opens each listed disk and
 * compares its WWID.
 */
#include "vornaserver/platform/scsi_disk.h"

#include <spdlog/spdlog.h>

#include <cstring>
#include <memory>
#include <new>
#include <set>

#include "vornaserver/platform/device_listing.h"
#include "vornaserver/platform/device_open.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/platform/os/seams.h"
#include "vornaserver/platform/os/storage_layouts.h"

namespace vorna {

namespace storage = os::storage;
using os::DWord;

namespace {

// WWID texts live in a 256-byte buffer: at most 255 characters, up to the first zero byte.
constexpr std::size_t kWwidMax = 255;

// Cuts the text to 255 bytes first and then at its first zero byte, which is what a 256-byte
// NUL-terminated buffer could hold.
std::string wwid_text(std::string text) {
  if (text.size() > kWwidMax) text.resize(kWwidMax);
  const auto zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  return text;
}

// Copies exactly n bytes, zero bytes included; wwid_text then cuts at the first of them.
std::string raw_text(const std::uint8_t* bytes, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(bytes), n);
}

// Runs a standard property query in a buffer of kPropertyBufferSize bytes.
// Null when the buffer cannot be allocated.
std::unique_ptr<std::uint8_t[]> property_buffer(DWord property) {
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kPropertyBufferSize]());
  if (buffer) {
    const storage::PropertyQuery query{property, storage::kStandardQuery};
    std::memcpy(buffer.get(), &query, sizeof(query));
  }
  return buffer;
}

// The same buffer is both input and output, so the answer overwrites the query at its start.
bool query(os::Handle handle, std::uint8_t* buffer, DWord* returned) {
  *returned = 0;
  return os::io().device_io_control(handle, storage::ioctl::kQueryProperty, buffer,
                                    kPropertyBufferSize, buffer, kPropertyBufferSize, returned,
                                    nullptr);
}

// The errno the host's C runtime gives the Windows errors a device open
// meets; EINVAL for the rest.
int errno_of_open_error(DWord error) {
  switch (error) {
    case os::err::kFileNotFound:
    case os::err::kPathNotFound:
    case os::err::kInvalidName:
      return os::kENOENT;
    case os::err::kAccessDenied:
    case os::err::kWriteProtect:
    case os::err::kSharingViolation:
      return os::kEACCES;
    case os::err::kNotEnoughMemory:
      return os::kENOMEM;
    case os::err::kDeviceNotConnected:
      return os::kENXIO;
    default:
      return os::kEINVAL;
  }
}

}  // namespace

int scsi_get_dev_model(os::Handle handle, std::string& model) {
  auto buffer = property_buffer(storage::property::kDevice);
  if (!buffer) {
    spdlog::error("scsi_get_dev_model: allocate buffer failed");
    return -os::kENOMEM;
  }
  DWord returned = 0;
  if (!query(handle, buffer.get(), &returned)) {
    spdlog::error("scsi_get_dev_model: DeviceIoControl failed: {}", os::get_last_error());
    return -os::kEINVAL;
  }
  storage::DeviceDescriptor descriptor{};
  // The header is copied out rather than cast in place, which keeps the read aligned and inside
  // the bytes returned.
  if (returned >= sizeof(descriptor)) std::memcpy(&descriptor, buffer.get(), sizeof(descriptor));
  if (returned < sizeof(descriptor) || descriptor.version != storage::kDeviceDescriptorVersion) {
    spdlog::error("scsi_get_dev_model: data descriptor header not valid.");
    return -os::kEINVAL;
  }
  const DWord offset = descriptor.product_id_offset;
  // A zero product-ID offset is how the descriptor says there is no product ID.
  if (offset == 0) {
    spdlog::error("scsi_get_dev_model: no product id found");
    return -os::kENOENT;
  }
  // The text must lie, terminated, in what the device returned.
  const void* end = offset < returned ? std::memchr(buffer.get() + offset, 0, returned - offset)
                                      : nullptr;
  if (end == nullptr) {
    spdlog::error("scsi_get_dev_model: product id at {} lies outside the {} bytes returned",
                  offset, returned);
    return -os::kEINVAL;
  }
  // The memchr check above guarantees that assign stops at a NUL inside the returned bytes.
  model.assign(reinterpret_cast<const char*>(buffer.get() + offset));
  return 0;
}

int wwid_from_device_id(const std::uint8_t* answer, DWord returned, std::string& wwid) {
  // Only the header before the identifier array is copied; each identifier is then read at its own
  // offset.
  constexpr DWord kFixed = offsetof(storage::DeviceIdDescriptor, identifiers);
  storage::DeviceIdDescriptor descriptor{};
  if (returned >= kFixed) std::memcpy(&descriptor, answer, kFixed);
  if (returned < kFixed || descriptor.version != storage::kDeviceIdDescriptorVersion) {
    spdlog::error("scsi_get_dev_wwid: data descriptor header not valid.");
    return -os::kEINVAL;
  }
  // A descriptor with no identifiers counts as not found rather than as a bad answer.
  if (descriptor.number_of_identifiers == 0) return -os::kENOENT;

  std::string taken;
  // This also acts as a priority: whether a later identifier replaces the one already taken
  // depends on both types, as the switch below decides.
  std::uint32_t taken_type = 0;  // 0: nothing taken yet
  std::uint64_t at = kFixed;
  // An identifier cut off by the end of the answer ends the walk; what the
  // whole identifiers before it gave is kept.
  const auto cut_off = [&](std::uint32_t i) {
    // Once something has been taken, a cut-off identifier only gives a warning and the walk keeps
    // what it has; before that, the cut-off is an error.
    spdlog::log(taken_type == 0 ? spdlog::level::err : spdlog::level::warn,
                "scsi_get_dev_wwid: identifier {} lies outside the {} bytes returned", i, returned);
    return taken_type == 0;
  };
  for (std::uint32_t i = 0; i < descriptor.number_of_identifiers; ++i) {
    storage::Identifier id{};
    // The 64-bit sum keeps at + size from wrapping after a large next_offset.
    if (at + sizeof(id) > returned) {
      if (cut_off(i)) return -os::kEINVAL;
      break;
    }
    std::memcpy(&id, answer + at, sizeof(id));
    // An identifier's bytes start at a fixed offset inside its header, not after the whole struct.
    const std::uint64_t bytes_at = at + storage::kIdentifierBytesOffset;
    if (bytes_at + id.identifier_size > returned) {
      if (cut_off(i)) return -os::kEINVAL;
      break;
    }
    const std::uint8_t* bytes = answer + bytes_at;
    const std::size_t size = id.identifier_size;
    if (id.association == storage::id_association::kDevice) {
      switch (id.type) {
        case storage::id_type::kVendorId:
          // A vendor ID is taken only when nothing has been taken yet or when it replaces an
          // earlier vendor ID; it never displaces any other type.
          if (taken_type == 0 || taken_type == storage::id_type::kVendorId) {
            taken = wwid_text("t10." + raw_text(bytes, size));
            taken_type = id.type;
          }
          break;
        case storage::id_type::kEui64:
          // An EUI-64 of 8, 12 or 16 bytes replaces anything except an FC-PH name; its bytes
          // follow the prefix unconverted.
          if ((size == 8 || size == 12 || size == 16) && taken_type != storage::id_type::kFcphName) {
            taken = wwid_text("eui." + raw_text(bytes, size));
            taken_type = id.type;
          }
          break;
        case storage::id_type::kFcphName:
          // An FC-PH name of 8 or 16 bytes is written as upper-case hex and always replaces what
          // came before: the bytes 0x50, 0x01 give "naa.5001".
          if (size == 8 || size == 16) {
            std::string text = "naa.";
            for (std::size_t k = 0; k < size; ++k) {
              static constexpr char kHex[] = "0123456789ABCDEF";
              text.push_back(kHex[bytes[k] >> 4]);
              text.push_back(kHex[bytes[k] & 0xF]);
            }
            taken = wwid_text(text);
            taken_type = id.type;
          }
          break;
        // A SCSI name string is taken whenever it is met; a later EUI-64 or FC-PH name can still
        // replace it, but a vendor ID cannot.
        case storage::id_type::kScsiNameString:
          taken = wwid_text(raw_text(bytes, size));
          taken_type = id.type;
          break;
        default:
          break;
      }
    }
    // A next offset of zero would read the same identifier again forever, so the walk stops.
    if (id.next_offset == 0) break;  // a walk that does not move ends here
    at += id.next_offset;
  }
  // Set only when a device-associated identifier of a handled type was taken.
  if (taken_type == 0) return -os::kENOENT;
  wwid = taken;
  return 0;
}

int scsi_get_dev_wwid(os::Handle handle, std::string& wwid) {
  auto buffer = property_buffer(storage::property::kDeviceId);
  if (!buffer) {
    spdlog::error("scsi_get_dev_wwid: allocate buffer failed");
    return -os::kENOMEM;
  }
  DWord returned = 0;
  if (!query(handle, buffer.get(), &returned)) {
    spdlog::error("scsi_get_dev_wwid: DeviceIoControl failed: {}", os::get_last_error());
    return -os::kEINVAL;
  }
  return wwid_from_device_id(buffer.get(), returned, wwid);
}

int scsi_get_dev_size(os::Handle handle, std::uint64_t* size) {
  storage::LengthInformation info{};
  DWord returned = 0;
  if (!os::io().device_io_control(handle, storage::ioctl::kDiskGetLengthInfo, nullptr, 0, &info,
                                  sizeof(info), &returned, nullptr)) {
    spdlog::error("scsi_get_dev_size: DeviceIoControl failed: {}", os::get_last_error());
    return -os::kEIO;
  }
  // A negative length would turn into a huge unsigned size, so it is rejected along with a short
  // answer.
  if (returned < sizeof(info) || info.length < 0) {
    spdlog::error("scsi_get_dev_size: the device returned {} bytes of length information",
                  returned);
    return -os::kEIO;
  }
  *size = static_cast<std::uint64_t>(info.length);
  return 0;
}

int scsi_get_dev_rotational(os::Handle handle, bool* rotational) {
  auto buffer = property_buffer(storage::property::kSeekPenalty);
  if (!buffer) return -os::kENOMEM;
  DWord returned = 0;
  if (!query(handle, buffer.get(), &returned)) {
    spdlog::debug("scsi_get_dev_rotational: DeviceIoControl failed: {}", os::get_last_error());
    return -os::kEINVAL;
  }
  storage::SeekPenaltyDescriptor descriptor{};
  if (returned < sizeof(descriptor)) return -os::kEINVAL;
  std::memcpy(&descriptor, buffer.get(), sizeof(descriptor));
  if (descriptor.version != storage::kSeekPenaltyDescriptorVersion) return -os::kEINVAL;
  *rotational = descriptor.incurs_seek_penalty != 0;
  return 0;
}

int scsi_get_dev_info(const std::string& path, std::string& wwid, std::string& model,
                      std::uint64_t* size, bool* rotational) {
  DWord error = 0;
  const auto handle = open_device_path(path, &error);
  // Here an open failure is mapped by neg_win_error, while get_dev_size below maps it through
  // errno_of_open_error.
  if (!handle) return os::neg_win_error(error);
  int rc = scsi_get_dev_wwid(handle.get(), wwid);
  // WWID and model failures are logged but do not change the result; only the size's code is
  // returned.
  if (rc != 0) spdlog::warn("Faid to get WWID of {}: {}", path, rc);
  rc = scsi_get_dev_model(handle.get(), model);
  if (rc != 0) spdlog::warn("Faid to get model of {}: {}", path, rc);
  rc = scsi_get_dev_size(handle.get(), size);
  if (rc != 0) spdlog::error("Faid to get size of {}: {}", path, rc);
  // A disk that cannot say counts as not rotational.
  *rotational = false;
  // Its result is ignored; `rotational` stays false on every failure path because the callee
  // writes it only on success.
  scsi_get_dev_rotational(handle.get(), rotational);
  return rc;
}

int get_dev_size(const std::string& path, std::uint64_t* size) {
  DWord error = 0;
  const auto handle = open_device_path(path, &error, 0);
  // Negated to keep the negative-errno convention, so access denied gives -13.
  if (!handle) return -errno_of_open_error(error);
  const int rc = scsi_get_dev_size(handle.get(), size);
  if (rc != 0) {
    spdlog::error("Faid to get size of {}: {}", path, rc);
    return rc;
  }
  spdlog::debug("Got total size of {} => {}", path, *size);
  return 0;
}

int scsi_get_path_by_wwid(const std::string& wwid, std::string& path) {
  std::set<std::string> disks;
  // A std::set holds the paths sorted and without duplicates, so the first match in sorted order
  // wins.
  list_all_disk_paths(disks);
  for (const auto& candidate : disks) {
    // Disks that cannot be opened are skipped silently.
    const UniqueHandle handle = try_open_device_path(candidate);
    if (!handle) continue;
    std::string found;
    const int rc = scsi_get_dev_wwid(handle.get(), found);
    spdlog::info("scsi_get_dev_wwid: {}: {}", candidate, found);
    if (rc == 0 && found == wwid) {
      path = candidate;
      return 0;
    }
  }
  // This is also the result when no disks are listed at all.
  return -os::kENOENT;
}

}  // namespace vorna
