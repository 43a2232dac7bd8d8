#include "vornaserver/base/install_paths.h"

#include "vornaserver/platform/os/seams.h"

namespace vorna {
namespace {

// MAX_PATH: the shell fills a buffer of this many characters.
constexpr size_t kMaxPath = 260;

// A failed shell query leaves the base empty: the path is then the bare suffix.
std::string install_path(const char* suffix) {
  std::string base;
  if (!os::shell().program_files_folder(base) || base.size() >= kMaxPath) base.clear();
  return base + suffix;
}

}  // namespace

std::string get_conf_path() { return install_path("\\Brindlemoor\\conf\\vorna.conf"); }
std::string get_log_dir() { return install_path("\\Brindlemoor\\logs\\"); }
std::string get_event_db_path() { return install_path("\\Brindlemoor\\conf\\event.db"); }
std::string get_led_conf_dir() { return install_path("\\Brindlemoor\\led_conf\\"); }
std::string get_led_vendor_conf_path() {
  return install_path("\\Brindlemoor\\led_conf\\vendor.yaml");
}
std::string get_log_path() { return install_path("\\Brindlemoor\\logs\\vorna_server.log"); }
std::string get_server_conf_path() {
  return install_path("\\Brindlemoor\\conf\\vornaserver.conf");
}
std::string get_stdout_log_path() {
  return install_path("\\Brindlemoor\\logs\\vorna_server.stdout.log");
}

}  // namespace vorna
