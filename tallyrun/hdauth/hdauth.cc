#include "hdauth/hdauth.h"

#include "base/crypto/base64.h"
#include "base/strconv.h"
#include "base/text.h"

namespace hdauth {

std::string DBStaleError::Message() const {
  if (!Err) return "HDAuth database is stale. Was never updated yet.";
  return "HDAuth database is stale: last reason: " + Err.Message();
}

std::vector<base::Error> DBStaleError::Causes() const {
  if (!Err) return {};
  return {Err};
}

std::string UnknownHostPortError::Message() const {
  return "Unable to find given hostport in hdauth database: `" + HostPort + "'";
}

namespace {

base::Error AddrError(std::string_view hostport, std::string_view what) {
  return base::Errorf("address {}: {}", hostport, what);
}

base::Result<std::pair<std::string, std::string>> Split(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return AddrError(hostport, kMissingPort);
  std::string_view host;
  size_t j = 0, k = 0;
  if (hostport.front() == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return AddrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return AddrError(hostport, kMissingPort);
    if (end + 1 != i) {
      return AddrError(hostport, hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return AddrError(hostport, kTooManyColons);
  }
  if (hostport.find('[', j) != std::string_view::npos) {
    return AddrError(hostport, "unexpected '[' in address");
  }
  if (hostport.find(']', k) != std::string_view::npos) {
    return AddrError(hostport, "unexpected ']' in address");
  }
  return std::pair{std::string(host), std::string(hostport.substr(i + 1))};
}

base::Result<UserPassword> ExtractBase64Pair(std::string_view text) {
  auto decoded = base::Base64Decode(text);
  if (!decoded.ok()) return decoded.error();
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos) return base::New("Malformed header");
  return UserPassword{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

template <typename T>
base::Result<CredsPtr> AsCreds(base::Result<std::shared_ptr<T>> r) {
  if (!r.ok()) return r.error();
  return CredsPtr(std::move(*r));
}

}  // namespace

base::Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto parts = Split(hostport);
  if (!parts.ok()) return parts.error();
  auto port = base::ParseUint(parts->second, 10);
  base::Error err = port.ok() ? base::Error() : port.error();
  if (port.ok() && *port > 0xffff) {
    err = base::Errorf("parsing {}: value out of range", base::Quote(parts->second));
  }
  if (err) {
    return base::Errorf("port of `{}' is expected to be numeric but isn't: {}", hostport,
                        err.Message());
  }
  return HostPort{parts->first, static_cast<uint16_t>(*port)};
}

base::Result<UserPassword> ExtractCredsGeneric(const httpreq::HttpHeader& header) {
  const std::string auth = header.Get("Authorization");
  if (auth.empty()) return UserPassword{};
  if (auth.size() > 5 && auth.rfind("Basic ", 0) == 0) {
    return ExtractBase64Pair(std::string_view(auth).substr(6));
  }
  return base::New("Non-basic auth is not supported");
}

base::Result<UserPassword> ExtractOnBehalfIdentityGeneric(const httpreq::HttpHeader& header) {
  const std::string value = header.Get("hd-on-behalf-of");
  if (value.empty()) return UserPassword{};
  return ExtractBase64Pair(value);
}

base::Result<CredsPtr> AuthImpl::Auth(const std::string& user, const std::string& password) {
  return AsCreds(svc_->VerifyPassword(user, password));
}

base::Result<CredsPtr> AuthImpl::AuthWebCreds(const httpreq::Request& req) {
  return AuthWebCredsCore(req.Header, req.TLS ? &*req.TLS : nullptr);
}

base::Result<CredsPtr> AuthImpl::AuthWebCredsGeneric(const httpreq::HttpRequest& req) {
  return AuthWebCredsCore(req, req.GetTLS());
}

base::Result<CredsPtr> AuthImpl::AuthWebCredsCore(const httpreq::HttpHeader& header,
                                                  const httpreq::TLSState* tls) {
  if (hdauthimpl::IsJwtPresent(header) || header.Get("clustermgr-ui") == "yes") {
    return AsCreds(svc_->VerifyOnServer(header));
  }
  auto on_behalf = ExtractOnBehalfIdentityGeneric(header);
  if (!on_behalf.ok()) return on_behalf.error();
  auto from_cert = svc_->MaybeGetCredsFromCert(tls);
  if (!from_cert.ok()) return from_cert.error();
  std::shared_ptr<hdauthimpl::CredsImpl> creds = *from_cert;
  if (!creds) {
    auto basic = ExtractCredsGeneric(header);
    if (!basic.ok()) return basic.error();
    if (basic->user.empty() && basic->password.empty()) {
      return base::New("no web credentials found in request");
    }
    auto verified = svc_->VerifyPassword(basic->user, basic->password);
    if (!verified.ok()) return verified.error();
    creds = *verified;
  }
  if (on_behalf->user.empty() && on_behalf->password.empty()) return CredsPtr(creds);
  return AsCreds(svc_->VerifyOnBehalf(*creds, on_behalf->user, on_behalf->password,
                                      header.Get("hd-on-behalf-extras")));
}

base::Result<UserPassword> AuthImpl::serviceAuth(const std::string& hostport, bool memcached) {
  auto hp = SplitHostPort(hostport);
  if (!hp.ok()) return hp.error();
  auto creds = svc_->GetCreds(hp->host, hp->port);
  if (!creds.ok()) return creds.error();
  UserPassword out{memcached ? creds->user : creds->special_user, creds->password};
  if (!out.user.empty() || !out.password.empty()) return out;
  return base::Make<UnknownHostPortError>(hostport);
}

base::Result<UserPassword> AuthImpl::GetHTTPServiceAuth(const std::string& hostport) {
  return serviceAuth(hostport, false);
}

base::Result<UserPassword> AuthImpl::GetMemcachedServiceAuth(const std::string& hostport) {
  return serviceAuth(hostport, true);
}

base::Result<int> AuthImpl::GetClientCertAuthType() { return svc_->GetClientCertAuthType(); }

base::Result<ClusterEncryptionConfig> AuthImpl::GetClusterEncryptionConfig() {
  return svc_->GetClusterEncryptionConfig();
}

base::Result<GuardrailStatuses> AuthImpl::GetGuardrailStatuses() {
  return svc_->GetGuardrailStatuses();
}

base::Result<TLSConfig> AuthImpl::GetTLSConfig() { return svc_->GetTLSConfig(); }

base::Result<std::vector<std::string>> AuthImpl::GetUserBuckets(const std::string& user,
                                                                const std::string& domain) {
  return svc_->GetUserBuckets(user, domain, "");
}

base::Result<std::string> AuthImpl::GetUserUuid(const std::string& user,
                                                const std::string& domain) {
  return svc_->GetUserUuid(user, domain);
}

base::Error AuthImpl::RegisterConfigRefreshCallback(ConfigRefreshCallback cb) {
  return svc_->RegisterConfigRefreshCallback(std::move(cb));
}

base::Error AuthImpl::RegisterTLSRefreshCallback(TLSRefreshCallback cb) {
  return svc_->RegisterTLSRefreshCallback(std::move(cb));
}

base::Result<std::string> AuthImpl::GetClusterUuid() { return svc_->GetClusterUuid(); }

base::Result<std::string> AuthImpl::GetNodeUuid() { return svc_->GetNodeUuid(); }

base::Error AuthImpl::SetExpectedClusterUuid(const std::string& uuid) {
  svc_->SetExpectedClusterUuid(uuid);
  return base::Error();
}

}  // namespace hdauth
