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
