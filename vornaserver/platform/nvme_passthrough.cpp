/*
 * Sends NVMe admin commands as storage property requests. Each query lays a property header and a
 * protocol record into one zeroed buffer, sends it through os::io() with that buffer as both input
 * and output, and reads the reply descriptor the device writes back over it. Identify, SMART and
 * Get Features share run_query, read_reply and ProtocolReply. Set Features and trim build their
 * own buffers. The path functions open the device, then run one or more handle functions on it.
 */
#include "vornaserver/platform/nvme_passthrough.h"

#include <spdlog/spdlog.h>

#include <cstring>
#include <memory>
#include <new>

#include "vornaserver/platform/device_open.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/platform/os/seams.h"
#include "vornaserver/platform/os/storage_layouts.h"

namespace vorna {

namespace storage = os::storage;
namespace nvme = os::nvme;
using os::DWord;

namespace {

// kHeader is where the protocol record starts in both the query and the reply; kDataOffset puts
// the command's data right after that record.
constexpr DWord kHeader = storage::kPropertyQueryParametersOffset;
constexpr DWord kDataOffset = sizeof(storage::ProtocolSpecificData);
// These checks tie the buffer sizes in the header to the layouts, so a layout change that would
// move the data past the end of a buffer stops the build.
static_assert(kIdentifyQuerySize == kHeader + kDataOffset + nvme::kIdentifySize);
static_assert(kSmartQuerySize == kHeader + kDataOffset + nvme::kSmartLogSize);
static_assert(kFeatureQuerySize == kHeader + kDataOffset + sizeof(std::uint32_t));
static_assert(kFeatureSetSize == kHeader + sizeof(storage::ProtocolSpecificDataExt) + sizeof(std::uint32_t));
static_assert(kTrimRequestSize == storage::kFirstRangeOffset + sizeof(storage::DataSetRange));

using Buffer = std::unique_ptr<std::uint8_t[]>;

// With nothrow new a failed allocation gives null, which callers turn into -ENOMEM. The trailing
// () zero-fills the buffer, so bytes the device does not write read as zero.
Buffer zeroed_buffer(DWord size) { return Buffer(new (std::nothrow) std::uint8_t[size]()); }

// A protocol-specific property query for an NVMe admin command whose data
// follows the protocol record.
void put_protocol_query(std::uint8_t* buffer, DWord data_type, DWord value, DWord sub_value,
                        DWord data_length) {
  const storage::PropertyQuery query{storage::property::kAdapterProtocolSpecific,
                                     storage::kStandardQuery};
  storage::ProtocolSpecificData data{};
  data.protocol_type = storage::kProtocolTypeNvme;
  data.data_type = data_type;
  data.request_value = value;
  data.request_sub_value = sub_value;
  // The data offset counts from the start of the protocol record, not from the buffer, which
  // matches ProtocolReply::data.
  data.data_offset = kDataOffset;
  data.data_length = data_length;
  std::memcpy(buffer, &query, sizeof(query));
  std::memcpy(buffer + kHeader, &data, sizeof(data));
}

// The reply descriptor written over the query buffer. Its header is valid
// when the device returned the whole descriptor and both Version and Size
// hold the descriptor's size.
struct ProtocolReply {
  storage::ProtocolDataDescriptor descriptor{};
  bool header_valid = false;
  DWord returned = 0;

