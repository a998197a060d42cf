#include "hdauth/hdauthimpl/svc.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "base/channel.h"
#include "base/timer.h"
#include "hdauth/hdauthimpl/db.h"
#include "hdauth/hdauthimpl/json_fields.h"
#include "hdlog/hdlog.h"

namespace hdauthimpl {

const base::Error kErrNoAuth = base::New("Authentication failure");
const base::Error kErrNoUuid = base::New("No UUID for user");
const base::Error kErrExpired = base::New("Credentials have expired");
const base::Error kErrUserNotFound = base::New("Username not found");

namespace {

using nlohmann::json;
namespace jf = json_fields;
using Clock = std::chrono::steady_clock;

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

void FatalIfEmpty(const base::Error& stale) {
  if (!stale) {
    hdlog::Errorf("staleErr must be non-nil");
    std::abort();
  }
}

// An address as 16 bytes, IPv4 in its IPv4-mapped IPv6 form.
std::optional<in6_addr> ParseIP(const std::string& text) {
  in6_addr a{};
  if (inet_pton(AF_INET6, text.c_str(), &a) == 1) return a;
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) != 1) return std::nullopt;
  std::memset(&a, 0, sizeof(a));
  a.s6_addr[10] = a.s6_addr[11] = 0xff;
  std::memcpy(&a.s6_addr[12], &v4, 4);
  return a;
}

bool IsLoopback(const std::string& host) {
  std::optional<in6_addr> a = ParseIP(host);
  if (!a) return host == "localhost";
  if (IN6_IS_ADDR_LOOPBACK(&*a)) return true;
  return IN6_IS_ADDR_V4MAPPED(&*a) && a->s6_addr[12] == 127;
}

// Exactly the asked host; a loopback name or address stands for the nodes
// that are loopback themselves or local to this process.
bool MatchHost(const Node& node, const std::string& host) {
  if (IsLoopback(host) && (node.Local || IsLoopback(node.Host))) return true;
  std::optional<in6_addr> a = ParseIP(node.Host), b = ParseIP(host);
  if (a && b) return std::memcmp(&*a, &*b, sizeof(in6_addr)) == 0;
  return node.Host == host;
}

int ClientAuthTypeOf(const std::string& state) {
  if (state == "enable" || state == "hybrid") return kVerifyClientCertIfGiven;
  if (state == "mandatory") return kRequireAndVerifyClientCert;
  return kNoClientCert;
}

uint16_t MinVersionOf(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (text == "tlsv1") return 0x0301;
  if (text == "tlsv1.1") return 0x0302;
  if (text == "tlsv1.3") return 0x0304;
  return 0x0303;
}

base::Error ImportTLSConfig(const json& in, const std::string& client_cert_state, TLSConfig* out) {
  std::string min_version;
  if (base::Error err = jf::Get(in, "MinTLSVersion", &min_version)) return err;
  out->MinVersion = MinVersionOf(min_version);
  if (base::Error err = jf::Get(in, "Ciphers", &out->CipherSuites)) return err;
  if (base::Error err = jf::Get(in, "CipherNames", &out->CipherSuiteNames)) return err;
  if (base::Error err = jf::Get(in, "CipherOpenSSLNames", &out->CipherSuiteOpenSSLNames)) {
    return err;
  }
  if (base::Error err = jf::Get(in, "CipherOrder", &out->PreferServerCipherSuites)) return err;
  if (base::Error err = jf::Get(in, "Present", &out->present)) return err;
  if (base::Error err = jf::GetBytes(in, "PrivateKeyPassphrase", &out->PrivateKeyPassphrase)) {
    return err;
  }
  if (base::Error err =
          jf::GetBytes(in, "ClientPrivateKeyPassphrase", &out->ClientPrivateKeyPassphrase)) {
    return err;
  }
  out->ClientAuthType = ClientAuthTypeOf(client_cert_state);
  out->ShouldClientsUseClientCert =
      client_cert_state == "hybrid" || client_cert_state == "mandatory";
  return base::Error();
}

base::Error DecodeNode(const json& in, Node* out) {
  if (!in.is_object()) return jf::TypeError("Nodes", "Node");
  if (base::Error err = jf::Get(in, "Host", &out->Host)) return err;
  if (base::Error err = jf::Get(in, "User", &out->User)) return err;
  if (base::Error err = jf::Get(in, "Password", &out->Password)) return err;
  if (base::Error err = jf::Get(in, "Ports", &out->Ports)) return err;
  return jf::Get(in, "Local", &out->Local);
}

