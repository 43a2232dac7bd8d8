// The machine's own state files below "<root>/sim".
#pragma once

#include <filesystem>
#include <string_view>

namespace vorna::sim {

// Writes `text` aside and renames it over `path`, so a crash never leaves a
// half-written file; false when either step fails (the old file then stays).
bool write_state_file(const std::filesystem::path& path, std::string_view text);

}  // namespace vorna::sim
