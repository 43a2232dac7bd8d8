// The simulated service control manager and event log. It keeps the
// installed services in "<root>/sim/services.yaml", runs the process's
// service when the process was started as one, hands it the controls a test
// (or a signal) sends, one at a time on the dispatcher's thread, and records
// every status the service reports and every event-log entry.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vornaserver/platform/os/service_control.h"
#include "vornaserver/sim/faults/faults.h"

namespace vorna::sim {

using os::DWord;

enum class ServiceCall {
  kModuleFileName,
  kOpenScManager,
  kCreateService,
  kOpenService,
  kDeleteService,
  kChangeConfig,
  kCloseHandle,
  kStartDispatcher,
  kRegisterHandler,
  kSetStatus,
  kRegisterEventSource,
  kReportEvent,
  kDeregisterEventSource,
};

inline constexpr FaultName<ServiceCall> kServiceFaultNames[] = {
    {"module_file_name", ServiceCall::kModuleFileName},
    {"open_sc_manager", ServiceCall::kOpenScManager},
    {"create_service", ServiceCall::kCreateService},
    {"open_service", ServiceCall::kOpenService},
    {"delete_service", ServiceCall::kDeleteService},
    {"change_config", ServiceCall::kChangeConfig},
    {"close_service_handle", ServiceCall::kCloseHandle},
    {"start_dispatcher", ServiceCall::kStartDispatcher},
    {"register_handler", ServiceCall::kRegisterHandler},
    {"set_status", ServiceCall::kSetStatus},
    {"register_event_source", ServiceCall::kRegisterEventSource},
    {"report_event", ServiceCall::kReportEvent},
    {"deregister_event_source", ServiceCall::kDeregisterEventSource},
};

// Errors of the manager that the seam's callers may meet.
inline constexpr DWord kErrorInvalidServiceControl = 1052;
inline constexpr DWord kErrorServiceCannotAcceptControl = 1061;
inline constexpr DWord kErrorServiceNotActive = 1062;
inline constexpr DWord kErrorServiceMarkedForDelete = 1072;
inline constexpr DWord kErrorServiceNotInExe = 1083;

struct InstalledService {
  os::ServiceConfig config;
  std::optional<DWord> preshutdown_timeout_ms;

  friend bool operator==(const InstalledService&, const InstalledService&) = default;
};

struct EventLogEntry {
  os::WString source;
  os::Word type = 0;
  os::Word category = 0;
  DWord event_id = 0;
  std::vector<os::WString> strings;
};

class SimServiceManager final : public os::ServiceControl {
 public:
  // `image_path` is what the running executable's path reads as.
  SimServiceManager(std::filesystem::path state_file, os::WString image_path);
  ~SimServiceManager() override;
  SimServiceManager(const SimServiceManager&) = delete;
  SimServiceManager& operator=(const SimServiceManager&) = delete;

  // Reads the persisted services; false with the reason when unreadable.
  bool load(std::string* error);

  DWord module_file_name(char16_t* buffer, DWord size) override;
  os::Handle open_sc_manager(DWord access) override;
  os::Handle create_service(os::Handle manager, const os::ServiceConfig& config,
                            DWord access) override;
  os::Handle open_service(os::Handle manager, os::WStringView name, DWord access) override;
  bool delete_service(os::Handle service) override;
  bool set_preshutdown_timeout(os::Handle service, DWord timeout_ms) override;
  bool close_service_handle(os::Handle handle) override;
  bool start_service_ctrl_dispatcher(const std::vector<os::ServiceTableEntry>& table) override;
  os::Handle register_service_ctrl_handler(os::WStringView name,
                                           os::ServiceHandlerFunction handler) override;
  bool set_service_status(os::Handle status_handle, const os::ServiceStatus& status) override;
  os::Handle register_event_source(os::WStringView source) override;
  bool report_event(os::Handle source, os::Word type, os::Word category, DWord event_id,
                    const std::vector<os::WString>& strings) override;
  bool deregister_event_source(os::Handle source) override;

  // The machine's side.
  // Whether the manager started this process as a service: without it the
  // dispatcher fails with 1063, as for a program started from a console.
  void set_started_as_service(bool started);
  // Sends a control to the running service, handled later on the
  // dispatcher's thread; 0 when queued, else the manager's refusal (1062 no
  // service running, 1061 the state takes no control, 1052 not accepted).
  DWord send_control(DWord control, DWord event_type = 0, std::vector<std::uint8_t> data = {});
  // Waits until every control sent has been handled.
  void wait_idle();
  // Waits until the service has reported `state`; false on timeout.
  bool wait_for_state(DWord state, std::chrono::milliseconds timeout);
  bool dispatcher_running() const;
  // Every status the service reported, in order.
  std::vector<os::ServiceStatus> status_log() const;
  std::vector<EventLogEntry> event_log() const;
  std::optional<InstalledService> installed(os::WStringView name) const;
  // Handles of the manager, services and event sources not yet closed.
  size_t open_handle_count() const;
  Faults<ServiceCall, DWord>& faults() { return faults_; }

 private:
  enum class HandleKind { kManager, kService, kEventSource };
  struct OpenHandle {
    HandleKind kind;
    os::WString name;
    DWord access = 0;
  };
  struct Control {
    DWord control;
    DWord event_type;
    std::vector<std::uint8_t> data;
  };

  // Callers hold the mutex. False (with the last error set) when a fault is due.
  bool injected(ServiceCall call);
  const OpenHandle* find(os::Handle handle, HandleKind kind) const;
  os::Handle add_handle(HandleKind kind, os::WString name, DWord access);
  std::map<os::WString, InstalledService>::iterator find_service(os::WStringView name);
  void persist() const;
  bool dispatch_done() const;

  const std::filesystem::path state_file_;
  const os::WString image_path_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<os::WString, InstalledService> services_;  // by folded name
  std::map<os::Handle, OpenHandle> handles_;
  os::Handle next_handle_ = 0x5C000010;
  bool started_as_service_ = false;

  // The running service (while the dispatcher runs).
  bool dispatcher_running_ = false;
  bool main_returned_ = false;
  os::WString running_name_;
  os::ServiceHandlerFunction handler_;
  os::Handle status_handle_ = os::kNullHandle;
  std::optional<os::ServiceStatus> last_status_;
  std::deque<Control> controls_;
  bool handling_ = false;

  std::vector<os::ServiceStatus> status_log_;
  std::vector<EventLogEntry> event_log_;
  Faults<ServiceCall, DWord> faults_;
};

}  // namespace vorna::sim