// The "AuthCacheSvc.UpdateDB" argument as a database.
base::Error CacheToCredsDB(const json& in, CredsDB* db) {
  if (!in.is_object()) return base::New("json: cannot unmarshal value into Cache");
  if (const json* nodes = jf::Find(in, "Nodes")) {
    if (!nodes->is_array()) return jf::TypeError("Nodes", "[]Node");
    for (const json& n : *nodes) {
      Node node;
      if (base::Error err = DecodeNode(n, &node)) return err;
      db->nodes.push_back(std::move(node));
    }
  }
  const std::pair<const char*, std::string*> texts[] = {
      {"authCheckUrl", &db->authCheckURL},
      {"permissionCheckUrl", &db->permissionCheckURL},
      {"UuidCheckURL", &db->uuidCheckURL},
      {"UserBucketsURL", &db->userBucketsURL},
      {"specialUser", &db->specialUser},
      {"PermissionsVersion", &db->permissionsVersion},
      {"UserVersion", &db->userVersion},
      {"AuthVersion", &db->authVersion},
      {"extractUserFromCertURL", &db->extractUserFromCertURL},
      {"clientCertAuthVersion", &db->clientCertAuthVersion},
  };
  for (const auto& [key, field] : texts) {
    if (base::Error err = jf::Get(in, key, field)) return err;
  }
  if (base::Error err = jf::Get(in, "specialPasswords", &db->specialPasswords)) return err;
  if (base::Error err = jf::Get(in, "CertVersion", &db->certVersion)) return err;
  if (base::Error err = jf::Get(in, "ClientCertVersion", &db->clientCertVersion)) return err;
  std::string client_cert_state;
  if (base::Error err = jf::Get(in, "clientCertAuthState", &client_cert_state)) return err;
  if (const json* enc = jf::Find(in, "clusterEncryptionConfig")) {
    if (base::Error err = jf::Get(*enc, "EncryptData", &db->clusterEncryptionConfig.EncryptData)) {
      return err;
    }
    if (base::Error err =
            jf::Get(*enc, "DisableNonSSLPorts", &db->clusterEncryptionConfig.DisableNonSSLPorts)) {
      return err;
    }
  }
  const json* tls = jf::Find(in, "tlsConfig");
  if (base::Error err =
          ImportTLSConfig(tls ? *tls : json::object(), client_cert_state, &db->tlsConfig)) {
    return err;
  }
  if (const json* cc = jf::Find(in, "cacheConfig")) {
    const std::pair<const char*, int64_t*> sizes[] = {
        {"uuidCacheSize", &db->cacheConfig.UuidCacheSize},
        {"userBktsCacheSize", &db->cacheConfig.UserBktsCacheSize},
        {"upCacheSize", &db->cacheConfig.UpCacheSize},
        {"authCacheSize", &db->cacheConfig.AuthCacheSize},
        {"clientCertCacheSize", &db->cacheConfig.ClientCertCacheSize},
    };
    for (const auto& [key, field] : sizes) {
      if (base::Error err = jf::Get(*cc, key, field)) return err;
    }
  }
  if (const json* gs = jf::Find(in, "guardrailStatuses")) {
    if (!gs->is_array()) return jf::TypeError("guardrailStatuses", "[]GuardrailStatus");
    for (const json& g : *gs) {
      GuardrailStatus status;
      if (base::Error err = jf::Get(g, "resource", &status.Resource)) return err;
      if (base::Error err = jf::Get(g, "severity", &status.Severity)) return err;
      db->guardrailStatuses.push_back(std::move(status));
    }
  }
  return base::Error();
}

}  // namespace

// One callback and its loop: a change waits in a one-slot queue (a newer one
// is dropped while one waits); a failed call is repeated after
// kCallbackRetry unless a change comes first.
template <typename T>
class Svc::Notifier {
 public:
  using Callback = std::function<base::Error(T)>;

  Notifier() : loop_([this] { run(); }) {}
  ~Notifier() {
    ch_.Close();
    loop_.join();
  }

  void Notify(T change) { ch_.TrySend(change); }

  base::Error Register(Callback cb, T first) {
    std::lock_guard<std::mutex> lock(l_);
    if (callback_) return base::New("Certificate refresh callback is already registered");
    callback_ = std::move(cb);
    ch_.TrySend(first);
    return base::Error();
  }

