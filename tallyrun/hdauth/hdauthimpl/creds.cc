#include "hdauth/hdauthimpl/creds.h"

#include <openssl/evp.h>

#include <ctime>

#include "base/crypto/base64.h"
#include "base/strconv.h"
#include "base/url.h"
#include "hdauth/hdauthimpl/db.h"
#include "hdauth/hdauthimpl/json_fields.h"
#include "hdauth/hdauthimpl/svc.h"
#include "hdauth/utils/program.h"

namespace hdauthimpl {
namespace {

using nlohmann::json;
namespace jf = json_fields;

// Seconds from the start of year 0 to the Unix epoch.
constexpr int64_t kYear0ToUnix = 62167219200;

const std::string& UserAgent() {
  static const std::string* ua = new std::string(hdauth::utils::ProgramBaseName() + "-hdauth");
  return *ua;
}

std::string BasicAuth(const std::string& user, const std::string& password) {
  return "Basic " + base::Base64Encode(user + ":" + password);
}

// Look-ups speak for this process as the database's special user.
void AddSpecialAuth(const CredsDB& db, toolkit::HTTPRequest* req) {
  if (db.specialPasswords.empty()) return;
  req->Header.emplace_back("Authorization", BasicAuth(db.specialUser, db.specialPasswords[0]));
}

std::string StatusText(int code) {
  static const std::pair<int, const char*> kTexts[] = {
      {400, "Bad Request"},       {401, "Unauthorized"},          {403, "Forbidden"},
      {404, "Not Found"},         {405, "Method Not Allowed"},    {409, "Conflict"},
      {429, "Too Many Requests"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"},       {503, "Service Unavailable"},   {504, "Gateway Timeout"},
  };
  for (const auto& [c, text] : kTexts) {
    if (c == code) return std::to_string(code) + " " + text;
  }
  return std::to_string(code);
}

// The URL with its query replaced.
std::string WithQuery(const std::string& url, const std::string& query) {
  std::string out = url.substr(0, url.find_first_of("?#"));
  if (!query.empty()) out += "?" + query;
  return out;
}

std::string MD5(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), n);
}

}  // namespace

bool IsJwtPresent(const httpreq::HttpHeader& header) {
  const std::string auth = header.Get("Authorization");
  return auth.size() > 7 && auth.rfind("Bearer ", 0) == 0;
}

int64_t ComputeExpiryFromExtras(const std::string& extras) {
  if (extras.empty()) return 0;
  size_t start = 0;
  while (start <= extras.size()) {
    size_t end = extras.find(';', start);
    if (end == std::string::npos) end = extras.size();
    const std::string_view part(extras.data() + start, end - start);
    if (part.rfind("expiry=", 0) == 0) {
      if (auto n = base::ParseInt(part.substr(7), 10); n.ok()) return *n - kYear0ToUnix;
    }
    start = end + 1;
  }
  return 0;
}

std::string CredsImpl::Domain() const {
  return domain_ == "admin" || domain_ == "ro_admin" ? "builtin" : domain_;
}

base::Error CredsImpl::checkExpiry() const {
  if (expiry_ > 0 && expiry_ < static_cast<int64_t>(std::time(nullptr))) return kErrExpired;
  return base::Error();
}

base::Result<bool> CredsImpl::IsAllowed(const std::string& permission) const {
  if (base::Error err = checkExpiry()) return err;
  return s_->CheckPermission(name_, domain_, extras_, permission, true);
}

base::Result<bool> CredsImpl::IsAllowedInternal(const std::string& permission) const {
  if (base::Error err = checkExpiry()) return err;
  return s_->CheckPermission(name_, domain_, extras_, permission, false);
}

base::Result<std::vector<std::string>> CredsImpl::GetBuckets() const {
  if (base::Error err = checkExpiry()) return err;
  return s_->GetUserBuckets(name_, domain_, extras_);
}

