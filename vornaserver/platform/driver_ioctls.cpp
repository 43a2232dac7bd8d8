/*
 * Each function turns one driver request into one driver_request call. It encodes the request
 * record, sends it on the handle's native handle and decodes any answer it reads. On failure it
 * logs once and returns a negative errno. Three local helpers cover the common shapes: send
 * unwraps the handle, plain sends input with no output, and fetch reads an output with no input
 * and demands the whole answer. Every request whose answer is decoded passes whole_output, so a
 * short answer fails instead of decoding an untouched or pre-filled buffer. No function keeps
 * state between calls.
 */
#include "vornaserver/platform/driver_ioctls.h"

#include <spdlog/spdlog.h>

#include <cstring>
#include <limits>
#include <vector>

#include "vornaserver/platform/driver_ioctl.h"
#include "vornaserver/platform/driver_requests.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/platform/pdo_name.h"

namespace vorna {
namespace {

using driver::Byte;
using os::DWord;

// Unwraps the shared handle to its OS handle. Every request in this file goes through here.
// whole_output defaults to false for requests whose answer is not read.
bool send(const VornaHandlePtr& h, DWord code, std::span<const Byte> in, std::span<Byte> out,
          DWord* error, bool whole_output = false) {
  return driver_request(native_handle(h), code, in, out, error, whole_output);
}

// A request without output whose failure is logged with `text`: 0 or -EIO.
int plain(const VornaHandlePtr& h, DWord code, std::span<const Byte> in,
          fmt::format_string<DWord> text) {
  DWord error = 0;
  // The empty output span gives the driver no output buffer. Any failure becomes -EIO whatever the
  // Windows error was; that error only reaches the log.
  if (send(h, code, in, {}, &error)) return 0;
  spdlog::error(text, DWord{error});
  return -os::kEIO;
}

// A request without input whose whole answer the server reads: true, or
// false after logging `text` with the error.
bool fetch(const VornaHandlePtr& h, DWord code, std::span<Byte> out,
           fmt::format_string<DWord> text) {
  DWord error = 0;
  // A driver that writes fewer than out.size() bytes fails here with ERROR_INVALID_DATA, which is
  // then logged like any other error.
  if (send(h, code, {}, out, &error, true)) return true;
  spdlog::error(text, DWord{error});
  return false;
}

}  // namespace

int ioctl_get_dma_pool(const VornaHandlePtr& h,
                       std::span<Byte, driver::kDmaPoolDescriptionSize> out) {
  // Converts fetch's bool to 0 or -EIO. The caller's fixed 4264-byte span is itself the output
  // buffer, so the description is not copied again.
  return fetch(h, driver::IOCTL_GET_DMA_POOL, out, "Failed to get DMA pool, error = {}")
             ? 0
             : -os::kEIO;
}

void* ioctl_map_addr(const VornaHandlePtr& h, std::uint64_t physical, std::uint64_t length) {
  // The request sends mapped_address as 0. The driver answers with the same 24-byte layout, and
  // mapped_address is the only field read back.
  const auto in = driver::MapRecord{physical, 0, length}.encode();
  std::array<Byte, driver::MapRecord::kSize> out{};
  DWord error = 0;
  // A failure is logged and reported as nullptr; the Windows error is not passed to the caller.
  if (!send(h, driver::IOCTL_MAP_ADDR, in, out, &error, true)) {
    spdlog::error("Failed to map address, error = {}", error);
    return nullptr;
  }
  return reinterpret_cast<void*>(driver::MapRecord::decode(out).mapped_address);
}

void ioctl_unmap_addr(const VornaHandlePtr& h, std::uint64_t physical, void* mapped,
                      std::uint64_t length) {
  // The physical address, the mapped pointer and the length travel together in one MapRecord, and
  // no output is requested.
  const auto in =
      driver::MapRecord{physical, reinterpret_cast<std::uint64_t>(mapped), length}.encode();
  DWord error = 0;
  // A failed unmap is only logged. The function returns nothing, so callers cannot tell that it
  // failed.
  if (!send(h, driver::IOCTL_UNMAP_ADDR, in, {}, &error)) {
    spdlog::error("Failed to unmap address, error = {}", error);
  }
}

int ioctl_get_prealloc_mem(const VornaHandlePtr& h, driver::PreallocMemTable& out) {
  // The 43840-byte answer (5480 addresses of 8 bytes each) is held in a heap vector rather than on
  // the stack.
  std::vector<Byte> bytes(driver::PreallocMemTable::kSize, 0);
  if (!fetch(h, driver::IOCTL_GET_PREALLOC_MEM, bytes,
             "Failed to get prealloc memory, error = {}")) {
    return -os::kEIO;
  }
  // decode needs a fixed-extent span. bytes.size() equals kSize by construction, so this
  // conversion matches.
  out = driver::PreallocMemTable::decode(
      std::span<const Byte, driver::PreallocMemTable::kSize>(bytes.data(), bytes.size()));
  return 0;
}

int ioctl_query_pci_nvme(const VornaHandlePtr& h, driver::ControllerRecord& record) {
  const auto in = record.encode();
  // The output starts as a copy of the request, so it holds the NQN before the driver writes. With
  // whole_output the driver must still fill all 384 bytes.
  std::array<Byte, driver::ControllerRecord::kSize> out = in;
  DWord error = 0;
  if (!send(h, driver::IOCTL_QUERY_PCI_NVME, in, out, &error, true)) {
    spdlog::error("Failed to query pci-nvme {}, error = {}", record.nqn, error);
    return -os::kEIO;
  }
  // The whole record, NQN included, is replaced by the driver's copy.
  record = driver::ControllerRecord::decode(out);
  // A zero capacity returns -ENOMEM without a log. By this point the decoded record has already
  // been stored in `record`.
  return record.capacity_sectors == 0 ? -os::kENOMEM : 0;
}

int ioctl_pci_nvme_dealloc(const VornaHandlePtr& h, std::uint32_t instance) {
  return plain(h, driver::IOCTL_PCI_NVME_DEALLOC, driver::U32Record{instance}.encode(),
               "IOCTL_PCI_NVME_DEALLOC with error {}");
}

int ioctl_pci_nvme_reset(const VornaHandlePtr& h, std::uint32_t dg_id, std::uint32_t instance) {
  return plain(h, driver::IOCTL_PCI_NVME_RESET, driver::MemberResetRecord{dg_id, instance}.encode(),
               "IOCTL_PCI_NVME_RESET with error {}");
}

int ioctl_alloc_id(const VornaHandlePtr& h) {
  // The output is pre-set to 0xFFFFFFFF. Because the whole 4-byte answer is required, any
  // successful answer overwrites it.
  auto out = driver::U32Record{std::numeric_limits<std::uint32_t>::max()}.encode();
  if (!fetch(h, driver::IOCTL_ALLOC_ID, out, "Failed to alloc ID, error = {}")) return -os::kEIO;
  return static_cast<int>(driver::U32Record::decode(out).value);
}

int ioctl_free_id(const VornaHandlePtr& h, std::uint32_t instance) {
  return plain(h, driver::IOCTL_FREE_ID, driver::U32Record{instance}.encode(),
               "Failed to free ID, error = {}");
}

int ioctl_blk_create(const VornaHandlePtr& h, driver::BlockDeviceRecord& record) {
  if (const int r = get_pdo_name(record); r < 0) {
    spdlog::error("Failed to get PDO name of {}", record.path);
    return r;
  }
  // The driver finds the device by its PDO name; the path is not its business.
  if (!record.path.empty()) record.path[0] = '\0';
  const auto in = record.encode();
  // The output starts as the request, and only the instance is read from the answer. The rest of
  // `record` keeps what was sent, including the cleared first byte of path.
  std::array<Byte, driver::BlockDeviceRecord::kSize> out = in;
  DWord error = 0;
  if (!send(h, driver::IOCTL_BLK_CREATE, in, out, &error, true)) {
    spdlog::error("IOCTL_BLK_CREATE with error {}", error);
    return -os::kEIO;
  }
  record.instance = driver::BlockDeviceRecord::decode(out).instance;
  return 0;
}

int ioctl_blk_destroy(const VornaHandlePtr& h, std::uint32_t instance) {
  return plain(h, driver::IOCTL_BLK_DESTROY, driver::U32Record{instance}.encode(),
               "IOCTL_BLK_DESTROY with error {}");
}

int ioctl_blk_reset(const VornaHandlePtr& h, std::uint32_t dg_id, std::uint32_t instance) {
  return plain(h, driver::IOCTL_BLK_RESET, driver::MemberResetRecord{dg_id, instance}.encode(),
               "IOCTL_BLK_RESET with error {}");
}

int ioctl_dg_create(const VornaHandlePtr& h, const driver::DriveGroupRecord& record) {
  return plain(h, driver::IOCTL_DG_CREATE, record.encode(), "IOCTL_DG_CREATE with error {}");
}

int ioctl_dg_destroy(const VornaHandlePtr& h, std::uint32_t dg_id) {
  return plain(h, driver::IOCTL_DG_DESTROY, driver::U32Record{dg_id}.encode(),
               "IOCTL_DG_DESTROY with error {}");
}

int ioctl_vd_create(const VornaHandlePtr& h, const driver::VirtualDriveRecord& record) {
  const auto in = record.encode();
  std::array<Byte, driver::VirtualDriveRecord::kSize> out{};  // the driver's copy is not read
  DWord error = 0;
  if (send(h, driver::IOCTL_VD_CREATE, in, out, &error)) return 0;
  spdlog::error("IOCTL_VD_CREATE with error {}", error);
  return -os::kEIO;
}

int ioctl_vd_destroy(const VornaHandlePtr& h, std::uint32_t vd_key) {
  return plain(h, driver::IOCTL_VD_DESTROY, driver::U32Record{vd_key}.encode(),
               "IOCTL_VD_DESTROY with error {}");
}

int ioctl_vd_resume(const VornaHandlePtr& h, const driver::VdResumeRecord& record) {
  return plain(h, driver::IOCTL_VD_RESUME, record.encode(), "IOCTL_VD_RESUME with error {}");
}

int ioctl_get_cpu_nr(const VornaHandlePtr& h) {
  // The output starts at 0, so decoding it after a failed send reads 0 rather than stale bytes.
  // Both failure paths then meet in the single check below.
  auto out = driver::U32Record{0}.encode();
  DWord error = 0;
  const bool ok = send(h, driver::IOCTL_GET_CPU_NR, {}, out, &error, true);
  const std::uint32_t count = driver::U32Record::decode(out).value;
  if (ok && count == 0) error = os::err::kInvalidData;  // a machine has at least one CPU
  if (!ok || count == 0) {
    // Logs the Windows error, or ERROR_INVALID_DATA for a zero count, and returns -EIO in both
    // cases.
    spdlog::error("Failed to get cpu nr, {}", error);
    return -os::kEIO;
  }
  return static_cast<int>(count);
}

int ioctl_dg_reset(const VornaHandlePtr& h, std::uint32_t dg_id) {
  return plain(h, driver::IOCTL_DG_RESET, driver::U32Record{dg_id}.encode(),
               "IOCTL_DG_RESET with error {}");
}

int ioctl_dblfw_setup(const VornaHandlePtr& h, const driver::DoorbellForwardRecord& record) {
  return plain(h, driver::IOCTL_DBLFW_SETUP, record.encode(), "IOCTL_DBLFW_SETUP with error {}");
}

int ioctl_dblfw_clear(const VornaHandlePtr& h, std::uint32_t instance) {
  return plain(h, driver::IOCTL_DBLFW_CLEAR, driver::U32Record{instance}.encode(),
               "IOCTL_DBLFW_CLEAR with error {}");
}

int ioctl_get_version(const VornaHandlePtr& h, std::string& version) {
  std::array<Byte, driver::VersionRecord::kSize> out{};
  if (!fetch(h, driver::IOCTL_GET_VERSION, out, "IOCTL_GET_VERSION with error {}"))
    return -os::kEIO;
  // The caller's string is assigned only after the whole 64-byte record arrived.
  version = driver::VersionRecord::decode(out).text;
  return 0;
}

int ioctl_forcekmem_set(const VornaHandlePtr& h, const std::string& nqn) {
  return plain(h, driver::IOCTL_FORCEKMEM_SET, driver::NqnRecord{nqn}.encode(),
               "IOCTL_FORCEKMEM_SET with error {}");
}

int ioctl_pci_internal_io(const VornaHandlePtr& h, const driver::InternalIoHeader& header) {
  const auto head = header.encode();
  // The data buffer is the header's buffer_address turned back into a pointer. A write reads from
  // it; a read receives the driver's bytes into it.
  auto* data = reinterpret_cast<Byte*>(header.buffer_address);
  DWord error = 0;
  bool ok = false;
  // The request lengths are 32-bit, and a write carries the 40-byte header plus its data. So
  // 4294967255 is the largest length accepted, and 4294967256 fails with ERROR_INVALID_PARAMETER
  // before anything is sent, whatever the direction.
  if (header.length > std::numeric_limits<DWord>::max() - driver::InternalIoHeader::kSize) {
    error = os::err::kInvalidParameter;  // more than one request can carry
  } else if (header.direction == driver::InternalIoHeader::kWrite) {
    // The header and the header.length data bytes are copied into one contiguous input, and no
    // output is requested.
    std::vector<Byte> in(head.begin(), head.end());
    in.insert(in.end(), data, data + header.length);
    ok = send(h, driver::IOCTL_PCI_INTERNAL_IO, in, {}, &error);
  } else if (header.direction == driver::InternalIoHeader::kRead) {
    // A read sends only the header and requires the driver to fill all header.length bytes of the
    // caller's buffer.
    ok = send(h, driver::IOCTL_PCI_INTERNAL_IO, head, std::span(data, header.length), &error, true);
  } else {
    // Any other direction, kFlush included, sends the header alone with no output.
    ok = send(h, driver::IOCTL_PCI_INTERNAL_IO, head, {}, &error);
  }
  if (ok) return 0;
  spdlog::error("IOCTL_PCI_INTERNAL_IO with error {}", error);
  return -os::kEIO;
}

int ioctl_set_dg_id(const VornaHandlePtr& h, const std::string& nqn, std::uint32_t dg_id) {
  return plain(h, driver::IOCTL_SET_DG_ID, driver::DgIdRecord{nqn, dg_id}.encode(),
               "IOCTL_SET_DG_ID with error {}");
}

int ioctl_pci_nvme_ctrler_disable(const VornaHandlePtr& h, std::uint32_t instance) {
  return plain(h, driver::IOCTL_PCI_NVME_CTRLER_DISABLE, driver::U32Record{instance}.encode(),
               "IOCTL_PCI_NVME_CTRLER_DISABLE with error {}");
}

int ioctl_dg_resume(const VornaHandlePtr& h, const driver::DriveGroupResumeRecord& record) {
  return plain(h, driver::IOCTL_DG_RESUME, record.encode(), "IOCTL_DG_RESUME with error {}");
}

int ioctl_get_test_info(const VornaHandlePtr& h, driver::TestInfoRecord& out) {
  std::array<Byte, driver::TestInfoRecord::kSize> bytes{};
  if (!fetch(h, driver::IOCTL_GET_TEST_INFO, bytes, "IOCTL_GET_TEST_INFO with error {}")) {
    return -os::kEIO;
  }
  // The counters are copied into `out` only after the whole 16-byte answer arrived.
  out = driver::TestInfoRecord::decode(bytes);
  return 0;
}

}  // namespace vorna
