/*
 * Finds the LED file for this machine under the led_conf folder. find_led_vendor_dir maps the
 * system vendor to a vendor folder through the vendor list. find_led_config_file checks that the
 * folder is really listed under led_conf, then returns its default.yaml or scans its entries in
 * name order for a model file or product folder that the product name contains. A product folder
 * is passed to select_led_config_by_index, which parses its index.yaml and matches it against
 * machine facts supplied through callbacks. Paths are built as Windows texts with backslashes and
 * mapped to host paths only for filesystem calls; failures come back as negative codes.
 */
#include "vornaserver/led/led_config_select.h"

#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "vornaserver/base/install_paths.h"
#include "vornaserver/led/led_index.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/platform/os/path_mapper.h"
#include "vornaserver/platform/sysinfo.h"

namespace vorna::led {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kYaml = ".yaml";

// The Windows error a failed folder listing stands for.
os::DWord listing_error(const std::error_code& ec) {
  // A missing path and a path that is not a folder both mean there is no folder to list.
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
  // Errors met after the listing has started are not reported; the names gathered so far are still
  // sorted and returned.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  // Sorting makes the first match below deterministic: with "R750.yaml" and a folder "R7", the
  // folder comes first and is taken for a product named "R750".
  std::sort(names.begin(), names.end());
  return 0;
}

bool file_exists(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(os::to_host_path(path), ec);
}

LedMachineFacts machine_facts(const VornaHandlePtr& handle) {
  LedMachineFacts facts;
  // The lambda swaps the argument order, since get_sysinfo takes the value first and the name
  // second.
  facts.sysinfo = [](const std::string& name, std::string& value) {
    return get_sysinfo(value, name);
  };
  // The handle is captured by value, so the facts can be used after this function returns.
  facts.cpu_sku = [handle](std::string& sku) { return get_cpu_sku(handle, sku); };
  facts.cpu_brand = [] { return get_cpu_brand(); };
  return facts;
}

}  // namespace

int find_led_vendor_dir(const std::string& sys_vendor, std::string& vendor_dir) {
  const std::string conf_dir = get_led_conf_dir();
  std::error_code ec;
  // Checking the folder before parsing makes a missing folder read as -kENOENT rather than as a
  // parse failure.
  if (!fs::is_directory(os::to_host_path(conf_dir), ec)) {
    spdlog::info("Missing vendor list in {}", conf_dir);
    return -os::kENOENT;
  }
  const std::string vendor_list = get_led_vendor_conf_path();
  try {
    // A vendor list that cannot be opened also throws a YAML exception and yields -kEIO.
    const YAML::Node root = YAML::LoadFile(os::to_host_path(vendor_list).string());
    if (led_vendor_dir_in_list(root, sys_vendor, vendor_dir)) return 0;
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
  // The folder named by the list must also exist among led_conf's entries, compared by exact name.
  if (std::find(conf_entries.begin(), conf_entries.end(), vendor_dir) == conf_entries.end()) {
    return -os::kENOENT;
  }
  // No separator is added between conf_dir and the vendor folder, unlike the joins below.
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
    // An entry that cannot be inspected is skipped, and the scan goes on.
    const fs::file_status status = fs::status(os::to_host_path(entry_path), ec);
    if (ec) {
      spdlog::warn("Failed to stat {}: {}", entry_path, ec.message());
      continue;
    }
    if (fs::is_regular_file(status) && name.size() > 4) {
      // This is the first ".yaml" anywhere in the name, and the stem is the text before it. For
      // example, "R750.yaml" gives stem "R750", which "PowerEdge R750" contains. A file named just
      // ".yaml" has an empty stem and fits any product.
      const std::size_t yaml = name.find(kYaml);
      if (yaml == std::string::npos) continue;
      const std::string stem = name.substr(0, yaml);
      if (stem.empty() || product_name.find(stem) != std::string::npos) {
        path = entry_path;
        return 0;
      }
    } else if (fs::is_directory(status) && product_name.find(name) != std::string::npos) {
      // The index's result is returned as is; later entries are not tried even when it fails.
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
    // Wrong-kind values thrown while the index is read are reported as a parse failure, -kEIO.
    const YAML::Node root = YAML::LoadFile(os::to_host_path(index_path).string());
    return select_led_config_in_index(root, machine_facts(handle), product_dir, path);
  } catch (const YAML::Exception& e) {
    spdlog::error("Failed to parse {}: {}", index_path, e.what());
    return -os::kEIO;
  }
}

}  // namespace vorna::led
