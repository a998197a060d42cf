#pragma once

#include <fmt/format.h>

#include <memory>
#include <string_view>
#include <utility>

#include "base/io.h"
#include "hdlog/hdlog.h"

namespace backup::utils {

// Where the "Warning: " lines go; standard output unless replaced.
void SetWarningOutput(std::shared_ptr<base::Writer> out);

// Writes "Warning: " and the formatted text to the warning output, and, when
// hdlog admits warnings, the trimmed prefix and the trimmed text as a WARN
// line naming the caller.
void Warnv(std::string_view prefix, fmt::string_view format, fmt::format_args args,
           const std::source_location& caller);
// Warnv unless the same formatted text was already written by WarnOncev in
// this process.
void WarnOncev(std::string_view prefix, fmt::string_view format, fmt::format_args args,
               const std::source_location& caller);

template <typename... Args>
void Warnf(std::string_view prefix, hdlog::FormatAt<std::type_identity_t<Args>...> f,
           Args&&... args) {
  Warnv(prefix, f.format, fmt::make_format_args(args...), f.caller);
}

template <typename... Args>
void WarnfOnce(std::string_view prefix, hdlog::FormatAt<std::type_identity_t<Args>...> f,
               Args&&... args) {
  WarnOncev(prefix, f.format, fmt::make_format_args(args...), f.caller);
}

}  // namespace backup::utils
