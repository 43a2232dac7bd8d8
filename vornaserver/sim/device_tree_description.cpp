/*
 * Reads the devices section of a YAML description into a SimDeviceTree. load_devices walks each
 * entry and translates property names through property_by_name and their values through
 * property_from_yaml. It maps interface classes through interface_class_by_name and then hands the
 * finished spec to the tree. The first problem stops loading, with a reason prefixed "devices: ".
 */
#include "vornaserver/sim/device_tree_description.h"

namespace vorna::sim {

std::optional<NamedProperty> property_by_name(const std::string& name) {
  namespace key = os::devpkey;
  namespace type = os::devprop_type;
  // Names match exactly and case-sensitively; a name not listed yields nullopt, and load_devices
  // then refuses the device.
  static const std::pair<const char*, NamedProperty> kTable[] = {
      {"DeviceDesc", {key::kDeviceDesc, type::kString}},
      {"FriendlyName", {key::kFriendlyName, type::kString}},
      {"LocationInfo", {key::kLocationInfo, type::kString}},
      {"PDOName", {key::kPdoName, type::kString}},
      {"DriverDesc", {key::kDriverDesc, type::kString}},
      {"DriverInfPath", {key::kDriverInfPath, type::kString}},
      {"HardwareIds", {key::kHardwareIds, type::kStringList}},
      {"CompatibleIds", {key::kCompatibleIds, type::kStringList}},
      {"NumaNode", {key::kNumaNode, type::kUint32}},
  };
  for (const auto& [n, p] : kTable) {
    if (name == n) return p;
  }
  return std::nullopt;
}

PropertyValue property_from_yaml(os::DevPropType type, const YAML::Node& node) {
  if (type == os::devprop_type::kUint32) return PropertyValue::uint32(node.as<std::uint32_t>());
  // A string list accepts a lone scalar as a one-item list; any type other than uint32 and string
  // list is read as a string.
  if (type == os::devprop_type::kStringList) {
    std::vector<std::string> items;
    if (node.IsSequence()) {
      for (const auto& item : node) items.push_back(item.as<std::string>());
    } else {
      items.push_back(node.as<std::string>());
    }
    return PropertyValue::string_list(items);
  }
  return PropertyValue::string(node.as<std::string>());
}

std::optional<os::Guid> interface_class_by_name(const std::string& text) {
  if (text == "disk") return os::interface_class::kDisk;
  if (text == "storage_port") return os::interface_class::kStoragePort;
  // Apart from the two short names, the text must be a GUID that parse_guid accepts.
  return os::parse_guid(text);
}

bool load_devices(const YAML::Node& section, SimDeviceTree& tree, std::string* error) {
  auto refuse = [&](std::string reason) {
    if (error) *error = "devices: " + std::move(reason);
    return false;
  };
  // An absent section is not an error and adds nothing.
  if (!section) return true;
  if (!section.IsSequence()) return refuse("a list of devices is expected");
  try {
    for (const auto& node : section) {
      SimDeviceSpec spec;
      // Missing keys fall back to defaults: empty instance id and parent, present true. An
      // interface's path likewise defaults to empty and its active flag to true.
      spec.instance_id = node["instance_id"].as<std::string>("");
      spec.parent = node["parent"].as<std::string>("");
      spec.present = node["present"].as<bool>(true);
      if (node["class"]) {
        auto guid = os::parse_guid(node["class"].as<std::string>());
        if (!guid) return refuse(spec.instance_id + ": unreadable class GUID");
        spec.setup_class = *guid;
      }
      if (const auto properties = node["properties"]) {
        for (const auto& entry : properties) {
          const auto name = entry.first.as<std::string>();
          const auto named = property_by_name(name);
          if (!named) return refuse(spec.instance_id + ": unknown property " + name);
          spec.properties[named->key] = property_from_yaml(named->type, entry.second);
        }
      }
      if (const auto interfaces = node["interfaces"]) {
        for (const auto& i : interfaces) {
          const auto cls = interface_class_by_name(i["class"].as<std::string>(""));
          if (!cls) return refuse(spec.instance_id + ": unknown interface class");
          spec.interfaces.push_back(
              SimInterfaceSpec{*cls, i["path"].as<std::string>(""), i["active"].as<bool>(true), {}});
        }
      }
      std::string reason;
      // Devices before a refused one are already in the tree, since each is added as soon as it is
      // read.
      if (!tree.add_device(std::move(spec), &reason)) return refuse(reason);
    }
  } catch (const YAML::Exception& e) {
    return refuse(e.what());
  }
  return true;
}

}  // namespace vorna::sim
