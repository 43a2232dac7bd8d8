// Windows paths of every file the server keeps, below the install folder in
// Program Files. The shell is asked anew on every call; nothing is created here.
#pragma once

#include <string>

namespace vorna {

std::string get_conf_path();
std::string get_log_dir();
std::string get_event_db_path();
std::string get_led_conf_dir();
std::string get_led_vendor_conf_path();
std::string get_log_path();
std::string get_server_conf_path();
std::string get_stdout_log_path();

}  // namespace vorna
