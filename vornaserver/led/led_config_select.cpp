#include "vornaserver/led/led_config_select.h"

#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <system_error>
#include <vector>

#include "vornaserver/base/install_paths.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/platform/os/path_mapper.h"
#include "vornaserver/platform/sysinfo.h"
#include "vornaserver/platform/wmi.h"

namespace vorna::led {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kYaml = ".yaml";

// The Windows error a failed folder listing stands for.
os::DWord listing_error(const std::error_code& ec) {
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
    return os::err::kPathNotFound;
  }
  if (ec == std::errc::permission_denied) return os::err::kAccessDenied;
  return os::err::kGenFailure;
}

// The names of a folder's entries in name order, without "." and "..": the
// host lists them in no order of its own, and neither may lead a search out
// of the folder. A negated Windows error when the listing cannot start.
int list_folder(const std::string& folder, std::vector<std::string>& names) {
  std::error_code ec;
  fs::directory_iterator it(os::to_host_path(folder), ec);
  if (ec) {
    const os::DWord error = listing_error(ec);
    spdlog::warn("Failed to open {}: {}", folder, error);
    return -static_cast<int>(error);
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return 0;
}

bool file_exists(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(os::to_host_path(path), ec);
}

// The processor's brand text as the host's management service reports it.
std::string cpu_brand() {
  std::string brand;
  if (wmi_query(u"ROOT\\CIMV2", u"Name", "Win32_Processor", brand) != 0) brand.clear();
  return brand;
}

bool matches_whole(const std::string& text, const std::string& expression) {
  return std::regex_match(text, std::regex(expression, std::regex::ECMAScript));
}

// Whether one index entry's conditions hold: 1, 0, or -kEINVAL when a system
// attribute cannot be read.
int conditions_hold(const VornaHandlePtr& handle, const YAML::Node& conditions) {
  if (const YAML::Node sysinfo = conditions["sysinfo"]; sysinfo.IsDefined()) {
    for (const auto& attribute : sysinfo) {
      const std::string name = attribute.first.as<std::string>();
      std::string value;
      const int rc = get_sysinfo(value, name);
      if (rc != 0) {
        spdlog::warn("Failed to get sysinfo attr {}, {}", name, std::strerror(-rc));
        return -os::kEINVAL;
      }
      if (!matches_whole(value, attribute.second.as<std::string>())) return 0;
    }
  }
  if (const YAML::Node wanted = conditions["cpu_sku"]; wanted.IsDefined()) {
    std::string sku;
    const int rc = get_cpu_sku(handle, sku);
    if (rc != 0) {
      spdlog::debug("Failed to get cpu sku {}", std::strerror(-rc));
    } else if (sku != wanted.as<std::string>()) {
      return 0;
    }
  }
  if (const YAML::Node generation = conditions["cpu_gen"]; generation.IsDefined()) {
    if (!matches_whole(cpu_brand(), generation.as<std::string>())) return 0;
  }
  return 1;
}

}  // namespace

int find_led_vendor_dir(const std::string& sys_vendor, std::string& vendor_dir) {
  const std::string conf_dir = get_led_conf_dir();
  std::error_code ec;
  if (!fs::is_directory(os::to_host_path(conf_dir), ec)) {
    spdlog::info("Missing vendor list in {}", conf_dir);
    return -os::kENOENT;
  }
  const std::string vendor_list = get_led_vendor_conf_path();
  try {
    const YAML::Node root = YAML::LoadFile(os::to_host_path(vendor_list).string());
    if (const YAML::Node vendors = root["vendors"]; vendors.IsDefined()) {
      // std::map: the folders in ascending name order.
      for (const auto& [folder, makers] :
           vendors.as<std::map<std::string, std::vector<std::string>>>()) {
        if (std::find(makers.begin(), makers.end(), sys_vendor) != makers.end()) {
          vendor_dir = folder;
          return 0;
        }
      }
    }
  } catch (const YAML::Exception& e) {
    spdlog::error("Failed to parse {}: {}", vendor_list, e.what());
    return -os::kEIO;
  }
  spdlog::info("Not a LED supported vendor \"{}\"", sys_vendor);
  return -os::kENOENT;
}