 private:
  void run() {
    T pending{};
    bool retrying = false;
    Clock::time_point retry_at{};
    for (;;) {
      std::optional<T> item;
      if (retrying) {
        item = ch_.RecvFor(retry_at - Clock::now());
        if (!item && ch_.closed()) return;
        if (!item) retrying = false;
      } else {
        item = ch_.Recv();
        if (!item) return;
      }
      if (item) pending = *item;
      Callback cb;
      {
        std::lock_guard<std::mutex> lock(l_);
        cb = callback_;
      }
      if (!cb || !cb(pending)) {
        pending = T{};
        retrying = false;
      } else if (!retrying) {
        retrying = true;
        retry_at = Clock::now() + kCallbackRetry;
      }
    }
  }

  std::mutex l_;  // guards callback_
  Callback callback_;
  base::Channel<T> ch_{1};
  std::thread loop_;
};

Svc::Svc(base::Error stale)
    : stale_err_(std::move(stale)),
      caches_(std::make_unique<ReqCaches>()),
      http_(toolkit::NewHTTPTransport(nullptr, toolkit::HTTPTimeouts{})),
      tls_notifier_(std::make_unique<Notifier<char>>()),
      cfg_notifier_(std::make_unique<Notifier<uint64_t>>()) {}

Svc::~Svc() = default;

std::shared_ptr<Svc> Svc::NewForTest(std::chrono::nanoseconds period, base::Error stale,
                                     const WaitFn& wait) {
  FatalIfEmpty(stale);
  std::shared_ptr<Svc> s(new Svc(std::move(stale)));
  if (period != std::chrono::nanoseconds(0)) {
    s->fresh_pending_ = true;
    std::weak_ptr<Svc> weak = s;
    wait(period, [weak] {
      if (auto svc = weak.lock()) {
        std::unique_lock<std::shared_mutex> lock(svc->l_);
        svc->closeFreshLocked();
      }
    });
  }
  return s;
}

std::shared_ptr<Svc> Svc::New(std::chrono::nanoseconds period, base::Error stale) {
  return NewForTest(period, std::move(stale),
                    [](std::chrono::nanoseconds d, std::function<void()> closer) {
                      base::Timer::AfterFunc(d, std::move(closer));
                    });
}

void Svc::closeFreshLocked() {
  if (!fresh_pending_) return;
  fresh_pending_ = false;
  fresh_cv_.notify_all();
}

void Svc::Reset(base::Error stale) {
  FatalIfEmpty(stale);
  std::unique_lock<std::shared_mutex> lock(l_);
  stale_err_ = std::move(stale);
  db_.reset();
  closeFreshLocked();
}

void Svc::SetConnectInfo(std::string hostport, std::string user, std::string password,
                         int64_t heartbeat_interval, int64_t heartbeat_wait_secs) {
  std::unique_lock<std::shared_mutex> lock(l_);
  hostport_ = std::move(hostport);
  user_ = std::move(user);
  password_ = std::move(password);
  heartbeat_interval_ = heartbeat_interval;
  heartbeat_wait_ = heartbeat_wait_secs;
}

void Svc::SetExpectedClusterUuid(std::string uuid) {
  std::unique_lock<std::shared_mutex> lock(l_);
  cluster_uuid_ = std::move(uuid);
}

std::string Svc::clusterUUID() {
  std::shared_lock<std::shared_mutex> lock(l_);
  return cluster_uuid_;
}

std::shared_ptr<CredsDB> Svc::fetchDB() {
  std::shared_lock<std::shared_mutex> lock(l_);
  fresh_cv_.wait(lock, [&] { return db_ || !fresh_pending_; });
  std::shared_ptr<CredsDB> db = db_;
  lock.unlock();
  return ifNotExpired(std::move(db));
}

std::shared_ptr<CredsDB> Svc::ifNotExpired(std::shared_ptr<CredsDB> db) {
  if (!db) return db;
  std::shared_lock<std::shared_mutex> lock(l_);
  if (heartbeat_interval_ == 0) return db;
  const int64_t heard = db->lastHeard.load();
  const int64_t elapsed = heard == 0 ? INT64_MAX : (NowNanos() - heard) / 1000000000;
  return elapsed > heartbeat_wait_ ? nullptr : db;
}

