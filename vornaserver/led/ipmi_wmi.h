// Raw IPMI requests to the baseboard controller through the IPMI driver's WMI
// provider (ROOT\WMI, class Microsoft_IPMI, method RequestResponse). Every
// request runs in a connection of its own: COM, the services, the provider's
// class and first instance are opened for it and released after it.
// Diagnostics of this layer go to standard output, most only when verbose.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/platform/os/wmi.h"

namespace vorna::led {

// LUN 0 of the baseboard controller.
inline constexpr std::uint8_t kIpmiLun = 0;
inline constexpr std::uint8_t kBmcResponderAddress = 0x20;

// An open connection; destroying it closes it (ipmi_teardown_ms).
struct IpmiConnection {
  IpmiConnection() = default;
  ~IpmiConnection();
  IpmiConnection(const IpmiConnection&) = delete;
  IpmiConnection& operator=(const IpmiConnection&) = delete;

  bool opened = false;
  bool com = false;
  std::unique_ptr<os::WmiLocator> locator;
  std::unique_ptr<os::WmiServices> services;
  std::unique_ptr<os::WmiObject> ipmi_class;
  std::unique_ptr<os::WmiEnumerator> enumerator;
  std::unique_ptr<os::WmiObject> instance;
  os::WString path;  // the instance's "__RelPath"
};

// 0, or os::kFailed with everything released again.
int ipmi_open_ms(IpmiConnection& connection, bool verbose);
void ipmi_teardown_ms(IpmiConnection& connection);

// Sends one request, opening the connection when it is not open. `*rlen` is
// the capacity of `rdata` on entry and the data bytes returned (after the
// completion code) on exit. 0, or os::kFailed.
int ipmi_cmdraw_ms(IpmiConnection& connection, std::uint8_t cmd, std::uint8_t netfn,
                   std::uint8_t lun, std::uint8_t sa, std::uint8_t bus,
                   std::span<const std::uint8_t> sdata, std::uint8_t* rdata, int* rlen,
                   std::uint8_t* ccode, bool verbose);

// The outcome of one request to the baseboard controller.
struct IpmiReply {
  int rc = os::kFailed;
  std::uint8_t ccode = 0;
  std::vector<std::uint8_t> data;
  // The call and the controller both succeeded.
  bool ok() const { return rc == 0 && ccode == 0; }
};

// One request to LUN 0 of the baseboard controller in a connection of its
// own, with room for `capacity` reply bytes. A failed call or a non-zero
// completion code is logged at debug level.
IpmiReply ipmi_request(std::uint8_t netfn, std::uint8_t cmd, std::span<const std::uint8_t> data,
                       int capacity);

}  // namespace vorna::led
