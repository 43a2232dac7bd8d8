// The `devices:` section of a machine description: plain devices of the tree
// (bridges, slots, anything no other part of the machine registers), each with
// its instance id, parent, properties and interfaces.
#pragma once

#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>
#include <vector>

#include "vornaserver/sim/base/description_values.h"
#include "vornaserver/sim/windows/sim_device_tree.h"

namespace vorna::sim {

// Reads the devices of `section`; what is wrong goes to `errors`.
std::vector<SimDeviceSpec> read_devices_section(const YAML::Node& section, DescriptionErrors& errors);

// Adds read devices to `tree`; false with the reason in `error`.
bool add_devices(std::vector<SimDeviceSpec> devices, SimDeviceTree& tree, std::string* error);

// A property by its name in a description ("DeviceDesc", "FriendlyName",
// "LocationInfo", "PDOName", "DriverDesc", "DriverInfPath", "HardwareIds",
// "CompatibleIds", "NumaNode"), with the type that property has.
struct NamedProperty {
  os::DevPropKey key;
  os::DevPropType type;
};
std::optional<NamedProperty> property_by_name(const std::string& name);

// An interface class by name ("disk", "storage_port") or as GUID text.
std::optional<os::Guid> interface_class_by_name(const std::string& text);

}  // namespace vorna::sim
