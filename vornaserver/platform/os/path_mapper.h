// The one place that knows where Windows paths live on this host: the system
// drive "C:\" is the folder $VORNA_ROOT (default /var/lib/vornaserver).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vorna::os {

inline constexpr const char* kDefaultRoot = "/var/lib/vornaserver";

// The host folder standing for "C:\". Read from $VORNA_ROOT unless a machine set it.
std::filesystem::path system_root();
// Overrides the root for this process (tests give every case its own).
void set_system_root(const std::filesystem::path& root);

// "C:\Program Files\x", "C:/Program Files/x" and a rootless "\Program Files\x"
// all map below system_root(); another drive letter D maps below "<root>/D:";
// a path with no drive and no leading separator stays relative to the root.
std::filesystem::path to_host_path(std::string_view windows_path);

}  // namespace vorna::os