base::Error Svc::noDatabase() {
  std::shared_lock<std::shared_mutex> lock(l_);
  if (db_) return base::New("Didn't hear from server for a while");
  if (!stale_err_) {
    hdlog::Errorf("impossible Svc state where staleErr is nil!");
    std::abort();
  }
  return stale_err_;
}

uint64_t Svc::needConfigRefreshLocked(const CredsDB& next) const {
  if (!db_) return kCfgChangeAll;
  const CredsDB& cur = *db_;
  const TLSConfig &a = cur.tlsConfig, &b = next.tlsConfig;
  uint64_t changes = 0;
  if (cur.certVersion != next.certVersion || a.MinVersion != b.MinVersion ||
      a.CipherSuites != b.CipherSuites ||
      a.PreferServerCipherSuites != b.PreferServerCipherSuites ||
      a.ClientAuthType != b.ClientAuthType || a.PrivateKeyPassphrase != b.PrivateKeyPassphrase) {
    changes |= kCfgChangeCertsConfig;
  }
  if (cur.clientCertVersion != next.clientCertVersion ||
      a.ShouldClientsUseClientCert != b.ShouldClientsUseClientCert ||
      a.ClientPrivateKeyPassphrase != b.ClientPrivateKeyPassphrase) {
    changes |= kCfgChangeClientCertsTLSConfig;
  }
  if (cur.clusterEncryptionConfig.EncryptData != next.clusterEncryptionConfig.EncryptData ||
      cur.clusterEncryptionConfig.DisableNonSSLPorts !=
          next.clusterEncryptionConfig.DisableNonSSLPorts) {
    changes |= kCfgChangeClusterEncryption;
  }
  if (cur.guardrailStatuses != next.guardrailStatuses) changes |= kCfgChangeGuardrailStatuses;
  return changes;
}

void Svc::updateCacheSizeLocked(const CredsDB& next) {
  if (!db_ || db_->cacheConfig == next.cacheConfig) return;
  const CacheConfig& c = next.cacheConfig;
  caches_->uuid.Resize(c.UuidCacheSize);
  caches_->userBkts.Resize(c.UserBktsCacheSize);
  caches_->up.Resize(c.UpCacheSize);
  caches_->auth.Resize(c.AuthCacheSize);
  caches_->clientCert.Resize(c.ClientCertCacheSize);
}

base::Error Svc::updateDB(const json& arg, json* reply) {
  auto db = std::make_shared<CredsDB>();
  if (base::Error err = CacheToCredsDB(arg, db.get())) return err;
  *reply = true;
  uint64_t changes;
  {
    std::unique_lock<std::shared_mutex> lock(l_);
    changes = needConfigRefreshLocked(*db);
    updateCacheSizeLocked(*db);
    db_ = std::move(db);
    closeFreshLocked();
  }
  if (changes != 0) {
    tls_notifier_->Notify(0);
    cfg_notifier_->Notify(changes);
  }
  return base::Error();
}

base::Error Svc::updateDBExt(const json& arg, json* reply) {
  if (!arg.is_object()) return base::New("json: cannot unmarshal value into CacheExt");
  std::string auth_ep, perm_ep, cert_ep, client_cert_state;
  auto db = std::make_shared<CredsDB>();
  const std::pair<const char*, std::string*> texts[] = {
      {"AuthCheckEndpoint", &auth_ep},
      {"AuthVersion", &db->authVersion},
      {"PermissionCheckEndpoint", &perm_ep},
      {"PermissionsVersion", &db->permissionsVersion},
      {"ExtractUserFromCertEndpoint", &cert_ep},
      {"ClientCertAuthVersion", &db->clientCertAuthVersion},
      {"ClientCertAuthState", &client_cert_state},
      {"NodeUUID", &db->nodeUUID},
      {"ClusterUUID", &db->clusterUUID},
  };
  for (const auto& [key, field] : texts) {
    if (base::Error err = jf::Get(arg, key, field)) return err;
  }
  *reply = true;
  db->tlsConfig.ClientAuthType = ClientAuthTypeOf(client_cert_state);
  db->lastHeard.store(NowNanos());
  std::unique_lock<std::shared_mutex> lock(l_);
  db->authCheckURL = "http://" + hostport_ + auth_ep;
  db->permissionCheckURL = "http://" + hostport_ + perm_ep;
  db->extractUserFromCertURL = "http://" + hostport_ + cert_ep;
  db->specialUser = user_;
  db->specialPasswords = {password_};
  if (cluster_uuid_.empty()) cluster_uuid_ = db->clusterUUID;
  // A push from another cluster leaves the service without a database.
  if (!db->clusterUUID.empty() && db->clusterUUID != cluster_uuid_) db.reset();
  db_ = std::move(db);
  closeFreshLocked();
  return base::Error();
}

