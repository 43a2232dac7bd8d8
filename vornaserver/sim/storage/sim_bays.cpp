/*
 * Loads and saves the set of pulled device ids in the bays state file. Reading tolerates a missing
 * or empty file and rejects any other shape with a message. Writing rebuilds the whole file text
 * from the set.
 */
#include "vornaserver/sim/storage/sim_bays.h"

#include <yaml-cpp/yaml.h>

#include <system_error>

#include "vornaserver/sim/base/sim_state_file.h"

namespace vorna::sim {

std::optional<std::set<std::string>> read_pulled_devices(const std::filesystem::path& file,
                                                         std::string* error) {
  std::set<std::string> ids;
  std::error_code ec;
  // A missing file, or one whose existence cannot be checked, means nothing is pulled.
  if (!std::filesystem::exists(file, ec)) return ids;
  try {
    const YAML::Node root = YAML::LoadFile(file.string());
    const YAML::Node pulled = root.IsMap() ? root["pulled"] : YAML::Node();
    // An empty file loads as a null root and is accepted. A map must carry `pulled` as a list or
    // left empty.
    if (!root.IsNull() && (!pulled.IsDefined() || !(pulled.IsSequence() || pulled.IsNull()))) {
      if (error) *error = file.string() + ": a list 'pulled' of device ids is expected";
      return std::nullopt;
    }
    // An entry that is not a scalar throws here and is reported through the catch below.
    for (const auto& id : pulled) ids.insert(id.as<std::string>());
  } catch (const YAML::Exception& e) {
    if (error) *error = file.string() + ": " + e.what();
    return std::nullopt;
  }
  return ids;
}

bool write_pulled_devices(const std::filesystem::path& file, const std::set<std::string>& ids) {
  std::string text = "# Devices pulled from their bays; they stay out until plugged back.\npulled:";
  if (ids.empty()) text += " []";
  // The set yields the ids sorted and without duplicates. Each id is written single-quoted, one
  // per line.
  for (const auto& id : ids) text += "\n  - '" + id + "'";
  return write_state_file(file, text);
}

}  // namespace vorna::sim
