/*
 * Turns the devices section of a description into device specs, and then adds those specs to the
 * device tree. read_devices_section walks each entry and records every problem in errors. It still
 * keeps each spec, so later entries are checked too. Property names and interface classes are
 * resolved through the two lookup functions. add_devices adds the specs in order and stops at the
 * first one the tree rejects.
 */
#include "vornaserver/sim/windows/device_tree_description.h"

#include <set>

#include "vornaserver/sim/base/sim_text.h"

namespace vorna::sim {

std::optional<NamedProperty> property_by_name(const std::string& name) {
  namespace key = os::devpkey;
  namespace type = os::devprop_type;
  // Each name maps to its key and to the type that decides how its value is read below.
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
  // Names must match exactly; a name not in the table gives nullopt.
  for (const auto& [n, p] : kTable) {
    if (name == n) return p;
  }
  return std::nullopt;
}

std::optional<os::Guid> interface_class_by_name(const std::string& text) {
  // The two short names are tried first; any other text must parse as a GUID, otherwise the result
  // is nullopt.
  if (text == "disk") return os::interface_class::kDisk;
  if (text == "storage_port") return os::interface_class::kStoragePort;
  return os::parse_guid(text);
}

std::vector<SimDeviceSpec> read_devices_section(const YAML::Node& section, DescriptionErrors& errors) {
  std::vector<SimDeviceSpec> devices;
  // Both sets span the whole section, so instance ids and interface paths must be unique across
  // all devices, compared in their to_lower form.
  std::set<std::string> instance_ids;
  std::set<std::string> paths;
  read_section_list(section, "devices", errors, [&](DescriptionMap& m, std::size_t) {
    SimDeviceSpec spec;
    spec.instance_id = m.text("instance_id", "");
    m.name(spec.instance_id);
    if (spec.instance_id.empty()) m.fail("needs an instance_id");
    // An empty id is inserted as well, so a second device without an id also reports a duplicate.
    if (!instance_ids.insert(to_lower(spec.instance_id)).second) {
      m.fail("instance_id", "device " + spec.instance_id + " exists already");
    }
    spec.parent = m.text("parent", "");
    spec.present = m.flag("present", true);
    if (const auto cls = m.text("class")) {
      const auto guid = os::parse_guid(*cls);
      if (!guid) m.fail("class", "unreadable class GUID");
      // A class that fails to parse leaves setup_class at its default.
      if (guid) spec.setup_class = *guid;
    }
    m.map("properties", [&](DescriptionMap& properties) {
      for (const auto& entry : properties.keys()) {
        const auto named = property_by_name(entry);
        if (!named) {
          properties.fail("unknown property " + entry);
          continue;
        }
        // The table type chooses the reader. The number and text readers leave the property unset
        // when they yield nothing, while the list case always sets it.
        if (named->type == os::devprop_type::kUint32) {
          if (const auto value = properties.number<std::uint32_t>(entry)) {
            spec.properties[named->key] = PropertyValue::uint32(*value);
          }
        } else if (named->type == os::devprop_type::kStringList) {
          spec.properties[named->key] = PropertyValue::string_list(properties.texts(entry));
        } else if (const auto text = properties.text(entry)) {
          spec.properties[named->key] = PropertyValue::string(*text);
        }
      }
    });
    m.list("interfaces", [&](DescriptionMap& i, std::size_t) {
      const auto cls = interface_class_by_name(i.text("class", ""));
      if (!cls) i.fail("class", "unknown interface class");
      const std::string path = i.text("path", "");
      // An empty path is neither checked nor inserted, so several interfaces may lack a path.
      if (!path.empty() && !paths.insert(to_lower(path)).second) i.fail("path", "interface " + path + " exists already");
      // The interface is pushed even when its class was unknown, because the failure is already
      // recorded; active defaults to true.
      spec.interfaces.push_back(SimInterfaceSpec{cls.value_or(os::Guid{}), path, i.flag("active", true), {}});
    });
    devices.push_back(std::move(spec));
  });
  return devices;
}

bool add_devices(std::vector<SimDeviceSpec> devices, SimDeviceTree& tree, std::string* error) {
  for (auto& spec : devices) {
    std::string reason;
    // add_devices removes no device added before the rejected one; only the first reason is
    // reported, prefixed with the section name.
    if (!tree.add_device(std::move(spec), &reason)) {
      if (error) *error = "section devices: " + reason;
      return false;
    }
  }
  return true;
}

}  // namespace vorna::sim
