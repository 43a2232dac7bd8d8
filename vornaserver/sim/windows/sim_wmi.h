// The simulated machine's management instrumentation: namespaces of classes
// with their instances (from the `wmi` section of the machine description),
// method calls answered by handlers that tests or later parts of the machine
// register, COM's per-thread initialisation and the process-wide security
// set-up. Every step can be made to fail with a chosen HRESULT.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vornaserver/platform/os/wmi.h"
#include "vornaserver/sim/faults/faults.h"
#include "vornaserver/sim/windows/sim_wmi_description.h"
#include "vornaserver/sim/windows/sim_wmi_ipmi.h"

namespace vorna::sim {

using os::HResult;

// The steps of a WMI conversation, for failure injection.
enum class WmiStep {
  kInitializeCom,
  kInitializeSecurity,
  kCreateLocator,
  kConnectServer,
  kSetProxyBlanket,
  kExecQuery,
  kNext,
  kGetObject,
  kExecMethod,
};

inline constexpr FaultName<WmiStep> kWmiFaultNames[] = {
    {"initialize_com", WmiStep::kInitializeCom},
    {"initialize_security", WmiStep::kInitializeSecurity},
    {"create_locator", WmiStep::kCreateLocator},
    {"connect_server", WmiStep::kConnectServer},
    {"set_proxy_blanket", WmiStep::kSetProxyBlanket},
    {"exec_query", WmiStep::kExecQuery},
    {"next", WmiStep::kNext},
    {"get_object", WmiStep::kGetObject},
    {"exec_method", WmiStep::kExecMethod},
};

// Answers one method of a class: gets the instance the method runs on and the
// caller's input parameters; fills the output parameters.
using WmiMethodHandler = std::function<HResult(
    const os::WmiObject& instance, const os::WmiObject& in_parameters, os::WmiObject* out)>;

class SimWmi final : public os::Wmi {
 public:
  SimWmi();
  ~SimWmi() override;

  // Adds the namespaces, classes and instances of the read `wmi` section.
  void load(const WmiConfig& config);

  HResult initialize_com() override;
  void uninitialize_com() override;
  HResult initialize_security(const os::ComSecurity& security) override;
  HResult create_locator(const os::Guid& clsid, os::DWord context, const os::Guid& iid,
                         std::unique_ptr<os::WmiLocator>* locator) override;

  // The machine's side.
  void add_namespace(const os::WString& name_space);
  // Adds the class when missing (with no instances).
  void add_class(const os::WString& name_space, const os::WString& class_name);
  // Adds an instance; "__CLASS" and "__RELPATH" are filled in when it lacks them.
  void add_instance(const os::WString& name_space, const os::WString& class_name,
                    os::WmiObject instance);
  void clear_instances(const os::WString& name_space, const os::WString& class_name);
  // Gives the class a method: its input-parameter object and its handler.
  void add_method(const os::WString& name_space, const os::WString& class_name,
                  const os::WString& method, os::WmiObject in_parameters, WmiMethodHandler handler);

  // The baseboard controller behind Microsoft_IPMI (answering only when the
  // description gave the machine an IPMI driver).
  SimIpmi& ipmi();

  // A step that a fault is due on answers the fault's HRESULT.
  Faults<WmiStep, HResult>& faults();

  // What tests check.
  // COM initialisations of the calling thread not yet balanced.
  int com_depth() const;
  // Locators, services and enumerators not yet released.
  int live_objects() const;
  // Misuses a real host would punish: an object released or used after COM was
  // uninitialised on the thread, an unbalanced uninitialise.
  std::vector<std::string> misuses() const;
  // Every query text executed, in order.
  std::vector<os::WString> queries() const;
  bool security_initialized() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  // Shared with the method handler, which may outlive no call of this machine.
  std::shared_ptr<SimIpmi> ipmi_;
};

}  // namespace vorna::sim
