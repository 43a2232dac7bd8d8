/*
 * Speaks IPMI through WMI. ipmi_open_ms builds a connection in order: COM, the locator, the
 * ROOT\WMI services, the Microsoft_IPMI class, and its first instance's relative path.
 * ipmi_cmdraw_ms fills the class's RequestResponse parameters, runs the method on that path, and
 * copies out the response bytes that follow the completion code. ipmi_request wraps one call in a
 * connection of its own, which its destructor tears down.
 */
#include "vornaserver/led/ipmi_wmi.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <variant>

#include "vornaserver/platform/os/seams.h"

namespace vorna::led {
namespace {

constexpr os::WStringView kIpmiNamespace = u"ROOT\\WMI";
constexpr os::WStringView kIpmiClass = u"Microsoft_IPMI";
constexpr os::WStringView kIpmiQuery = u"SELECT * FROM microsoft_ipmi";
constexpr os::WStringView kRequestResponse = u"RequestResponse";

// The names of WBEM_E_FAILED (0x80041001) to WBEM_E_CRITICAL_ERROR (0x8004100A).
const char* wbem_error_name(os::HResult hr) {
  static constexpr const char* kNames[] = {
      "WBEM_E_FAILED",           "WBEM_E_NOT_FOUND",         "WBEM_E_ACCESS_DENIED",
      "WBEM_E_PROVIDER_FAILURE", "WBEM_E_TYPE_MISMATCH",     "WBEM_E_OUT_OF_MEMORY",
      "WBEM_E_INVALID_CONTEXT",  "WBEM_E_INVALID_PARAMETER", "WBEM_E_NOT_AVAILABLE",
      "WBEM_E_CRITICAL_ERROR"};
  const std::uint32_t bits = os::hresult_bits(hr);
  // A code outside the ten-name range gives an empty name, so the printed error line ends after
  // the number.
  if (bits < 0x80041001u || bits > 0x8004100Au) return "";
  // The index is the offset from the first code, so the first code maps to element 0.
  return kNames[bits - 0x80041001u];
}

void say(bool verbose, const char* text) {
  if (verbose) std::fputs(text, stdout);
}

// A number property of any integer type the provider may answer with.
bool read_count(const os::WmiObject& object, os::WStringView name, std::int64_t* value) {
  os::WmiValue v;
  if (os::failed(object.get(name, &v))) return false;
  // The provider may type the property as a byte, a 32-bit or a 64-bit integer; each widens to
  // int64, and any other type fails the read.
  if (const auto* b = std::get_if<std::uint8_t>(&v)) *value = *b;
  else if (const auto* i = std::get_if<std::int32_t>(&v)) *value = *i;
  else if (const auto* l = std::get_if<std::int64_t>(&v)) *value = *l;
  else return false;
  return true;
}

}  // namespace

IpmiConnection::~IpmiConnection() { ipmi_teardown_ms(*this); }

int ipmi_open_ms(IpmiConnection& c, bool verbose) {
  auto& com = os::wmi();
  if (os::failed(com.initialize_com())) {
    say(verbose, "ipmi_open_ms: CoInitializeEx error\n");
    return os::kFailed;
  }
  // Set at once so that every later failure, through fail and teardown, undoes the COM
  // initialization.
  c.com = true;
  // Each later failure prints its text when verbose, releases everything opened so far, and
  // returns kFailed, so a failed open leaves the connection closed.
  auto fail = [&](const char* text) {
    say(verbose, text);
    ipmi_teardown_ms(c);
    return os::kFailed;
  };
  if (os::failed(com.create_locator(os::kClsidWbemLocator, os::kClsCtxInprocServer,
                                    os::kIidWbemLocator, &c.locator))) {
    return fail("ipmi_open_ms: CreateInstance(WbemLoc) error\n");
  }
  if (os::failed(c.locator->connect_server(kIpmiNamespace, &c.services))) {
    return fail("ipmi_open_ms: ConnectServer error\n");
  }
  if (os::failed(c.services->set_proxy_blanket(os::ProxyBlanket{}))) {
    return fail("ipmi_open_ms: Cannot SetProxyBlanket\n");
  }
  c.ipmi_class = std::make_unique<os::WmiObject>();
  if (os::failed(c.services->get_object(kIpmiClass, c.ipmi_class.get()))) {
    return fail("ipmi_open_ms: cannot open microsoft_ipmi driver (ipmidrv.sys)\n");
  }
  if (os::failed(c.services->exec_query(u"WQL", kIpmiQuery, os::kWbemFlagForwardOnly,
                                        &c.enumerator))) {
    return fail("ipmi_open_ms: cannot open microsoft_ipmi Enum\n");
  }
  c.instance = std::make_unique<os::WmiObject>();
  os::DWord returned = 0;
  // A successful next that returns no object also fails, because the provider then has no instance
  // to address.
  if (os::failed(c.enumerator->next(os::kWbemInfinite, c.instance.get(), &returned)) ||
      returned == 0) {
    return fail("ipmi_open_ms: Cannot get microsoft_ipmi instance\n");
  }
  os::WmiValue path;
  // A relative path that cannot be read, or is not a string, fails the open like the steps before
  // it.
  const auto* text = os::failed(c.instance->get(u"__RelPath", &path))
                         ? nullptr
                         : std::get_if<os::WString>(&path);
  if (text == nullptr) {
    if (verbose) std::printf("ipmi_open_ms: Cannot get instance Path %s\n", "__RelPath");
    ipmi_teardown_ms(c);
    return os::kFailed;
  }
  c.path = *text;
  // Set only after every step has succeeded, so ipmi_cmdraw_ms opens again a connection whose open
  // did not finish.
  c.opened = true;
  if (verbose) std::printf("ipmi_open_ms: ObjectPath: %s\n", os::to_utf8(c.path).c_str());
  return 0;
}

void ipmi_teardown_ms(IpmiConnection& c) {
  // Releases the objects in reverse order of opening, all of them before COM itself is
  // uninitialized.
  c.path.clear();
  c.instance.reset();
  c.enumerator.reset();
  c.ipmi_class.reset();
  c.services.reset();
  c.locator.reset();
  // COM is uninitialized only when this connection initialized it. Clearing the flag keeps a
  // second teardown, such as the destructor after a failed open, from doing it again.
  if (c.com) os::wmi().uninitialize_com();
  c.com = false;
  c.opened = false;
}

int ipmi_cmdraw_ms(IpmiConnection& c, std::uint8_t cmd, std::uint8_t netfn, std::uint8_t lun,
                   std::uint8_t sa, std::uint8_t /*bus*/, std::span<const std::uint8_t> sdata,
                   std::uint8_t* rdata, int* rlen, std::uint8_t* ccode, bool verbose) {
  // Opens lazily; a connection left closed by a failed open is tried again on the next call.
  if (!c.opened && ipmi_open_ms(c, verbose) != 0) return os::kFailed;
  os::WmiObject in;
  // The input-parameter object comes from the class, while the call itself goes to the instance's
  // path.
  if (os::failed(c.ipmi_class->get_method(kRequestResponse, &in))) {
    say(verbose, "ipmi_cmdraw_ms: Cannot get RequestResponse method\n");
    return os::kFailed;
  }
  if (os::failed(in.put(u"Command", cmd)) || os::failed(in.put(u"NetworkFunction", netfn)) ||
      os::failed(in.put(u"Lun", lun)) || os::failed(in.put(u"ResponderAddress", sa)) ||
      os::failed(in.put(u"RequestDataSize", static_cast<std::int32_t>(sdata.size())))) {
    return os::kFailed;
  }
  const os::HResult put =
      in.put(u"RequestData", std::vector<std::uint8_t>(sdata.begin(), sdata.end()));
  if (os::failed(put)) {
    std::printf("Put(RequestData) error %x\n", os::hresult_bits(put));
    return os::kFailed;
  }
  os::WmiObject out;
  const os::HResult hr = c.services->exec_method(c.path, kRequestResponse, in, &out);
  if (verbose) {
    std::printf("ipmi_cmdraw_ms(cmd=%x,netfn=%x,lun=%x,sa=%x,sdata=%d) RequestResponse ret=%x\n",
                cmd, netfn, lun, sa, static_cast<int>(sdata.size()), os::hresult_bits(hr));
    if (!sdata.empty()) {
      std::printf("ipmi_cmdraw_ms: req data(%d):", static_cast<int>(sdata.size()));
      for (const auto b : sdata) std::printf(" %02x", b);
      std::printf("\n");
    }
  }
  if (os::failed(hr)) {
    std::printf("ipmi_cmdraw_ms: RequestResponse error %x %s\n", os::hresult_bits(hr),
                wbem_error_name(hr));
    return os::kFailed;
  }

  std::int64_t completion = 0;
  std::int64_t size = 0;
  // Both counts must be readable; a missing or non-integer property fails the call and leaves
  // *ccode untouched.
  if (!read_count(out, u"CompletionCode", &completion) ||
      !read_count(out, u"ResponseDataSize", &size)) {
    return os::kFailed;
  }
  *ccode = static_cast<std::uint8_t>(completion);
  if (verbose) std::printf("ipmi_cmdraw_ms: CompletionCode %x returned\n", *ccode);
  os::WmiValue data;
  os::HResult got = out.get(u"ResponseData", &data);
  const auto* bytes = os::failed(got) ? nullptr : std::get_if<std::vector<std::uint8_t>>(&data);
  if (bytes == nullptr) {
    // A property that was read but holds no byte array is reported as a type mismatch, so the
    // printed code never shows success.
    if (!os::failed(got)) got = os::hr::kWbemTypeMismatch;  // present, but no byte array
    if (verbose) std::printf("Get ResponseData error %x\n", os::hresult_bits(got));
    return os::kFailed;
  }
  // Element 0 is the completion code. The count never runs past the array the
  // provider returned, whatever its size property says.
  std::int64_t count = std::min<std::int64_t>(size, static_cast<std::int64_t>(bytes->size())) - 1;
  // Worked example: a size property of 5 with a 4-byte array gives min 4 minus 1, or 3 data bytes.
  // A size of 0 gives -1, which is clamped to 0.
  count = std::max<std::int64_t>(count, 0);
  // The count never exceeds the caller's capacity: with 30 data bytes and *rlen of 20, 20 bytes
  // are copied and *rlen reports 20.
  if (count > *rlen) {
    if (verbose) std::printf("ResponseData truncated from %d to %d\n", static_cast<int>(count), *rlen);
    count = *rlen;
  }
  // Copying starts at element 1, skipping the completion code.
  std::copy_n(bytes->begin() + 1, count, rdata);
  *rlen = static_cast<int>(count);
  if (verbose) {
    std::printf("ipmi_cmdraw_ms: resp data(%d):", static_cast<int>(count + 1));
    // Prints the completion code followed by the copied bytes, count + 1 elements, without reading
    // past the array.
    for (std::int64_t i = 0; i <= count && i < static_cast<std::int64_t>(bytes->size()); ++i) {
      std::printf(" %02x", (*bytes)[static_cast<std::size_t>(i)]);
    }
    std::printf("\n");
  }
  return 0;
}

IpmiReply ipmi_request(std::uint8_t netfn, std::uint8_t cmd, std::span<const std::uint8_t> data,
                       int capacity) {
  IpmiReply reply;
  // The buffer is zero-filled to capacity because ipmi_cmdraw_ms may write up to capacity bytes
  // into it.
  reply.data.assign(static_cast<std::size_t>(capacity), 0);
  int length = capacity;
  {
    // The inner scope closes the connection, releasing COM and WMI, before the reply is examined;
    // every request opens them anew.
    IpmiConnection connection;
    reply.rc = ipmi_cmdraw_ms(connection, cmd, netfn, kIpmiLun, kBmcResponderAddress, 0, data,
                              reply.data.data(), &length, &reply.ccode, false);
  }
  // The data is trimmed to the bytes returned, and a failed call leaves it empty, so no byte of a
  // failed call can be read.
  reply.data.resize(reply.rc == 0 ? static_cast<std::size_t>(length) : 0);
  // A nonzero completion code is logged here too, even when the call itself succeeded.
  if (!reply.ok()) {
    spdlog::debug("Send IPMI raw command failed. rc = {}, ccode = {}", reply.rc, reply.ccode);
  }
  return reply;
}

}  // namespace vorna::led
