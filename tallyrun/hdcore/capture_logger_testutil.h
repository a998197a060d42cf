#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "hdcore/logging.h"

namespace hdcore {

// Installs itself as a logger for its lifetime (the core's unless another
// slot's setter is given) and keeps every line.
class CaptureLogger : public CoreLogger {
 public:
  explicit CaptureLogger(void (*install)(CoreLogger*) = SetLogger) : install_(install) {
    install_(this);
  }
  ~CaptureLogger() override { install_(nullptr); }

  base::Error Log(LogLevel level, int, std::string_view format, fmt::format_args args) override {
    std::string line = fmt::vformat(fmt::string_view(format.data(), format.size()), args);
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(level, std::move(line));
    return base::Error();
  }

  std::vector<std::pair<LogLevel, std::string>> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // True when some line at `level` contains `text`.
  bool Has(LogLevel level, const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [l, s] : lines_) {
      if (l == level && s.find(text) != std::string::npos) return true;
    }
    return false;
  }
  bool Contains(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& line : lines_) {
      if (line.second.find(text) != std::string::npos) return true;
    }
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  void (*install_)(CoreLogger*);
  std::mutex mu_;  // guards lines_
  std::vector<std::pair<LogLevel, std::string>> lines_;
};

}  // namespace hdcore
