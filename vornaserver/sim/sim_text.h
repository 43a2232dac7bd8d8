// Small text helpers shared by the parts of the simulated machine.
#pragma once

#include <string>

namespace vorna::sim {

// `text` without its trailing blanks: device identity texts are blank padded.
inline std::string trim_trailing_blanks(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace vorna::sim
