// The simulated machine's registry: keys of typed values, seeded from the
// `registry` section of the machine description and kept in
// "<root>/sim/registry.yaml", so a value the server writes is still there when
// the machine is built again on the same root.
#pragma once

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vornaserver/platform/os/registry.h"
#include "vornaserver/sim/faults/faults.h"
#include "vornaserver/sim/windows/sim_registry_description.h"

namespace vorna::sim {

using os::DWord;

enum class RegistryStep { kGetValue, kCreateKey, kSetValue };

inline constexpr FaultName<RegistryStep> kRegistryFaultNames[] = {
    {"get_value", RegistryStep::kGetValue},
    {"create_key", RegistryStep::kCreateKey},
    {"set_value", RegistryStep::kSetValue},
};

class SimRegistry final : public os::Registry {
 public:
  explicit SimRegistry(std::filesystem::path state_file) : state_file_(std::move(state_file)) {}

  // Reads the persisted registry when there is one, else seeds it from the
  // description's keys; false with the reason when the persisted one is unreadable.
  bool load(const RegistryConfig& seed, std::string* error);

  DWord get_value(os::RegistryKey key, std::string_view subkey, std::string_view name,
                  DWord flags, DWord* type, void* data, DWord* size) override;
  DWord create_key(os::RegistryKey key, std::string_view subkey, DWord options, DWord access,
                   os::RegistryKey* result, DWord* disposition) override;
  DWord set_value(os::RegistryKey key, std::string_view name, DWord type, const void* data,
                  DWord size) override;
  DWord close_key(os::RegistryKey key) override;

  // The machine's side; `key_path` is a full path below a root.
  void set_dword(std::string_view key_path, std::string_view name, DWord value);
  std::optional<DWord> dword(std::string_view key_path, std::string_view name) const;
  void remove_value(std::string_view key_path, std::string_view name);

  // A step that a fault is due on fails with its Windows error.
  Faults<RegistryStep, DWord>& faults() { return faults_; }
  // Keys opened and not yet closed.
  size_t open_key_count() const;
  // Writes made through set_value, in order ("<key path>\<name>").
  std::vector<std::string> write_log() const;

 private:
  struct Value {
    std::string name;
    DWord type = 0;
    std::vector<std::uint8_t> data;
  };
  struct Key {
    std::string path;
    std::vector<Value> values;
  };
  struct OpenKey {
    std::string path;
    DWord access = 0;
  };
  // Callers hold the mutex.
  DWord injected(RegistryStep step);
  // The full path of `subkey` below `key`, or nullopt for a key that is no root nor open.
  std::optional<std::string> resolve(os::RegistryKey key, std::string_view subkey) const;
  Key& ensure_key(const std::string& path);
  Key* find_key(std::string_view path);
  const Key* find_key(std::string_view path) const;
  void put(const std::string& path, std::string_view name, DWord type,
           std::vector<std::uint8_t> data);
  void seed(const RegistryConfig& keys);
  void persist() const;

  std::filesystem::path state_file_;
  mutable std::mutex mutex_;
  std::map<std::string, Key> keys_;  // by folded path
  std::map<os::RegistryKey, OpenKey> open_;
  os::RegistryKey next_handle_ = 0x1000;
  Faults<RegistryStep, DWord> faults_;
  std::vector<std::string> writes_;
};

}  // namespace vorna::sim
