// The kernel driver's request set: every request code with the sizes of its
// input record and output buffer, and the service-request envelope that
// carries a request inside the miniport's one device control.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vornaserver/platform/byte_layout.h"
#include "vornaserver/platform/driver_records.h"
#include "vornaserver/platform/os/types.h"

namespace vorna::driver {

using os::DWord;

// The storage device control that carries a miniport's service requests.
inline constexpr DWord kMiniportProcessServiceIrp = 0x4D038;

// Request codes: CTL_CODE(device 4, function, METHOD_BUFFERED, FILE_ANY_ACCESS).
constexpr DWord request_code(DWord function) { return 0x40000 + function * 4; }

enum Request : DWord {
  IOCTL_GET_DMA_POOL = request_code(0x900),
  IOCTL_MAP_ADDR = request_code(0x901),
  IOCTL_UNMAP_ADDR = request_code(0x902),
  IOCTL_GET_PREALLOC_MEM = request_code(0x903),
  IOCTL_QUERY_PCI_NVME = request_code(0x904),
  IOCTL_PCI_NVME_DEALLOC = request_code(0x905),
  IOCTL_PCI_NVME_RESET = request_code(0x906),
  IOCTL_ALLOC_ID = request_code(0x907),
  IOCTL_FREE_ID = request_code(0x908),
  IOCTL_BLK_CREATE = request_code(0x909),
  IOCTL_BLK_DESTROY = request_code(0x90A),
  IOCTL_BLK_RESET = request_code(0x90B),
  IOCTL_DG_CREATE = request_code(0x90C),
  IOCTL_DG_DESTROY = request_code(0x90D),
  IOCTL_VD_CREATE = request_code(0x90E),
  IOCTL_VD_DESTROY = request_code(0x90F),
  IOCTL_VD_RESUME = request_code(0x911),
  IOCTL_GET_CPU_NR = request_code(0x913),
  IOCTL_DG_RESET = request_code(0x915),
  IOCTL_DBLFW_SETUP = request_code(0x916),
  IOCTL_DBLFW_CLEAR = request_code(0x917),
  IOCTL_GET_VERSION = request_code(0x918),
  IOCTL_FORCEKMEM_SET = request_code(0x919),
  IOCTL_PCI_INTERNAL_IO = request_code(0x91B),
  IOCTL_SECURITY_SEND = request_code(0x91D),
  IOCTL_SECURITY_RECV = request_code(0x91E),
  IOCTL_SET_DG_ID = request_code(0x91F),
  IOCTL_PCI_NVME_CTRLER_DISABLE = request_code(0x920),
  IOCTL_DG_RESUME = request_code(0x921),
  IOCTL_GET_TEST_INFO = request_code(0x922),
  IOCTL_PCI_CONFIG_READ = request_code(0xD13),
  IOCTL_PCI_CONFIG_WRITE = request_code(0xD14),
};

// How a request's sizes are decided: fixed by the table, or by the record.
enum class Sizing {
  kFixed,
  kSecuritySend,     // input: 16 + the payload length in the record; no output
  kSecurityReceive,  // input: 16; output: the caller's buffer, any length
  kInternalIo,       // input: 40 (+ length for a write); output: length for a read
};

struct RequestSpec {
  DWord code;
  std::string_view name;
  DWord in_size;   // for kFixed
  DWord out_size;  // for kFixed
  Sizing sizing = Sizing::kFixed;
};

inline constexpr std::array<RequestSpec, 32> kRequests = {{
    {IOCTL_GET_DMA_POOL, "IOCTL_GET_DMA_POOL", 0, kDmaPoolDescriptionSize},
    {IOCTL_MAP_ADDR, "IOCTL_MAP_ADDR", MapRecord::kSize, MapRecord::kSize},
    {IOCTL_UNMAP_ADDR, "IOCTL_UNMAP_ADDR", MapRecord::kSize, 0},
    {IOCTL_GET_PREALLOC_MEM, "IOCTL_GET_PREALLOC_MEM", 0, PreallocMemTable::kSize},
    {IOCTL_QUERY_PCI_NVME, "IOCTL_QUERY_PCI_NVME", ControllerRecord::kSize, ControllerRecord::kSize},
    {IOCTL_PCI_NVME_DEALLOC, "IOCTL_PCI_NVME_DEALLOC", U32Record::kSize, 0},
    {IOCTL_PCI_NVME_RESET, "IOCTL_PCI_NVME_RESET", MemberResetRecord::kSize, 0},
    {IOCTL_ALLOC_ID, "IOCTL_ALLOC_ID", 0, U32Record::kSize},
    {IOCTL_FREE_ID, "IOCTL_FREE_ID", U32Record::kSize, 0},
    {IOCTL_BLK_CREATE, "IOCTL_BLK_CREATE", BlockDeviceRecord::kSize, BlockDeviceRecord::kSize},
    {IOCTL_BLK_DESTROY, "IOCTL_BLK_DESTROY", U32Record::kSize, 0},
    {IOCTL_BLK_RESET, "IOCTL_BLK_RESET", MemberResetRecord::kSize, 0},
    {IOCTL_DG_CREATE, "IOCTL_DG_CREATE", DriveGroupRecord::kSize, 0},
    {IOCTL_DG_DESTROY, "IOCTL_DG_DESTROY", U32Record::kSize, 0},
    {IOCTL_VD_CREATE, "IOCTL_VD_CREATE", VirtualDriveRecord::kSize, VirtualDriveRecord::kSize},
    {IOCTL_VD_DESTROY, "IOCTL_VD_DESTROY", U32Record::kSize, 0},
    {IOCTL_VD_RESUME, "IOCTL_VD_RESUME", VdResumeRecord::kSize, 0},
    {IOCTL_GET_CPU_NR, "IOCTL_GET_CPU_NR", 0, U32Record::kSize},
    {IOCTL_DG_RESET, "IOCTL_DG_RESET", U32Record::kSize, 0},
    {IOCTL_DBLFW_SETUP, "IOCTL_DBLFW_SETUP", DoorbellForwardRecord::kSize, 0},
    {IOCTL_DBLFW_CLEAR, "IOCTL_DBLFW_CLEAR", U32Record::kSize, 0},
    {IOCTL_GET_VERSION, "IOCTL_GET_VERSION", 0, VersionRecord::kSize},
    {IOCTL_FORCEKMEM_SET, "IOCTL_FORCEKMEM_SET", NqnRecord::kSize, 0},
    {IOCTL_PCI_INTERNAL_IO, "IOCTL_PCI_INTERNAL_IO", 0, 0, Sizing::kInternalIo},
    {IOCTL_SECURITY_SEND, "IOCTL_SECURITY_SEND", 0, 0, Sizing::kSecuritySend},
    {IOCTL_SECURITY_RECV, "IOCTL_SECURITY_RECV", 0, 0, Sizing::kSecurityReceive},
    {IOCTL_SET_DG_ID, "IOCTL_SET_DG_ID", DgIdRecord::kSize, 0},
    {IOCTL_PCI_NVME_CTRLER_DISABLE, "IOCTL_PCI_NVME_CTRLER_DISABLE", U32Record::kSize, 0},
    {IOCTL_DG_RESUME, "IOCTL_DG_RESUME", DriveGroupResumeRecord::kSize, 0},
    {IOCTL_GET_TEST_INFO, "IOCTL_GET_TEST_INFO", 0, TestInfoRecord::kSize},
    {IOCTL_PCI_CONFIG_READ, "IOCTL_PCI_CONFIG_READ", PciConfigRecord::kSize, U32Record::kSize},
    {IOCTL_PCI_CONFIG_WRITE, "IOCTL_PCI_CONFIG_WRITE", PciConfigRecord::kSize, 0},
}};

// The table's entry for `code`, or null for a code the driver does not know.
const RequestSpec* find_request(DWord code);

// True when a request's input and output sizes are the ones its table entry
// (or, for the sized-by-record requests, its record) asks for.
bool sizes_match(const RequestSpec& spec, std::span<const Byte> payload, DWord out_size);

// The service-request envelope: {total length, code, payload length}, the
// payload, then a zero u32. The input buffer is exactly payload + 16 bytes.
struct Envelope {
  using TotalLength = Field<0, 4>;
  using Code = Field<4, 4>;
  using PayloadLength = Field<8, 4>;
  static constexpr std::size_t kHeaderSize = 12;
  static constexpr std::size_t kTrailerSize = 4;
  static constexpr std::size_t kOverhead = kHeaderSize + kTrailerSize;
  static_assert(tiles<kHeaderSize, TotalLength, Code, PayloadLength>());

  DWord code = 0;
  std::span<const Byte> payload;

  static std::vector<Byte> build(DWord code, std::span<const Byte> payload);
  // Parses an envelope of exactly `bytes.size()` bytes; nullopt when a length
  // field disagrees with the size or the trailing word is not zero.
  static std::optional<Envelope> parse(std::span<const Byte> bytes);
};

}  // namespace vorna::driver