int find_led_config_file(const VornaHandlePtr& handle, std::string& path, bool default_file) {
  std::string sys_vendor;
  std::string product_name;
  if (const int rc = get_sysinfo(sys_vendor, "sys_vendor"); rc != 0) return rc;
  if (const int rc = get_sysinfo(product_name, "product_name"); rc != 0) return rc;
  std::string vendor_dir;
  if (const int rc = find_led_vendor_dir(sys_vendor, vendor_dir); rc < 0) return rc;

  const std::string conf_dir = get_led_conf_dir();
  std::vector<std::string> conf_entries;
  if (const int rc = list_folder(conf_dir, conf_entries); rc < 0) return rc;
  if (std::find(conf_entries.begin(), conf_entries.end(), vendor_dir) == conf_entries.end()) {
    return -os::kENOENT;
  }
  const std::string vendor_path = conf_dir + vendor_dir;

  if (default_file) {
    const std::string default_path = vendor_path + "\\default.yaml";
    if (!file_exists(default_path)) return -os::kENOENT;
    path = default_path;
    return 0;
  }

  std::vector<std::string> entries;
  if (const int rc = list_folder(vendor_path, entries); rc < 0) return rc;
  for (const auto& name : entries) {
    const std::string entry_path = vendor_path + "\\" + name;
    std::error_code ec;
    const fs::file_status status = fs::status(os::to_host_path(entry_path), ec);
    if (ec) {
      spdlog::warn("Failed to stat {}: {}", entry_path, ec.message());
      continue;
    }
    if (fs::is_regular_file(status) && name.size() > 4) {
      const std::size_t yaml = name.find(kYaml);
      if (yaml == std::string::npos) continue;
      const std::string stem = name.substr(0, yaml);
      if (stem.empty() || product_name.find(stem) != std::string::npos) {
        path = entry_path;
        return 0;
      }
    } else if (fs::is_directory(status) && product_name.find(name) != std::string::npos) {
      return select_led_config_by_index(handle, path, entry_path);
    }
  }
  return -os::kENOENT;
}

int select_led_config_by_index(const VornaHandlePtr& handle, std::string& path,
                               const std::string& product_dir) {
  const std::string index_path = product_dir + "\\index.yaml";
  if (!file_exists(index_path)) {
    spdlog::warn("Missing index.yaml in {}", product_dir);
    return -os::kENOENT;
  }
  try {
    const YAML::Node root = YAML::LoadFile(os::to_host_path(index_path).string());
    const YAML::Node index = root["index"];
    if (!index.IsDefined()) {
      spdlog::warn("Invalid index.yaml header format in {}", product_dir);
      return -os::kEINVAL;
    }
    if (!index.IsMap()) {
      spdlog::warn("Invalid index.yaml index format in {}", product_dir);
      return -os::kEINVAL;
    }
    for (const auto& entry : index) {
      if (!entry.second.IsMap() || entry.second.size() == 0) {
        spdlog::warn("Invalid index.yaml attribute format in {}", product_dir);
        return -os::kEINVAL;
      }
      const int held = conditions_hold(handle, entry.second);
      if (held < 0) return held;
      if (held == 1) {
        path = product_dir + "\\" + entry.first.as<std::string>() + ".yaml";
        return 0;
      }
    }
  } catch (const YAML::Exception& e) {
    spdlog::error("Failed to parse {}: {}", index_path, e.what());
    return -os::kEIO;
  } catch (const std::regex_error& e) {
    spdlog::error("Failed to parse {}: {}", index_path, e.what());
    return -os::kEIO;
  }
  spdlog::warn("No matched LED config in {}", product_dir);
  return -os::kENOENT;
}

}  // namespace vorna::led
