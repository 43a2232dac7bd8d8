// The management-instrumentation service (COM + WMI): queries of classes in a
// namespace and method calls on instances. Each step keeps its Windows meaning
// and returns an HRESULT; objects are released by destroying them, which must
// happen before COM is uninitialised on the thread, as on the host.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vornaserver/platform/os/types.h"

namespace vorna::os {

// A signed 32-bit HRESULT: negative values are failures.
using HResult = std::int32_t;

inline constexpr bool failed(HResult hr) { return hr < 0; }
// The HRESULT's bits, the way Windows tools print it (0x80041002).
inline constexpr std::uint32_t hresult_bits(HResult hr) { return static_cast<std::uint32_t>(hr); }

namespace hr {
inline constexpr HResult make(std::uint32_t bits) { return static_cast<HResult>(bits); }
inline constexpr HResult kOk = 0;
inline constexpr HResult kFalse = 1;  // S_FALSE / WBEM_S_FALSE
inline constexpr HResult kFail = make(0x80004005);
inline constexpr HResult kNoInterface = make(0x80004002);
inline constexpr HResult kAccessDenied = make(0x80070005);
inline constexpr HResult kOutOfMemory = make(0x8007000E);
inline constexpr HResult kInvalidArg = make(0x80070057);
inline constexpr HResult kClassNotRegistered = make(0x80040154);
inline constexpr HResult kNotInitialized = make(0x800401F0);   // CO_E_NOTINITIALIZED
inline constexpr HResult kChangedMode = make(0x80010106);      // RPC_E_CHANGED_MODE
inline constexpr HResult kTooLate = make(0x80010119);          // RPC_E_TOO_LATE
inline constexpr HResult kWbemFailed = make(0x80041001);
inline constexpr HResult kWbemNotFound = make(0x80041002);
inline constexpr HResult kWbemAccessDenied = make(0x80041003);
inline constexpr HResult kWbemTypeMismatch = make(0x80041005);
inline constexpr HResult kWbemInvalidParameter = make(0x80041008);
inline constexpr HResult kWbemInvalidNamespace = make(0x8004100E);
inline constexpr HResult kWbemInvalidClass = make(0x80041010);
inline constexpr HResult kWbemInvalidQuery = make(0x80041017);
inline constexpr HResult kWbemInvalidQueryType = make(0x80041018);
inline constexpr HResult kWbemInvalidMethod = make(0x8004102E);
inline constexpr HResult kWbemInvalidObjectPath = make(0x8004103A);
}  // namespace hr

// The class and interface the locator is created with.
inline constexpr Guid kClsidWbemLocator{
    0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
inline constexpr Guid kIidWbemLocator{
    0xDC12A687, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};

inline constexpr DWord kClsCtxInprocServer = 0x1;
inline constexpr std::int32_t kWbemFlagReturnImmediately = 0x10;
inline constexpr std::int32_t kWbemFlagForwardOnly = 0x20;
inline constexpr std::int32_t kWbemInfinite = -1;

// CoInitializeSecurity's arguments as the server passes them.
struct ComSecurity {
  std::int32_t authn_services = -1;  // let COM choose
  DWord authn_level = 0;             // RPC_C_AUTHN_LEVEL_DEFAULT
  DWord imp_level = 3;               // RPC_C_IMP_LEVEL_IMPERSONATE
  DWord capabilities = 0;            // EOAC_NONE
};

// CoSetProxyBlanket's arguments as the server passes them.
struct ProxyBlanket {
  DWord authn_service = 10;  // RPC_C_AUTHN_WINNT
  DWord authz_service = 0;   // RPC_C_AUTHZ_NONE
  DWord authn_level = 3;     // RPC_C_AUTHN_LEVEL_CALL
  DWord imp_level = 3;       // RPC_C_IMP_LEVEL_IMPERSONATE
  DWord capabilities = 0;    // EOAC_NONE
};

// A VARIANT as the server meets it: empty, a boolean, an unsigned byte, a
// 32- or 64-bit integer, a text (BSTR) or an array of unsigned bytes.
using WmiValue = std::variant<std::monostate, bool, std::uint8_t, std::int32_t, std::int64_t,
                              WString, std::vector<std::uint8_t>>;

// A class object, an instance or a method's parameter object (IWbemClassObject):
// named properties of a fixed schema, and for a class object its methods with
// their input-parameter objects.
class WmiObject {
 public:
  WmiObject() = default;
  explicit WmiObject(WString class_name) : class_name_(std::move(class_name)) {}

  const WString& class_name() const { return class_name_; }

  // Get: WBEM_E_NOT_FOUND when the object has no property of that name.
  HResult get(WStringView name, WmiValue* value) const;
  // Put: only a property of the schema can be written (WBEM_E_NOT_FOUND otherwise).
  HResult put(WStringView name, WmiValue value);
  // GetMethod on a class object: a fresh input-parameter object to fill.
  HResult get_method(WStringView name, WmiObject* in_parameters) const;

  // Building objects (the machine's side): adds or replaces a property.
  void define(WString name, WmiValue value = {});
  void define_method(WString name, WmiObject in_parameters);
  const std::vector<std::pair<WString, WmiValue>>& properties() const { return properties_; }

 private:
  WString class_name_;
  std::vector<std::pair<WString, WmiValue>> properties_;
  std::vector<std::pair<WString, WmiObject>> methods_;
};

// IEnumWbemClassObject.
class WmiEnumerator {
 public:
  virtual ~WmiEnumerator() = default;
  // Next with a count of one: S_OK and *returned = 1 with an object;
  // WBEM_S_FALSE and *returned = 0 at the end.
  virtual HResult next(std::int32_t timeout_ms, WmiObject* object, DWord* returned) = 0;
};

// IWbemServices of one namespace.
class WmiServices {
 public:
  virtual ~WmiServices() = default;
  virtual HResult set_proxy_blanket(const ProxyBlanket& blanket) = 0;
  // ExecQuery: `language` "WQL", a "SELECT * FROM <class>" query.
  virtual HResult exec_query(WStringView language, WStringView query, std::int32_t flags,
                             std::unique_ptr<WmiEnumerator>* enumerator) = 0;
  // GetObject of a class by its name.
  virtual HResult get_object(WStringView path, WmiObject* object) = 0;
  // ExecMethod on the instance at `object_path` (its "__RelPath").
  virtual HResult exec_method(WStringView object_path, WStringView method,
                              const WmiObject& in_parameters, WmiObject* out_parameters) = 0;
};

// IWbemLocator.
class WmiLocator {
 public:
  virtual ~WmiLocator() = default;
  // ConnectServer with no user, password, locale, authority or context.
  virtual HResult connect_server(WStringView name_space, std::unique_ptr<WmiServices>* services) = 0;
};

// COM itself, for the calling thread.
class Wmi {
 public:
  virtual ~Wmi() = default;
  // CoInitializeEx(COINIT_MULTITHREADED): S_OK, or S_FALSE when already initialised
  // on this thread; either must be balanced by uninitialize_com().
  virtual HResult initialize_com() = 0;
  virtual void uninitialize_com() = 0;
  // CoInitializeSecurity: once per process; a later call answers RPC_E_TOO_LATE.
  virtual HResult initialize_security(const ComSecurity& security) = 0;
  // CoCreateInstance of the locator.
  virtual HResult create_locator(const Guid& clsid, DWord context, const Guid& iid,
                                 std::unique_ptr<WmiLocator>* locator) = 0;
};

}  // namespace vorna::os
