#pragma once

// Settings read from environment variables. A variable that is set but does
// not parse counts as not set.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/env_variable.h"
#include "base/result.h"
#include "toolkit/http_timeouts.h"

namespace toolkit {

using base::EnvVariable;

// The REST client's settings; its readers name them through these.
inline constexpr char kEnvRestClientTimeout[] = "HD_REST_CLIENT_TIMEOUT_SECS";
inline constexpr char kEnvRestClientRetries[] = "HD_REST_CLIENT_NUM_RETRIES";
inline constexpr char kEnvRestClientPollTimeout[] = "HD_REST_CLIENT_POLL_TIMEOUT";
inline constexpr char kEnvRestHTTPTimeouts[] = "HD_REST_HTTP_TIMEOUTS";
inline constexpr char kEnvRestConfigMaxAge[] = "HD_REST_CC_MAX_AGE";
const std::vector<EnvVariable>& RestClientVariables();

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