namespace {

base::Result<json> ReadJSON(const toolkit::HTTPResponse& resp) {
  if (resp.BodyError) return base::Errorf("Unexpected readErr {}", resp.BodyError.Message());
  json body = json::parse(resp.Body, nullptr, false);
  if (body.is_discarded()) {
    return base::Errorf("Unexpected json unmarshal error {}", "invalid JSON in response body");
  }
  return body;
}

base::Result<json> ProcessResponseUuid(const toolkit::HTTPResponse& resp) {
  if (resp.StatusCode != 200) return base::Errorf("Unexpected return code {}", resp.StatusCode);
  auto body = ReadJSON(resp);
  if (!body.ok()) return body.error();
  std::string uuid;
  if (base::Error err = jf::Get(*body, "Uuid", &uuid)) {
    return base::Errorf("Unexpected json unmarshal error {}", err.Message());
  }
  if (!body->is_object()) {
    return base::Errorf("Unexpected json unmarshal error {}", "not an object");
  }
  if (uuid.empty()) return kErrNoUuid;
  return json(uuid);
}

base::Result<json> ProcessResponseUserBuckets(const toolkit::HTTPResponse& resp) {
  if (resp.StatusCode != 200) return base::Errorf("Unexpected return code {}", resp.StatusCode);
  auto body = ReadJSON(resp);
  if (!body.ok()) return body.error();
  bool texts = body->is_array();
  for (const json& b : texts ? *body : json::array()) texts = texts && b.is_string();
  if (!texts) return base::Errorf("Unexpected json unmarshal error {}", "not a list of texts");
  return body;
}

base::Result<json> ProcessResponsePermission(const toolkit::HTTPResponse& resp) {
  if (resp.StatusCode == 200) return json(true);
  if (resp.StatusCode == 401) return json(false);
  return base::Errorf("Unexpected return code {}", resp.StatusCode);
}

}  // namespace

base::Result<toolkit::HTTPResponse> Svc::getFromServer(const CredsDB& db, std::string url) {
  toolkit::HTTPRequest req;
  req.URL = std::move(url);
  req.Header.emplace_back("User-Agent", UserAgent());
  AddSpecialAuth(db, &req);
  return send(std::move(req));
}

base::Result<toolkit::HTTPResponse> Svc::send(toolkit::HTTPRequest req) {
  semaphore_.acquire();
  struct Release {
    std::counting_semaphore<10>& s;
    ~Release() { s.release(); }
  } release{semaphore_};
  return http_->RoundTrip(base::Context(), req, client_timeout_.load());
}

base::Result<std::shared_ptr<CredsImpl>> Svc::executeReqAndGetCreds(toolkit::HTTPRequest req) {
  const std::string uuid = clusterUUID();
  req.URL = WithQuery(req.URL, uuid.empty() ? "" : "uuid=" + base::QueryEscape(uuid));
  auto resp = send(std::move(req));
  if (!resp.ok()) return resp.error();
  if (resp->StatusCode == 401) return kErrNoAuth;
  if (resp->StatusCode != 200) {
    return base::Errorf("Expecting 200 or 401 from clustermgr auth endpoint. Got: {}",
                        StatusText(resp->StatusCode));
  }
  if (resp->BodyError) return resp->BodyError;
  json body = json::parse(resp->Body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return base::New("invalid JSON in the answer of the auth endpoint");
  }
  std::string user, domain, extras;
  for (const auto& [key, field] :
       {std::pair{"user", &user}, {"domain", &domain}, {"extras", &extras}}) {
    if (base::Error err = jf::Get(body, key, field)) return err;
  }
  const int64_t expiry = ComputeExpiryFromExtras(extras);
  return std::make_shared<CredsImpl>(user, domain, extras, expiry, shared_from_this());
}

