/*
 * Keeps an in-memory registry of keys, each with named typed values, stored by upper-cased path so
 * lookups ignore letter case while the first spelling is kept for display and persistence. Open
 * key handles map to a stored path and an access mask; get_value and create_key resolve a handle
 * plus subkey to a path, and set_value writes through an open handle. Calls that create keys or
 * change values rewrite the state file as YAML, and load prefers that file over the seed keys.
 */
#include "vornaserver/sim/windows/sim_registry.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "vornaserver/platform/byte_layout.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/sim/base/sim_state_file.h"

namespace vorna::sim {
namespace {

constexpr const char* kLocalMachine = "HKEY_LOCAL_MACHINE";

std::string fold(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim_separators(std::string_view path) {
  while (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  return path;
}

// "HKLM\x" and "HKEY_LOCAL_MACHINE\x" name the same key.
std::string canonical_path(std::string_view path) {
  path = trim_separators(path);
  const auto slash = path.find('\\');
  const auto root = fold(path.substr(0, slash));
  std::string rest = slash == std::string_view::npos ? "" : std::string(path.substr(slash));
  if (root == "HKLM" || root == kLocalMachine) return kLocalMachine + rest;
  return std::string(path);
}

// The value types a RegGetValue restriction lets through.
bool type_allowed(DWord flags, DWord type) {
  // Each listed type has one restriction bit; flags 0x12 let through string and DWORD values, and
  // any other type passes only when all low 16 bits are set.
  switch (type) {
    case os::reg::kTypeSz: return (flags & 0x2) != 0;
    case os::reg::kTypeDword: return (flags & 0x10) != 0;
    case 3: return (flags & 0x8) != 0;  // REG_BINARY
    default: return (flags & 0xFFFF) == 0xFFFF;
  }
}

std::vector<std::uint8_t> dword_bytes(DWord value) {
  std::vector<std::uint8_t> bytes(4);
  // Four little-endian bytes: 5 becomes 05 00 00 00.
  layout::store_le(bytes.data(), value, bytes.size());
  return bytes;
}

DWord dword_of(const std::vector<std::uint8_t>& bytes) {
  return static_cast<DWord>(layout::load_le(bytes.data(), 4));
}

}  // namespace

bool SimRegistry::load(const RegistryConfig& seed_keys, std::string* error) {
  std::lock_guard lock(mutex_);
  keys_.clear();
  // The seed keys apply only when no state file exists; once one does, it alone defines the
  // registry.
  if (!std::filesystem::exists(state_file_)) {
    seed(seed_keys);
    return true;
  }
  YAML::Node persisted;
  try {
    persisted = YAML::LoadFile(state_file_.string());
  } catch (const YAML::Exception& e) {
    if (error) *error = state_file_.string() + ": " + e.what();
    return false;
  }
  DescriptionErrors errors;
  const auto keys = read_registry_keys(persisted, state_file_.string(), errors);
  // Only the first description error is reported, and keys_ is left empty on any failure.
  if (errors.any()) {
    if (error) *error = errors.first();
    return false;
  }
  seed(keys);
  return true;
}

void SimRegistry::seed(const RegistryConfig& keys) {
  for (const auto& key : keys) {
    const auto path = canonical_path(key.path);
    ensure_key(path);
    for (const auto& value : key.values) put(path, value.name, value.type, value.data);
  }
}

void SimRegistry::persist() const {
  YAML::Emitter out;
  out << YAML::BeginMap;
  for (const auto& [folded, key] : keys_) {
    out << YAML::Key << key.path << YAML::Value;
    // A key with no values is still written, as a null, so the key itself stays in the file.
    if (key.values.empty()) {
      out << YAML::Null;
      continue;
    }
    out << YAML::BeginMap;
    for (const auto& value : key.values) {
      out << YAML::Key << value.name << YAML::Value;
      // Four-byte DWORDs are written as a flow map such as {dword: 5}; every other value is
      // written as text cut at its first NUL, so abc followed by a NUL becomes abc.
      if (value.type == os::reg::kTypeDword && value.data.size() == 4) {
        out << YAML::Flow << YAML::BeginMap << YAML::Key << "dword" << YAML::Value
            << dword_of(value.data)
            << YAML::EndMap;
      } else {
        std::string text(value.data.begin(), value.data.end());
        text = text.substr(0, text.find('\0'));
        out << text;
      }
    }
    out << YAML::EndMap;
  }
  out << YAML::EndMap;
  write_state_file(state_file_, out.c_str());
}

DWord SimRegistry::injected(RegistryStep step) {
  // With no armed fault this yields success, so callers return at once only when a code was
  // injected, before any argument check.
  return faults_.take_or(step, os::err::kSuccess);
}

std::optional<std::string> SimRegistry::resolve(os::RegistryKey key,
                                                std::string_view subkey) const {
  std::string base;
  // Only the predefined local-machine key and handles from create_key resolve; any other handle
  // gives nullopt, which callers report as an invalid handle.
  if (key == os::kHkeyLocalMachine) {
    base = kLocalMachine;
  } else if (auto it = open_.find(key); it != open_.end()) {
    base = it->second.path;
  } else {
    return std::nullopt;
  }
  subkey = trim_separators(subkey);
  // Separators around the subkey are trimmed, and an empty subkey names the key itself.
  return subkey.empty() ? base : base + "\\" + std::string(subkey);
}

SimRegistry::Key& SimRegistry::ensure_key(const std::string& path) {
  auto [it, inserted] = keys_.try_emplace(fold(path));
  // The first spelling of a path is kept; later spellings that fold the same reuse the entry.
  if (inserted) it->second.path = path;
  return it->second;
}

SimRegistry::Key* SimRegistry::find_key(std::string_view path) {
  auto it = keys_.find(fold(path));
  return it == keys_.end() ? nullptr : &it->second;
}

const SimRegistry::Key* SimRegistry::find_key(std::string_view path) const {
  auto it = keys_.find(fold(path));
  return it == keys_.end() ? nullptr : &it->second;
}

void SimRegistry::put(const std::string& path, std::string_view name, DWord type,
                      std::vector<std::uint8_t> data) {
  auto& key = ensure_key(path);
  const auto folded = fold(name);
  auto it = std::find_if(key.values.begin(), key.values.end(),
                         [&](const Value& v) { return fold(v.name) == folded; });
  // Value names match without regard to case; a match keeps its stored name and takes the new type
  // and data.
  if (it == key.values.end()) {
    key.values.push_back(Value{std::string(name), type, std::move(data)});
  } else {
    it->type = type;
    it->data = std::move(data);
  }
}

DWord SimRegistry::get_value(os::RegistryKey key, std::string_view subkey, std::string_view name,
                             DWord flags, DWord* type, void* data, DWord* size) {
  std::lock_guard lock(mutex_);
  if (const DWord error = injected(RegistryStep::kGetValue)) return error;
  // A restriction with no type bits set is rejected before the key is looked up.
  if ((flags & 0xFFFF) == 0) return os::err::kInvalidParameter;
  if (data != nullptr && size == nullptr) return os::err::kInvalidParameter;
  const auto path = resolve(key, subkey);
  if (!path) return os::err::kInvalidHandle;
  const Key* found = find_key(*path);
  if (found == nullptr) return os::err::kFileNotFound;
  const auto folded = fold(name);
  auto it = std::find_if(found->values.begin(), found->values.end(),
                         [&](const Value& v) { return fold(v.name) == folded; });
  if (it == found->values.end()) return os::err::kFileNotFound;
  if (!type_allowed(flags, it->type)) return os::kErrorUnsupportedType;
  if (type) *type = it->type;
  const auto needed = static_cast<DWord>(it->data.size());
  // A null buffer is a size query: with size given, it receives the byte count and the call
  // succeeds.
  if (data == nullptr) {
    if (size) *size = needed;
    return os::err::kSuccess;
  }
  // Too small a buffer copies nothing: for a DWORD and *size 2, *size becomes 4 and the call
  // returns more-data.
  if (*size < needed) {
    *size = needed;
    return os::err::kMoreData;
  }
  std::memcpy(data, it->data.data(), needed);
  *size = needed;
  return os::err::kSuccess;
}

DWord SimRegistry::create_key(os::RegistryKey key, std::string_view subkey, DWord options,
                              DWord access, os::RegistryKey* result, DWord* disposition) {
  std::lock_guard lock(mutex_);
  if (const DWord error = injected(RegistryStep::kCreateKey)) return error;
  if (result == nullptr || options != os::reg::kOptionNonVolatile) {
    return os::err::kInvalidParameter;
  }
  const auto path = resolve(key, subkey);
  if (!path) return os::err::kInvalidHandle;
  const bool existed = find_key(*path) != nullptr;
  // The state file is rewritten only when the key is new; reopening an existing key leaves it
  // alone.
  if (!existed) {
    ensure_key(*path);
    persist();
  }
  const auto handle = next_handle_++;
  // The open handle records the stored spelling of the path, not the one asked for, and the
  // requested access mask, which set_value checks.
  open_[handle] = OpenKey{find_key(*path)->path, access};
  *result = handle;
  if (disposition) {
    *disposition = existed ? os::reg::kOpenedExistingKey : os::reg::kCreatedNewKey;
  }
  return os::err::kSuccess;
}

DWord SimRegistry::set_value(os::RegistryKey key, std::string_view name, DWord type,
                             const void* data, DWord size) {
  std::lock_guard lock(mutex_);
  if (const DWord error = injected(RegistryStep::kSetValue)) return error;
  auto it = open_.find(key);
  if (it == open_.end()) {
    // The predefined root is never open for writing, so values cannot be set directly on it.
    return key == os::kHkeyLocalMachine ? os::err::kAccessDenied : os::err::kInvalidHandle;
  }
  if ((it->second.access & os::reg::kSetValue) == 0) return os::err::kAccessDenied;
  if (type == os::reg::kTypeDword && size != 4) return os::err::kInvalidParameter;
  if (data == nullptr && size != 0) return os::err::kInvalidParameter;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  put(it->second.path, name, type, std::vector<std::uint8_t>(bytes, bytes + size));
  // Each accepted write is logged as key path, backslash, value name, and the whole registry is
  // persisted.
  writes_.push_back(it->second.path + "\\" + std::string(name));
  persist();
  return os::err::kSuccess;
}

DWord SimRegistry::close_key(os::RegistryKey key) {
  std::lock_guard lock(mutex_);
  return open_.erase(key) == 1 ? os::err::kSuccess : os::err::kInvalidHandle;
}

// These path-based helpers bypass handles, access checks and injected faults.
void SimRegistry::set_dword(std::string_view key_path, std::string_view name, DWord value) {
  std::lock_guard lock(mutex_);
  put(canonical_path(key_path), name, os::reg::kTypeDword, dword_bytes(value));
  persist();
}

std::optional<DWord> SimRegistry::dword(std::string_view key_path, std::string_view name) const {
  std::lock_guard lock(mutex_);
  const Key* key = find_key(canonical_path(key_path));
  if (key == nullptr) return std::nullopt;
  const auto folded = fold(name);
  for (const auto& v : key->values) {
    if (fold(v.name) != folded) continue;
    // A name that matches with any other type or size gives nullopt rather than searching on.
    if (v.type != os::reg::kTypeDword || v.data.size() != 4) return std::nullopt;
    return dword_of(v.data);
  }
  return std::nullopt;
}

void SimRegistry::remove_value(std::string_view key_path, std::string_view name) {
  std::lock_guard lock(mutex_);
  Key* key = find_key(canonical_path(key_path));
  // A missing key leaves the state file untouched; an existing key is persisted even when no value
  // matched.
  if (key == nullptr) return;
  const auto folded = fold(name);
  std::erase_if(key->values, [&](const Value& v) { return fold(v.name) == folded; });
  persist();
}

size_t SimRegistry::open_key_count() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

std::vector<std::string> SimRegistry::write_log() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

}  // namespace vorna::sim
