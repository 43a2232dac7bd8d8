// Build constants the version and ping requests answer with; the ping
// constant is shared with every client that checks whom it talks to.
#pragma once

#include <cstdint>

namespace vorna {

inline constexpr std::uint32_t kPingConstant = 0x56524e41;
inline constexpr std::int32_t kServerGpuType = 7;
inline constexpr char kProductLine[] = "Brindlemoor SE";

}  // namespace vorna
