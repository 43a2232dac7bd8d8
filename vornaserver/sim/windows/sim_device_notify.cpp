/*
 * Simulates device-notification registration. register_device_notification parses a filter buffer
 * into a Registration stored under a freshly issued handle, and unregister_device_notification
 * drops that entry. The constructor subscribes to the device-event source, so each interface
 * arrival or removal passes through deliver and send to the registrations whose interface class
 * matches. raise_driver_event reaches every handle registration. send picks recipients under
 * mutex_ and hands the records to the service manager or the message windows only after releasing
 * it. Power events bypass registrations entirely.
 */
#include "vornaserver/sim/windows/sim_device_notify.h"

#include <cstring>

#include "vornaserver/platform/os/device_broadcast.h"
#include "vornaserver/platform/os/errors.h"

namespace vorna::sim {
namespace {

namespace bc = os::broadcast;

// Reads a T from any offset without needing alignment; the caller must ensure at + sizeof(T) fits
// inside bytes.
template <typename T>
T load(std::span<const std::uint8_t> bytes, std::size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof(T));
  return value;
}

}  // namespace

SimDeviceNotify::SimDeviceNotify(SimDeviceEvents& events, SimServiceManager& services,
                                 SimMessageWindows& windows)
    : events_(events), services_(services), windows_(windows) {
  // The callback captures this, so the destructor has to give back subscription_ before the object
  // goes away.
  subscription_ = events_.subscribe([this](const SimDeviceEvent& event) { deliver(event); });
}

SimDeviceNotify::~SimDeviceNotify() { events_.unsubscribe(subscription_); }

os::Handle SimDeviceNotify::register_device_notification(os::Handle recipient,
                                                         std::span<const std::uint8_t> filter,
                                                         DWord flags) {
  auto refuse = [](DWord error) {
    os::set_last_error(error);
    return os::kNullHandle;
  };
  // A due fault for the register call wins over every validation and fails with that fault's
  // error.
  if (auto code = faults_.take(NotifyCall::kRegister)) return refuse(*code);
  // Flags above the service-handle value are refused; exactly that value later routes delivery to
  // the service manager, and anything lower routes it to a window.
  if (recipient == os::kNullHandle || flags > bc::kNotifyServiceHandle) {
    return refuse(os::err::kInvalidParameter);
  }
  if (filter.size() < sizeof(bc::Header)) return refuse(os::err::kInvalidData);
  const auto size = load<std::uint32_t>(filter, 0);
  const auto type = load<std::uint32_t>(filter, offsetof(bc::Header, device_type));
  Registration registration{recipient, flags, type, {}, os::kNullHandle};
  // The filter's size field must equal the exact struct size for its type, and the buffer must
  // hold that many bytes; anything else, including an unknown type, is invalid data.
  if (type == bc::kDevTypDeviceInterface && size == sizeof(bc::DeviceInterface) &&
      filter.size() >= size) {
    registration.guid = load<os::Guid>(filter, offsetof(bc::DeviceInterface, class_guid));
  } else if (type == bc::kDevTypHandle && size == sizeof(bc::HandleEvent) &&
             filter.size() >= size) {
    registration.handle = load<std::uint64_t>(filter, offsetof(bc::HandleEvent, handle));
    registration.guid = load<os::Guid>(filter, offsetof(bc::HandleEvent, event_guid));
    if (!os::is_valid_handle(registration.handle)) return refuse(os::err::kInvalidHandle);
  } else {
    return refuse(os::err::kInvalidData);
  }
  std::lock_guard lock(mutex_);
  const os::Handle handle = next_handle_;
  // Handles advance by 8 and are never reused, so a stale handle cannot reach a later
  // registration.
  next_handle_ += 8;
  registrations_[handle] = registration;
  return handle;
}

bool SimDeviceNotify::unregister_device_notification(os::Handle notification) {
  if (auto code = faults_.take(NotifyCall::kUnregister)) {
    os::set_last_error(*code);
    return false;
  }
  std::lock_guard lock(mutex_);
  // Unknown or already returned handles fail and are counted for tests.
  if (registrations_.erase(notification) == 0) {
    ++stray_unregistrations_;
    os::set_last_error(os::err::kInvalidHandle);
    return false;
  }
  return true;
}

template <typename Wanted, typename Record>
void SimDeviceNotify::send(DWord event_type, Wanted wanted, Record record_for) {
  struct Delivery {
    os::Handle recipient;
    DWord flags;
    std::vector<std::uint8_t> record;
  };
  // Records are built under the lock but dispatched after it is released, so delivery never runs
  // while mutex_ is held.
  std::vector<Delivery> deliveries;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [handle, r] : registrations_) {
      if (wanted(r)) deliveries.push_back({r.recipient, r.flags, record_for(handle, r)});
    }
  }
  for (auto& d : deliveries) {
    if (d.flags == bc::kNotifyServiceHandle) {
      services_.send_control(os::service::kControlDeviceEvent, event_type, std::move(d.record));
    } else {
      windows_.post_device_change(d.recipient, event_type, std::move(d.record));
    }
  }
}

void SimDeviceNotify::deliver(const SimDeviceEvent& event) {
  // Any event kind other than interface arrival is reported as removal complete.
  const DWord type = event.kind == SimDeviceEvent::Kind::kInterfaceArrival
                         ? bc::kDeviceArrival
                         : bc::kDeviceRemoveComplete;
  send(
      type,
      [&](const Registration& r) {
        return r.device_type == bc::kDevTypDeviceInterface && r.guid == event.interface_class;
      },
      [&](os::Handle, const Registration&) {
        return bc::interface_event(event.interface_class, os::to_wide(event.path));
      });
}

void SimDeviceNotify::raise_driver_event(std::int32_t code, const std::string& nqn) {
  // Every handle registration receives the driver event, whatever handle or GUID it watches; each
  // record carries that registration's watched handle, its own notification handle and its GUID.
  send(
      bc::kCustomEvent, [](const Registration& r) { return r.device_type == bc::kDevTypHandle; },
      [&](os::Handle handle, const Registration& r) {
        return bc::driver_event(r.handle, handle, r.guid, code, nqn);
      });
}

void SimDeviceNotify::raise_power_event(DWord power_event) {
  // Goes straight to the service manager and all windows; registrations play no part.
  services_.send_control(os::service::kControlPowerEvent, power_event);
  windows_.broadcast_power(power_event);
}

size_t SimDeviceNotify::registration_count() const {
  std::lock_guard lock(mutex_);
  return registrations_.size();
}

int SimDeviceNotify::stray_unregistrations() const {
  std::lock_guard lock(mutex_);
  return stray_unregistrations_;
}

}  // namespace vorna::sim
