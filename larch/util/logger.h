#pragma once

#include <fmt/core.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/execution_env.h"

namespace spdlog {
class logger;
}  // namespace spdlog

namespace larch {

// Log levels, numbered as spdlog numbers them.
enum LogLevel : int {
  kLogTrace = 0,
  kLogDebug = 1,
  kLogInfo = 2,
  kLogWarn = 3,
  kLogError = 4,
  kLogCritical = 5,
  kLogOff = 6,
};

// "trace", "debug", "info", "warn" (or "warning"), "error" and "critical"
// give their level. Any other text ("off", "Info", the empty text) gives
// error, so that a misspelt or disabling setting never hides error lines.
int ParseLogLevel(std::string_view name);

// What every engine object logs through: a spdlog logger plus an optional
// name put in front of each message as "[name]".
class Logger {
 public:
  virtual ~Logger();

  virtual void SetLevel(int level) = 0;

  // Formats "{}"-style and writes the line unless `level` is below the
  // logger's level. Runs under the default execution environment.
  // A line that cannot be formatted or written for want of memory is
  // dropped rather than thrown: error paths and destructors log too.
  template <typename... Args>
  void Log(int level, fmt::format_string<Args...> format, Args&&... args) {
    ExecutionEnvGuard guard(DefaultExecutionEnv());
    if (!ShouldLog(level)) return;
    try {
      Write(level, fmt::format(format, std::forward<Args>(args)...));
    } catch (...) {
    }
  }

  // The receiving logger; shared with the host for an ExternalLogger.
  std::shared_ptr<spdlog::logger> logger;
  // Prefix of every message when not empty; assigned by the owner right after
  // construction, before the logger is shared.
  std::string name;

  // Whether a line of `level` would be written: lets callers skip building
  // expensive texts.
  bool ShouldLog(int level) const;

 protected:
  explicit Logger(std::shared_ptr<spdlog::logger> logger);

 private:
  void Write(int level, std::string_view message);
};

// A line kept by a LogDeferral: the logger to write it to, its level and
// its text with the logger's name in front.
struct DeferredLogLine {
  std::shared_ptr<spdlog::logger> logger;
  int level = kLogInfo;
  std::string text;
};

// While one lives on a thread, that thread's engine log lines are kept, in
// order, and written when the outermost one ends. A host's logger may call
// back into the engine (its statistics getters, its reads), which take the
// engine's locks: the engine's entries (the host's calls, background tasks)
// hold one, so no host logger runs while its thread holds an engine lock.
class LogDeferral {
 public:
  LogDeferral() noexcept;
  ~LogDeferral();
  LogDeferral(const LogDeferral&) = delete;
  LogDeferral& operator=(const LogDeferral&) = delete;

  // Moves out the lines this thread keeps: a thread that works for another
  // hands them to the thread it works for.
  static std::vector<DeferredLogLine> Take() noexcept;
  // Keeps `lines` after this thread's own, or writes them now on a thread
  // without a LogDeferral.
  static void Adopt(std::vector<DeferredLogLine> lines) noexcept;
  // Writes the lines this thread keeps now, for a call about to wait long.
  // REQUIRES: the thread holds no engine lock that a host's call can take.
  static void WriteKept() noexcept;
};

// The engine's own logger: standard error, pattern
// "%Y-%m-%dT%H:%M:%S.%e%z [%l]: %v". Uses the spdlog logger registered under
// `logger_name` when the host registered one; an empty name always gets a
// private logger, never the process's default one.
class LocalLogger : public Logger {
 public:
  explicit LocalLogger(const std::string& logger_name);
  void SetLevel(int level) override;
};

// Writes into the host's logger, whose level, sinks and pattern stay the
// host's business.
class ExternalLogger : public Logger {
 public:
  explicit ExternalLogger(std::shared_ptr<spdlog::logger> host_logger);
  void SetLevel(int level) override {}
};

// An ExternalLogger over `host_logger` when it is set (the level name is then
// ignored), otherwise a LocalLogger for `logger_name` at
// ParseLogLevel(level_name).
std::unique_ptr<Logger> MakeLogger(std::shared_ptr<spdlog::logger> host_logger,
                                   const std::string& logger_name, const std::string& level_name);

// The logger of engine code that belongs to no engine (the pool's workers).
Logger& ProcessLogger();

}  // namespace larch
