/*
 * Implements WmiObject's property and method tables as ordered vectors of name-value pairs,
 * searched by name ignoring case. get, put and get_method only touch entries that already exist
 * and answer WBEM_E_NOT_FOUND otherwise. define and define_method append a missing name at the end
 * or replace an existing one, so a schema has to be built with define before callers can put into
 * it.
 */
#include "vornaserver/platform/os/wmi.h"

#include <algorithm>

namespace vorna::os {
namespace {

// Linear search for the first entry whose name matches ignoring case, or end(); it serves both
// tables because each holds name-first pairs.
template <typename Entries>
auto find_named(Entries& entries, WStringView name) {
  return std::find_if(entries.begin(), entries.end(),
                      [&](const auto& entry) { return equal_ignoring_case(entry.first, name); });
}

}  // namespace

HResult WmiObject::get(WStringView name, WmiValue* value) const {
  const auto it = find_named(properties_, name);
  if (it == properties_.end()) return hr::kWbemNotFound;
  // A null `value` only tests whether the property exists.
  if (value != nullptr) *value = it->second;
  return hr::kOk;
}

HResult WmiObject::put(WStringView name, WmiValue value) {
  const auto it = find_named(properties_, name);
  if (it == properties_.end()) return hr::kWbemNotFound;
  it->second = std::move(value);
  return hr::kOk;
}

HResult WmiObject::get_method(WStringView name, WmiObject* in_parameters) const {
  const auto it = find_named(methods_, name);
  if (it == methods_.end()) return hr::kWbemNotFound;
  // Copy-assigns the stored parameter object, so filling the result never changes the template
  // kept in the class.
  if (in_parameters != nullptr) *in_parameters = it->second;
  return hr::kOk;
}

void WmiObject::define(WString name, WmiValue value) {
  const auto it = find_named(properties_, name);
  if (it != properties_.end()) {
    it->second = std::move(value);
  } else {
    properties_.emplace_back(std::move(name), std::move(value));
  }
}

void WmiObject::define_method(WString name, WmiObject in_parameters) {
  const auto it = find_named(methods_, name);
  if (it != methods_.end()) {
    it->second = std::move(in_parameters);
  } else {
    methods_.emplace_back(std::move(name), std::move(in_parameters));
  }
}

}  // namespace vorna::os
