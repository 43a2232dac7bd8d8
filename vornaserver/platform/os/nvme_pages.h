// The NVMe data pages the server reads from NVMe devices, in the standard's
// layout: Identify Controller, Identify Namespace and the SMART / Health
// Information log page. Only the fields the server or the simulated devices
// use are named; the rest is kept as reserved bytes so every offset holds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorna::os::nvme {

inline constexpr std::size_t kIdentifySize = 4096;
inline constexpr std::size_t kSmartLogSize = 512;

inline constexpr std::uint8_t kLogPageSmart = 2;
inline constexpr std::uint32_t kFeatureVolatileWriteCache = 6;

struct IdentifyController {
  std::uint16_t vid;    // PCI vendor id
  std::uint16_t ssvid;  // PCI subsystem vendor id
  char sn[20];
  char mn[40];
  char fr[8];
  std::uint8_t rab;
  std::uint8_t ieee[3];
  std::uint8_t cmic;
  std::uint8_t mdts;
  std::uint16_t cntlid;
  std::uint32_t ver;
  std::uint8_t reserved84[256 - 84];
  std::uint16_t oacs;
  std::uint8_t reserved258[516 - 258];
  std::uint32_t nn;
  std::uint16_t oncs;
  std::uint16_t fuses;
  std::uint8_t fna;
  std::uint8_t vwc;
  std::uint8_t reserved526[768 - 526];
  char subnqn[256];
  std::uint8_t reserved1024[kIdentifySize - 1024];
};
static_assert(sizeof(IdentifyController) == kIdentifySize);
static_assert(offsetof(IdentifyController, sn) == 4);
static_assert(offsetof(IdentifyController, mn) == 24);
static_assert(offsetof(IdentifyController, fr) == 64);
static_assert(offsetof(IdentifyController, mdts) == 77);
static_assert(offsetof(IdentifyController, ver) == 80);
static_assert(offsetof(IdentifyController, oacs) == 256);
static_assert(offsetof(IdentifyController, nn) == 516);
static_assert(offsetof(IdentifyController, oncs) == 520);
static_assert(offsetof(IdentifyController, vwc) == 525);
static_assert(offsetof(IdentifyController, subnqn) == 768);

inline constexpr std::uint16_t kOacsNamespaceManagement = 1u << 3;
inline constexpr std::uint16_t kOncsCompare = 1u << 0;
inline constexpr std::uint16_t kOncsDatasetManagement = 1u << 2;
inline constexpr std::uint16_t kOncsWriteZeroes = 1u << 3;
inline constexpr std::uint8_t kVwcPresent = 1u << 0;

struct LbaFormat {
  std::uint16_t ms;     // metadata size
  std::uint8_t lbads;   // data size as a power of two
  std::uint8_t rp;      // relative performance
};
static_assert(sizeof(LbaFormat) == 4);

struct IdentifyNamespace {
  std::uint64_t nsze;
  std::uint64_t ncap;
  std::uint64_t nuse;
  std::uint8_t nsfeat;
  std::uint8_t nlbaf;
  std::uint8_t flbas;
  std::uint8_t mc;
  std::uint8_t dpc;
  std::uint8_t dps;
  std::uint8_t nmic;
  std::uint8_t rescap;
  std::uint8_t fpi;
  std::uint8_t dlfeat;
  std::uint8_t reserved34[104 - 34];
  std::uint8_t nguid[16];
  std::uint8_t eui64[8];
  LbaFormat lbaf[16];
  std::uint8_t reserved192[kIdentifySize - 192];
};
static_assert(sizeof(IdentifyNamespace) == kIdentifySize);
static_assert(offsetof(IdentifyNamespace, flbas) == 26);
static_assert(offsetof(IdentifyNamespace, dlfeat) == 33);
static_assert(offsetof(IdentifyNamespace, nguid) == 104);
static_assert(offsetof(IdentifyNamespace, eui64) == 120);
static_assert(offsetof(IdentifyNamespace, lbaf) == 128);

// DLFEAT bits 2:0: what a deallocated block reads back as.
inline constexpr std::uint8_t kDlfeatReadMask = 0x7;
inline constexpr std::uint8_t kDlfeatReadsZeroes = 1;
inline constexpr std::uint8_t kDlfeatReadsOnes = 2;

// SMART / Health Information (log page 2). The temperature is in kelvin,
// little-endian, at bytes 1 and 2; the 128-bit counters are little-endian.
struct SmartLog {
  std::uint8_t critical_warning;
  std::uint8_t temperature[2];
  std::uint8_t available_spare;
  std::uint8_t available_spare_threshold;
  std::uint8_t percentage_used;
  std::uint8_t reserved6[32 - 6];
  std::uint8_t data_units_read[16];
  std::uint8_t data_units_written[16];
  std::uint8_t host_read_commands[16];
  std::uint8_t host_write_commands[16];
  std::uint8_t controller_busy_time[16];
  std::uint8_t power_cycles[16];
  std::uint8_t power_on_hours[16];
  std::uint8_t unsafe_shutdowns[16];
  std::uint8_t media_errors[16];
  std::uint8_t error_log_entries[16];
  std::uint8_t reserved192[kSmartLogSize - 192];
};
static_assert(sizeof(SmartLog) == kSmartLogSize);
static_assert(offsetof(SmartLog, temperature) == 1);
static_assert(offsetof(SmartLog, percentage_used) == 5);
static_assert(offsetof(SmartLog, data_units_read) == 32);
static_assert(offsetof(SmartLog, power_on_hours) == 128);
static_assert(offsetof(SmartLog, media_errors) == 160);

}  // namespace vorna::os::nvme
