// Enumeration values in a JSON request, checked by name against the schema,
// so that a misspelt one is answered with the names that would do.
#pragma once

#include <google/protobuf/descriptor.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vorna::client {

// The first string in `request` that stands for a value of an enumeration
// field of `type` (nested messages, lists and map values included) and names
// none of its values, told as
//   invalid value "RAID5" for DriveGroupMode; valid: DGM_UNKNOWN, DGM_RAID0, …
// Nothing when every such name is known.
std::optional<std::string> unknown_enum_name(const nlohmann::json& request,
                                             const google::protobuf::Descriptor& type);

// The names of `type`'s values in the schema's order, joined by ", ".
std::string enum_value_names(const google::protobuf::EnumDescriptor& type);

}  // namespace vorna::client
