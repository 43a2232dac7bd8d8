// The kernel driver's handle: an owner of one native handle shared by
// everyone that talks to the driver, and the openers that find and open it.
#pragma once

#include <memory>
#include <string>

#include "vornaserver/platform/os/types.h"

namespace vorna {

class VornaHandle {
 public:
  virtual os::Handle handle() const = 0;
  virtual ~VornaHandle() = default;
};

// Owns a native handle and closes it when the last holder lets go.
class VornaWinHandle final : public VornaHandle {
 public:
  explicit VornaWinHandle(os::Handle native) : native_(native) {}
  ~VornaWinHandle() override;
  VornaWinHandle(const VornaWinHandle&) = delete;
  VornaWinHandle& operator=(const VornaWinHandle&) = delete;

  os::Handle handle() const override { return native_; }

 private:
  os::Handle native_;
};

using VornaHandlePtr = std::shared_ptr<VornaHandle>;

VornaHandlePtr make_win_handle(std::unique_ptr<VornaWinHandle> handle);

// The native handle behind `h`, or kInvalidHandle when there is none.
os::Handle native_handle(const VornaHandlePtr& h);

// Finds the driver's storage-port interface ("Vorna Virtual NVMe Controller")
// and opens it for overlapped I/O; empty on failure (logged).
VornaHandlePtr open_kernel_interface();

// Opens a device path for synchronous I/O; empty on failure (logged).
VornaHandlePtr open_device_handle(const std::string& path);

}  // namespace vorna
