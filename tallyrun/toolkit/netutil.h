#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace toolkit {

// The parts of an absolute URL such as "https://user@h:18091/p?q=1#f".
struct URL {
  std::string scheme;
  std::string host;  // without port and brackets: "::1", "localhost"
  std::string port;  // "" when the URL has none
  std::string path;  // "" when the URL has none
  std::string raw_query;
  std::string user;  // user information, percent-decoded; "" when absent
  std::string password;
};

base::Result<URL> ParseURL(std::string_view text);

// A URL whose host is "localhost" with the host replaced (bracketed when it
// is an IPv6 address); user information and fragment are dropped. Other URLs
// come back unchanged.
base::Result<std::string> ReplaceLocalhost(std::string_view url, std::string_view host);

// Drops one leading "http://", then "https://", "halden://", "haldens://".
std::string TrimSchema(std::string_view s);

// A bare IPv6 literal in brackets; any other host unchanged.
std::string ReconstructIPV6(std::string_view host);

}  // namespace toolkit
