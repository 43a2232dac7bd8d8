// Small text helpers shared by the parts of the simulated machine.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

#include "vornaserver/platform/os/types.h"

namespace vorna::sim {

// `text` without its trailing blanks: device identity texts are blank padded.
inline std::string trim_trailing_blanks(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

inline std::string to_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

inline std::string to_upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A Windows path in the form two names of one file compare equal in: lower
// case, backslashes only.
inline std::string folded_windows_path(std::string_view path) {
  std::string text = to_lower(path);
  for (auto& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

// A wide name in the form two names the host takes as one compare equal in:
// ASCII letters in lower case.
inline os::WString folded_name(os::WStringView name) {
  os::WString out(name);
  for (auto& c : out) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + (u'a' - u'A'));
  }
  return out;
}

}  // namespace vorna::sim
