// The server-option store: a few switches an administrator may set in
// vornaserver.conf without touching the configuration, over built-in defaults.
// Built on demand by the code that asks; it sees the file as it was then.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vorna {

// Section name -> (key -> value).
using IniSections = std::map<std::string, std::map<std::string, std::string>>;
// "section-key" -> value.
using IniValues = std::map<std::string, std::string>;

// Reads the INI-like file at `path` into `out` under "section-key" keys. Lines
// split at CR and LF, every whitespace character removed, "#" lines and lines
// without a "=" after their first character ignored; the first occurrence of a
// key wins, also over what `out` already holds. False when the file cannot be read.
bool ParseIni(const std::string& path, IniValues& out);

class ServerOptionStore {
 public:
  explicit ServerOptionStore(IniSections defaults);

  // Overlays the options of the file at `path`; false (and nothing changed)
  // when it cannot be read.
  bool LoadFile(const std::string& path);
  // True when the value, lower-cased, is exactly "true" or "1"; a key that is
  // not there reads as false.
  bool GetBool(const std::string& section, const std::string& key) const;

 private:
  mutable std::mutex mutex_;
  IniValues values_;
};

class VornaServerConfig {
 public:
  // The built-in defaults of section "global", overlaid with vornaserver.conf.
  VornaServerConfig();

  bool GetGlobalBool(const std::string& key) const;
  const IniSections& defaults() const { return defaults_; }

 private:
  IniSections defaults_;
  std::unique_ptr<ServerOptionStore> store_;
};

// The option set as the service core's activation asks for it.
std::unique_ptr<VornaServerConfig> LoadServerOptions();

}  // namespace vorna
