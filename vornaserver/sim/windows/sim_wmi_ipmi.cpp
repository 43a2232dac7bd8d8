/*
 * Answers the IPMI `RequestResponse` method from the configured reply table. Each typed input
 * parameter is read and its length checked. The key network function, command, then data bytes is
 * matched against the table's rows. Every well-formed request is recorded under the mutex. The
 * table's answer is then altered by any pending injected faults and returned as `CompletionCode`,
 * `ResponseData` and `ResponseDataSize`.
 */
#include "vornaserver/sim/windows/sim_wmi_ipmi.h"

#include <algorithm>
#include <optional>
#include <variant>

namespace vorna::sim {
namespace {

namespace hr = os::hr;

// Empty when the parameter is missing or holds another type. A `Command` given as `sint32` is
// therefore refused as a type mismatch.
template <typename T>
std::optional<T> parameter(const os::WmiObject& in, os::WStringView name) {
  os::WmiValue value;
  if (os::failed(in.get(name, &value))) return std::nullopt;
  if (const auto* typed = std::get_if<T>(&value)) return *typed;
  return std::nullopt;
}

}  // namespace

void SimIpmi::set_config(IpmiConfig config) {
  std::lock_guard lock(mutex_);
  config_ = std::move(config);
}

os::WmiObject SimIpmi::in_parameters() {
  os::WmiObject in(u"__PARAMETERS");
  for (const auto* name : {u"Command", u"Lun", u"NetworkFunction", u"ResponderAddress"}) {
    in.define(name, std::uint8_t{0});
  }
  in.define(u"RequestDataSize", std::int32_t{0});
  in.define(u"RequestData", std::vector<std::uint8_t>{});
  return in;
}

os::HResult SimIpmi::request_response(const os::WmiObject& in, os::WmiObject* out) {
  const auto command = parameter<std::uint8_t>(in, u"Command");
  const auto netfn = parameter<std::uint8_t>(in, u"NetworkFunction");
  const auto lun = parameter<std::uint8_t>(in, u"Lun");
  const auto responder = parameter<std::uint8_t>(in, u"ResponderAddress");
  const auto size = parameter<std::int32_t>(in, u"RequestDataSize");
  const auto data = parameter<std::vector<std::uint8_t>>(in, u"RequestData");
  if (!command || !netfn || !lun || !responder || !size || !data) return hr::kWbemTypeMismatch;
  // A `RequestDataSize` of 2 with three data bytes, or any negative size, is refused.
  if (*size < 0 || static_cast<std::size_t>(*size) != data->size()) {
    return hr::kWbemInvalidParameter;
  }

  // With network function 4, command 2 and data {9}, the key is {4, 2, 9}, compared with each
  // row's `request`.
  std::vector<std::uint8_t> key{*netfn, *command};
  key.insert(key.end(), data->begin(), data->end());
  std::uint8_t completion = kIpmiInvalidCommand;
  std::vector<std::uint8_t> response;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(IpmiRequest{*netfn, *command, *lun, *responder, *data});
    // The first matching row wins; later duplicates are never used.
    const auto row = std::find_if(config_.replies.begin(), config_.replies.end(),
                                  [&](const IpmiReplyConfig& r) { return r.request == key; });
    if (row != config_.replies.end()) {
      completion = row->completion;
      response = row->response;
    }
  }
  // Faults are applied after the lookup and outside the lock. A length fault can only shorten the
  // data, never lengthen it.
  if (const auto code = faults_.take(IpmiCall::kCompletion)) completion = *code;
  if (const auto length = faults_.take(IpmiCall::kReplyLength)) {
    response.resize(std::min<std::size_t>(response.size(), *length));
  }

  // For completion 0 and response {1, 2}, `ResponseData` is {0, 1, 2} and `ResponseDataSize` 3. An
  // unknown request gives {0xC1} and size 1.
  std::vector<std::uint8_t> reply{completion};
  reply.insert(reply.end(), response.begin(), response.end());
  out->define(u"CompletionCode", completion);
  out->define(u"ResponseDataSize", static_cast<std::int32_t>(reply.size()));
  out->define(u"ResponseData", std::move(reply));
  return hr::kOk;
}

std::vector<IpmiRequest> SimIpmi::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void SimIpmi::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

}  // namespace vorna::sim
