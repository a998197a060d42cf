#pragma once

#include <fmt/format.h>

#include <atomic>
#include <string_view>

#include "hdcore/logging.h"

// The SDK's one log entry point. The SDK has its own logger slot, apart from
// the core's; nothing in this program fills it, so lines are dropped.
namespace hdsdk {

// 0 error, 1 warning, 2 information, 3 debug, 5 per-request tracing.
using LogLevel = hdcore::LogLevel;
inline constexpr LogLevel LogError = 0;
inline constexpr LogLevel LogWarn = 1;
inline constexpr LogLevel LogInfo = 2;
inline constexpr LogLevel LogDebug = 3;
inline constexpr LogLevel LogTrace = 5;

// The same shape as the core's sink: level, call depth, format, arguments.
using Logger = hdcore::CoreLogger;

// Installs the logger (null drops every line). The logger must outlive every
// log call that may still run.
void SetLogger(Logger* logger);

namespace internal {
extern std::atomic<Logger*> logger_slot;
}  // namespace internal

// With no logger installed this formats nothing. A failing logger is
// reported on standard error as "Logger error occurred (...)".
template <typename... Args>
void LogExf(LogLevel level, int depth, fmt::format_string<Args...> format, const Args&... args) {
  Logger* logger = internal::logger_slot.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  const fmt::string_view text = format;
  hdcore::internal::Dispatch(logger, level, depth + 1, std::string_view(text.data(), text.size()),
                             args...);
}

}  // namespace hdsdk
