// Captures what the server logs while it lives, for tests that pin log texts.
#pragma once

#include <spdlog/spdlog.h>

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

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace vorna::test
