#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/url.h"

namespace toolkit {

// A host as written (IPv6 literals keep their brackets); port 0 when absent.
struct Address {
  std::string Host;
  uint16_t Port = 0;

  friend bool operator==(const Address&, const Address&) = default;
};

struct ResolvedConnectionString {
  bool UseSSL = false;
  std::vector<Address> Addresses;  // every port filled in
  std::optional<base::QueryValues> Params;
};

// Looks up the SRV targets of `name` ("_halden._tcp.host"); an empty list
// when there are none or the look-up failed.
using SrvLookupFn = std::function<std::vector<std::string>(const std::string& name)>;

// The cluster manager's connection string: scheme, hosts and parameters.
struct ConnectionString {
  std::string Scheme;  // empty when the text has none
  std::vector<Address> Addresses;
  std::optional<base::QueryValues> Params;  // none when the text has none

  // The addresses the bootstrap tries, with TLS and default ports decided and,
  // for one bare host name under "halden"/"haldens", a DNS SRV look-up.
  base::Result<ResolvedConnectionString> Resolve() const;
  base::Result<ResolvedConnectionString> Resolve(const SrvLookupFn& lookup) const;
};

base::Result<ConnectionString> Parse(std::string_view text);

// An error when a host of `text` holds more than one ":" outside brackets,
// or a bracket other than one pair around its address ("[::1]]:8091"):
// Parse would read "::1:8091" as host "1" and port 8091, and "[::1]]" as a
// host, neither one the user named. Nothing else is checked; Parse reports
// the rest.
base::Error CheckIPv6Brackets(std::string_view text);

// `text` with the password of its "user:password@" part replaced by "***",
// for messages that quote a connection string: logs keep them. The password
// may hold any character, "@" included, so it runs from the first ":" after
// the scheme to the last "@"; a text without both is returned unchanged.
std::string MaskPassword(std::string_view text);

// SRV targets from the system resolver, in the order it returns them.
std::vector<std::string> LookupSrvTargets(const std::string& name);

}  // namespace toolkit
