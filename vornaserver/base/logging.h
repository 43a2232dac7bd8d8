// The one logger "vorna_server" and the two small logging helpers.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>

#include "vornaserver/platform/os/types.h"

namespace vorna {

inline constexpr const char* kLoggerName = "vorna_server";
inline constexpr size_t kLogFileBytes = 104857600;  // 100 MiB per file
inline constexpr size_t kLogFilesKept = 7;

// Writes `text` to the process's standard-output handle, which the stdout
// redirect points at the stdout log. With no valid handle the text is lost.
void write_std_output(std::string_view text);

struct ServerLogSinks {
  std::shared_ptr<spdlog::sinks::sink> console;  // level info
  std::shared_ptr<spdlog::sinks::sink> file;     // level debug
};

// The console sink on the handle `console` (the process's standard output;
// colours only on a console, which the stdout log never is) and the rotating
// file sink on the Windows path `log_path`. The logging library
// creates the log folder; when it cannot open the file the sink is a null one
// and the reason goes to standard error.
ServerLogSinks make_server_log_sinks(os::Handle console, const std::string& log_path);

// Sets the sink and global levels, the flush policy (on info and every 3 s),
// creates "vorna_server" with the console sink first, registers it and makes
// it the default logger.
std::shared_ptr<spdlog::logger> install_server_logger(const ServerLogSinks& sinks);

// Stops the periodic flusher and drops every logger, the default one included.
void shutdown_logging();

void log_debug_text(const char* format, const char* argument);
// The wide form: both texts are turned into UTF-8 before they are logged.
void log_debug_wtext(const char16_t* format, const char16_t* argument);

}  // namespace vorna
