/*
 * Routes every message sent through spdlog's default logger into an in-memory sink for as long as
 * a LogCapture lives. The constructor installs a logger named "vorna_server" at trace level and
 * keeps the old default, which the destructor restores. Before the sink stores a line, it fires
 * and removes any trigger whose fragment appears in the text. lines, contains and mentions all
 * read a copy that is taken under the sink's mutex.
 */
#include "tests/support/log_capture.h"

#include <spdlog/sinks/base_sink.h>

namespace vorna::test {

// base_sink<std::mutex> locks mutex_ around sink_it_, so lines_ and triggers_ are guarded by the
// same lock the public methods take.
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
  void when_logged(std::string fragment, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    triggers_.push_back({std::move(fragment), std::move(action)});
  }

 protected:
  // Runs under the sink's mutex, as spdlog calls it.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string text(msg.payload.data(), msg.payload.size());
    // Each matching trigger is erased before its action runs, so it fires once; several triggers
    // can fire for one line, and the line is stored only after all of them.
    for (auto it = triggers_.begin(); it != triggers_.end();) {
      if (text.find(it->fragment) == std::string::npos) {
        ++it;
        continue;
      }
      const std::function<void()> action = std::move(it->action);
      it = triggers_.erase(it);
      action();
    }
    lines_.push_back({msg.level, std::move(text)});
  }
  void flush_() override {}

 private:
  struct Trigger {
    std::string fragment;
    std::function<void()> action;
  };
  std::vector<LogLine> lines_;
  std::vector<Trigger> triggers_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  previous_ = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>("vorna_server", sink_);
  // Trace level, so no message is filtered out before it reaches the sink.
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

void LogCapture::when_logged(const std::string& fragment, std::function<void()> action) {
  sink_->when_logged(fragment, std::move(action));
}

}  // namespace vorna::test
