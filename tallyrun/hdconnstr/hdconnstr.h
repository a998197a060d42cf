#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "hdcore/connstr/connstr.h"

// The SDK's connection-string parser: any scheme text, the gRPC gateway
// scheme "halden2", and rendering back to text.
namespace hdconnstr {

using Address = hdcore::connstr::Address;
using SrvLookupFn = hdcore::connstr::SrvLookupFn;

struct ConnSpec : hdcore::connstr::ConnSpec {
  // scheme://h1,h2:port/bucket?k=v, options sorted by key.
  std::string String() const;
  // Every value of `key`; empty when absent.
  std::vector<std::string> GetOption(const std::string& key) const;
  // The first value of `key`; "" when absent.
  std::string GetOptionString(const std::string& key) const;
  // "_<scheme>._tcp.<host>" when DNS SRV applies, else "".
  std::string SrvRecordName() const;
};

struct ResolvedSpec {
  bool Secure = false;
  std::vector<Address> KVHosts;
  std::vector<Address> HTTPHosts;
  std::optional<Address> ManagerHost;
  std::optional<Address> GatewayHost;
  std::string Bucket;
  std::optional<base::QueryValues> Options;
};

base::Result<ConnSpec> Parse(std::string_view text);
base::Result<ResolvedSpec> Resolve(const ConnSpec& spec);
base::Result<ResolvedSpec> Resolve(const ConnSpec& spec, const SrvLookupFn& lookup);

}  // namespace hdconnstr
