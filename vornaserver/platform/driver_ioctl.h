// The one way a request reaches the kernel driver: its code and input record
// wrapped in the service-request envelope, sent as the miniport's service
// device control on an overlapped handle, and waited for when it goes pending.
#pragma once

#include <cstdint>
#include <span>

#include "vornaserver/platform/os/types.h"

namespace vorna {

// Nonzero on success; 0 on failure with the Windows error in `*error`.
// `returned`, when given, receives the number of output bytes the driver
// wrote, so callers that read a value can refuse a short answer.
int driver_ioctl(os::Handle handle, std::uint32_t code, const void* in, std::uint32_t in_length,
                 void* out, std::uint32_t out_length, os::DWord* error,
                 os::DWord* returned = nullptr);

// driver_ioctl over byte spans (an empty span passes no buffer). With
// `whole_output` the driver must fill all of `out`: a shorter answer fails
// with ERROR_INVALID_DATA, so nobody reads a value the driver never wrote.
bool driver_request(os::Handle handle, std::uint32_t code, std::span<const std::uint8_t> in,
                    std::span<std::uint8_t> out, os::DWord* error, bool whole_output = false);

}  // namespace vorna
