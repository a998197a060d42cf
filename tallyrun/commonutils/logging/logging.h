#pragma once

// A configurable logger with nine levels and four line formats behind a
// process-wide Logger. At start the process-wide logger writes text lines at
// kInfo to standard error.

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/io.h"

namespace commonutils::logging {

// Higher is more verbose.
enum Level : int {
  kNone = 0,
  kFatal = 1,
  kSevere = 2,
  kError = 3,
  kWarn = 4,
  kInfo = 5,
  kRequest = 6,
  kTrace = 7,
  kDebug = 8,
};

// "INFO", "REQUEST" ...; "" for a value without a name.
std::string_view String(Level level);
// Four letters: "INFO", "REQU", "FATA" ...
std::string_view UniformString(Level level);

using MessageFn = std::function<std::string()>;

// The operations ending in "a" take a function that makes the message and is
// called only when the message is written; those ending in "f" take a format
// and its arguments.
class Logger {
 public:
  virtual ~Logger() = default;

  virtual Level GetLevel() const = 0;
  // Does not refresh the process-wide cached flags.
  virtual void SetLevel(Level level) = 0;
  // Written when the logger's level is at least `level`.
  virtual void Loga(Level level, const MessageFn& message) = 0;
  virtual void Logv(Level level, fmt::string_view format, fmt::format_args args) = 0;
  // Written at kRequest with `request_level` when the logger's level is above
  // kInfo.
  virtual void Requesta(Level request_level, const MessageFn& message) = 0;
  virtual void Requestv(Level request_level, fmt::string_view format, fmt::format_args args) = 0;

  template <typename... Args>
  void Logf(Level level, fmt::format_string<Args...> format, Args&&... args) {
    Logv(level, format, fmt::make_format_args(args...));
  }
  template <typename... Args>
  void Requestf(Level request_level, fmt::format_string<Args...> format, Args&&... args) {
    Requestv(request_level, format, fmt::make_format_args(args...));
  }

#define HD_LOGGING_LEVEL_OPS(Name, LEVEL)                            \
  void Name##a(const MessageFn& message) { Loga(LEVEL, message); }   \
  template <typename... Args>                                        \
  void Name##f(fmt::format_string<Args...> format, Args&&... args) { \
    Logv(LEVEL, format, fmt::make_format_args(args...));             \
  }
  // The fatal ones only log; they do not end the process.
  HD_LOGGING_LEVEL_OPS(Fatal, kFatal)
  HD_LOGGING_LEVEL_OPS(Severe, kSevere)
  HD_LOGGING_LEVEL_OPS(Error, kError)
  HD_LOGGING_LEVEL_OPS(Warn, kWarn)
  HD_LOGGING_LEVEL_OPS(Info, kInfo)
  HD_LOGGING_LEVEL_OPS(Trace, kTrace)
  HD_LOGGING_LEVEL_OPS(Debug, kDebug)
#undef HD_LOGGING_LEVEL_OPS
};

enum Format : int {
  FormatText = 0,
  FormatJSON = 1,
  FormatKeyValue = 2,
  FormatUniform = 3,
};

// Names the component in uniform lines; called once per line.
using ComponentCallback = std::function<std::string()>;

// A logger writing whole lines, without any prefix of its own, to `out`.
// Unknown formats count as FormatText. REQUIRES: a callback for FormatUniform.
std::unique_ptr<Logger> NewLogger(std::shared_ptr<base::Writer> out, Level level, Format format,
                                  ComponentCallback callback = nullptr);

// One line of a format, line end included; `request_level` kNone means none.
// `time_text` is what FormatTime gives.
std::string FormatLine(Format format, const ComponentCallback& callback, std::string_view time_text,
                       Level level, Level request_level, std::string_view message);
// "2006-01-02T15:04:05.000-07:00" in local time; UTC is "+00:00".
std::string FormatTime(std::chrono::system_clock::time_point t);

// Installs the process-wide logger (none allowed) and refreshes the cached
// level and flags.
void SetLogger(std::shared_ptr<Logger> logger);
std::shared_ptr<Logger> GetLogger();
// The level cached by the last SetLogger (kNone without a logger).
Level CachedLevel();
// The cached flag of `level` (kFatal to kDebug): false without a logger, else
// whether the cached level is at least `level`.
bool IsEnabled(Level level);

}  // namespace commonutils::logging