base::Result<std::shared_ptr<CredsImpl>> Svc::VerifyOnServer(const httpreq::HttpHeader& header) {
  std::shared_ptr<CredsDB> db = fetchDB();
  if (!db) return noDatabase();
  if (db->authCheckURL.empty()) return kErrNoAuth;
  toolkit::HTTPRequest req;
  req.Method = "POST";
  req.URL = db->authCheckURL;
  for (const char* name : {"clustermgr-ui", "clustermgr-auth-token", "Cookie", "Authorization"}) {
    if (std::string v = header.Get(name); !v.empty()) req.Header.emplace_back(name, std::move(v));
  }
  req.Header.emplace_back("User-Agent", UserAgent());
  return executeReqAndGetCreds(std::move(req));
}

base::Result<std::shared_ptr<CredsImpl>> Svc::VerifyPassword(const std::string& user,
                                                             const std::string& password) {
  std::shared_ptr<CredsDB> db = fetchDB();
  if (!db) return noDatabase();
  if (!user.empty() && user[0] == '@') {
    for (const std::string& p : db->specialPasswords) {
      if (p == password)
        return std::make_shared<CredsImpl>(user, "admin", "", 0, shared_from_this());
    }
  }
  auto& cache = caches_->auth.Get(db->cacheConfig.AuthCacheSize);
  const UserPassword key{db->authVersion, user, password};
  if (auto hit = cache.Get(key)) {
    return std::make_shared<CredsImpl>(hit->user, hit->domain, "", 0, shared_from_this());
  }
  httpreq::HeaderMap header;
  header.Set("Authorization", BasicAuth(user, password));
  auto creds = VerifyOnServer(header);
  if (!creds.ok()) return creds.error();
  const auto [name, domain] = (*creds)->User();
  if (domain == "admin" || domain == "local" || domain == "stats_reader") {
    cache.Add(key, UserIdentity{name, domain});
  }
  return creds;
}

base::Result<std::shared_ptr<CredsImpl>> Svc::VerifyOnBehalf(const CredsImpl& creds,
                                                             const std::string& user,
                                                             const std::string& domain,
                                                             const std::string& extras_base64) {
  auto allowed = creds.IsAllowed("cluster.admin.security.admin!impersonate");
  if (!allowed.ok()) return allowed.error();
  if (!*allowed) return kErrNoAuth;
  std::string extras;
  if (!extras_base64.empty()) {
    auto decoded = base::Base64Decode(extras_base64);
    if (!decoded.ok())
      return base::Errorf("Failed to decode extras: {}", decoded.error().Message());
    extras = std::move(*decoded);
  }
  const int64_t expiry = ComputeExpiryFromExtras(extras);
  return std::make_shared<CredsImpl>(user, domain, extras, expiry, shared_from_this());
}

namespace {

// The look-up's query, keys in alphabetical order.
std::string LookupQuery(const std::string& user, const std::string& domain, bool audit,
                        const std::string& permission, const std::string& extras,
                        const std::string& uuid) {
  base::QueryValues q;
  q["user"] = {user};
  q["domain"] = {domain};
  q["audit"] = {audit ? "true" : "false"};
  if (!permission.empty()) q["permission"] = {permission};
  if (!extras.empty()) q["extras"] = {base::Base64Encode(extras)};
  if (!uuid.empty()) q["uuid"] = {uuid};
  return base::EncodeQuery(q);
}

}  // namespace

base::Result<std::string> Svc::GetUserUuid(const std::string& user, const std::string& domain) {
  if (domain != "local") return kErrNoUuid;
  std::shared_ptr<CredsDB> db = fetchDB();
  if (!db) return noDatabase();
  auto& cache = caches_->uuid.Get(db->cacheConfig.UuidCacheSize);
  const UserUUID key{db->userVersion, user, "local"};
  if (auto hit = cache.Get(key)) return *hit;
  auto resp = getFromServer(
      *db, WithQuery(db->uuidCheckURL, LookupQuery(user, "local", true, "", "", clusterUUID())));
  if (!resp.ok()) return resp.error();
  auto uuid = ProcessResponseUuid(*resp);
  if (!uuid.ok()) return uuid.error();
  cache.Add(key, uuid->get<std::string>());
  return uuid->get<std::string>();
}

