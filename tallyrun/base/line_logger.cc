#include "base/line_logger.h"

#include <ctime>

#include <fmt/format.h>

namespace base {

LineLogger::LineLogger(std::shared_ptr<Writer> out, int flags, Clock clock)
    : out_(std::move(out)),
      flags_(flags),
      clock_(clock ? std::move(clock) : Clock(&std::chrono::system_clock::now)) {}

std::unique_ptr<LineLogger> LineLogger::WithOutput(std::shared_ptr<Writer> out) const {
  return std::make_unique<LineLogger>(std::move(out), flags_, clock_);
}

std::string LineLogger::Prefix(int flags, std::chrono::system_clock::time_point t) {
  if ((flags & kStandard) == 0) return std::string();
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out;
  if (flags & kDate) {
    out += fmt::format("{:04d}/{:02d}/{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  }
  if (flags & kTime) out += fmt::format("{:02d}:{:02d}:{:02d} ", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

Error LineLogger::Output(std::string_view text) {
  std::string line = Prefix(flags_, clock_());
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard<std::mutex> lock(mu_);
  return out_->Write(line);
}

LineLogger& StdLogger() {
  static auto* logger = new LineLogger(Stderr(), LineLogger::kStandard);
  return *logger;
}

}  // namespace base
