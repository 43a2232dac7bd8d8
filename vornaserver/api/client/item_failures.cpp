/*
 * Finds the per-item results that report a failure anywhere in a reply by walking its set message
 * fields through reflection. failed_items starts collect with an empty path. collect hands each
 * set submessage, or each list element, to look_at with a path such as "pds[2]". look_at records a
 * failure for an item result with a nonzero code, or else recurses with the path and a dot.
 * identity_of names each failure from its id-like integers and name-like strings, and the path
 * stands in when it finds none.
 */
#include "vornaserver/api/client/item_failures.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string_view>
#include <vector>

namespace vorna::client {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

bool is_integer(const FieldDescriptor& field) {
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_INT64:
    case FieldDescriptor::CPPTYPE_UINT32:
    case FieldDescriptor::CPPTYPE_UINT64:
      return true;
    default:
      return false;
  }
}

// Null counts as not single, so a FindFieldByName result can be passed without a check.
bool is_single(const FieldDescriptor* field) { return field != nullptr && !field->is_repeated(); }

std::int64_t integer_of(const Message& message, const FieldDescriptor& field) {
  const Reflection& reflection = *message.GetReflection();
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return reflection.GetInt32(message, &field);
    case FieldDescriptor::CPPTYPE_INT64:
      return reflection.GetInt64(message, &field);
    case FieldDescriptor::CPPTYPE_UINT32:
      return reflection.GetUInt32(message, &field);
    default:
      return static_cast<std::int64_t>(reflection.GetUInt64(message, &field));
  }
}

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool names_by_number(const FieldDescriptor& field) {
  // For instance an integer "id" or "drive_id" qualifies, while "guid" does not, since it lacks
  // the underscore.
  return is_integer(field) && field.name() != "code" && (field.name() == "id" || ends_with(field.name(), "_id"));
}

bool names_by_text(const FieldDescriptor& field) {
  // For instance a string "reqname", "guid", "path" or "dev_path" qualifies; "error_message" never
  // does, so the failure text is not taken for the item's name.
  return field.cpp_type() == FieldDescriptor::CPPTYPE_STRING && field.name() != "error_message" &&
         (field.name() == "reqname" || field.name() == "guid" || ends_with(field.name(), "path"));
}

// The item's ids (a negative one stands for none), then the names it was
// asked for by (`reqname`) and found under, a name told once.
std::string identity_of(const Message& item) {
  const Descriptor& type = *item.GetDescriptor();
  std::vector<std::string> parts;
  std::vector<std::string> told;
  auto add_text = [&](const FieldDescriptor& field) {
    const std::string text = item.GetReflection()->GetString(item, &field);
    // Empty strings are skipped, and a text already told under another field is dropped, so a
    // reqname "nvme9" and a path "nvme9" yield one part.
    if (text.empty() || std::find(told.begin(), told.end(), text) != told.end()) return;
    told.push_back(text);
    parts.push_back(field.name() + " " +
                    nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  };
  for (int i = 0; i < type.field_count(); ++i) {
    const FieldDescriptor& field = *type.field(i);
    if (field.is_repeated() || !names_by_number(field)) continue;
    // Ids come first, in declaration order: id 0 gives "id 0", while a negative id adds nothing.
    if (const std::int64_t id = integer_of(item, field); id >= 0) parts.push_back(field.name() + " " + std::to_string(id));
  }
  // reqname goes before the other names, so the loop below finds its text already told and does
  // not repeat it.
  if (const FieldDescriptor* asked = type.FindFieldByName("reqname"); is_single(asked) && names_by_text(*asked)) {
    add_text(*asked);
  }
  for (int i = 0; i < type.field_count(); ++i) {
    const FieldDescriptor& field = *type.field(i);
    if (!field.is_repeated() && names_by_text(field)) add_text(field);
  }
  std::string identity;
  for (const std::string& part : parts) identity += (identity.empty() ? "" : ", ") + part;
  return identity;
}

// Declared ahead because look_at and collect call each other.
void collect(const Message& message, const std::string& path, std::vector<ItemFailure>* failures);

void look_at(const Message& element, const std::string& where, std::vector<ItemFailure>* failures) {
  const Descriptor& type = *element.GetDescriptor();
  if (!is_item_result(type)) {
    collect(element, where + ".", failures);
    return;
  }
  const std::int64_t code = integer_of(element, *type.FindFieldByName("code"));
  // A successful item is dropped without descending into it: messages inside an item result are
  // not searched.
  if (code == 0) return;
  std::string identity = identity_of(element);
  failures->push_back(ItemFailure{
      .item = identity.empty() ? where : std::move(identity),
      .code = code,
      .message = element.GetReflection()->GetString(element, type.FindFieldByName("error_message")),
  });
}

void collect(const Message& message, const std::string& path, std::vector<ItemFailure>* failures) {
  const Reflection& reflection = *message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // Unset submessages are thus never visited, and failures come out in field number order, then
  // list position.
  reflection.ListFields(message, &fields);  // the set ones, by number
  for (const FieldDescriptor* field : fields) {
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    const std::string name = path + field->name();
    if (!field->is_repeated()) {
      look_at(reflection.GetMessage(message, field), name, failures);
      continue;
    }
    const int count = reflection.FieldSize(message, field);
    for (int i = 0; i < count; ++i) {
      look_at(reflection.GetRepeatedMessage(message, field, i), name + "[" + std::to_string(i) + "]", failures);
    }
  }
}

}  // namespace

bool is_item_result(const Descriptor& type) {
  const FieldDescriptor* code = type.FindFieldByName("code");
  const FieldDescriptor* message = type.FindFieldByName("error_message");
  return is_single(code) && is_integer(*code) && is_single(message) &&
         message->cpp_type() == FieldDescriptor::CPPTYPE_STRING;
}

std::vector<ItemFailure> failed_items(const Message& reply) {
  std::vector<ItemFailure> failures;
  collect(reply, "", &failures);
  return failures;
}

}  // namespace vorna::client
