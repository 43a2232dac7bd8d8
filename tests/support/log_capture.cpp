#include "tests/support/log_capture.h"

#include <spdlog/sinks/base_sink.h>

namespace vorna::test {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  previous_ = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>("vorna_server", sink_);
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() {
  if (previous_) spdlog::set_default_logger(previous_);
}

std::vector<LogLine> LogCapture::lines() const { return sink_->lines(); }

bool LogCapture::contains(spdlog::level::level_enum level, const std::string& text) const {
  for (const auto& line : lines()) {
    if (line.level == level && line.text == text) return true;
  }
  return false;
}

bool LogCapture::mentions(const std::string& fragment) const {
  for (const auto& line : lines()) {
    if (line.text.find(fragment) != std::string::npos) return true;
  }
  return false;
}

void LogCapture::clear() { sink_->clear(); }

}  // namespace vorna::test
