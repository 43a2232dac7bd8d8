// The bays a device was pulled from: a controller or disk that left its bay
// stays out, across restarts of the machine too, until it is plugged back.
// Kept in the machine's state as "<state>/bays.yaml": `pulled:` and the
// device ids, one a line.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace vorna::sim {

// The ids the file names; an empty set when there is no file. nullopt with
// `error` set when the file cannot be read as such a list.
std::optional<std::set<std::string>> read_pulled_devices(const std::filesystem::path& file,
                                                         std::string* error);

// Writes the ids aside and renames them over `file`; false when it cannot.
bool write_pulled_devices(const std::filesystem::path& file, const std::set<std::string>& ids);

}  // namespace vorna::sim
