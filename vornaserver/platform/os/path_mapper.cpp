/*
 * Maps Windows paths to host paths below one root. The root is a process-wide override, or else
 * $VORNA_ROOT, or else kDefaultRoot; a mutex guards the override.
 */
#include "vornaserver/platform/os/path_mapper.h"

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace vorna::os {
namespace {

std::mutex root_mutex;
std::optional<std::filesystem::path> root_override;

bool is_separator(char c) { return c == '\\' || c == '/'; }

// Appends a Windows relative path to `base`, one component at a time.
std::filesystem::path append_components(std::filesystem::path base, std::string_view rest) {
  std::string part;
  for (char c : rest) {
    if (is_separator(c)) {
      // Empty parts from leading or doubled separators are dropped, so "\x" never becomes the
      // host's absolute "/x".
      if (!part.empty()) base /= part;
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  if (!part.empty()) base /= part;
  // A trailing separator names a folder: keep it so callers can append names.
  if (!rest.empty() && is_separator(rest.back())) base /= "";
  return base;
}

}  // namespace

std::filesystem::path system_root() {
  std::lock_guard lock(root_mutex);
  if (root_override) return *root_override;
  // An empty $VORNA_ROOT counts as unset.
  const char* env = std::getenv("VORNA_ROOT");
  return (env != nullptr && *env != '\0') ? std::filesystem::path(env)
                                          : std::filesystem::path(kDefaultRoot);
}

void set_system_root(const std::filesystem::path& root) {
  std::lock_guard lock(root_mutex);
  root_override = root;
}

std::filesystem::path to_host_path(std::string_view p) {
  const auto root = system_root();
  if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') {
    const char drive = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
    // "d:\data" gives drive 'D', then "<root>/D:/data"; "C:" alone maps to the root itself.
    auto base = drive == 'C' ? root : root / std::string{drive, ':'};
    return append_components(base, p.substr(2));
  }
  return append_components(root, p);
}

}  // namespace vorna::os
