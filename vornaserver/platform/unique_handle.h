// Owns one handle of the platform seam and closes it when it goes.
#pragma once

#include <utility>

#include "vornaserver/platform/os/seams.h"

namespace vorna {

// Move-only owner of one os::Handle. A moved-from owner holds kInvalidHandle, so it closes nothing
// when it goes.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(os::Handle handle) : handle_(handle) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, os::kInvalidHandle)) {}
  // A self-move does nothing. Otherwise the held handle is closed before the other's is taken.
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, os::kInvalidHandle);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  os::Handle get() const { return handle_; }
  explicit operator bool() const { return os::is_valid_handle(handle_); }
  // Closes only a valid handle and always leaves the owner invalid, so a second reset or the
  // destructor after it does nothing.
  void reset() {
    if (os::is_valid_handle(handle_)) os::io().close_handle(handle_);
    handle_ = os::kInvalidHandle;
  }

 private:
  os::Handle handle_ = os::kInvalidHandle;
};

}  // namespace vorna
