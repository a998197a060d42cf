#include "toolkit/connstr.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <resolv.h>

#include <algorithm>
#include <charconv>

namespace toolkit {
namespace {

struct SchemeInfo {
  bool tls;
  uint16_t default_port;
};

std::optional<SchemeInfo> LookupScheme(std::string_view scheme) {
  if (scheme.empty() || scheme == "http" || scheme == "halden") return SchemeInfo{false, 8091};
  if (scheme == "https" || scheme == "haldens") return SchemeInfo{true, 18091};
  return std::nullopt;
}

bool IsIpAddress(const std::string& host) {
  in_addr v4;
  in6_addr v6;
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

std::optional<ResolvedConnectionString> ResolveSrv(const ConnectionString& cs,
                                                   const SrvLookupFn& lookup) {
  if (cs.Scheme != "halden" && cs.Scheme != "haldens") return std::nullopt;
  if (cs.Addresses.size() != 1 || cs.Addresses[0].Port != 0) return std::nullopt;
  const std::string& host = cs.Addresses[0].Host;
  if (host.find(':') != std::string::npos || IsIpAddress(host)) return std::nullopt;
  std::vector<std::string> targets = lookup("_" + cs.Scheme + "._tcp." + host);
  if (targets.empty()) return std::nullopt;
  ResolvedConnectionString out;
  out.UseSSL = cs.Scheme == "haldens";
  const uint16_t port = out.UseSSL ? 18091 : 8091;
  for (std::string& t : targets) {
    if (!t.empty() && t.back() == '.') t.pop_back();
    out.Addresses.push_back(Address{std::move(t), port});
  }
  return out;
}

// The scheme, hosts and params groups of the whole-string expression.
struct Groups {
  std::string_view scheme, hosts, params;
};

base::Result<Groups> MatchWhole(std::string_view text) {
  // Compiled per call, as a leftmost-first matcher with named groups.
  static const char kWhole[] =
      R"(((?P<scheme>.*):\/\/)?(([^\/?:]*)(:([^\/?:@]*))?@)?(?P<hosts>[^\/?]*)(\/([^\?]*))?(\?(?P<params>.*))?)";
  const RE2 whole(kWhole);
  const int groups = whole.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> match(groups + 1);
  if (!whole.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                   match.data(), groups + 1)) {
    return base::New("invalid connection string");
  }
  const auto& names = whole.NamedCapturingGroups();
  auto group = [&](const char* name) -> std::string_view {
    const re2::StringPiece& sp = match[names.at(name)];
    return sp.data() == nullptr ? std::string_view() : std::string_view(sp.data(), sp.size());
  };
  return Groups{group("scheme"), group("hosts"), group("params")};
}

// Whether a host without brackets, or "[address]" with at most ":port"
// after it: Parse would read "[::1]]" as that host, and "[::1]x" as two.
bool BracketsInPlace(std::string_view item) {
  const size_t open = item.find_first_of("[]");
  if (open == std::string_view::npos) return true;
  const size_t close = item.find(']');
  if (open != 0 || item[0] != '[' || close == std::string_view::npos || close < 2 ||
      item.find_first_of("[]", 1) != close) {
    return false;
  }
  const std::string_view rest = item.substr(close + 1);
  if (rest.empty()) return true;
  return rest[0] == ':' && rest.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

}  // namespace

base::Error CheckIPv6Brackets(std::string_view text) {
  auto groups = MatchWhole(text);
  if (!groups.ok()) return base::Error();  // Parse reports it
  const std::string_view hosts = groups->hosts;
  size_t start = 0;
  while (start <= hosts.size()) {
    size_t end = hosts.find_first_of(",;", start);
    if (end == std::string_view::npos) end = hosts.size();
    const std::string_view item = hosts.substr(start, end - start);
    // A bracketed literal may hold colons; after it only ":port" may follow.
    // A password with ":" that the user part does not take lands here too,
    // so the item is quoted masked.
    std::string_view outside = item;
    if (item.starts_with('[') && item.find(']') != std::string_view::npos) {
      outside = item.substr(item.find(']') + 1);
    }
    if (std::count(outside.begin(), outside.end(), ':') > 1) {
      return base::Errorf(
          "the host \"{}\" holds \":\" outside brackets: an IPv6 address goes in brackets, as in "
          "\"[::1]:8091\"",
          MaskPassword(item));
    }
    if (!BracketsInPlace(item)) {
      return base::Errorf(
          "the host \"{}\" holds a bracket out of place: an IPv6 address goes in one pair of "
          "brackets, as in \"[::1]:8091\"",
          MaskPassword(item));
    }
    start = end + 1;
  }
  return base::Error();
}

base::Result<ConnectionString> Parse(std::string_view text) {
  static const char kHost[] = R"((?P<host>(\[[^\]]+\]+)|([^;\,\:]+))(:(?P<port>[0-9]*))?(;\,)?)";
  const RE2 host_re(kHost);
  auto groups = MatchWhole(text);
  if (!groups.ok()) return groups.error();

  ConnectionString out;
  out.Scheme = std::string(groups->scheme);
  if (!LookupScheme(out.Scheme)) return base::New("bad scheme");

  const std::string_view hosts = groups->hosts;
  const auto& host_names = host_re.NamedCapturingGroups();
  const int host_groups = host_re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> hm(host_groups + 1);
  size_t pos = 0;
  while (pos < hosts.size() &&
         host_re.Match(re2::StringPiece(hosts.data(), hosts.size()), pos, hosts.size(),
                       RE2::UNANCHORED, hm.data(), host_groups + 1)) {
    const re2::StringPiece& h = hm[host_names.at("host")];
    const re2::StringPiece& p = hm[host_names.at("port")];
    Address addr{std::string(h.data(), h.size()), 0};
    if (p.data() != nullptr && !p.empty()) {
      unsigned value = 0;
      auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
      if (ec != std::errc() || end != p.data() + p.size() || value > 0xFFFF) {
        return base::New("bad port");
      }
      addr.Port = static_cast<uint16_t>(value);
    }
    out.Addresses.push_back(std::move(addr));
    const size_t next = static_cast<size_t>(hm[0].data() + hm[0].size() - hosts.data());
    pos = next > pos ? next : pos + 1;
  }
  if (out.Addresses.empty()) return base::New("parsed connection string contains no addresses");

  const std::string_view params = groups->params;
  if (!params.empty()) {
    auto values = base::ParseQuery(params);
    if (!values.ok()) return values.error();
    if (!values->empty()) out.Params = std::move(*values);
  }
  return out;
}

base::Result<ResolvedConnectionString> ConnectionString::Resolve() const {
  return Resolve(LookupSrvTargets);
}

base::Result<ResolvedConnectionString> ConnectionString::Resolve(const SrvLookupFn& lookup) const {
  const std::optional<SchemeInfo> info = LookupScheme(Scheme);
  if (!info) return base::New("bad scheme");
  if (auto srv = ResolveSrv(*this, lookup)) return std::move(*srv);

  ResolvedConnectionString out;
  out.UseSSL = info->tls;
  for (const Address& a : Addresses) {
    Address r = a;
    if (r.Port == 0 || r.Port == info->default_port || r.Port == 8091) {
      r.Port = info->tls ? 18091 : 8091;
    }
    out.Addresses.push_back(std::move(r));
  }
  if (out.Addresses.empty()) {
    return base::New("resolved connection string contains no addresses");
  }
  out.Params = Params;
  return out;
}

std::vector<std::string> LookupSrvTargets(const std::string& name) {
  std::vector<std::string> targets;
  struct __res_state state {};
  if (res_ninit(&state) != 0) return targets;
  unsigned char answer[8192];
  const int len = res_nquery(&state, name.c_str(), ns_c_in, ns_t_srv, answer, sizeof(answer));
  if (len > 0) {
    ns_msg msg;
    if (ns_initparse(answer, len, &msg) == 0) {
      const int count = ns_msg_count(msg, ns_s_an);
      for (int i = 0; i < count; ++i) {
        ns_rr rr;
        if (ns_parserr(&msg, ns_s_an, i, &rr) != 0 || ns_rr_type(rr) != ns_t_srv) continue;
        // priority, weight, port (2 bytes each), then the target name
        const unsigned char* rdata = ns_rr_rdata(rr);
        if (ns_rr_rdlen(rr) < 7) continue;
        char target[NS_MAXDNAME];
        if (ns_name_uncompress(ns_msg_base(msg), ns_msg_end(msg), rdata + 6, target,
                               sizeof(target)) < 0) {
          continue;
        }
        std::string t(target);
        if (t.empty() || t.back() != '.') t += '.';  // fully qualified, as resolvers answer
        targets.push_back(std::move(t));
      }
    }
  }
  res_nclose(&state);
  return targets;
}

std::string MaskPassword(std::string_view text) {
  const size_t scheme = text.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  const size_t colon = text.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(text);
  return std::string(text.substr(0, colon + 1)) + "***" + std::string(text.substr(at));
}

}  // namespace toolkit
