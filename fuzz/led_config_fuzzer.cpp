// Feeds arbitrary text, as a LED file under led_conf could hold it, to the
// three readers of those files: a vendor's or model's LED file, vendor.yaml's
// vendor list and an index.yaml's choice (its conditions matched against a
// fixed machine). A file that does not parse, or holds a value of the wrong
// kind, is refused with the YAML library's exception, as the file readers
// catch it; anything else escaping is a finding.
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "vornaserver/led/led_config_file.h"
#include "vornaserver/led/led_index.h"

namespace {

vorna::led::LedMachineFacts fixed_machine() {
  vorna::led::LedMachineFacts facts;
  facts.sysinfo = [](const std::string& name, std::string& value) {
    if (name == "sys_vendor") {
      value = "Acme Servers";
    } else if (name == "product_name") {
      value = "GX-200 aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    } else if (name == "unreadable") {
      return -5;
    } else {
      value = "2.1.0";
    }
    return 0;
  };
  facts.cpu_sku = [](std::string& sku) {
    sku = "xcc";
    return 0;
  };
  facts.cpu_brand = [] { return std::string("Fuzzing Processor Gen4 @ 2.10GHz"); };
  return facts;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // LED files are a few kilobytes; larger inputs only slow the search.
  if (size > 16384) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception&) {
    return 0;
  }
  static const vorna::led::LedMachineFacts machine = fixed_machine();
  for (const bool default_mode : {true, false}) {
    try {
      vornapi::LedConfig config;
      vorna::led::read_led_config(config, root, default_mode);
    } catch (const YAML::Exception&) {
    }
  }
  try {
    std::string folder;
    vorna::led::led_vendor_dir_in_list(root, "Acme Servers", folder);
  } catch (const YAML::Exception&) {
  }
  try {
    std::string path;
    vorna::led::select_led_config_in_index(root, machine, "C:\\led_conf\\acme\\GX", path);
  } catch (const YAML::Exception&) {
  }
  return 0;
}
