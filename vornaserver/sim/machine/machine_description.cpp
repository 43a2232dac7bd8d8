/*
 * Turns YAML text into a MachineDescription whose root is a map or null. The text comes from a
 * string, from the file the environment variable names, or from the embedded default; section
 * looks up one top-level key.
 */
#include "vornaserver/sim/machine/machine_description.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vorna::sim {

std::optional<MachineDescription> MachineDescription::parse(const std::string& yaml,
                                                            std::string* error) {
  try {
    YAML::Node root = YAML::Load(yaml);
    // An empty document loads as null and is accepted, describing a machine with every section
    // absent.
    if (!root.IsMap() && !root.IsNull()) {
      if (error) *error = "a machine description is a map of sections";
      return std::nullopt;
    }
    return MachineDescription(root);
  } catch (const YAML::Exception& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
}

std::optional<MachineDescription> MachineDescription::from_environment(std::string* error) {
  const char* path = std::getenv(kMachineEnvVar);
  // Unset and set-but-empty both select the embedded default, with no error.
  if (path == nullptr || *path == '\0') return embedded_default();
  std::ifstream in(path);
  if (!in) {
    if (error) *error = std::string("cannot read ") + path;
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::string reason;
  auto description = parse(text.str(), &reason);
  // The reason is prefixed with the path so the message names the file that failed.
  if (!description && error) *error = std::string(path) + ": " + reason;
  return description;
}

MachineDescription MachineDescription::embedded_default() {
  std::string error;
  auto description = parse(kDefaultMachineYaml, &error);
  // The embedded text is part of the build and tested; it always parses.
  return description ? *description : MachineDescription(YAML::Node(YAML::NodeType::Map));
}

YAML::Node MachineDescription::section(const std::string& name) const {
  // A null root answers every name with an undefined node, the same as an absent section.
  if (!root_.IsMap()) return YAML::Node();
  return root_[name];
}

}  // namespace vorna::sim
