/*
 * Replaces the state file by writing the text and a newline to "<path>.tmp", then renaming that
 * over the path; false on failure.
 */
#include "vornaserver/sim/base/sim_state_file.h"

#include <fstream>
#include <system_error>

namespace vorna::sim {

bool write_state_file(const std::filesystem::path& path, std::string_view text) {
  const auto temp = path.string() + ".tmp";
  {
    std::ofstream file(temp, std::ios::trunc);
    file << text << '\n';
    if (!file) return false;
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  return !ec;
}

}  // namespace vorna::sim
