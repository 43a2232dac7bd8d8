/*
 * Reads the `wmi` section of a machine description into a `WmiConfig` that `SimWmi::load` installs
 * later. Each key except `ipmi` is a namespace, each of its keys a class, and each class a list of
 * property maps, one per instance. A scalar property becomes wide text, a map becomes a typed
 * value, and a null leaves a default value. Problems are reported through `DescriptionMap::fail`
 * without stopping the walk.
 */
#include "vornaserver/sim/windows/sim_wmi_description.h"

#include <fmt/format.h>

namespace vorna::sim {
namespace {

constexpr const char* kIpmiKey = "ipmi";

// One typed value: a map with one key naming its type.
os::WmiValue read_typed(DescriptionMap& typed) {
  const auto keys = typed.keys();
  if (keys.size() != 1) {
    typed.fail("a value is a text or a one-key map of its type");
    return std::monostate{};
  }
  const std::string& type = keys.front();
  if (type == "boolean") return typed.flag(type, false);
  if (type == "uint8") return typed.number<std::uint8_t>(type, 0);
  if (type == "sint32") return typed.number<std::int32_t>(type, 0);
  if (type == "sint64") return typed.number<std::int64_t>(type, 0);
  if (type == "bytes") return typed.numbers<std::uint8_t>(type);
  typed.fail(fmt::format("unknown value type '{}'", type));
  return std::monostate{};
}

IpmiConfig read_ipmi(DescriptionMap& ipmi) {
  IpmiConfig config;
  ipmi.list("replies", [&](DescriptionMap& row, std::size_t) {
    IpmiReplyConfig reply;
    reply.request = row.numbers<std::uint8_t>("request");
    // The request must hold at least the network function and the command. A shorter row is still
    // added after the error is recorded.
    if (reply.request.size() < 2) row.fail("request", "needs a network function and a command");
    reply.completion = row.number<std::uint8_t>("completion", 0);
    reply.response = row.numbers<std::uint8_t>("response");
    config.replies.push_back(std::move(reply));
  });
  return config;
}

}  // namespace

WmiConfig read_wmi_section(const YAML::Node& section, DescriptionErrors& errors) {
  WmiConfig config;
  read_section_map(section, "wmi", errors, [&](DescriptionMap& namespaces) {
    for (const auto& ns_name : namespaces.keys()) {
      if (ns_name == kIpmiKey) {
        // Set before the map is read, so an `ipmi` key gives the machine a driver even when its
        // `replies` are empty or unreadable.
        config.ipmi.emplace();
        namespaces.map(ns_name, [&](DescriptionMap& ipmi) { config.ipmi = read_ipmi(ipmi); });
        continue;
      }
      // Names stay narrow here and are widened by `SimWmi::load`.
      WmiNamespaceConfig ns{ns_name, {}};
      namespaces.map(ns_name, [&](DescriptionMap& classes) {
        for (const auto& class_name : classes.keys()) {
          WmiClassConfig cls{class_name, {}};
          classes.list(class_name, [&](DescriptionMap& properties, std::size_t) {
            os::WmiObject instance(os::to_wide(class_name));
            for (const auto& property : properties.keys()) {
              const YAML::Node value = properties.node(property);
              os::WmiValue read;
              if (value.IsScalar()) {
                read = os::to_wide(value.Scalar());
              } else if (!value.IsNull()) {
                properties.map(property, [&](DescriptionMap& typed) { read = read_typed(typed); });
              }
              instance.define(os::to_wide(property), std::move(read));
            }
            cls.instances.push_back(std::move(instance));
          });
          ns.classes.push_back(std::move(cls));
        }
      });
      config.namespaces.push_back(std::move(ns));
    }
  });
  return config;
}

}  // namespace vorna::sim
