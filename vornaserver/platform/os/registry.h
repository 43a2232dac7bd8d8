// Registry values (RegGetValueA, RegCreateKeyExA, RegSetValueExA, RegCloseKey).
// Each call returns a Windows error number (0 on success), as the host's do.
#pragma once

#include <cstdint>
#include <string_view>

#include "vornaserver/platform/os/types.h"

namespace vorna::os {

// An open registry key, or one of the predefined roots.
using RegistryKey = std::uint64_t;
inline constexpr RegistryKey kHkeyLocalMachine = 0x80000002;

namespace reg {
inline constexpr DWord kTypeSz = 1;
inline constexpr DWord kTypeDword = 4;
// RegGetValue flags.
inline constexpr DWord kRestrictSz = 0x00000002;
inline constexpr DWord kRestrictDword = 0x00000018;  // RRF_RT_REG_DWORD
inline constexpr DWord kSubkeyWow6464 = 0x00010000;   // RRF_SUBKEY_WOW6464KEY
// RegCreateKeyEx options, access rights and dispositions.
inline constexpr DWord kOptionNonVolatile = 0;
inline constexpr DWord kQueryValue = 0x0001;
inline constexpr DWord kSetValue = 0x0002;
inline constexpr DWord kCreatedNewKey = 1;
inline constexpr DWord kOpenedExistingKey = 2;
}  // namespace reg

inline constexpr DWord kErrorUnsupportedType = 1630;

class Registry {
 public:
  virtual ~Registry() = default;
  // Reads value `name` of `subkey` below `key`. With `data` null only `*size`
  // is filled; a buffer that is too small gives ERROR_MORE_DATA with the size
  // needed; a value of a type the flags exclude gives ERROR_UNSUPPORTED_TYPE.
  virtual DWord get_value(RegistryKey key, std::string_view subkey, std::string_view name,
                          DWord flags, DWord* type, void* data, DWord* size) = 0;
  // Opens `subkey` below `key`, creating it (and its parents) when missing.
  virtual DWord create_key(RegistryKey key, std::string_view subkey, DWord options,
                           DWord access, RegistryKey* result, DWord* disposition) = 0;
  // Writes value `name` of an open key (opened with set-value access).
  virtual DWord set_value(RegistryKey key, std::string_view name, DWord type, const void* data,
                          DWord size) = 0;
  virtual DWord close_key(RegistryKey key) = 0;
};

}  // namespace vorna::os
