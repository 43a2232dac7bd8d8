// Reading the special patterns of a LED file.
#pragma once

#include <yaml-cpp/yaml.h>

#include "vornaserver/api/proto/vornaapi_public.pb.h"

namespace vorna::led {

// `special_pattern`: pattern name -> list of steps, each a one-key map
// {pwr|attn: [state, ms]}. Durations round up to a multiple of 125 ms; a
// pattern longer than 1000 ms, or with a step of another shape, is dropped
// with a warning and leaves the configuration's entry as it was. Every
// accepted pattern replaces the entry of its pattern. The YAML library's
// exceptions (a duration that is no integer) reach the caller.
void parse_special_patterns(vornapi::LedConfig& config, const YAML::Node& node);

}  // namespace vorna::led
