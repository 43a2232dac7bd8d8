/*
 * Turns a YAML map of key path, then value name, then value into RegistryKeyConfig entries in the
 * map's order. Shape errors are recorded through DescriptionMap into the shared DescriptionErrors
 * instead of stopping the read.
 */
#include "vornaserver/sim/windows/sim_registry_description.h"

#include "vornaserver/platform/os/registry.h"

namespace vorna::sim {

RegistryConfig read_registry_keys(const YAML::Node& node, const std::string& place,
                                  DescriptionErrors& errors) {
  RegistryConfig keys;
  // An absent or null section yields no keys and records no error.
  if (!node || node.IsNull()) return keys;
  DescriptionMap root(node, place, errors);
  if (!node.IsMap()) {
    root.fail("is a map of key paths");
    return keys;
  }
  for (const auto& path : root.keys()) {
    RegistryKeyConfig key{path, {}};
    root.map(path, [&](DescriptionMap& values) {
      for (const auto& name : values.keys()) {
        const YAML::Node value = values.node(name);
        if (value.IsScalar()) {
          std::vector<std::uint8_t> bytes(value.Scalar().begin(), value.Scalar().end());
          // The text is stored with a trailing zero byte, so "abc" takes four bytes.
          bytes.push_back(0);
          key.values.push_back({name, os::reg::kTypeSz, std::move(bytes)});
          continue;
        }
        values.map(name, [&](DescriptionMap& typed) {
          // After recording the error the read goes on, so a map without `dword` still adds a
          // REG_DWORD value of zero.
          if (!typed.has("dword")) typed.fail("a value is a text or {dword: n}");
          const auto dword = typed.number<os::DWord>("dword").value_or(0);
          std::vector<std::uint8_t> bytes;
          // The bytes are little-endian: 0x12345678 is stored as 78 56 34 12.
          for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(dword >> (8 * i)));
          key.values.push_back({name, os::reg::kTypeDword, std::move(bytes)});
        });
      }
    });
    keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace vorna::sim
