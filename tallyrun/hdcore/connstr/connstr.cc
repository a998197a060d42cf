#include "hdcore/connstr/connstr.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <resolv.h>

#include <algorithm>
#include <map>
#include <random>

#include "base/strconv.h"
#include "base/text.h"

namespace hdcore::connstr {
namespace {

constexpr internal::ParseRules kCoreRules = {
    R"((([a-zA-Z0-9_+\-.]*):\/\/)?(([^\/?:]*)(:([^\/?:@]*))?@)?([^\/?]*)(\/([^\?]*))?(\?(.*))?)",
    true};

base::Result<int> ParsePort(std::string_view digits) {
  auto port = base::ParseInt(digits, 10);
  if (!port.ok()) return port.error();
  if (*port > INT32_MAX) return base::Errorf("parsing {}: value out of range", base::Quote(digits));
  return static_cast<int>(*port);
}

}  // namespace

namespace internal {

base::Result<ConnSpec> ParseWith(std::string_view text, const ParseRules& rules) {
  static const auto* host_re = new RE2(R"(((\[[^\]]+\]+)|([^;\,\:]+))(:([0-9]*))?(;\,)?)");
  const RE2 whole(std::string("^") + rules.pattern);
  std::string g[11];
  const RE2::Arg args[11] = {&g[0], &g[1], &g[2], &g[3], &g[4], &g[5],
                             &g[6], &g[7], &g[8], &g[9], &g[10]};
  const RE2::Arg* argv[11];
  for (int i = 0; i < 11; ++i) argv[i] = &args[i];
  ConnSpec spec;
  if (!RE2::PartialMatchN(re2::StringPiece(text.data(), text.size()), whole, argv, 11)) {
    return spec;  // every part is optional; an empty spec
  }
  spec.Scheme = g[1];
  if (rules.check_scheme && !spec.Scheme.empty() && spec.Scheme != "http" &&
      spec.Scheme != "halden" && spec.Scheme != "haldens" && spec.Scheme != "clustermgr" &&
      spec.Scheme != "clustermgrs") {
    return base::New("bad scheme");
  }
  const std::string& hosts = g[6];
  if (!hosts.empty()) {
    re2::StringPiece rest(hosts);
    std::string host, bracketed, plain, port_part, port, sep;
    while (
        RE2::FindAndConsume(&rest, *host_re, &host, &bracketed, &plain, &port_part, &port, &sep)) {
      spec.Addresses.push_back({host, -1});
      if (!port.empty()) {
        auto p = ParsePort(port);
        if (!p.ok()) return p.error();
        spec.Addresses.back().Port = *p;
      }
    }
  }
  if (rules.check_scheme && (spec.Scheme == "clustermgr" || spec.Scheme == "clustermgrs") &&
      spec.Addresses.size() > 1) {
    return base::New("clustermgr scheme can only be used with a single host");
  }
  if (!g[8].empty()) {
    auto bucket = base::QueryUnescape(g[8]);
    if (!bucket.ok()) return bucket.error();
    spec.Bucket = std::move(*bucket);
  }
  if (!g[10].empty()) {
    auto options = base::ParseQuery(g[10]);
    if (!options.ok()) return options.error();
    spec.Options = std::move(*options);
  }
  return spec;
}

bool HostIsIpAddress(std::string_view host) {
  if (host.starts_with("[")) return true;
  const std::string h(host);
  in6_addr addr6;
  in_addr addr4;
  return inet_pton(AF_INET, h.c_str(), &addr4) == 1 || inet_pton(AF_INET6, h.c_str(), &addr6) == 1;
}

std::optional<SrvQuestion> SrvRecordQuestion(const ConnSpec& spec) {
  if (spec.Scheme != "halden" && spec.Scheme != "haldens") return std::nullopt;
  if (spec.Addresses.size() != 1 || spec.Addresses[0].Port != -1) return std::nullopt;
  if (HostIsIpAddress(spec.Addresses[0].Host)) return std::nullopt;
  return SrvQuestion{spec.Scheme, "tcp", spec.Addresses[0].Host};
}

bool ResolveSrv(const ConnSpec& spec, const SrvLookupFn& lookup, ResolvedSpec* out) {
  const auto q = SrvRecordQuestion(spec);
  if (!q || !lookup) return false;
  const std::vector<SrvTarget> targets = lookup(q->service, q->proto, q->name);
  if (targets.empty()) return false;
  for (const auto& t : targets) {
    std::string host = t.Target;
    if (host.ends_with(".")) host.pop_back();
    out->KVHosts.push_back({std::move(host), t.Port});
  }
  return true;
}

base::Error ResolveAddresses(const ConnSpec& spec, SchemeClass cls, int default_port,
                             ResolvedSpec* out) {
  for (const Address& a : spec.Addresses) {
    if (spec.Scheme.empty() && a.Port > 0 && a.Port != DefaultHttpPort) {
      return base::New("ambiguous port without scheme");
    }
    if (cls == SchemeClass::kKV && a.Port == DefaultHttpPort) {
      return base::New("halden://host:8091 not supported for halden:// scheme. Use halden://host");
    }
    if (a.Port < 1 || a.Port == default_port || a.Port == DefaultHttpPort) {
      if (cls == SchemeClass::kManager) {
        out->ManagerHost = Address{a.Host, DefaultHttpPort};
      } else if (out->Secure) {
        out->KVHosts.push_back({a.Host, DefaultSslMemdPort});
        out->HTTPHosts.push_back({a.Host, DefaultSslHttpPort});
      } else {
        out->KVHosts.push_back({a.Host, DefaultMemdPort});
        out->HTTPHosts.push_back({a.Host, DefaultHttpPort});
      }
      continue;
    }
    switch (cls) {
      case SchemeClass::kKV:
        out->KVHosts.push_back(a);
        break;
      case SchemeClass::kHTTP:
        out->HTTPHosts.push_back(a);
        break;
      case SchemeClass::kManager:
        out->ManagerHost = a;
        break;
    }
  }
  if (spec.Addresses.empty()) {
    if (cls == SchemeClass::kManager) {
      out->ManagerHost = Address{DefaultHost, DefaultHttpPort};
    } else {
      out->KVHosts = {{DefaultHost, out->Secure ? DefaultSslMemdPort : DefaultMemdPort}};
      out->HTTPHosts = {{DefaultHost, out->Secure ? DefaultSslHttpPort : DefaultHttpPort}};
    }
  }
  return base::Error();
}

}  // namespace internal

base::Result<ConnSpec> Parse(std::string_view text) {
  return internal::ParseWith(text, kCoreRules);
}

base::Result<ResolvedSpec> Resolve(const ConnSpec& spec) { return Resolve(spec, LookupSrv); }

base::Result<ResolvedSpec> Resolve(const ConnSpec& spec, const SrvLookupFn& lookup) {
  using internal::SchemeClass;
  ResolvedSpec out;
  SchemeClass cls;
  int default_port;
  if (spec.Scheme.empty() || spec.Scheme == "http") {
    cls = SchemeClass::kHTTP;
    default_port = DefaultHttpPort;
  } else if (spec.Scheme == "halden") {
    cls = SchemeClass::kKV;
    default_port = DefaultMemdPort;
  } else if (spec.Scheme == "haldens") {
    cls = SchemeClass::kKV;
    default_port = DefaultSslMemdPort;
    out.Secure = true;
  } else if (spec.Scheme == "clustermgr") {
    cls = SchemeClass::kManager;
    default_port = DefaultHttpPort;
    out.Secure = true;
  } else {
    return base::New("bad scheme");
  }
  if (internal::ResolveSrv(spec, lookup, &out)) {
    out.Srv = SrvRecord{"tcp", spec.Scheme, spec.Addresses[0].Host};
  } else if (auto err = internal::ResolveAddresses(spec, cls, default_port, &out)) {
    return err;
  }
  out.Bucket = spec.Bucket;
  out.Options = spec.Options;
  return out;
}

std::vector<SrvTarget> LookupSrv(const std::string& service, const std::string& proto,
                                 const std::string& name) {
  struct Record {
    uint16_t priority, weight;
    SrvTarget target;
  };
  std::vector<Record> records;
  const std::string question = "_" + service + "._" + proto + "." + name;
  struct __res_state state {};
  if (res_ninit(&state) != 0) return {};
  unsigned char answer[8192];
  const int len = res_nquery(&state, question.c_str(), ns_c_in, ns_t_srv, answer, sizeof(answer));
  ns_msg msg;
  if (len > 0 && ns_initparse(answer, len, &msg) == 0) {
    const int count = ns_msg_count(msg, ns_s_an);
    for (int i = 0; i < count; ++i) {
      ns_rr rr;
      if (ns_parserr(&msg, ns_s_an, i, &rr) != 0 || ns_rr_type(rr) != ns_t_srv) continue;
      if (ns_rr_rdlen(rr) < 7) continue;
      const unsigned char* rdata = ns_rr_rdata(rr);
      char target[NS_MAXDNAME];
      if (ns_name_uncompress(ns_msg_base(msg), ns_msg_end(msg), rdata + 6, target, sizeof(target)) <
          0) {
        continue;
      }
      Record r;
      r.priority = ns_get16(rdata);
      r.weight = ns_get16(rdata + 2);
      r.target.Port = ns_get16(rdata + 4);
      r.target.Target = std::string(target) + ".";
      records.push_back(std::move(r));
    }
  }
  res_nclose(&state);

  // Priority first; within a priority a weighted random order.
  std::stable_sort(records.begin(), records.end(),
                   [](const Record& a, const Record& b) { return a.priority < b.priority; });
  std::mt19937 rng(std::random_device{}());
  std::vector<SrvTarget> out;
  for (size_t i = 0; i < records.size();) {
    size_t j = i;
    while (j < records.size() && records[j].priority == records[i].priority) ++j;
    std::vector<Record> group(records.begin() + i, records.begin() + j);
    while (!group.empty()) {
      uint32_t total = 0;
      for (const auto& r : group) total += r.weight;
      size_t pick = 0;
      if (total > 0) {
        uint32_t n = std::uniform_int_distribution<uint32_t>(0, total - 1)(rng);
        while (n >= group[pick].weight) n -= group[pick++].weight;
      }
      out.push_back(group[pick].target);
      group.erase(group.begin() + pick);
    }
    i = j;
  }
  return out;
}

}  // namespace hdcore::connstr
