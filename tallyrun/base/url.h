#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base {

// Query parameters: each name with its values in the order written.
using QueryValues = std::map<std::string, std::vector<std::string>>;

// Reads "a=1&b=2&a=3" with percent escapes and "+" for a blank. A malformed
// escape or a ";" separator is an error.
Result<QueryValues> ParseQuery(std::string_view query);

// Decodes one query component: percent escapes and "+" for a blank.
Result<std::string> QueryUnescape(std::string_view s);

// Percent-escapes for a query component ("a b" -> "a+b") and for a path
// segment ("a b" -> "a%20b", "a/b" -> "a%2Fb", "$&+,:;=@" kept).
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);
// One path segment by RFC 3986: unreserved bytes and "$&+:=@" kept, every
// other byte (",", ";" and "/" among them) as %XX in upper-case hex.
std::string PathSegmentEscape(std::string_view s);
// "a=1&b=2", names in sorted order.
std::string EncodeQuery(const QueryValues& values);

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;
};

// Splits "host:port", "[::1]:port" by the usual rules; errors read
// "address <text>: missing port in address" and the like.
Result<HostPort> SplitHostPort(std::string_view hostport);

}  // namespace base