  // Whether `length` bytes at the returned data offset lie in what the device returned.
  bool holds_data(std::uint64_t length) const {
    // The sum is taken in 64 bits so a large offset from the device cannot wrap. For example, with
    // 4144 bytes returned, a 4096-byte page passes only if data_offset is at most 4144 - kHeader -
    // 4096.
    return std::uint64_t{kHeader} + descriptor.data.data_offset + length <= returned;
  }
  const std::uint8_t* data(const std::uint8_t* buffer) const {
    return buffer + kHeader + descriptor.data.data_offset;
  }
};

ProtocolReply read_reply(const std::uint8_t* buffer, DWord returned) {
  ProtocolReply reply;
  reply.returned = returned;
  // A reply shorter than the descriptor leaves header_valid false and the descriptor zeroed, and
  // every caller refuses such a reply.
  if (returned < sizeof(storage::ProtocolDataDescriptor)) return reply;
  std::memcpy(&reply.descriptor, buffer, sizeof(reply.descriptor));
  reply.header_valid = reply.descriptor.version == storage::kProtocolDescriptorVersion &&
                       reply.descriptor.size == storage::kProtocolDescriptorVersion;
  return reply;
}

// One synchronous request with the buffer as input and output.
bool send(os::Handle handle, DWord code, std::uint8_t* buffer, DWord size, DWord* returned) {
  *returned = 0;
  // Input and output are the same buffer and size, so the reply overwrites the query.
  return os::io().device_io_control(handle, code, buffer, size, buffer, size, returned, nullptr);
}

enum class QueryOutcome { kAnswered, kNoBuffer, kFailed };

// Sends one protocol query in a buffer of `size` bytes. Without a buffer the
// failure is logged here; a failed request leaves its error as the last error.
QueryOutcome run_query(os::Handle handle, DWord size, DWord data_type, DWord value,
                       DWord sub_value, DWord data_length, Buffer& buffer, ProtocolReply& reply) {
  // The buffer is handed back through the reference because reply.data() points into it, so it
  // must stay alive while the reply is read.
  buffer = zeroed_buffer(size);
  if (!buffer) {
    spdlog::error("DeviceNVMeQueryProtocolDataTest: allocate buffer failed");
    return QueryOutcome::kNoBuffer;
  }
  put_protocol_query(buffer.get(), data_type, value, sub_value, data_length);
  DWord returned = 0;
  // On this path reply stays default-constructed, and callers read get_last_error for the cause.
  if (!send(handle, storage::ioctl::kQueryProperty, buffer.get(), size, &returned)) {
    return QueryOutcome::kFailed;
  }
  reply = read_reply(buffer.get(), returned);
  return QueryOutcome::kAnswered;
}

}  // namespace

int nvme_identify_controller(os::Handle handle, nvme::IdentifyController* out) {
  Buffer buffer;
  ProtocolReply reply;
  // Request value 1 with sub-value 0 asks for the controller page; the namespace query below
  // passes 0 and the namespace id instead.
  switch (run_query(handle, kIdentifyQuerySize, storage::nvme_data::kIdentify, 1, 0,
                    nvme::kIdentifySize, buffer, reply)) {
    case QueryOutcome::kNoBuffer: return -os::kENOMEM;
    case QueryOutcome::kFailed: {
      // A disk with no NVMe controller behind it (a SCSI system disk, asked
      // for the NQN it might have) does not take the query: that is its
      // answer, not a failure.
      const os::DWord error = os::get_last_error();
      if (error == os::err::kNotSupported) {
        spdlog::debug("Identify Controller: not an NVMe device ({})", error);
      } else {
        spdlog::error("Identify Controller: DeviceIoControl failed: {}", error);
      }
      return -os::kEINVAL;
    }
    case QueryOutcome::kAnswered: break;
  }
  // A data offset past kDataOffset is refused even when the page would still fit in what came
  // back.
  if (!reply.header_valid || reply.descriptor.data.data_offset > kDataOffset ||
      !reply.holds_data(nvme::kIdentifySize)) {
    spdlog::error("Get Identify Controller Data - data descriptor header not valid.");
    return -os::kEINVAL;
  }
  nvme::IdentifyController id;
  std::memcpy(&id, reply.data(buffer.get()), sizeof(id));
  // Because the buffer starts zeroed, a reply that reports success without writing the page leaves
  // vid and nn at 0 and is caught here.
  if (id.vid == 0 || id.nn == 0) {
    spdlog::error("Get Identify Controller Data not valid.");
    return -os::kEINVAL;
  }
  *out = id;
  return 0;
}

int nvme_identify_namespace(os::Handle handle, std::uint32_t nsid, nvme::IdentifyNamespace* out) {
  Buffer buffer;
  ProtocolReply reply;
  switch (run_query(handle, kIdentifyQuerySize, storage::nvme_data::kIdentify, 0, nsid,
                    nvme::kIdentifySize, buffer, reply)) {
    case QueryOutcome::kNoBuffer: return -os::kENOMEM;
    case QueryOutcome::kFailed:
      spdlog::error("Identify Namespace: DeviceIoControl failed");
      return -os::kEINVAL;
    case QueryOutcome::kAnswered: break;
  }
  if (!reply.header_valid) {
    spdlog::error("Get Identify Namespace Data - data descriptor header not valid.");
    return -os::kEINVAL;
  }
  // Unlike the controller query, this one also needs the device to report a data length of at
  // least one full page.
  if (reply.descriptor.data.data_offset > kDataOffset ||
      reply.descriptor.data.data_length < nvme::kIdentifySize ||
      !reply.holds_data(nvme::kIdentifySize)) {
    spdlog::error("Get Identify Namespace Data - ProtocolData Offset/Length not valid.");
    return -os::kEINVAL;
  }
  std::memcpy(out, reply.data(buffer.get()), sizeof(*out));
  return 0;
}

int nvme_get_smart_log(os::Handle handle, nvme::SmartLog* out) {
  Buffer buffer;
  ProtocolReply reply;
  switch (run_query(handle, kSmartQuerySize, storage::nvme_data::kLogPage, nvme::kLogPageSmart, 0,
                    nvme::kSmartLogSize, buffer, reply)) {
    case QueryOutcome::kNoBuffer: return -os::kENOMEM;
    case QueryOutcome::kFailed:
      spdlog::error("Get SMART Data: DeviceIoControl failed: {}", os::get_last_error());
      return -os::kEINVAL;
    case QueryOutcome::kAnswered: break;
  }
  if (!reply.header_valid || reply.descriptor.data.data_offset > kDataOffset ||
      !reply.holds_data(nvme::kSmartLogSize)) {
    spdlog::error("Get SMART Data - data descriptor header not valid.");
    return -os::kEINVAL;
  }
  std::memcpy(out, reply.data(buffer.get()), sizeof(*out));
  return 0;
}

int nvme_get_feature(os::Handle handle, std::uint32_t feature, std::uint32_t cdw11,
                     std::uint32_t* value) {
  Buffer buffer;
  ProtocolReply reply;
  switch (run_query(handle, kFeatureQuerySize, storage::nvme_data::kFeature, feature, cdw11,
                    sizeof(std::uint32_t), buffer, reply)) {
    case QueryOutcome::kNoBuffer: return -os::kENOMEM;
    case QueryOutcome::kFailed:
      spdlog::error("nvme_get_feature: DeviceIoControl failed: {}", os::get_last_error());
      return -os::kEIO;
    case QueryOutcome::kAnswered: break;
  }
  if (!reply.header_valid) {
    spdlog::error("nvme_get_featulre: Data descriptor header not valid.");
    return -os::kEINVAL;
  }
  // The value comes from the descriptor's fixed_return_data, not from the data area. So only the
  // reported offset and length are tested, and holds_data is not used.
  if (reply.descriptor.data.data_offset < kDataOffset ||
      reply.descriptor.data.data_length < sizeof(std::uint32_t)) {
    spdlog::error(
        "nvme_get_featulre: ProtocolSpecificData got invalid NVME_CDW11_FEATURES data size and "
        "offset.");
    return -os::kEINVAL;
  }
  *value = reply.descriptor.data.fixed_return_data;
  return 0;
}

int nvme_set_feature(os::Handle handle, std::uint32_t feature, std::uint32_t value) {
  auto buffer = zeroed_buffer(kFeatureSetSize);
  if (!buffer) {
    spdlog::error("nvme_set_feature: failed to alloc buffer: {}", os::err::kNotEnoughMemory);
    return -os::kENOMEM;
  }
  const storage::PropertySet set{storage::property::kAdapterProtocolSpecific,
                                 storage::kStandardSet};
  storage::ProtocolSpecificDataExt data{};
  data.protocol_type = storage::kProtocolTypeNvme;
  data.data_type = storage::nvme_data::kFeature;
  // For a set, the feature id goes in data_value and the new value in data_sub_value; nothing is
  // read from the data area behind the record.
  data.data_value = feature;
  data.data_sub_value = value;
  data.data_offset = kDataOffset;
  data.data_length = sizeof(std::uint32_t);
  std::memcpy(buffer.get(), &set, sizeof(set));
  std::memcpy(buffer.get() + kHeader, &data, sizeof(data));
  DWord returned = 0;
  if (!send(handle, storage::ioctl::kSetProperty, buffer.get(), kFeatureSetSize, &returned)) {
    spdlog::error("nvme_set_feature: DeviceIoControl failed: {}", os::get_last_error());
    return -os::kEIO;
  }
  std::uint32_t header[2] = {0, 0};
  // When fewer than 8 bytes come back, header keeps its zeros and is compared as such.
  if (returned >= sizeof(header)) std::memcpy(header, buffer.get(), sizeof(header));
  if (header[0] != storage::kProtocolDescriptorVersion ||
      header[1] != storage::kProtocolDescriptorVersion) {
    spdlog::error("nvme_set_featulre: Data descriptor header not valid.");
    return -os::kEINVAL;
  }
  return 0;
}

int nvme_dealloc(os::Handle handle, std::uint64_t offset, std::uint64_t length) {
  auto buffer = zeroed_buffer(kTrimRequestSize);
  if (!buffer) {
    spdlog::error("nvme_dealloc: failed to alloc buffer: {}", os::err::kNotEnoughMemory);
    return -os::kENOMEM;
  }
  storage::ManageDataSetAttributes attributes{};
  attributes.size = sizeof(attributes);
  attributes.action = storage::kDsmActionTrim;
  attributes.flags = storage::kDsmFlagTrimNotFsAllocated;
  attributes.data_set_ranges_offset = storage::kFirstRangeOffset;
  attributes.data_set_ranges_length = sizeof(storage::DataSetRange);
  // Offset and length are in bytes; the offset is stored as the signed value the range record
  // holds.
  const storage::DataSetRange range{static_cast<std::int64_t>(offset), length};
  std::memcpy(buffer.get(), &attributes, sizeof(attributes));
  std::memcpy(buffer.get() + storage::kFirstRangeOffset, &range, sizeof(range));
  DWord returned = 0;
  // Unlike the property requests, trim passes the buffer as input only, with no output buffer.
  if (!os::io().device_io_control(handle, storage::ioctl::kManageDataSetAttributes, buffer.get(),
                                  kTrimRequestSize, nullptr, 0, &returned, nullptr)) {
    spdlog::error("nvme_dealloc: DeviceIoControl failed");
    return -os::kEINVAL;
  }
  return 0;
}

int nvme_dev_identify(const std::string& path, std::uint64_t* caps) {
  DWord error = 0;
  const auto handle = open_device_path(path, &error);
  if (!handle) return os::neg_win_error(error);
  *caps = 0;
  nvme::IdentifyController controller;
  int rc = nvme_identify_controller(handle.get(), &controller);
  if (rc < 0) {
    spdlog::error("Failed to identify {}: {}", path, rc);
    return rc;
  }
  if (controller.oacs & nvme::kOacsNamespaceManagement) *caps |= nvme_cap::kNamespaceManagement;
  // Only the low byte of ONCS carries the bits tested here.
  const std::uint8_t oncs = controller.oncs & 0xFF;
  if (oncs & nvme::kOncsDatasetManagement) *caps |= nvme_cap::kDatasetManagement;
  if (oncs & nvme::kOncsWriteZeroes) *caps |= nvme_cap::kWriteZeroes;
  if (oncs & nvme::kOncsCompare) *caps |= nvme_cap::kCompare;
  if (controller.vwc & nvme::kVwcPresent) *caps |= nvme_cap::kVolatileWriteCache;
  nvme::IdentifyNamespace ns;
  rc = nvme_identify_namespace(handle.get(), 1, &ns);
  if (rc < 0) {
    spdlog::error("Failed to identify {} ns: {}", path, rc);
    return rc;
  }
  // Whether deallocated blocks read as zeroes is taken from namespace 1, a second request on the
  // same handle.
  if ((ns.dlfeat & nvme::kDlfeatReadMask) == nvme::kDlfeatReadsZeroes) {
    *caps |= nvme_cap::kDeallocReadsZeroes;
  }
  return 0;
}

int nvme_dev_get_smart(const std::string& path, nvme::SmartLog* out) {
  DWord error = 0;
  const auto handle = open_device_path(path, &error);
  if (!handle) return os::neg_win_error(error);
  nvme::SmartLog log;
  const int rc = nvme_get_smart_log(handle.get(), &log);
  // The log is read into a local and copied out only on success.
  if (rc == 0) *out = log;
  return rc;
}

int nvme_dev_get_feature(const std::string& path, bool* enabled) {
  DWord error = 0;
  const auto handle = open_device_path(path, &error);
  if (!handle) return os::neg_win_error(error);
  std::uint32_t value = 0;
  // The volatile write cache is queried with cdw11 0; any nonzero Dword 0 counts as enabled.
  const int rc = nvme_get_feature(handle.get(), nvme::kFeatureVolatileWriteCache, 0, &value);
  if (rc == 0) *enabled = value != 0;
  return rc;
}

int nvme_dev_set_feature(const std::string& path, std::uint32_t value) {
  DWord error = 0;
  const auto handle = open_device_path(path, &error);
  if (!handle) return os::neg_win_error(error);
  // Only the low 8 bits of value reach the device.
  return nvme_set_feature(handle.get(), nvme::kFeatureVolatileWriteCache, value & 0xFF);
}

int nvme_dev_dealloc(const std::string& path, std::uint64_t sectors, std::uint32_t nsid) {
  constexpr std::uint64_t kSectorSize = 512;
  // The limit is 2^54 - 1 sectors. That keeps sectors * 512 below 2^63, so the byte length cannot
  // wrap.
  if (sectors > ~std::uint64_t{0} / kSectorSize / 2) {
    spdlog::error("nvme_dev_dealloc: {} sectors lie beyond any device", sectors);
    return -os::kEINVAL;
  }
  DWord error = 0;
  const auto handle = open_device_path(path, &error);
  if (!handle) return os::neg_win_error(error);
  // The path is opened before this test, so a path that does not open fails even for 0 sectors.
  if (sectors == 0) return 0;
  // The range always starts at byte 0; nsid plays no part.
  return nvme_dealloc(handle.get(), 0, sectors * kSectorSize);
}

}  // namespace vorna
