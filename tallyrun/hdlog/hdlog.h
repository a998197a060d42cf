#pragma once

// The tools' levelled line logger. Lines go to standard error with the local
// date and time; WARN and ERRO lines also carry a red tag and, dimmed, the
// calling function with its file and line.

#include <fmt/format.h>

#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/io.h"

namespace hdlog {

inline constexpr int kTrace = 0;
inline constexpr int kDebug = 1;
inline constexpr int kInfo = 2;
inline constexpr int kWarn = 3;
inline constexpr int kError = 4;

// A format string checked at compile time, with the place it was written.
template <typename... Args>
struct FormatAt {
  template <typename S,
            typename = std::enable_if_t<std::is_convertible_v<const S&, std::string_view>>>
  consteval FormatAt(const S& s, std::source_location caller = std::source_location::current())
      : format(s), caller(caller) {}

  fmt::format_string<Args...> format;
  std::source_location caller;
};

// The threshold: a message of level L is written when it is at most L. Fixed
// at INFO.
int GetLevel();
bool IsIncludeCaller();
// Prefix flags of the current line writer (base::LineLogger).
int Flags();

// Replaces the destination; the prefix settings stay. A line written at the
// same moment goes wholly to the old destination or wholly to the new one.
void SetOutput(std::shared_ptr<base::Writer> out);

// Writes an already formatted message of `level` as if the function at
// `caller` had called that level's function. For wrappers.
void Write(int level, std::string_view message, const std::source_location& caller);

// INFO: the message alone, no tag, colour or caller.
template <typename... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  if (GetLevel() > kInfo) return;
  Write(kInfo, fmt::format(format, std::forward<Args>(args)...), std::source_location());
}

template <typename... Args>
void Tracef(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (GetLevel() > kTrace) return;
  Write(kTrace, fmt::format(f.format, std::forward<Args>(args)...), f.caller);
}
template <typename... Args>
void Debugf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (GetLevel() > kDebug) return;
  Write(kDebug, fmt::format(f.format, std::forward<Args>(args)...), f.caller);
}
template <typename... Args>
void Warnf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (GetLevel() > kWarn) return;
  Write(kWarn, fmt::format(f.format, std::forward<Args>(args)...), f.caller);
}
template <typename... Args>
void Errorf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (GetLevel() > kError) return;
  Write(kError, fmt::format(f.format, std::forward<Args>(args)...), f.caller);
}

namespace internal {

template <typename T>
inline constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

template <typename T>
void appendValue(std::string& out, bool& prev_text, bool first, const T& v) {
  const bool text = kIsText<T>;
  if (!first && !text && !prev_text) out += ' ';
  if constexpr (kIsText<T>) {
    out += std::string_view(v);
  } else {
    out += fmt::format("{}", v);
  }
  prev_text = text;
}

}  // namespace internal

// INFO: the values in their default text forms, with a blank between two
// adjacent values only when neither is text.
template <typename... Values>
void Print(const Values&... values) {
  if (GetLevel() > kInfo) return;
  std::string out;
  bool prev_text = false;
  bool first = true;
  ((internal::appendValue(out, prev_text, first, values), first = false), ...);
  Write(kInfo, out, std::source_location());
}

// The calling function of a log line.
struct CallInfo {
  std::string funcname;  // qualified name, e.g. "toolkit::Client::bootstrap"
  std::string filename;
  int line = 0;
};

CallInfo CallInfoOf(const std::source_location& loc);
// "???" without a function name, else "name() at file:line" with the last
// path component of both.
std::string CallerText(const CallInfo& info);

}  // namespace hdlog
