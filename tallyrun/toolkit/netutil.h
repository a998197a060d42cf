#pragma once

#include <string>
#include <string_view>

#include "base/curl/url_parse.h"
#include "base/result.h"
#include "base/url.h"

namespace toolkit {

// URL parsing lives below every HTTP client.
using base::ParseURL;
using base::URL;

// A URL whose host is "localhost" with the host replaced (bracketed when it
// is an IPv6 address); user information and fragment are dropped. Other URLs
// come back unchanged.
base::Result<std::string> ReplaceLocalhost(std::string_view url, std::string_view host);

// Drops one leading "http://", then "https://", "halden://", "haldens://".
std::string TrimSchema(std::string_view s);

// A bare IPv6 literal in brackets; any other host unchanged.
std::string ReconstructIPV6(std::string_view host);

}  // namespace toolkit