base::Error Svc::heartbeat(const json&, json* reply) {
  *reply = json::object();
  std::unique_lock<std::shared_mutex> lock(l_);
  if (db_) db_->lastHeard.store(NowNanos());
  return base::Error();
}

base::Error Svc::getStats(const json&, json* reply) {
  const std::pair<const char*, hdauth::utils::CacheStats> stats[] = {
      {"uuid_cache", caches_->uuid.Stats()},
      {"user_bkts_cache", caches_->userBkts.Stats()},
      {"up_cache", caches_->up.Stats()},
      {"auth_cache", caches_->auth.Stats()},
      {"client_cert_cache", caches_->clientCert.Stats()},
  };
  json list = json::array();
  for (const auto& [name, s] : stats) {
    list.push_back({{"name", name},
                    {"maxSize", s.max_size},
                    {"size", s.size},
                    {"hit", s.hits},
                    {"miss", s.misses}});
  }
  *reply = json{{"cacheStats", std::move(list)}};
  return base::Error();
}

base::Error Svc::RegisterOn(revrpc::RPCServer& server) {
  auto bind = [this](base::Error (Svc::*m)(const json&, json*)) {
    return [this, m](const json& arg, json* reply) { return (this->*m)(arg, reply); };
  };
  return server.Register("AuthCacheSvc", {{"UpdateDB", bind(&Svc::updateDB)},
                                          {"UpdateDBExt", bind(&Svc::updateDBExt)},
                                          {"Heartbeat", bind(&Svc::heartbeat)},
                                          {"GetStats", bind(&Svc::getStats)}});
}

base::Result<std::string> Svc::CallForTesting(const std::string& method, const std::string& arg) {
  revrpc::RPCServer server;
  if (base::Error err = RegisterOn(server)) return err;
  return server.Call(method, arg);
}

base::Result<Svc::ServiceCreds> Svc::GetCreds(const std::string& host, uint16_t port) {
  std::shared_ptr<CredsDB> db = fetchDB();
  if (!db) return noDatabase();
  for (const Node& n : db->nodes) {
    if (n.User.empty() || !MatchHost(n, host)) continue;
    if (std::find(n.Ports.begin(), n.Ports.end(), port) == n.Ports.end()) continue;
    return ServiceCreds{n.User, db->specialUser, n.Password};
  }
  return ServiceCreds{};
}

base::Result<TLSConfig> Svc::GetTLSConfig() {
  std::shared_ptr<CredsDB> db = fetchDB();
  if (!db) return noDatabase();
  if (!db->tlsConfig.present) return base::New("TLSConfig is not present for this service");
  return db->tlsConfig;
}

base::Result<int> Svc::GetClientCertAuthType() {
  std::shared_ptr<CredsDB> db = fetchDB();
  if (!db) return noDatabase();
  return db->tlsConfig.ClientAuthType;
}

base::Result<ClusterEncryptionConfig> Svc::GetClusterEncryptionConfig() {
  std::shared_ptr<CredsDB> db = fetchDB();
  if (!db) return noDatabase();
  return db->clusterEncryptionConfig;
}

base::Result<std::vector<GuardrailStatus>> Svc::GetGuardrailStatuses() {
  std::shared_ptr<CredsDB> db = fetchDB();
  if (!db) return noDatabase();
  return db->guardrailStatuses;
}

base::Result<std::string> Svc::GetNodeUuid() {
  std::shared_ptr<CredsDB> db = fetchDB();
  if (!db) return noDatabase();
  return db->nodeUUID;
}

base::Result<std::string> Svc::GetClusterUuid() {
  std::shared_ptr<CredsDB> db = fetchDB();
  if (!db) return noDatabase();
  return db->clusterUUID;
}

base::Error Svc::RegisterTLSRefreshCallback(TLSRefreshCallback cb) {
  return tls_notifier_->Register([cb = std::move(cb)](char) { return cb(); }, 0);
}

base::Error Svc::RegisterConfigRefreshCallback(ConfigRefreshCallback cb) {
  return cfg_notifier_->Register(std::move(cb), kCfgChangeAll);
}

}  // namespace hdauthimpl
