// The LED files' lists read as they stand, with no file or device touched:
// vendor.yaml's vendor folders and an index.yaml's choice among a product's
// files. The machine's facts come from the caller. The YAML library's
// exceptions (a value of the wrong kind) reach the caller, which names the
// file.
#pragma once

#include <functional>
#include <string>

#include <yaml-cpp/yaml.h>

namespace vorna::led {

// What an index.yaml's conditions are matched against.
struct LedMachineFacts {
  // A system attribute by name ("sys_vendor", "product_name", ...): 0, or a
  // negative errno.
  std::function<int(const std::string& name, std::string& value)> sysinfo;
  // The processor's SKU class ("xcc", "mcc", "none"): 0, or a negative errno.
  std::function<int(std::string& sku)> cpu_sku;
  // The processor's brand text.
  std::function<std::string()> cpu_brand;
};

// The folder of vendor.yaml's `vendors` that lists `sys_vendor` (compared
// exactly); of several, the one whose name sorts first. False when none does.
bool led_vendor_dir_in_list(const YAML::Node& vendor_list, const std::string& sys_vendor,
                            std::string& vendor_dir);

// The first entry of index.yaml's `index` whose conditions hold gives
// `product_dir`\<entry>.yaml. The patterns match whole texts, and an entry
// with a pattern that cannot be used is skipped with a warning. 0, -kENOENT
// (nothing holds), or -kEINVAL (the wrong shape, an attribute that cannot be
// read).
int select_led_config_in_index(const YAML::Node& index_file, const LedMachineFacts& facts,
                               const std::string& product_dir, std::string& path);

}  // namespace vorna::led
