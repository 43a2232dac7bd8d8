#include <spdlog/spdlog.h>

#include <map>
#include <mutex>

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

}  // namespace

void register_drive_builder(vornapi::PhysicalDriveType type, DriveBuilder builder) {
  auto& table = builder_table();
  const std::lock_guard lock(table.mutex);
  table.builders[type] = std::move(builder);
}

PhysicalDrivePtr create_physical_drive(const DriveServices& services,
                                       const vornapi::PhysicalDriveConfig& config) {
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
