/*
 * Simulates the service control manager and event log behind os::ServiceControl. Installed
 * services sit in a map keyed by folded name, and that map is rewritten to the state file after
 * each create, delete or timeout change; open manager, service and event-source handles sit in a
 * separate map. Each os::ServiceControl call takes the one mutex and first asks the fault table
 * whether to fail with an injected error. start_service_ctrl_dispatcher runs the service main on
 * its own thread and drains the controls queued by send_control on the calling thread. The
 * changed_ condition variable wakes that loop and the wait_idle and wait_for_state waiters.
 */
#include "vornaserver/sim/windows/sim_service_manager.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <thread>

#include "vornaserver/platform/os/errors.h"
#include "vornaserver/sim/base/sim_state_file.h"
#include "vornaserver/sim/base/sim_text.h"

namespace vorna::sim {
namespace {

// Sets the last error and returns false, so a failing bool call can report itself in one
// statement; fail_handle does the same for handle results.
bool fail(DWord error) {
  os::set_last_error(error);
  return false;
}

os::Handle fail_handle(DWord error) {
  os::set_last_error(error);
  return os::kNullHandle;
}

// While the service is start- or stop-pending, send_control refuses ordinary controls with 1061.
bool is_pending(DWord state) {
  return state == os::service::kStartPending || state == os::service::kStopPending;
}

}  // namespace

SimServiceManager::SimServiceManager(std::filesystem::path state_file, os::WString image_path)
    : state_file_(std::move(state_file)), image_path_(std::move(image_path)) {}

SimServiceManager::~SimServiceManager() = default;

bool SimServiceManager::load(std::string* error) {
  std::lock_guard lock(mutex_);
  // Clearing first means a missing state file leaves no services installed.
  services_.clear();
  if (!std::filesystem::exists(state_file_)) return true;
  try {
    const YAML::Node root = YAML::LoadFile(state_file_.string());
    // Each entry needs name, display_name, type, start, error_control and image_path. A missing or
    // mistyped field throws a YAML::Exception, which is caught below.
    for (const auto& node : root["services"]) {
      InstalledService service;
      service.config.name = os::to_wide(node["name"].as<std::string>());
      service.config.display_name = os::to_wide(node["display_name"].as<std::string>());
      service.config.service_type = node["type"].as<DWord>();
      service.config.start_type = node["start"].as<DWord>();
      service.config.error_control = node["error_control"].as<DWord>();
      service.config.image_path = os::to_wide(node["image_path"].as<std::string>());
      if (node["preshutdown_timeout_ms"]) {
        service.preshutdown_timeout_ms = node["preshutdown_timeout_ms"].as<DWord>();
      }
      // A later entry whose name folds to the same key replaces the earlier one.
      services_[folded_name(service.config.name)] = std::move(service);
    }
  } catch (const YAML::Exception& e) {
    if (error) *error = state_file_.string() + ": " + e.what();
    // Clearing on failure leaves no half-read set behind, rather than keeping the services read
    // before the bad entry.
    services_.clear();
    return false;
  }
  return true;
}

// Services are written as one sequence in the map's key order. The preshutdown timeout is written
// only when it is set, matching the optional read in load.
void SimServiceManager::persist() const {
  YAML::Emitter out;
  out << YAML::BeginMap << YAML::Key << "services" << YAML::Value << YAML::BeginSeq;
  for (const auto& [key, service] : services_) {
    const auto& c = service.config;
    out << YAML::BeginMap;
    out << YAML::Key << "name" << YAML::Value << os::to_utf8(c.name);
    out << YAML::Key << "display_name" << YAML::Value << os::to_utf8(c.display_name);
    out << YAML::Key << "type" << YAML::Value << c.service_type;
    out << YAML::Key << "start" << YAML::Value << c.start_type;
    out << YAML::Key << "error_control" << YAML::Value << c.error_control;
    out << YAML::Key << "image_path" << YAML::Value << os::to_utf8(c.image_path);
    if (service.preshutdown_timeout_ms) {
      out << YAML::Key << "preshutdown_timeout_ms" << YAML::Value << *service.preshutdown_timeout_ms;
    }
    out << YAML::EndMap;
  }
  out << YAML::EndSeq << YAML::EndMap;
  write_state_file(state_file_, out.c_str());
}

// When faults_ yields a code for this call, that code becomes the last error and the call fails
// before any of its own checks run.
bool SimServiceManager::injected(ServiceCall call) {
  if (auto code = faults_.take(call)) return fail(*code);
  return true;
}

const SimServiceManager::OpenHandle* SimServiceManager::find(os::Handle handle,
                                                             HandleKind kind) const {
  auto it = handles_.find(handle);
  if (it == handles_.end() || it->second.kind != kind) return nullptr;
  return &it->second;
}

// Handles step by 8 from 0x5C000010, giving 0x5C000010, then 0x5C000018. The status handle in
// register_service_ctrl_handler draws from the same counter, so it never equals a handle in
// handles_.
os::Handle SimServiceManager::add_handle(HandleKind kind, os::WString name, DWord access) {
  const os::Handle handle = next_handle_;
  next_handle_ += 8;
  handles_[handle] = OpenHandle{kind, std::move(name), access};
  return handle;
}

std::map<os::WString, InstalledService>::iterator SimServiceManager::find_service(
    os::WStringView name) {
  return services_.find(folded_name(name));
}

DWord SimServiceManager::module_file_name(char16_t* buffer, DWord size) {
  std::lock_guard lock(mutex_);
  if (!injected(ServiceCall::kModuleFileName)) return 0;
  if (size == 0) {
    os::set_last_error(os::err::kInsufficientBuffer);
    return 0;
  }
  // Truncation follows the GetModuleFileNameW convention. For a 10-character path and size 10,
  // nine characters are copied, buffer[9] gets the terminator, the last error is insufficient
  // buffer, and the call returns 10.
  if (image_path_.size() >= size) {
    std::copy_n(image_path_.begin(), size - 1, buffer);
    buffer[size - 1] = u'\0';
    os::set_last_error(os::err::kInsufficientBuffer);
    return size;
  }
  // When the path fits, the result counts characters without the terminator; a 10-character path
  // with size 11 returns 10.
  std::copy(image_path_.begin(), image_path_.end(), buffer);
  buffer[image_path_.size()] = u'\0';
  return static_cast<DWord>(image_path_.size());
}

os::Handle SimServiceManager::open_sc_manager(DWord access) {
  std::lock_guard lock(mutex_);
  if (!injected(ServiceCall::kOpenScManager)) return os::kNullHandle;
  return add_handle(HandleKind::kManager, {}, access);
}

os::Handle SimServiceManager::create_service(os::Handle manager, const os::ServiceConfig& config,
                                             DWord access) {
  std::lock_guard lock(mutex_);
  if (!injected(ServiceCall::kCreateService)) return os::kNullHandle;
  // The handle must be a manager handle; a service or event-source handle also fails with invalid
  // handle.
  if (find(manager, HandleKind::kManager) == nullptr) return fail_handle(os::err::kInvalidHandle);
  if (config.name.empty() || config.image_path.empty()) {
    return fail_handle(os::err::kInvalidParameter);
  }
  // A name that folds to an installed service's key is refused with kServiceExists.
  if (find_service(config.name) != services_.end()) {
    return fail_handle(os::err::kServiceExists);
  }
  // The service is stored with no preshutdown timeout and persisted before any handle is handed
  // out. The handle keeps config.name as the caller spelled it.
  services_[folded_name(config.name)] = InstalledService{config, std::nullopt};
  persist();
  return add_handle(HandleKind::kService, config.name, access);
}

os::Handle SimServiceManager::open_service(os::Handle manager, os::WStringView name,
                                           DWord access) {
  std::lock_guard lock(mutex_);
  if (!injected(ServiceCall::kOpenService)) return os::kNullHandle;
  if (find(manager, HandleKind::kManager) == nullptr) return fail_handle(os::err::kInvalidHandle);
  auto it = find_service(name);
  if (it == services_.end()) return fail_handle(os::err::kServiceDoesNotExist);
  // The handle records the installed service's own name, not the caller's spelling.
  return add_handle(HandleKind::kService, it->second.config.name, access);
}

bool SimServiceManager::delete_service(os::Handle service) {
  std::lock_guard lock(mutex_);
  if (!injected(ServiceCall::kDeleteService)) return false;
  const OpenHandle* open = find(service, HandleKind::kService);
  if (open == nullptr) return fail(os::err::kInvalidHandle);
  // This is the only call that checks the access mask; set_preshutdown_timeout does not.
  if ((open->access & os::service::kDelete) == 0) return fail(os::err::kAccessDenied);
  auto it = find_service(open->name);
  // A service handle outlives the deletion of its service, so a later delete or config change
  // through it fails with 1072.
  if (it == services_.end()) return fail(kErrorServiceMarkedForDelete);
  services_.erase(it);
  persist();
  return true;
}

bool SimServiceManager::set_preshutdown_timeout(os::Handle service, DWord timeout_ms) {
  std::lock_guard lock(mutex_);
  if (!injected(ServiceCall::kChangeConfig)) return false;
  const OpenHandle* open = find(service, HandleKind::kService);
  if (open == nullptr) return fail(os::err::kInvalidHandle);
  auto it = find_service(open->name);
  if (it == services_.end()) return fail(kErrorServiceMarkedForDelete);
  it->second.preshutdown_timeout_ms = timeout_ms;
  persist();
  return true;
}

bool SimServiceManager::close_service_handle(os::Handle handle) {
  std::lock_guard lock(mutex_);
  if (!injected(ServiceCall::kCloseHandle)) return false;
  auto it = handles_.find(handle);
  // The status handle is not in handles_, so closing it fails here too. Event-source handles must
  // go through deregister_event_source instead.
  if (it == handles_.end() || it->second.kind == HandleKind::kEventSource) {
    return fail(os::err::kInvalidHandle);
  }
  handles_.erase(it);
  return true;
}

bool SimServiceManager::dispatch_done() const {
  // The host's dispatcher returns once the process's service has stopped; a
  // service main that returned without ever registering a handler has stopped too.
  if (!main_returned_) return false;
  return status_handle_ == os::kNullHandle ||
         (last_status_ && last_status_->current_state == os::service::kStopped);
}

bool SimServiceManager::start_service_ctrl_dispatcher(
    const std::vector<os::ServiceTableEntry>& table) {
  std::unique_lock lock(mutex_);
  if (!injected(ServiceCall::kStartDispatcher)) return false;
  if (!started_as_service_) return fail(os::err::kFailedServiceControllerConnect);
  // Only the first table entry is run; any further entries are ignored.
  if (table.empty() || !table.front().main) return fail(os::err::kInvalidParameter);
  if (dispatcher_running_) return fail(os::err::kServiceAlreadyRunning);
  dispatcher_running_ = true;
  // Run state is reset so that a second dispatch starts with no status and an empty queue.
  // status_log_ and the service map carry over between runs.
  main_returned_ = false;
  running_name_ = table.front().name;
  last_status_.reset();
  controls_.clear();

  // The service main runs on a thread of its own, started with its name as
  // the only argument; this thread hands it the controls.
  std::thread service_thread([this, entry = table.front()] {
    os::WString argument = entry.name;
    char16_t* argv[] = {argument.data(), nullptr};
    entry.main(1, argv);
    // The flag is set under the mutex, so the notify cannot slip past the loop between its check
    // and its wait.
    std::lock_guard done(mutex_);
    main_returned_ = true;
    changed_.notify_all();
  });
  for (;;) {
    // A queued control wins over completion. Controls sent before the service finished are still
    // delivered before the loop breaks.
    changed_.wait(lock, [&] { return !controls_.empty() || dispatch_done(); });
    if (controls_.empty()) break;
    Control control = std::move(controls_.front());
    controls_.pop_front();
    // The handler is copied and the mutex is released for the call. The handler can then call
    // set_service_status or send_control, which take the same mutex, without deadlocking.
    // handling_ lets wait_idle see a control that is still in flight.
    auto handler = handler_;
    handling_ = true;
    lock.unlock();
    if (handler) handler(control.control, control.event_type,
                         control.data.empty() ? nullptr : control.data.data());
    lock.lock();
    handling_ = false;
    changed_.notify_all();
  }
  // The thread is joined without holding the mutex; by now main_returned_ is set, so the join only
  // waits for the thread to exit.
  lock.unlock();
  service_thread.join();
  lock.lock();
  // Clearing the handler and status handle makes later register and status calls fail until the
  // next dispatch. last_status_ is kept, so wait_for_state still sees the final state.
  dispatcher_running_ = false;
  handler_ = nullptr;
  status_handle_ = os::kNullHandle;
  changed_.notify_all();
  return true;
}

os::Handle SimServiceManager::register_service_ctrl_handler(os::WStringView name,
                                                           os::ServiceHandlerFunction handler) {
  std::lock_guard lock(mutex_);
  if (!injected(ServiceCall::kRegisterHandler)) return os::kNullHandle;
  // The name is matched to the running entry ignoring case. A missing dispatcher, a different name
  // or an empty handler all fail with 1083.
  if (!dispatcher_running_ || !os::equal_ignoring_case(name, running_name_) || !handler) {
    return fail_handle(kErrorServiceNotInExe);
  }
  handler_ = std::move(handler);
  // Registering again replaces the handler but keeps the same status handle for the rest of the
  // run.
  if (status_handle_ == os::kNullHandle) {
    status_handle_ = next_handle_;
    next_handle_ += 8;
  }
  return status_handle_;
}

bool SimServiceManager::set_service_status(os::Handle status_handle,
                                           const os::ServiceStatus& status) {
  std::lock_guard lock(mutex_);
  if (!injected(ServiceCall::kSetStatus)) return false;
  if (status_handle == os::kNullHandle || status_handle != status_handle_) {
    return fail(os::err::kInvalidHandle);
  }
  if (status.current_state < os::service::kStopped || status.current_state > 7) {
    return fail(os::err::kInvalidData);
  }
  // Only accepted statuses are logged. The notify wakes wait_for_state and the dispatch loop,
  // which may end on a stopped status.
  status_log_.push_back(status);
  last_status_ = status;
  changed_.notify_all();
  return true;
}

os::Handle SimServiceManager::register_event_source(os::WStringView source) {
  std::lock_guard lock(mutex_);
  if (!injected(ServiceCall::kRegisterEventSource)) return os::kNullHandle;
  return add_handle(HandleKind::kEventSource, os::WString(source), 0);
}

bool SimServiceManager::report_event(os::Handle source, os::Word type, os::Word category,
                                     DWord event_id, const std::vector<os::WString>& strings) {
  std::lock_guard lock(mutex_);
  if (!injected(ServiceCall::kReportEvent)) return false;
  const OpenHandle* open = find(source, HandleKind::kEventSource);
  if (open == nullptr) return fail(os::err::kInvalidHandle);
  // The entry takes its source name from the handle, not from the caller.
  event_log_.push_back(EventLogEntry{open->name, type, category, event_id, strings});
  return true;
}

bool SimServiceManager::deregister_event_source(os::Handle source) {
  std::lock_guard lock(mutex_);
  if (!injected(ServiceCall::kDeregisterEventSource)) return false;
  if (find(source, HandleKind::kEventSource) == nullptr) return fail(os::err::kInvalidHandle);
  // After removal, report_event on this handle fails with invalid handle.
  handles_.erase(source);
  return true;
}

void SimServiceManager::set_started_as_service(bool started) {
  std::lock_guard lock(mutex_);
  // This is not fault-checked, so tests can always set the flag.
  started_as_service_ = started;
}

DWord SimServiceManager::send_control(DWord control, DWord event_type,
                                      std::vector<std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  // Refused with 1062 when no dispatcher runs, no handler is registered, no status has been
  // reported yet, or the last status is stopped.
  if (!dispatcher_running_ || !handler_ || !last_status_ ||
      last_status_->current_state == os::service::kStopped) {
    return kErrorServiceNotActive;
  }
  const DWord accepted = last_status_->controls_accepted;
  switch (control) {
    // Device events skip both the pending check and the accepted-controls mask.
    case os::service::kControlDeviceEvent:
      break;  // the system's own notices reach every registered handler
    case os::service::kControlPowerEvent:
      // Power events need their accept bit, but they are still queued while the service is
      // pending.
      if ((accepted & os::service::kAcceptPowerEvent) == 0) return kErrorInvalidServiceControl;
      break;
    default:
      // Other controls are refused with 1061 while the service is pending. Stop and preshutdown
      // also need their accept bits; any other control code is queued without a mask check.
      if (is_pending(last_status_->current_state)) return kErrorServiceCannotAcceptControl;
      if (control == os::service::kControlStop && (accepted & os::service::kAcceptStop) == 0) {
        return kErrorInvalidServiceControl;
      }
      if (control == os::service::kControlPreshutdown &&
          (accepted & os::service::kAcceptPreshutdown) == 0) {
        return kErrorInvalidServiceControl;
      }
      break;
  }
  // The control is only queued here; the handler runs later on the dispatcher's thread. Callers
  // that need its effect must follow with wait_idle or wait_for_state.
  controls_.push_back(Control{control, event_type, std::move(data)});
  changed_.notify_all();
  return os::err::kSuccess;
}

void SimServiceManager::wait_idle() {
  std::unique_lock lock(mutex_);
  // This also returns once the dispatcher stops, so a waiter cannot hang after the service is
  // gone.
  changed_.wait(lock, [&] { return (controls_.empty() && !handling_) || !dispatcher_running_; });
}

bool SimServiceManager::wait_for_state(DWord state, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Returns true at once if the last status already matches. That includes the final status kept
  // from a dispatch that has ended.
  return changed_.wait_for(lock, timeout,
                           [&] { return last_status_ && last_status_->current_state == state; });
}

bool SimServiceManager::dispatcher_running() const {
  std::lock_guard lock(mutex_);
  return dispatcher_running_;
}

std::vector<os::ServiceStatus> SimServiceManager::status_log() const {
  std::lock_guard lock(mutex_);
  return status_log_;
}

std::vector<EventLogEntry> SimServiceManager::event_log() const {
  std::lock_guard lock(mutex_);
  return event_log_;
}

std::optional<InstalledService> SimServiceManager::installed(os::WStringView name) const {
  std::lock_guard lock(mutex_);
  auto it = services_.find(folded_name(name));
  if (it == services_.end()) return std::nullopt;
  // Returns a copy, so the caller's value does not follow later changes to the service.
  return it->second;
}

size_t SimServiceManager::open_handle_count() const {
  std::lock_guard lock(mutex_);
  // Counts manager, service and event-source handles; the status handle is never in this map.
  return handles_.size();
}

}  // namespace vorna::sim
