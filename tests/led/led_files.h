// Laying out LED files below the case's led_conf folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "vornaserver/base/install_paths.h"
#include "vornaserver/platform/os/path_mapper.h"

namespace vorna::test {

// Writes `text` to led_conf\<relative> (folders separated by '\'); returns
// the file's Windows path.
inline std::string write_led_file(const std::string& relative, const std::string& text) {
  const std::string path = get_led_conf_dir() + relative;
  const auto host = os::to_host_path(path);
  std::filesystem::create_directories(host.parent_path());
  std::ofstream(host) << text;
  return path;
}

inline void make_led_folder(const std::string& relative) {
  std::filesystem::create_directories(os::to_host_path(get_led_conf_dir() + relative));
}

}  // namespace vorna::test
