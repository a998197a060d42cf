#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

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

// Errors read "parse <text>: <reason>".
Result<URL> ParseURL(std::string_view text);

}  // namespace base
