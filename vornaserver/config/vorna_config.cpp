/*
 * Loads the process-wide configuration once under the singleton-creation lock and writes it back
 * in deterministic protobuf form. GetInstance parses vorna.conf, rejects newer formats, and
 * upgrades an older format and then an older running version, saving after each upgrade. An empty
 * or missing file yields a fresh message with new UUID halves, saved at once. Any failure after
 * the instance is created clears it through fail_load, so the next call starts over.
 */
#include "vornaserver/config/vorna_config.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <spdlog/spdlog.h>

#include "vornaserver/config/nqn_presence.h"
#include "vornaserver/config/version.h"
#include "vornaserver/base/install_paths.h"
#include "vornaserver/base/process_state.h"
#include "vornaserver/platform/file_util.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/platform/os/errors.h"

namespace vorna {
namespace {

// The cached singleton, set and read only under lock_singleton_creation.
std::shared_ptr<VornaConfig> instance;

// Map entries in key order, so that equal configurations give equal bytes.
bool serialize(const vornapi::VornaConfig& message, std::string* out) {
  out->clear();
  google::protobuf::io::StringOutputStream stream(out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  return message.SerializeToCodedStream(&coded) && !coded.HadError();
}

std::shared_ptr<VornaConfig> fail_load() {
  instance.reset();
  return nullptr;
}

}  // namespace

std::shared_ptr<VornaConfig> VornaConfig::GetInstance() {
  const auto lock = lock_singleton_creation();
  if (instance) return instance;

  const std::int64_t running = ParseRunningVersion();
  // A negative result means the running version text could not be parsed; nothing is cached, so a
  // later call tries again.
  if (running < 0) return nullptr;

  const std::string path = get_conf_path();
  std::string content;
  // A missing file passes this check and is handled like the empty case below; any other read
  // failure ends the load.
  if (const int rc = read_file(path, content, false);
      rc < 0 && rc != os::neg_win_error(os::err::kFileNotFound)) {
    // The Windows error of the failed call, which read_file hands back negated.
    spdlog::error("Failed to open config file {}: {}", path, -rc);
    return nullptr;
  }

  instance = std::make_shared<VornaConfig>();
  // The reset hook clears the cached pointer, so the next GetInstance reloads from the file.
  register_process_reset([] { instance.reset(); });
  auto& config = instance->message_;

  if (content.empty()) {
    config.set_config_ver(kConfigFormat);
    config.set_vorna_ver(static_cast<std::uint64_t>(running));
    config.set_config_epoch(0);
    config.set_uuid_low(RandomUuidHalf());
    config.set_uuid_high(RandomUuidHalf());
    // save_file raises the epoch from 0 to 1, so the first file written carries epoch 1.
    instance->save_file(nullptr);
  } else {
    if (!config.ParseFromString(content)) {
      spdlog::error("Invalid Vorna config file: {}", path);
      return fail_load();
    }
    if (config.config_ver() < kConfigFormat) {
      spdlog::info("Detected config of previous version; upgrade config...");
      if (!instance->UpgradeConfig()) {
        spdlog::error("Failed to upgrade config from version {} to {}", config.config_ver(),
                      kConfigFormat);
        return fail_load();
      }
      // UpgradeConfig leaves config_ver unchanged, so it is set here before saving.
      config.set_config_ver(kConfigFormat);
      instance->save_file(nullptr);
      spdlog::info("VORNA config upgrade done");
    } else if (config.config_ver() > kConfigFormat) {
      spdlog::error("Detected config of newer version; abort...");
      return fail_load();
    } else if (config.uuid_high() == 0 && config.uuid_low() == 0) {
      config.set_uuid_low(RandomUuidHalf());
      config.set_uuid_high(RandomUuidHalf());
    }

    // This runs after any format upgrade, so UpgradeRunningVersion sees format-4 tables; a
    // vorna_ver above the running one is accepted as it is.
    if (config.vorna_ver() < static_cast<std::uint64_t>(running)) {
      spdlog::info("Detected old Vorna version {}; upgrade Vorna version to v{}...",
                   VersionToString(config.vorna_ver()),
                   VersionToString(static_cast<std::uint64_t>(running)));
      if (!instance->UpgradeRunningVersion(nvme_controller_present)) {
        spdlog::error("Failed to upgrade running version from {} to {}",
                      VersionToString(config.vorna_ver()), server_version);
        return fail_load();
      }
      config.set_vorna_ver(static_cast<std::uint64_t>(running));
      instance->save_file(nullptr);
      spdlog::info("VORNA running version upgrade done");
    }
  }

  spdlog::info("Config UUID: {}", instance->UuidString());
  return instance;
}

int VornaConfig::save_file(std::string* bytes) {
  // The epoch is raised before serialising, so the written bytes carry the new epoch; a failure
  // afterwards still leaves the raised epoch in memory.
  message_.set_config_epoch(message_.config_epoch() + 1);
  std::string serialized;
  if (!serialize(message_, &serialized)) {
    spdlog::error("Failed to serialize config");
    return -os::kEIO;
  }
  const std::string path = get_conf_path();
  // A negative write_file result is passed on unchanged.
  if (const int rc = write_file(path, serialized); rc < 0) {
    spdlog::error("Failed to write config to file {}", path);
    return rc;
  }
  // `bytes` receives the serialised form only after a successful write.
  if (bytes != nullptr) *bytes = std::move(serialized);
  return 0;
}

std::string VornaConfig::UuidString() const {
  return vorna::UuidString(message_.uuid_low(), message_.uuid_high());
}

}  // namespace vorna
