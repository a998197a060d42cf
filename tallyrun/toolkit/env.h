#pragma once

// Settings read from environment variables. A variable that is set but does
// not parse counts as not set.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "toolkit/http_timeouts.h"

namespace toolkit {

// A decimal integer with an optional sign.
std::optional<int64_t> GetInt(const char* name);
// A duration text such as "1m30s".
std::optional<std::chrono::nanoseconds> GetDuration(const char* name);
// A duration text, or else a whole number of seconds.
std::optional<std::chrono::nanoseconds> GetDurationBC(const char* name);

struct HTTPTimeoutDefaults {
  std::chrono::nanoseconds Dialer, KeepAlive, TransportIdleConn, TransportContinue,
      TransportResponseHeader, TransportTLSHandshake;
};

// The variable's JSON object of timeouts, each absent field taking its
// default. A value that does not decode: "failed to get timeouts from
// environment: <cause>".
base::Result<HTTPTimeouts> GetHTTPTimeouts(const char* name, const HTTPTimeoutDefaults& defaults);

}  // namespace toolkit
