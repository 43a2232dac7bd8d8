#include "vornaserver/led/dell_drive_state.h"

#include <spdlog/spdlog.h>

#include <array>
#include <atomic>
#include <optional>

#include "vornaserver/led/ipmi_wmi.h"
#include "vornaserver/platform/os/error_codes.h"

namespace vorna::led {
namespace {

constexpr int kDellResponseCapacity = 20;

// Get System Info Parameters (App network function), parameter 0xDD, set 2.
constexpr std::uint8_t kAppNetfn = 0x06;
constexpr std::uint8_t kGetSystemInfo = 0x59;
constexpr std::array<std::uint8_t, 4> kServerTypeQuery{0x00, 0xDD, 0x02, 0x00};
constexpr std::size_t kServerTypeByte = 10;

// Dell's OEM network function and its drive request.
constexpr std::uint8_t kDellNetfn = 0x30;
constexpr std::uint8_t kDellDriveCommand = 0xD5;
constexpr std::size_t kBayByte = 7;
constexpr std::size_t kSlotByte = 8;
constexpr std::uint8_t kUnknownBaySlot = 0xFF;

struct Selectors {
  std::uint8_t bay_slot_query;
  std::uint8_t set_drive_state;
};

// The selectors a server type uses; none for a type that is not one of the ten.
std::optional<Selectors> selectors_of(std::uint8_t server_type) {
  switch (server_type) {
    case 0x10: case 0x11: return Selectors{0x07, 0x04};
    case 0x20: case 0x21: return Selectors{0x17, 0x14};
    case 0x30: case 0x31: case 0x40: case 0x41: case 0x50: case 0x51:
      return Selectors{0x37, 0x34};
    default: return std::nullopt;
  }
}

// 0 until a valid type has been read; then kept for the process.
std::atomic<std::uint8_t> server_type{0};

// A reply byte, only from an answer that succeeded and holds it.
std::optional<std::uint8_t> reply_byte(const IpmiReply& reply, std::size_t index) {
  if (!reply.ok() || reply.data.size() <= index) return std::nullopt;
  return reply.data[index];
}

std::optional<Selectors> known_server_selectors() {
  if (const std::uint8_t known = server_type.load(); known != 0) return selectors_of(known);
  const IpmiReply reply =
      ipmi_request(kAppNetfn, kGetSystemInfo, kServerTypeQuery, kDellResponseCapacity);
  if (reply.rc != 0) {
    spdlog::debug("Unable to issue IPMI command GetSystemInfo");
    return std::nullopt;
  }
  const auto type = reply_byte(reply, kServerTypeByte);
  const auto selectors = type ? selectors_of(*type) : std::nullopt;
  if (!selectors) {
    spdlog::debug("Unable to determine Dell Server type");
    return std::nullopt;
  }
  server_type = *type;
  return selectors;
}

}  // namespace

std::uint16_t dell_drive_state_word(vornapi::LedPattern pattern) {
  switch (pattern) {
    case vornapi::LP_NORMAL: return 0x0002;
    case vornapi::LP_FAILURE: return 0x0022;
    case vornapi::LP_REBUILD: return 0x0012;
    case vornapi::LP_LOCATE: return 0x000A;
    case vornapi::LP_HOTSPARE: return 0x0006;
    case vornapi::LP_MISSING: return 0x0002;
    default: return 0x0000;
  }
}

int dell_set_drive_state(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                         std::uint16_t word) {
  const auto selectors = known_server_selectors();
  if (!selectors) return -os::kEIO;
  const auto b = static_cast<std::uint8_t>(bus);
  const auto devfn = static_cast<std::uint8_t>((device << 3) | (function & 7));

  const std::array<std::uint8_t, 8> query{0x01, selectors->bay_slot_query, 0x06, 0x00,
                                          0x00, 0x00, b, devfn};
  const IpmiReply location =
      ipmi_request(kDellNetfn, kDellDriveCommand, query, kDellResponseCapacity);
  const auto bay = reply_byte(location, kBayByte);
  const auto slot = reply_byte(location, kSlotByte);
  if (!bay || !slot || *bay == kUnknownBaySlot || *slot == kUnknownBaySlot) {
    spdlog::error("Unable to determine bay/slot for device {:x}:{:x}.{:x}", bus, device, function);
    return -os::kEIO;
  }

  std::array<std::uint8_t, 20> set{0x00, selectors->set_drive_state, 0x0E, 0x00, 0x00, 0x00,
                                   0x0E, 0x00, *bay, *slot, static_cast<std::uint8_t>(word & 0xFF),
                                   static_cast<std::uint8_t>(word >> 8)};
  const IpmiReply state = ipmi_request(kDellNetfn, kDellDriveCommand, set, kDellResponseCapacity);
  // A refusal by the controller is already in the debug line of the request;
  // only a request that could not be made at all is an error here.
  if (state.rc != 0) {
    spdlog::error("Unable to issue SetDriveState for {:x}:{:x}.{:x}", bus, device, function);
  }
  return state.ok() ? 0 : -os::kEIO;
}

void reset_dell_server_type() { server_type = 0; }

}  // namespace vorna::led
