// The process-wide collector of changed resource kinds. Whoever changes a
// resource marks its kind; once a second the asynchronous service's notifier
// thread pushes everything marked since the last push, as one notice, to every
// attached listener (one per streaming client).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vornaserver/api/proto/vornaapi_async.pb.h"

namespace vorna {

// One client of the change stream. The notifier calls OnResourceChange while
// it holds its own mutex, so a listener must never call into the notifier
// while holding a lock that OnResourceChange takes.
class ResourceUpdateListener {
 public:
  virtual ~ResourceUpdateListener() = default;
  virtual void OnResourceChange(vornapi::ResourceChangeInfo info) = 0;
  // Cancels the listener's call; the notifier itself never calls it.
  virtual void Cancel() = 0;
};

class ResourceUpdateNotifier {
 public:
  // The process-wide notifier, created on first use. Its reset is registered
  // with the process cleaner.
  static std::shared_ptr<ResourceUpdateNotifier> GetInstance();

  ResourceUpdateNotifier() = default;
  ResourceUpdateNotifier(const ResourceUpdateNotifier&) = delete;
  ResourceUpdateNotifier& operator=(const ResourceUpdateNotifier&) = delete;

  // Marks each kind as changed; a kind already marked stays marked once.
  // Safe from any thread, also under the service mutex: it waits at most for
  // one push, never for a client.
  void NotifyChange(const std::vector<vornapi::ResourceType>& types);

  // A listener is not owned. Once RemoveListener has returned it is never
  // called again and may be destroyed.
  void AddListener(ResourceUpdateListener* listener);
  void RemoveListener(ResourceUpdateListener* listener);
  // How many listeners are attached now.
  std::size_t ListenerCount();

 private:
  friend void ResourceNotifier(ResourceUpdateNotifier& notifier);

  // Guards both sets and is held for a whole push.
  std::mutex mutex_;
  std::set<ResourceUpdateListener*> listeners_;
  std::set<vornapi::ResourceType> pending_;
};

// One push: when any kind is marked, every attached listener gets its own copy
// of one notice listing the marked kinds in ascending order; then nothing is
// marked. Called by the notifier thread only.
void ResourceNotifier(ResourceUpdateNotifier& notifier);

// The schema name of a kind ("VORNA_PD" ... "SERVICE_STATUS"). A number that
// names no kind throws std::invalid_argument("Unknown ResourceType.").
std::string ResourceTypeName(int type);

}  // namespace vorna
