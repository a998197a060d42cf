#include "toolkit/env.h"

#include <cstdlib>
#include <string>

#include "base/strconv.h"
#include "base/text.h"

namespace toolkit {
namespace {

std::optional<std::string> Lookup(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

const std::vector<EnvVariable>& RestClientVariables() {
  static const std::vector<EnvVariable> variables = {
      {kEnvRestClientTimeout,
       "The time limit of every request to the cluster manager, reading the answer included: "
       "a duration such as 90s or 2m, or a whole number of seconds. Default: 60 seconds."},
      {kEnvRestClientRetries,
       "How many times a failed request to the cluster manager is tried, when above 0. "
       "Default: 3."},
      {kEnvRestClientPollTimeout,
       "A duration such as 5m that the REST client keeps but does not use. Default: 300 "
       "seconds."},
      {kEnvRestHTTPTimeouts,
       "A JSON object of durations that replace the connection time limits one by one: "
       "\"dialer\" (default 30s), \"keep_alive\" (30s), \"transport_idle_conn\" (90s), "
       "\"transport_continue\" (0), \"transport_tls_handshake\" (10s) and "
       "\"transport_response_header\" (0); 0 means no limit. A value that does not decode "
       "fails the run."},
      {kEnvRestConfigMaxAge,
       "The age, a duration such as 30s, after which the cached cluster configuration is "
       "fetched again. Default: 15 seconds."},
  };
  return variables;
}

std::optional<int64_t> GetInt(const char* name) {
  std::optional<std::string> v = Lookup(name);
  if (!v) return std::nullopt;
  base::Result<int64_t> i = base::ParseInt(*v, 10);
  if (!i.ok()) return std::nullopt;
  return *i;
}

std::optional<std::chrono::nanoseconds> GetDuration(const char* name) {
  std::optional<std::string> v = Lookup(name);
  if (!v) return std::nullopt;
  base::Result<std::chrono::nanoseconds> d = base::ParseDuration(*v);
  if (!d.ok()) return std::nullopt;
  return *d;
}

std::optional<std::chrono::nanoseconds> GetDurationBC(const char* name) {
  if (auto d = GetDuration(name)) return d;
  std::optional<int64_t> secs = GetInt(name);
  if (!secs) return std::nullopt;
  // Counts of seconds that do not fit in nanoseconds are refused.
  if (*secs > INT64_MAX / 1000000000 || *secs < INT64_MIN / 1000000000) return std::nullopt;
  return std::chrono::seconds(*secs);
}

base::Result<HTTPTimeouts> GetHTTPTimeouts(const char* name, const HTTPTimeoutDefaults& defaults) {
  HTTPTimeouts t;
  if (std::optional<std::string> v = Lookup(name)) {
    if (base::Error err = t.UnmarshalJSON(*v)) {
      return base::Wrap(err, "failed to get timeouts from environment");
    }
  }
  if (!t.Dialer) t.Dialer = defaults.Dialer;
  if (!t.KeepAlive) t.KeepAlive = defaults.KeepAlive;
  if (!t.TransportIdleConn) t.TransportIdleConn = defaults.TransportIdleConn;
  if (!t.TransportContinue) t.TransportContinue = defaults.TransportContinue;
  if (!t.TransportResponseHeader) t.TransportResponseHeader = defaults.TransportResponseHeader;
  if (!t.TransportTLSHandshake) t.TransportTLSHandshake = defaults.TransportTLSHandshake;
  return t;
}

}  // namespace toolkit
