#pragma once

// The credential service: holds the database that the cluster manager
// pushes over the reverse-RPC connection, answers from it, asks the cluster
// manager's endpoints what the database does not decide, and tells
// registered callbacks when TLS or configuration settings change.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <semaphore>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "hdauth/hdauthimpl/creds.h"
#include "hdauth/hdauthimpl/types.h"
#include "hdauth/revrpc/jsonrpc.h"
#include "httpreq/httpreq.h"
#include "toolkit/http_transport.h"

namespace hdauthimpl {

struct CredsDB;
struct ReqCaches;

// "Authentication failure", "No UUID for user", "Credentials have expired",
// "Username not found".
extern const base::Error kErrNoAuth;
extern const base::Error kErrNoUuid;
extern const base::Error kErrExpired;
extern const base::Error kErrUserNotFound;

class Svc : public std::enable_shared_from_this<Svc> {
 public:
  // Calls `closer` once `period` has passed.
  using WaitFn = std::function<void(std::chrono::nanoseconds period, std::function<void()> closer)>;

  // Callers wait up to `period` for the first database (0: not at all);
  // `stale` is reported while there is none. REQUIRES: stale.
  static std::shared_ptr<Svc> New(std::chrono::nanoseconds period, base::Error stale);
  static std::shared_ptr<Svc> NewForTest(std::chrono::nanoseconds period, base::Error stale,
                                         const WaitFn& wait);
  ~Svc();

  // Registers "AuthCacheSvc" with its four methods.
  base::Error RegisterOn(revrpc::RPCServer& server);

  // Drops the database, reporting `stale` from now on. REQUIRES: stale.
  void Reset(base::Error stale);
  void SetConnectInfo(std::string hostport, std::string user, std::string password,
                      int64_t heartbeat_interval, int64_t heartbeat_wait_secs);
  void SetExpectedClusterUuid(std::string uuid);

  // The first node serving host:port with a user: its user, the database's
  // special user and the node's password; three empty texts when none does.
  struct ServiceCreds {
    std::string user, special_user, password;
  };
  base::Result<ServiceCreds> GetCreds(const std::string& host, uint16_t port);
  base::Result<TLSConfig> GetTLSConfig();
  base::Result<int> GetClientCertAuthType();
  base::Result<ClusterEncryptionConfig> GetClusterEncryptionConfig();
  base::Result<std::vector<GuardrailStatus>> GetGuardrailStatuses();
  base::Result<std::string> GetNodeUuid();
  base::Result<std::string> GetClusterUuid();

  base::Error RegisterTLSRefreshCallback(TLSRefreshCallback cb);
  base::Error RegisterConfigRefreshCallback(ConfigRefreshCallback cb);

  // Verification and look-ups against the cluster manager.
  base::Result<std::shared_ptr<CredsImpl>> VerifyPassword(const std::string& user,
                                                          const std::string& password);
  base::Result<std::shared_ptr<CredsImpl>> VerifyOnServer(const httpreq::HttpHeader& header);
  base::Result<std::shared_ptr<CredsImpl>> VerifyOnBehalf(const CredsImpl& creds,
                                                          const std::string& user,
                                                          const std::string& domain,
                                                          const std::string& extras_base64);
  base::Result<std::string> GetUserUuid(const std::string& user, const std::string& domain);
  base::Result<std::vector<std::string>> GetUserBuckets(const std::string& user,
                                                        const std::string& domain,
                                                        const std::string& extras);
  base::Result<bool> CheckPermission(const std::string& user, const std::string& domain,
                                     const std::string& extras, const std::string& permission,
                                     bool audit);
  // An identity only when the database asks for client certificates and
  // the connection carries one.
  base::Result<std::shared_ptr<CredsImpl>> MaybeGetCredsFromCert(const httpreq::TLSState* tls);

  // The RPC methods, with the JSON text of the argument; the reply's text.
  base::Result<std::string> CallForTesting(const std::string& method, const std::string& arg);

  // Every request to the cluster manager ends within this, unless changed.
  static constexpr std::chrono::seconds kClientTimeout{30};
  void SetClientTimeout(std::chrono::nanoseconds timeout) { client_timeout_.store(timeout); }
  // A failed callback is called again after this, unless a change comes first.
  static constexpr std::chrono::seconds kCallbackRetry{5};

 private:
  template <typename T>
  class Notifier;

  Svc(base::Error stale);

  // The database, waiting for the first one; null when there is none or the
  // heartbeat is overdue.
  std::shared_ptr<CredsDB> fetchDB();
  std::shared_ptr<CredsDB> ifNotExpired(std::shared_ptr<CredsDB> db);
  // What look-ups report when fetchDB gave none.
  base::Error noDatabase();
  void closeFreshLocked();

  base::Error updateDB(const nlohmann::json& arg, nlohmann::json* reply);
  base::Error updateDBExt(const nlohmann::json& arg, nlohmann::json* reply);
  base::Error heartbeat(const nlohmann::json& arg, nlohmann::json* reply);
  base::Error getStats(const nlohmann::json& arg, nlohmann::json* reply);
  uint64_t needConfigRefreshLocked(const CredsDB& db) const;
  void updateCacheSizeLocked(const CredsDB& db);

  base::Result<toolkit::HTTPResponse> send(toolkit::HTTPRequest req);
  // A GET of a look-up URL with its query, as the special user.
  base::Result<toolkit::HTTPResponse> getFromServer(const CredsDB& db, std::string url);
  base::Result<std::shared_ptr<CredsImpl>> executeReqAndGetCreds(toolkit::HTTPRequest req);
  base::Result<std::shared_ptr<CredsImpl>> getUserIdentityFromCert(const std::string& der,
                                                                   const CredsDB& db);
  std::string clusterUUID();

  mutable std::shared_mutex l_;  // guards db_, stale_err_, fresh_pending_, cluster_uuid_,
                                 // hostport_, user_, password_, heartbeat_*
  std::condition_variable_any fresh_cv_;
  std::shared_ptr<CredsDB> db_;
  base::Error stale_err_;
  bool fresh_pending_ = false;  // callers wait for the first database
  std::string cluster_uuid_;
  std::string hostport_, user_, password_;
  int64_t heartbeat_interval_ = 0, heartbeat_wait_ = 0;

  std::unique_ptr<ReqCaches> caches_;
  std::shared_ptr<toolkit::HTTPTransport> http_;
  std::counting_semaphore<10> semaphore_{10};
  std::atomic<std::chrono::nanoseconds> client_timeout_{kClientTimeout};
  std::unique_ptr<Notifier<char>> tls_notifier_;
  std::unique_ptr<Notifier<uint64_t>> cfg_notifier_;
};

}  // namespace hdauthimpl
