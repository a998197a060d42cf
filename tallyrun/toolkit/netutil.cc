#include "toolkit/netutil.h"

#include <arpa/inet.h>

namespace toolkit {
namespace {

bool IsIPv6(const std::string& host) {
  in6_addr addr{};
  return inet_pton(AF_INET6, host.c_str(), &addr) == 1;
}

}  // namespace

base::Result<std::string> ReplaceLocalhost(std::string_view url, std::string_view host) {
  base::Result<URL> parsed = ParseURL(url);
  if (!parsed.ok()) return base::Wrap(parsed.error(), "could not parse host");
  if (parsed->host != "localhost") return std::string(url);
  std::string new_host(host);
  if (IsIPv6(new_host)) new_host = "[" + new_host + "]";
  std::string out = parsed->scheme + "://" + new_host;
  if (!parsed->port.empty()) out += ":" + parsed->port;
  out += parsed->path;
  if (!parsed->raw_query.empty()) out += "?" + parsed->raw_query;
  return out;
}

std::string TrimSchema(std::string_view s) {
  for (std::string_view scheme : {"http://", "https://", "halden://", "haldens://"}) {
    if (s.substr(0, scheme.size()) == scheme) s.remove_prefix(scheme.size());
  }
  return std::string(s);
}

std::string ReconstructIPV6(std::string_view host) {
  if (host.find(':') != std::string_view::npos && host.size() >= 3 && host.front() != '[' &&
      host.back() != ']') {
    return "[" + std::string(host) + "]";
  }
  return std::string(host);
}

}  // namespace toolkit
