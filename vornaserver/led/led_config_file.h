// Reading one LED file (a vendor's default.yaml or a model's file) into a
// LedConfig. The model's file is read on top of the default one.
#pragma once

#include <string>

#include <yaml-cpp/yaml.h>

#include "vornaserver/api/proto/vornaapi_public.pb.h"

namespace vorna::led {

// Reads the file at the Windows path `path`. Every top-level setting is
// written whether the file has it or not (missing: empty text, false, 0);
// `led_bdf` entries are appended; `led_state` is read when the file's
// `use_conf_addr` is true and `led_pattern` when its `use_conf_pattern` is,
// a missing value as 0 or OFF; `special_pattern` entries replace those of the
// same pattern; `reset_pattern_before_set` is cleared when missing. A key
// with no value reads as the text "null". Outside `default_mode` every
// missing key but the last two is logged. 0, or -kEIO when the file cannot
// be read or parsed (what was read before stays in `config`).
int read_led_config_file(vornapi::LedConfig& config, const std::string& path, bool default_mode);

// The same reading of a file already loaded; the YAML library's exceptions (a
// value of the wrong kind) reach the caller.
void read_led_config(vornapi::LedConfig& config, const YAML::Node& root, bool default_mode);

}  // namespace vorna::led
