#pragma once

#include <fmt/format.h>

#include <atomic>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace hdcore {

// 0 error, 1 warning, 2 information, 3 debug, 5 scheduling.
using LogLevel = int;
inline constexpr LogLevel LogError = 0;
inline constexpr LogLevel LogWarn = 1;
inline constexpr LogLevel LogInfo = 2;
inline constexpr LogLevel LogDebug = 3;
inline constexpr LogLevel LogSched = 5;

// 0 none, 1 partial (user data hidden), 2 full (user, meta and system data).
using RedactionLevel = int;
inline constexpr RedactionLevel RedactNone = 0;
inline constexpr RedactionLevel RedactPartial = 1;
inline constexpr RedactionLevel RedactFull = 2;

// The sink of the core's log lines. Must accept concurrent calls.
class CoreLogger {
 public:
  virtual ~CoreLogger() = default;
  // `format` is a fmt template over `args`; `depth` counts the frames
  // between the logging code and this call.
  virtual base::Error Log(LogLevel level, int depth, std::string_view format,
                          fmt::format_args args) = 0;
};

// A log argument that carries host names, bucket names or document keys.
class RedactableLogValue {
 public:
  virtual ~RedactableLogValue() = default;
  // The plain text.
  virtual std::string LogString() const = 0;
  // The text with hidden parts wrapped as "<ud>..</ud>", "<md>..</md>" or
  // "<sd>..</sd>" as `level` asks.
  virtual std::string Redacted(RedactionLevel level) const = 0;
};

std::string RedactUserData(std::string_view v);
std::string RedactMetaData(std::string_view v);
std::string RedactSystemData(std::string_view v);

// Installs the logger (none to drop every line). The logger must stay alive
// while it is installed and for as long as log calls may still be running.
void SetLogger(CoreLogger* logger);
void SetLogRedactionLevel(RedactionLevel level);
RedactionLevel LogRedactionLevel();

namespace internal {
extern std::atomic<CoreLogger*> logger_slot;
extern std::atomic<RedactionLevel> redaction_level;

void ReportLoggerError(const base::Error& err);

template <typename T>
decltype(auto) RedactArg(const T& v, RedactionLevel level) {
  if constexpr (std::is_base_of_v<RedactableLogValue, T>) {
    return v.Redacted(level);
  } else {
    return (v);
  }
}

template <typename... Args>
void Dispatch(CoreLogger* logger, LogLevel level, int depth, std::string_view format,
              const Args&... args) {
  if (auto err = logger->Log(level, depth, format, fmt::make_format_args(args...))) {
    ReportLoggerError(err);
  }
}
}  // namespace internal

// Whether a logger is installed: lets hot paths skip building arguments.
inline bool LogActive() { return internal::logger_slot.load(std::memory_order_acquire) != nullptr; }

// The single entry of the core's logging. With no logger installed it costs
// one load and formats nothing.
template <typename... Args>
void LogExf(LogLevel level, int depth, fmt::format_string<Args...> format, const Args&... args) {
  CoreLogger* logger = internal::logger_slot.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  const RedactionLevel redaction = internal::redaction_level.load(std::memory_order_relaxed);
  const fmt::string_view fmt_text = format;
  const std::string_view text(fmt_text.data(), fmt_text.size());
  if (level <= LogInfo && redaction != RedactNone) {
    internal::Dispatch(logger, level, depth + 1, text, internal::RedactArg(args, redaction)...);
  } else {
    internal::Dispatch(logger, level, depth + 1, text, args...);
  }
}

template <typename... Args>
void LogDebugf(fmt::format_string<Args...> format, const Args&... args) {
  LogExf(LogDebug, 1, format, args...);
}

template <typename... Args>
void LogInfof(fmt::format_string<Args...> format, const Args&... args) {
  LogExf(LogInfo, 1, format, args...);
}

}  // namespace hdcore

template <typename T>
struct fmt::formatter<T, char, std::enable_if_t<std::is_base_of_v<hdcore::RedactableLogValue, T>>>
    : fmt::formatter<std::string> {
  auto format(const T& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(v.LogString(), ctx);
  }
};
