#include "hdcore/logging.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace hdcore {
namespace internal {

std::atomic<CoreLogger*> logger_slot{nullptr};
std::atomic<RedactionLevel> redaction_level{RedactNone};

// The process's standard diagnostic log: standard error, each line prefixed
// with date and time.
void ReportLoggerError(const base::Error& err) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s Logger error occurred (%s)\n", stamp, err.Message().c_str());
}

}  // namespace internal

std::string RedactUserData(std::string_view v) { return fmt::format("<ud>{}</ud>", v); }
std::string RedactMetaData(std::string_view v) { return fmt::format("<md>{}</md>", v); }
std::string RedactSystemData(std::string_view v) { return fmt::format("<sd>{}</sd>", v); }

void SetLogger(CoreLogger* logger) {
  internal::logger_slot.store(logger, std::memory_order_release);
}

void SetLogRedactionLevel(RedactionLevel level) {
  internal::redaction_level.store(level, std::memory_order_relaxed);
}

RedactionLevel LogRedactionLevel() {
  return internal::redaction_level.load(std::memory_order_relaxed);
}

}  // namespace hdcore
