// The baseboard controller behind the IPMI driver's WMI provider (class
// Microsoft_IPMI in ROOT\WMI, method RequestResponse). It answers each request
// from the machine's table of request bytes to reply bytes; a request it does
// not know gets completion code 0xC1 (invalid command). Every request is
// recorded. A completion code, or a reply cut short, can be injected.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "vornaserver/platform/os/wmi.h"
#include "vornaserver/sim/faults/faults.h"

namespace vorna::sim {

// One row of the table: the request (network function, command, then the
// data bytes) and what the controller answers to it.
struct IpmiReplyConfig {
  std::vector<std::uint8_t> request;
  std::uint8_t completion = 0;
  std::vector<std::uint8_t> response;
};

// The `ipmi` key of the `wmi` section.
struct IpmiConfig {
  std::vector<IpmiReplyConfig> replies;
};

// A request as the controller received it.
struct IpmiRequest {
  std::uint8_t netfn = 0;
  std::uint8_t command = 0;
  std::uint8_t lun = 0;
  std::uint8_t responder = 0;
  std::vector<std::uint8_t> data;
  friend bool operator==(const IpmiRequest&, const IpmiRequest&) = default;
};

enum class IpmiCall {
  // Answer the next request with this completion code (its data stays).
  kCompletion,
  // Keep only this many data bytes of the next reply.
  kReplyLength,
};

inline constexpr FaultName<IpmiCall> kIpmiFaultNames[] = {
    {"completion", IpmiCall::kCompletion},
    {"reply_length", IpmiCall::kReplyLength},
};

inline constexpr std::uint8_t kIpmiInvalidCommand = 0xC1;

class SimIpmi {
 public:
  void set_config(IpmiConfig config);

  // The RequestResponse method: reads the input parameters, fills the output
  // parameters (CompletionCode, ResponseData starting with the completion
  // code, ResponseDataSize counting it). A parameter of the wrong type, or a
  // RequestDataSize that is not the length of RequestData, is refused.
  os::HResult request_response(const os::WmiObject& in, os::WmiObject* out);
  // The input-parameter object the method is declared with.
  static os::WmiObject in_parameters();

  Faults<IpmiCall, std::uint8_t>& faults() { return faults_; }
  std::vector<IpmiRequest> requests() const;
  void clear_requests();

 private:
  mutable std::mutex mutex_;
  IpmiConfig config_;
  std::vector<IpmiRequest> requests_;
  Faults<IpmiCall, std::uint8_t> faults_;
};

}  // namespace vorna::sim
