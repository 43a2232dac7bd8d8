// Hidden message windows and their thread's message queue (RegisterClassW,
// CreateWindowExW, GetMessageW, DispatchMessageW, PostMessageW,
// PostQuitMessage, DefWindowProcW, DestroyWindow).
#pragma once

#include <cstdint>
#include <functional>

#include "vornaserver/platform/os/types.h"

namespace vorna::os {

namespace window_message {
inline constexpr DWord kDestroy = 0x0002;
inline constexpr DWord kQuit = 0x0012;
inline constexpr DWord kPowerBroadcast = 0x0218;
inline constexpr DWord kDeviceChange = 0x0219;
}  // namespace window_message

inline constexpr DWord kWsThickFrame = 0x00040000;

struct WindowMessage {
  Handle window = kNullHandle;
  DWord message = 0;
  std::uintptr_t wparam = 0;
  std::intptr_t lparam = 0;
};

using WindowProcedure = std::function<std::intptr_t(Handle window, DWord message,
                                                    std::uintptr_t wparam, std::intptr_t lparam)>;

class MessageWindows {
 public:
  virtual ~MessageWindows() = default;
  // False with the last error set (1410 when the class exists).
  virtual bool register_class(WStringView class_name, WindowProcedure procedure) = 0;
  // A top-level window of the class, never shown, owned by the calling
  // thread; null on failure.
  virtual Handle create_window(WStringView class_name, DWord style) = 0;
  // The calling thread's next message: 1, 0 for the quit message, -1 on failure.
  // The data a message points at stays valid until this thread's next call.
  virtual int get_message(WindowMessage* message) = 0;
  // Calls the window's procedure with the message; its result.
  virtual std::intptr_t dispatch_message(const WindowMessage& message) = 0;
  // Queues a message for the thread that owns `window`.
  virtual bool post_message(Handle window, DWord message, std::uintptr_t wparam,
                            std::intptr_t lparam) = 0;
  // Queues the quit message for the calling thread.
  virtual void post_quit_message(int exit_code) = 0;
  virtual std::intptr_t def_window_proc(Handle window, DWord message, std::uintptr_t wparam,
                                        std::intptr_t lparam) = 0;
  virtual bool destroy_window(Handle window) = 0;
};

}  // namespace vorna::os
