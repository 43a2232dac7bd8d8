// Hands the decoded device events to the service core. The sink holds the
// service weakly: the run body owns it, and an event that arrives while the
// service is being released finds nothing to call.
#pragma once

#include <memory>
#include <string>

#include "vornaserver/core/vorna_service.h"
#include "vornaserver/host/device_events.h"

namespace vorna {

class ServiceEventSink final : public DeviceEventSink {
 public:
  explicit ServiceEventSink(std::weak_ptr<VornaService> service) : service_(std::move(service)) {}

  void handle_driver_event(std::int32_t code, const std::string& nqn) override {
    if (auto s = service_.lock()) s->handle_driver_event(code, nqn);
  }
  void handle_disk_added(const std::string& path) override {
    if (auto s = service_.lock()) s->handle_disk_added(path);
  }
  void handle_disk_removed(const std::string& path) override {
    if (auto s = service_.lock()) s->handle_disk_removed(path);
  }
  void handle_nvme_subsys_added(const std::string& id) override {
    if (auto s = service_.lock()) s->handle_nvme_subsys_added(id);
  }

 private:
  std::weak_ptr<VornaService> service_;
};

}  // namespace vorna
