// Captures what the server logs while it lives, for tests that pin log texts.
#pragma once

#include <spdlog/spdlog.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vorna::test {

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
};

class LogCapture {
 public:
  // Makes a capturing logger named "vorna_server" the default; restores the
  // previous default on destruction.
  LogCapture();
  ~LogCapture();

  std::vector<LogLine> lines() const;
  // True when some line at `level` equals `text` exactly.
  bool contains(spdlog::level::level_enum level, const std::string& text) const;
  // True when some line contains `fragment`.
  bool mentions(const std::string& fragment) const;
  void clear();
  // Runs `action` once, on the logging thread, when the first line that
  // contains `fragment` is logged: a case can step in at a point the server
  // only shows by its log. `action` must not log.
  void when_logged(const std::string& fragment, std::function<void()> action);

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace vorna::test
