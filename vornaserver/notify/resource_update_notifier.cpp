#include "vornaserver/notify/resource_update_notifier.h"

#include <spdlog/spdlog.h>

#include <stdexcept>

#include "vornaserver/base/process_state.h"

namespace vorna {
namespace {

std::mutex creation_mutex;
std::shared_ptr<ResourceUpdateNotifier> instance;  // guarded by creation_mutex

}  // namespace

std::shared_ptr<ResourceUpdateNotifier> ResourceUpdateNotifier::GetInstance() {
  std::shared_ptr<ResourceUpdateNotifier> created;
  {
    std::lock_guard<std::mutex> lock(creation_mutex);
    if (instance) return instance;
    instance = std::make_shared<ResourceUpdateNotifier>();
    created = instance;
  }
  // Registered once the creation mutex is released: the cleaner calls its
  // callbacks under its own mutex and this reset takes the creation mutex, so
  // taking the two here in the other order could deadlock.
  register_process_reset([] {
    std::lock_guard<std::mutex> lock(creation_mutex);
    instance.reset();
  });
  return created;
}

void ResourceUpdateNotifier::NotifyChange(const std::vector<vornapi::ResourceType>& types) {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.insert(types.begin(), types.end());
}

void ResourceUpdateNotifier::AddListener(ResourceUpdateListener* listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  listeners_.insert(listener);
  spdlog::debug("[ResourceUpdateNotifier] Listener added.");
}

void ResourceUpdateNotifier::RemoveListener(ResourceUpdateListener* listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  listeners_.erase(listener);
  spdlog::debug("[ResourceUpdateNotifier] Listener removed.");
}

std::size_t ResourceUpdateNotifier::ListenerCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return listeners_.size();
}

void ResourceNotifier(ResourceUpdateNotifier& notifier) {
  std::lock_guard<std::mutex> lock(notifier.mutex_);
  if (notifier.pending_.empty()) return;
  vornapi::ResourceChangeInfo info;
  for (vornapi::ResourceType type : notifier.pending_) info.add_types(type);  // a set: ascending
  for (ResourceUpdateListener* listener : notifier.listeners_) listener->OnResourceChange(info);
  notifier.pending_.clear();
}

std::string ResourceTypeName(int type) {
  if (!vornapi::ResourceType_IsValid(type)) throw std::invalid_argument("Unknown ResourceType.");
  return vornapi::ResourceType_Name(static_cast<vornapi::ResourceType>(type));
}

}  // namespace vorna
