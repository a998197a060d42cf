#include "util/logger.h"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace larch {

int ParseLogLevel(std::string_view name) {
  if (name == "trace") return kLogTrace;
  if (name == "debug") return kLogDebug;
  if (name == "info") return kLogInfo;
  if (name == "warn" || name == "warning") return kLogWarn;
  if (name == "critical") return kLogCritical;
  return kLogError;
}

Logger::Logger(std::shared_ptr<spdlog::logger> logger) : logger(std::move(logger)) {}

Logger::~Logger() = default;

bool Logger::ShouldLog(int level) const {
  return logger->should_log(static_cast<spdlog::level::level_enum>(level));
}

namespace {

// The lines of this thread's LogDeferral, and how many are alive.
struct ThreadDeferral {
  int depth = 0;
  std::vector<DeferredLogLine> lines;
};

ThreadDeferral& ThisThreadsDeferral() {
  thread_local ThreadDeferral deferral;
  return deferral;
}

void WriteLines(std::vector<DeferredLogLine>& lines) noexcept {
  ExecutionEnvGuard guard(DefaultExecutionEnv());
  for (DeferredLogLine& line : lines) {
    try {
      line.logger->log(static_cast<spdlog::level::level_enum>(line.level), line.text);
    } catch (...) {
    }
  }
  lines.clear();
}

}  // namespace

void Logger::Write(int level, std::string_view message) {
  const auto lvl = static_cast<spdlog::level::level_enum>(level);
  ThreadDeferral& deferral = ThisThreadsDeferral();
  if (deferral.depth > 0) {
    std::string text = name.empty() ? std::string(message) : fmt::format("[{}]{}", name, message);
    deferral.lines.push_back({logger, level, std::move(text)});
    return;
  }
  if (name.empty()) {
    logger->log(lvl, message);
  } else {
    logger->log(lvl, "[{}]{}", name, message);
  }
}

LogDeferral::LogDeferral() noexcept { ++ThisThreadsDeferral().depth; }

LogDeferral::~LogDeferral() {
  ThreadDeferral& deferral = ThisThreadsDeferral();
  if (--deferral.depth > 0 || deferral.lines.empty()) return;
  WriteKept();
}

std::vector<DeferredLogLine> LogDeferral::Take() noexcept {
  std::vector<DeferredLogLine> lines;
  lines.swap(ThisThreadsDeferral().lines);
  return lines;
}

void LogDeferral::WriteKept() noexcept {
  std::vector<DeferredLogLine> lines = Take();
  WriteLines(lines);
}

void LogDeferral::Adopt(std::vector<DeferredLogLine> lines) noexcept {
  if (lines.empty()) return;
  ThreadDeferral& deferral = ThisThreadsDeferral();
  if (deferral.depth == 0) {
    WriteLines(lines);
    return;
  }
  ExecutionEnvGuard guard(DefaultExecutionEnv());
  try {
    for (DeferredLogLine& line : lines) deferral.lines.push_back(std::move(line));
  } catch (...) {
  }
}

namespace {

std::shared_ptr<spdlog::logger> LocalSpdLogger(const std::string& logger_name) {
  auto fan_out = std::make_shared<spdlog::sinks::dist_sink_mt>();
  fan_out->add_sink(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
  // An empty name is spdlog's default logger, the host's: never adopted.
  if (!logger_name.empty()) {
    if (auto registered = spdlog::get(logger_name)) return registered;
  }
  auto logger = std::make_shared<spdlog::logger>(logger_name, std::move(fan_out));
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z [%l]: %v", spdlog::pattern_time_type::local);
  return logger;
}

}  // namespace

LocalLogger::LocalLogger(const std::string& logger_name) : Logger(LocalSpdLogger(logger_name)) {}

void LocalLogger::SetLevel(int level) {
  logger->set_level(static_cast<spdlog::level::level_enum>(level));
}

ExternalLogger::ExternalLogger(std::shared_ptr<spdlog::logger> host_logger)
    : Logger(std::move(host_logger)) {}

std::unique_ptr<Logger> MakeLogger(std::shared_ptr<spdlog::logger> host_logger,
                                   const std::string& logger_name, const std::string& level_name) {
  ExecutionEnvGuard guard(DefaultExecutionEnv());
  if (host_logger) return std::make_unique<ExternalLogger>(std::move(host_logger));
  auto logger = std::make_unique<LocalLogger>(logger_name);
  logger->SetLevel(ParseLogLevel(level_name));
  return logger;
}

Logger& ProcessLogger() {
  // Never destroyed: workers may log while the process exits.
  static Logger* const logger = MakeLogger(nullptr, "larch", "info").release();
  return *logger;
}

}  // namespace larch
