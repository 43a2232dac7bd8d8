// Entry points for the drive code: is a self-encrypting drive locked, and
// unlock its global locking range with the drive's key. Each call reads the
// drive afresh and keeps nothing.
#pragma once

#include <cstdint>
#include <string>

#include "vornaserver/platform/vorna_handle.h"

namespace vorna {

// 0 with `locked` set, or -EACCES (logged) when Level 0 Discovery fails.
int sed_check_locked(const VornaHandlePtr& handle, std::uint32_t block_id, bool& locked);

// 0 when the drive is not locked or has been unlocked; -EACCES (logged) otherwise.
int sed_unlock(const VornaHandlePtr& handle, std::uint32_t block_id, const std::string& key);

}  // namespace vorna
