#include "hdconnstr/hdconnstr.h"

#include <fmt/format.h>

namespace hdconnstr {
namespace {

namespace core = hdcore::connstr;

constexpr core::internal::ParseRules kSdkRules = {
    R"(((.*):\/\/)?(([^\/?:]*)(:([^\/?:@]*))?@)?([^\/?]*)(\/([^\?]*))?(\?(.*))?)", false};

// The single host of the gateway and manager schemes.
Address SingleHost(const ConnSpec& spec, int default_port) {
  if (spec.Addresses.empty()) return {core::DefaultHost, default_port};
  const Address& a = spec.Addresses[0];
  return {a.Host, a.Port >= 1 ? a.Port : default_port};
}

base::Result<ResolvedSpec> HandleHalden2Scheme(const ConnSpec& spec) {
  if (!spec.Bucket.empty()) {
    return base::New("halden2 scheme cannot only be used with bucket option");
  }
  if (spec.Addresses.size() > 1) {
    return base::New("halden2 scheme can only be used with a single host");
  }
  ResolvedSpec out;
  out.Secure = true;
  out.GatewayHost = SingleHost(spec, core::DefaultGatewayPort);
  out.Bucket = spec.Bucket;
  out.Options = spec.Options;
  return out;
}

base::Result<ResolvedSpec> HandleClustermgrScheme(const ConnSpec& spec) {
  if (spec.Addresses.size() > 1) {
    return base::New("clustermgr schemes can only be used with a single host");
  }
  ResolvedSpec out;
  out.Secure = true;
  out.ManagerHost = SingleHost(spec, core::DefaultHttpPort);
  out.Bucket = spec.Bucket;
  out.Options = spec.Options;
  return out;
}

}  // namespace

base::Result<ConnSpec> Parse(std::string_view text) {
  auto spec = core::internal::ParseWith(text, kSdkRules);
  if (!spec.ok()) return spec.error();
  ConnSpec out;
  static_cast<core::ConnSpec&>(out) = std::move(*spec);
  return out;
}

base::Result<ResolvedSpec> Resolve(const ConnSpec& spec) { return Resolve(spec, core::LookupSrv); }

base::Result<ResolvedSpec> Resolve(const ConnSpec& spec, const SrvLookupFn& lookup) {
  using core::internal::SchemeClass;
  if (spec.Scheme == "halden2") return HandleHalden2Scheme(spec);
  if (spec.Scheme == "clustermgr" || spec.Scheme == "clustermgrs") {
    return HandleClustermgrScheme(spec);
  }
  core::ResolvedSpec core_out;
  SchemeClass cls;
  int default_port;
  if (spec.Scheme.empty() || spec.Scheme == "http") {
    cls = SchemeClass::kHTTP;
    default_port = core::DefaultHttpPort;
  } else if (spec.Scheme == "halden") {
    cls = SchemeClass::kKV;
    default_port = core::DefaultMemdPort;
  } else if (spec.Scheme == "haldens") {
    cls = SchemeClass::kKV;
    default_port = core::DefaultSslMemdPort;
    core_out.Secure = true;
  } else {
    return base::New("bad scheme");
  }
  if (!core::internal::ResolveSrv(spec, lookup, &core_out)) {
    if (auto err = core::internal::ResolveAddresses(spec, cls, default_port, &core_out)) {
      return err;
    }
  }
  ResolvedSpec out;
  out.Secure = core_out.Secure;
  out.KVHosts = std::move(core_out.KVHosts);
  out.HTTPHosts = std::move(core_out.HTTPHosts);
  out.ManagerHost = std::move(core_out.ManagerHost);
  out.Bucket = spec.Bucket;
  out.Options = spec.Options;
  return out;
}

std::string ConnSpec::String() const {
  std::string out;
  if (!Scheme.empty()) out = Scheme + "://";
  for (size_t i = 0; i < Addresses.size(); ++i) {
    if (i > 0) out += ',';
    const Address& a = Addresses[i];
    out += a.Port < 0 ? a.Host : fmt::format("{}:{}", a.Host, a.Port);
  }
  if (!Bucket.empty()) out += "/" + Bucket;
  if (Options && !Options->empty()) out += "?" + base::EncodeQuery(*Options);
  return out;
}

std::vector<std::string> ConnSpec::GetOption(const std::string& key) const {
  if (!Options) return {};
  auto it = Options->find(key);
  return it == Options->end() ? std::vector<std::string>() : it->second;
}

std::string ConnSpec::GetOptionString(const std::string& key) const {
  const auto values = GetOption(key);
  return values.empty() ? std::string() : values.front();
}

std::string ConnSpec::SrvRecordName() const {
  const auto q = core::internal::SrvRecordQuestion(*this);
  if (!q) return "";
  return fmt::format("_{}._{}.{}", q->service, q->proto, q->name);
}

}  // namespace hdconnstr
