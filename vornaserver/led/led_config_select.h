// Finding the LED files that fit this machine under the led_conf folder:
// vendor.yaml maps vendor folders to the maker names they serve; a vendor
// folder holds default.yaml, model files and product folders whose
// index.yaml chooses among files by system attributes, CPU SKU class and CPU
// generation. Paths are Windows texts.
#pragma once

#include <string>

#include "vornaserver/platform/vorna_handle.h"

namespace vorna::led {

// The vendor folder serving the maker `sys_vendor` (compared exactly); of
// several, the one whose name sorts first. 0, -kENOENT or -kEIO.
int find_led_vendor_dir(const std::string& sys_vendor, std::string& vendor_dir);

// The vendor's default.yaml (`default_file`) or the model's file: the first
// entry of the vendor folder, in name order, that is a ".yaml" file whose
// stem the model name contains, or a product folder whose name it contains
// (chosen by its index.yaml). 0 with `path` set, or a negative result.
int find_led_config_file(const VornaHandlePtr& handle, std::string& path, bool default_file);

// The first entry of `product_dir`\index.yaml whose conditions hold gives
// `product_dir`\<entry>.yaml; the patterns match whole texts, and an entry
// with a pattern that cannot be used is skipped with a warning. 0, -kENOENT,
// -kEIO or -kEINVAL.
int select_led_config_by_index(const VornaHandlePtr& handle, std::string& path,
                               const std::string& product_dir);

}  // namespace vorna::led
