// The description of a simulated machine: YAML, from the file named by
// $VORNA_MACHINE or the embedded default machine. Each part of the simulated
// machine reads its own top-level section.
#pragma once

#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>

namespace vorna::sim {

inline constexpr const char* kMachineEnvVar = "VORNA_MACHINE";

class MachineDescription {
 public:
  // Parses YAML text; on failure returns nullopt with the reason in `error`.
  static std::optional<MachineDescription> parse(const std::string& yaml, std::string* error);
  // The file named by $VORNA_MACHINE when set, else the embedded default.
  static std::optional<MachineDescription> from_environment(std::string* error);
  static MachineDescription embedded_default();

  const YAML::Node& root() const { return root_; }
  // A top-level section; an undefined node when absent.
  YAML::Node section(const std::string& name) const;

 private:
  explicit MachineDescription(YAML::Node root) : root_(std::move(root)) {}
  YAML::Node root_;
};

// The text of the embedded default machine (generated from default_machine.yaml).
extern const char* const kDefaultMachineYaml;

}  // namespace vorna::sim
