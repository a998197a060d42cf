#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/url.h"

// Connection strings of the core:
//   [scheme://][user[:pass]@]host[:port][,host[:port]...][/bucket][?k=v&...]
namespace hdcore::connstr {

inline constexpr int DefaultHttpPort = 8091;
inline constexpr int DefaultSslHttpPort = 18091;
inline constexpr int DefaultMemdPort = 11210;
inline constexpr int DefaultSslMemdPort = 11207;
inline constexpr int DefaultGatewayPort = 18098;
inline constexpr const char* DefaultHost = "127.0.0.1";

// An IPv6 host keeps its brackets; Port is -1 when none was given.
struct Address {
  std::string Host;
  int Port = -1;
  friend bool operator==(const Address&, const Address&) = default;
};

struct ConnSpec {
  std::string Scheme;
  std::vector<Address> Addresses;
  std::string Bucket;
  std::optional<base::QueryValues> Options;  // none without a query part
};

// The DNS SRV question whose answer became the KV hosts.
struct SrvRecord {
  std::string Proto;
  std::string Scheme;
  std::string Host;
};

struct SrvTarget {
  std::string Target;
  uint16_t Port = 0;
};

// Answers an SRV question (service, protocol, name) in the order to use; an
// empty list when there is no answer or the query failed.
using SrvLookupFn = std::function<std::vector<SrvTarget>(
    const std::string& service, const std::string& proto, const std::string& name)>;

struct ResolvedSpec {
  bool Secure = false;
  std::vector<Address> KVHosts;
  std::vector<Address> HTTPHosts;
  std::optional<Address> ManagerHost;
  std::string Bucket;
  std::optional<base::QueryValues> Options;
  std::optional<SrvRecord> Srv;
};

base::Result<ConnSpec> Parse(std::string_view text);
// May block on one DNS SRV query.
base::Result<ResolvedSpec> Resolve(const ConnSpec& spec);
base::Result<ResolvedSpec> Resolve(const ConnSpec& spec, const SrvLookupFn& lookup);

// The system resolver, records ordered by priority and weight (RFC 2782).
std::vector<SrvTarget> LookupSrv(const std::string& service, const std::string& proto,
                                 const std::string& name);

namespace internal {

// Shared with the SDK's parser, which has a laxer scheme pattern and rules.
struct ParseRules {
  const char* pattern;
  bool check_scheme;  // the core's scheme and single-host checks
};
base::Result<ConnSpec> ParseWith(std::string_view text, const ParseRules& rules);

bool HostIsIpAddress(std::string_view host);

struct SrvQuestion {
  std::string service, proto, name;
};
// Set when the connection string is one bare host name under "halden" or
// "haldens".
std::optional<SrvQuestion> SrvRecordQuestion(const ConnSpec& spec);

enum class SchemeClass { kHTTP, kKV, kManager };
// The address rules shared by both resolvers.
base::Error ResolveAddresses(const ConnSpec& spec, SchemeClass cls, int default_port,
                             ResolvedSpec* out);
// Fills KVHosts from an SRV answer; false when there is none.
bool ResolveSrv(const ConnSpec& spec, const SrvLookupFn& lookup, ResolvedSpec* out);

}  // namespace internal
}  // namespace hdcore::connstr
