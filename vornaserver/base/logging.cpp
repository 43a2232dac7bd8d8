#include "vornaserver/base/logging.h"

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <chrono>

#include "vornaserver/platform/os/path_mapper.h"

namespace vorna {

namespace {
// Constant-initialised: the redirect sets them during static initialisation.
constinit bool std_output_redirected = false;
constinit std::FILE* std_output_target = nullptr;
}  // namespace

std::FILE* std_output_stream() { return std_output_redirected ? std_output_target : stdout; }

void set_std_output_stream(std::FILE* stream) {
  std_output_target = stream;
  std_output_redirected = true;
}

ServerLogSinks make_server_log_sinks(std::FILE* target, const std::string& log_path) {
  ServerLogSinks sinks;
  if (target != nullptr) {
    sinks.console = std::make_shared<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>>(
        target, spdlog::color_mode::automatic);
  } else {
    sinks.console = std::make_shared<spdlog::sinks::null_sink_mt>();
  }
  try {
    sinks.file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        os::to_host_path(log_path).string(), kLogFileBytes, kLogFilesKept, false);
  } catch (const spdlog::spdlog_ex& e) {
    std::fprintf(stderr, "Failed to open %s: %s\n", log_path.c_str(), e.what());
    sinks.file = std::make_shared<spdlog::sinks::null_sink_mt>();
  }
  return sinks;
}

std::shared_ptr<spdlog::logger> install_server_logger(const ServerLogSinks& sinks) {
  sinks.console->set_level(spdlog::level::info);
  sinks.file->set_level(spdlog::level::debug);
  spdlog::set_level(spdlog::level::debug);
  spdlog::flush_on(spdlog::level::info);
  spdlog::flush_every(std::chrono::seconds(3));
  auto logger = std::make_shared<spdlog::logger>(
      kLoggerName, spdlog::sinks_init_list{sinks.console, sinks.file});
  spdlog::initialize_logger(logger);
  spdlog::set_default_logger(logger);
  return logger;
}

void shutdown_logging() { spdlog::shutdown(); }

void log_debug_text(const char* format, const char* argument) {
  spdlog::debug(fmt::runtime(format), argument);
}

void log_debug_wtext(const char16_t* format, const char16_t* argument) {
  spdlog::debug(fmt::runtime(os::to_utf8(format)), os::to_utf8(argument));
}

}  // namespace vorna
