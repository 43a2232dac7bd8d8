/*
 * Parses vornaserver.conf into flat "section-key" entries and keeps them in a mutex-guarded map
 * seeded from built-in defaults. VornaServerConfig builds the defaults, copies them into a new
 * ServerOptionStore, then overlays the file once in its constructor. A read failure is only
 * logged, so the defaults remain in force. Lookups lower-case the stored value and accept only
 * "true" or "1".
 */
#include "vornaserver/config/server_options.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>

#include "vornaserver/base/install_paths.h"
#include "vornaserver/platform/file_util.h"

namespace vorna {
namespace {

IniSections builtin_defaults() {
  return {{"global",
           {
               {"enable_ssl", "false"},
               {"root_ca", "/etc/vorna/ssl/ca.crt"},
               {"server_crt", "/etc/vorna/ssl/server.crt"},
               {"server_key", "/etc/vorna/ssl/server.key"},
               {"enable_ctlr_breaker", "false"},
               {"target_ctlr_id", "0"},
               {"intel_auto_dblfwd", "false"},
               {"all_auto_dblfwd", "false"},
               {"tcc", "true"},
               {"hags", "true"},
               {"adaptive_gpu_kernel", "true"},
               {"hold_pd_handle", "true"},
           }}};
}

// Section "global" and key "tcc" give "global-tcc"; keys read before any header get a leading
// dash, as in "-tcc".
std::string option_key(const std::string& section, const std::string& key) {
  return section + "-" + key;
}

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

bool ParseIni(const std::string& path, IniValues& out) {
  std::string text;
  if (read_file(path, text, true) != 0) return false;

  std::string section;
  size_t start = 0;
  // Looping while start <= size still reads a last line that has no line break; a CRLF yields an
  // empty piece between CR and LF, which is skipped.
  while (start <= text.size()) {
    const size_t end = std::min(text.find_first_of("\r\n", start), text.size());
    std::string line = text.substr(start, end - start);
    start = end + 1;
    // Whitespace is removed even inside values: "name = a b" becomes key "name" with value "ab".
    line.erase(std::remove_if(line.begin(), line.end(), is_space), line.end());
    if (line.empty() || line.front() == '#') continue;
    // A header sets the section for all later lines; "[]" makes it empty.
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    const size_t eq = line.find('=');
    // eq == 0 drops lines such as "=x" that have no key.
    if (eq == std::string::npos || eq == 0) continue;
    out.emplace(option_key(section, line.substr(0, eq)), line.substr(eq + 1));
  }
  return true;
}

ServerOptionStore::ServerOptionStore(IniSections defaults) {
  for (auto& [section, keys] : defaults) {
    for (auto& [key, value] : keys) values_[option_key(section, key)] = std::move(value);
  }
}

bool ServerOptionStore::LoadFile(const std::string& path) {
  std::lock_guard lock(mutex_);
  IniValues parsed;
  if (!ParseIni(path, parsed)) return false;
  // File values replace the defaults, and keys found only in the file are added.
  for (auto& [key, value] : parsed) values_[key] = std::move(value);
  return true;
}

bool ServerOptionStore::GetBool(const std::string& section, const std::string& key) const {
  std::string value;
  {
    std::lock_guard lock(mutex_);
    const auto it = values_.find(option_key(section, key));
    if (it != values_.end()) value = it->second;
  }
  // Lower-casing covers ASCII letters only, so "TRUE" matches but other spellings outside A-Z are
  // left as they are.
  for (char& c : value) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return value == "true" || value == "1";
}

VornaServerConfig::VornaServerConfig()
    : defaults_(builtin_defaults()), store_(std::make_unique<ServerOptionStore>(defaults_)) {
  if (!store_->LoadFile(get_server_conf_path())) {
    spdlog::debug("[VornaServerConfig] fail to load config");
  }
}

bool VornaServerConfig::GetGlobalBool(const std::string& key) const {
  return store_->GetBool("global", key);
}

std::unique_ptr<VornaServerConfig> LoadServerOptions() {
  return std::make_unique<VornaServerConfig>();
}

}  // namespace vorna
