// What every handle on a simulated storage device shares: a removed device
// fails every call, injected faults come first, and edits of the answer are
// applied last, exactly once per request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "vornaserver/sim/storage/sim_storage_faults.h"
#include "vornaserver/sim/windows/sim_object.h"

namespace vorna::sim {

class StorageHandle : public SimObject {
 public:
  IoResult ioctl(DWord code, const void* in, DWord in_size, void* out, DWord out_size,
                 bool overlapped) final;

 protected:
  explicit StorageHandle(std::shared_ptr<StorageFaults> faults) : faults_(std::move(faults)) {}
  virtual bool present() const = 0;
  virtual IoResult answer(DWord code, const void* in, DWord in_size, void* out,
                          DWord out_size) = 0;
  StorageFaults& faults() { return *faults_; }

 private:
  std::shared_ptr<StorageFaults> faults_;
};

// The property a storage property request names, when the request has one.
std::optional<DWord> requested_property(DWord code, const void* in, DWord in_size);

}  // namespace vorna::sim
