/*
 * Runs one WQL query against a WMI namespace through the platform's COM seam and turns property
 * values into text. wmi_query initialises COM and its security, connects through wmi_connect, and
 * executes SELECT * over the class. It then walks the forward-only enumerator, reading one
 * property per instance, and tears everything down through WmiSession::close. wmi_connect creates
 * the locator, connects to the server and sets the proxy blanket, in that order. On any failure it
 * releases what it made and uninitialises COM itself.
 */
#include "vornaserver/platform/wmi.h"

#include <spdlog/spdlog.h>

#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/platform/os/seams.h"

namespace vorna {
namespace {

// Everything a query holds, released in the order the host expects:
// the COM objects first, then COM itself.
struct WmiSession {
  // locator and services are filled by wmi_connect, enumerator by exec_query.
  std::unique_ptr<os::WmiLocator> locator;
  std::unique_ptr<os::WmiServices> services;
  std::unique_ptr<os::WmiEnumerator> enumerator;

  void close() {
    services.reset();
    locator.reset();
    enumerator.reset();
    os::wmi().uninitialize_com();
  }
};

}  // namespace

int wmi_connect(std::unique_ptr<os::WmiLocator>& locator,
                std::unique_ptr<os::WmiServices>& services, os::WStringView name_space) {
  auto& com = os::wmi();
  // Each step uses the object the step before produced: the locator yields the services, and the
  // services take the proxy blanket.
  auto hr = com.create_locator(os::kClsidWbemLocator, os::kClsCtxInprocServer,
                               os::kIidWbemLocator, &locator);
  if (os::failed(hr)) {
    spdlog::error("Failed to create IWbemLocator object. Error code = 0x{0:x}",
                  os::hresult_bits(hr));
    // Each failure path releases what this call made and uninitialises COM, so a caller seeing -1
    // has nothing left to clean up.
    locator.reset();
    com.uninitialize_com();
    return os::kFailed;
  }
  hr = locator->connect_server(name_space, &services);
  if (os::failed(hr)) {
    spdlog::error("Could not connect. Error code = 0x{0:x}", os::hresult_bits(hr));
    services.reset();
    locator.reset();
    com.uninitialize_com();
    return os::kFailed;
  }
  hr = services->set_proxy_blanket(os::ProxyBlanket{});
  if (os::failed(hr)) {
    spdlog::error("Could not set proxy blanket. Error code = 0x{0:x}", os::hresult_bits(hr));
    services.reset();
    locator.reset();
    com.uninitialize_com();
    return os::kFailed;
  }
  return 0;
}

int wmi_query(os::WStringView name_space, os::WStringView property, const std::string& class_name,
              std::string& value) {
  auto& com = os::wmi();
  auto hr = com.initialize_com();
  if (os::failed(hr)) {
    spdlog::error("Failed to initialize COM library. Error code = 0x{0:x}", os::hresult_bits(hr));
    return os::kFailed;
  }
  // Security is set once per process; a later call answers "too late", which
  // only says that it is already in place.
  hr = com.initialize_security(os::ComSecurity{});
  if (os::failed(hr) && hr != os::hr::kTooLate) {
    spdlog::error("Failed to initialize security. Error code = 0x{0:x}", os::hresult_bits(hr));
    com.uninitialize_com();
    return os::kFailed;
  }

  WmiSession session;
  // wmi_connect has already released its objects and uninitialised COM on failure, so this returns
  // without closing the session.
  if (wmi_connect(session.locator, session.services, name_space) != 0) return os::kFailed;

  // For example, class "Win32_BIOS" gives the query SELECT * FROM Win32_BIOS. Every property is
  // selected, and the wanted one is picked out per instance.
  const os::WString query = u"SELECT * FROM " + os::to_wide(class_name);
  hr = session.services->exec_query(u"WQL", query,
                                    os::kWbemFlagForwardOnly | os::kWbemFlagReturnImmediately,
                                    &session.enumerator);
  // With an immediate return the query's own errors arrive from the enumerator:
  // both are the query failing, never an empty success.
  auto query_failed = [&](os::HResult error) {
    spdlog::error("Query for operating system name failed.. Error code = 0x{0:x}",
                  os::hresult_bits(error));
    session.close();
    return os::kFailed;
  };
  if (os::failed(hr)) return query_failed(hr);

  for (;;) {
    os::WmiObject object;
    os::DWord returned = 0;
    // Asks for one object with no timeout. returned is 0 once the instances are exhausted, which
    // ends the loop.
    hr = session.enumerator->next(os::kWbemInfinite, &object, &returned);
    if (os::failed(hr)) return query_failed(hr);
    if (returned == 0) break;
    os::WmiValue field;
    // An instance that lacks the property reads as monostate, and so as the empty text, instead of
    // failing the query.
    if (os::failed(object.get(property, &field))) field = std::monostate{};
    // Each instance overwrites value, so with several instances the last one's text remains. With
    // no instances, value stays as the caller passed it.
    value = wmi_value_text(field);
  }
  session.close();
  return 0;
}

// Numbers come out in decimal and booleans as True or False, and wide text is converted to UTF-8;
// empty and byte-array values give the empty text.
std::string wmi_value_text(const os::WmiValue& value) {
  struct Text {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    std::string operator()(std::uint8_t n) const { return std::to_string(n); }
    std::string operator()(std::int32_t n) const { return std::to_string(n); }
    std::string operator()(std::int64_t n) const { return std::to_string(n); }
    std::string operator()(const os::WString& text) const { return os::to_utf8(text); }
    std::string operator()(const std::vector<std::uint8_t>&) const { return {}; }
  };
  return std::visit(Text{}, value);
}

}  // namespace vorna