base::Result<std::vector<std::string>> Svc::GetUserBuckets(const std::string& user,
                                                           const std::string& domain,
                                                           const std::string& extras) {
  std::shared_ptr<CredsDB> db = fetchDB();
  if (!db) return noDatabase();
  auto& cache = caches_->userBkts.Get(db->cacheConfig.UserBktsCacheSize);
  const UserBuckets key{db->permissionsVersion, user, domain};
  if (auto hit = cache.Get(key)) return *hit;
  auto resp = getFromServer(*db, WithQuery(db->userBucketsURL, LookupQuery(user, domain, true, "",
                                                                           extras, clusterUUID())));
  if (!resp.ok()) return resp.error();
  auto list = ProcessResponseUserBuckets(*resp);
  if (!list.ok()) return list.error();
  auto buckets = list->get<std::vector<std::string>>();
  cache.Add(key, buckets);
  return buckets;
}

base::Result<bool> Svc::CheckPermission(const std::string& user, const std::string& domain,
                                        const std::string& extras, const std::string& permission,
                                        bool audit) {
  std::shared_ptr<CredsDB> db = fetchDB();
  if (!db) return noDatabase();
  const bool cached = domain != "external";
  auto& cache = caches_->up.Get(db->cacheConfig.UpCacheSize);
  const UserPermission key{db->permissionsVersion, user, domain, permission};
  if (cached) {
    if (auto hit = cache.Get(key)) return *hit;
  }
  auto resp = getFromServer(
      *db, WithQuery(db->permissionCheckURL,
                     LookupQuery(user, domain, audit, permission, extras, clusterUUID())));
  if (!resp.ok()) return resp.error();
  auto allowed = ProcessResponsePermission(*resp);
  if (!allowed.ok()) return allowed.error();
  if (cached) cache.Add(key, allowed->get<bool>());
  return allowed->get<bool>();
}

base::Result<std::shared_ptr<CredsImpl>> Svc::getUserIdentityFromCert(const std::string& der,
                                                                      const CredsDB& db) {
  if (db.authCheckURL.empty()) return kErrNoAuth;
  toolkit::HTTPRequest req;
  req.Method = "POST";
  req.URL = db.extractUserFromCertURL;
  req.Body = der;
  req.Header.emplace_back("Content-Type", "application/octet-stream");
  AddSpecialAuth(db, &req);
  req.Header.emplace_back("User-Agent", UserAgent());
  return executeReqAndGetCreds(std::move(req));
}

base::Result<std::shared_ptr<CredsImpl>> Svc::MaybeGetCredsFromCert(const httpreq::TLSState* tls) {
  std::shared_ptr<CredsDB> db = fetchDB();
  if (!db) return noDatabase();
  if (!tls) return std::shared_ptr<CredsImpl>();
  auto& cache = caches_->clientCert.Get(db->cacheConfig.ClientCertCacheSize);
  const int mode = db->tlsConfig.ClientAuthType;
  // Without a certificate there is nothing to map, whatever the mode: a
  // server that requires one refuses such connections before they get here.
  if (mode == kNoClientCert || tls->PeerCertificates.empty()) return std::shared_ptr<CredsImpl>();
  const std::string& der = tls->PeerCertificates.front();
  const ClientCertHash key{MD5(der), db->clientCertAuthVersion};
  if (auto hit = cache.Get(key)) {
    return std::make_shared<CredsImpl>(hit->user, hit->domain, "", 0, shared_from_this());
  }
  auto creds = getUserIdentityFromCert(der, *db);
  if (!creds.ok() || !*creds) return kErrUserNotFound;
  const auto [name, domain] = (*creds)->User();
  cache.Add(key, UserIdentity{name, domain});
  return creds;
}

}  // namespace hdauthimpl
