// A logger for tests: records every message at or below Trace in memory.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"

namespace drovik::testing {

class CaptureLogger final : public log::Logger {
 public:
  struct Line {
    log::Level level;
    std::string target;
    std::string message;
  };

  // Installs itself for the lifetime of the object.
  CaptureLogger() { previous_ = log::testing::replace_logger(this, log::Level::Trace); }
  ~CaptureLogger() override { log::testing::replace_logger(previous_, log::Level::Info); }

  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(const log::Record& r) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
  }
  void flush() override {}

  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool contains(log::Level level, const std::string& needle) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
      if (l.level == level && l.message.find(needle) != std::string::npos) return true;
    }
    return false;
  }

 private:
  log::Logger* previous_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace drovik::testing
