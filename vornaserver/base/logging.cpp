/*
 * Builds the server's two log sinks and its default logger, and writes raw text to the
 * standard-output handle. make_server_log_sinks pairs a HandleSink (or a null sink when the handle
 * is invalid) with a rotating file sink, which also falls back to a null sink when the file can't
 * be opened. install_server_logger then sets levels and flushing and registers the logger built
 * from both sinks. HandleSink formats each message and writes it straight through the os seam,
 * under base_sink's mutex.
 */
#include "vornaserver/base/logging.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "vornaserver/platform/os/path_mapper.h"
#include "vornaserver/platform/os/seams.h"

namespace vorna {

namespace {

// Writes `size` bytes to `handle`; a failing handle loses them, as a standard
// handle that points nowhere does.
void write_to_handle(os::Handle handle, const char* data, std::size_t size) {
  os::DWord written = 0;
  // The count written is not checked, so a short or failed write drops the rest of the line.
  os::io().write_file(handle, data, static_cast<os::DWord>(size), &written, nullptr);
}

// The console sink on a handle that is no console: plain lines, no colours.
// Nothing is buffered here, so there is nothing to flush.
class HandleSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit HandleSink(os::Handle handle) : handle_(handle) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    spdlog::memory_buf_t line;
    formatter_->format(message, line);
    write_to_handle(handle_, line.data(), line.size());
  }
  void flush_() override {}

 private:
  os::Handle handle_;
};

}  // namespace

void write_std_output(std::string_view text) {
  const os::Handle out = os::io().get_std_handle(os::std_handle::kOutput);
  if (os::is_valid_handle(out)) write_to_handle(out, text.data(), text.size());
}

ServerLogSinks make_server_log_sinks(os::Handle console, const std::string& log_path) {
  ServerLogSinks sinks;
  if (os::is_valid_handle(console)) {
    sinks.console = std::make_shared<HandleSink>(console);
  } else {
    sinks.console = std::make_shared<spdlog::sinks::null_sink_mt>();
  }
  try {
    // The Windows path is mapped to a host path first. The final false means the sink does not
    // rotate on opening, so an existing log is appended to.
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
  // The logger created below takes debug from this global level, so debug messages reach both
  // sinks. The console sink's own info level then filters them out there.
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
