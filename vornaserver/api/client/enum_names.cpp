/*
 * Walks a JSON request alongside a message descriptor and reports the first string, in the JSON
 * object's iteration order, that is given for an enumeration field but is neither a value name of
 * that enumeration nor a string of decimal digits. unknown_enum_name resolves each key with
 * field_named and hands single values, list elements and map values to check_value. check_value
 * descends into nested objects by calling unknown_enum_name again. enum_value_names builds the
 * list of names that goes into the report.
 */
#include "vornaserver/api/client/enum_names.h"

namespace vorna::client {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using nlohmann::json;

// JSON names a field by its schema name or by its lowerCamelCase JSON name.
const FieldDescriptor* field_named(const Descriptor& type, const std::string& key) {
  // The schema name is tried first, so a key that is one field's name and another field's JSON
  // name resolves to the former.
  if (const FieldDescriptor* field = type.FindFieldByName(key)) return field;
  for (int i = 0; i < type.field_count(); ++i) {
    if (type.field(i)->json_name() == key) return type.field(i);
  }
  return nullptr;
}

// A value's number written as a string, which JSON parsing takes as well.
bool is_number(const std::string& text) {
  // An optional leading minus is skipped: "42" and "-3" count as numbers, while "" and "-" do not,
  // since no digit is left to check.
  std::size_t digits = text.rfind('-', 0) == 0 ? 1 : 0;
  if (digits == text.size()) return false;
  for (; digits < text.size(); ++digits) {
    if (text[digits] < '0' || text[digits] > '9') return false;
  }
  return true;
}

std::optional<std::string> check_value(const FieldDescriptor& field, const json& value) {
  if (field.cpp_type() == FieldDescriptor::CPPTYPE_ENUM && value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    if (field.enum_type()->FindValueByName(name) != nullptr || is_number(name)) return std::nullopt;
    return "invalid value " + value.dump(-1, ' ', false, json::error_handler_t::replace) + " for " +
           field.enum_type()->name() + "; valid: " + enum_value_names(*field.enum_type());
  }
  if (field.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && value.is_object()) {
    return unknown_enum_name(value, *field.message_type());
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> unknown_enum_name(const json& request, const Descriptor& type) {
  if (!request.is_object()) return std::nullopt;
  for (const auto& [key, value] : request.items()) {
    const FieldDescriptor* field = field_named(type, key);
    if (field == nullptr) continue;
    if (field->is_map()) {
      if (!value.is_object()) continue;
      // Map keys go unchecked; the entry type's value field decides how each value is checked.
      const FieldDescriptor& mapped = *field->message_type()->map_value();
      for (const auto& [entry_key, entry] : value.items()) {
        if (auto found = check_value(mapped, entry)) return found;
      }
    } else if (field->is_repeated()) {
      if (!value.is_array()) continue;
      for (const json& element : value) {
        if (auto found = check_value(*field, element)) return found;
      }
    } else if (auto found = check_value(*field, value)) {
      return found;
    }
  }
  return std::nullopt;
}

std::string enum_value_names(const google::protobuf::EnumDescriptor& type) {
  std::string names;
  for (int i = 0; i < type.value_count(); ++i) {
    if (i > 0) names += ", ";
    names += type.value(i)->name();
  }
  return names;
}

}  // namespace vorna::client
