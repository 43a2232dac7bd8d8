#include <map>
#include <mutex>

#include "vornaserver/drives/drive_kinds.h"
#include "vornaserver/drives/vorna_physical_drive.h"

namespace vorna {
namespace {

struct BuilderTable {
  std::mutex mutex;
  std::map<int, DriveBuilder> builders;
};

BuilderTable& builder_table() {
  static BuilderTable table;
  return table;
}

// Set while the platform's kinds register themselves, which goes through
// register_drive_builder on this thread.
thread_local bool registering_kinds = false;

// The platform's kinds are in the table before the first drive is built or
// any other builder is registered, so a later registration replaces them.
void ensure_platform_kinds() {
  static std::once_flag once;
  std::call_once(once, [] {
    registering_kinds = true;
    register_drive_kinds();
    registering_kinds = false;
  });
}

}  // namespace

void register_drive_builder(vornapi::PhysicalDriveType type, DriveBuilder builder) {
  if (!registering_kinds) ensure_platform_kinds();
  auto& table = builder_table();
  const std::lock_guard lock(table.mutex);
  table.builders[type] = std::move(builder);
}

PhysicalDrivePtr create_physical_drive(const DriveServices& services,
                                       const vornapi::PhysicalDriveConfig& config) {
  ensure_platform_kinds();
  DriveBuilder builder;
  {
    auto& table = builder_table();
    const std::lock_guard lock(table.mutex);
    const auto it = table.builders.find(config.pd_type());
    if (it == table.builders.end()) return nullptr;
    builder = it->second;
  }
  return builder(services, config);
}

}  // namespace vorna
