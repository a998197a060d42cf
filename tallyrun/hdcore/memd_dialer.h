#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "hdcore/cert_pool.h"
#include "hdcore/circuit_breaker.h"
#include "hdcore/config_manager.h"
#include "hdcore/kv_error_map.h"
#include "hdcore/memd_client.h"
#include "hdcore/sasl.h"
#include "hdcore/task_group.h"

struct ssl_ctx_st;
struct ssl_st;

namespace hdcore {

// TLS client settings for one server.
struct KvTlsSettings {
  std::shared_ptr<const CertPool> Roots;  // null: the server is not verified
  std::string ServerName;                 // SNI (for names) and the name checked
  std::string ClientCertPEM;              // optional client certificate and key
  std::string ClientKeyPEM;
};

// A client context for `tls` (TLS 1.2 or later); the caller frees it.
base::Result<ssl_ctx_st*> NewTlsClientContext(const KvTlsSettings& tls);
// SNI and the name (or IP address) checked against the server's certificate.
void SetTlsPeerName(ssl_st* ssl, const std::string& server_name);
// Gives `ssl` the socket `fd`: reads through a socket BIO, writes without
// SIGPIPE. Both BIOs answer as socket BIOs do (the descriptor, flush) and
// never close `fd`, which stays the caller's.
bool AttachTlsSocket(ssl_st* ssl, int fd);

// Makes the settings for an address (host:port); its error stops the dial.
using KvTlsConfig = std::function<base::Result<KvTlsSettings>(const std::string& address)>;

// Dials one KV socket (TLS when `tls` is given) with no-delay on. Dial and
// handshake end at `deadline` or when `ctx` ends.
base::Result<std::unique_ptr<MemdConn>> DialMemdConn(const base::Context& ctx,
                                                     const KvTlsSettings* tls,
                                                     std::chrono::steady_clock::time_point deadline,
                                                     size_t buf_size, const std::string& address);

struct HelloProps {
  bool MutationTokensEnabled = false;
  bool CollectionsEnabled = false;
  bool CompressionEnabled = false;
  bool DurationsEnabled = false;
  bool OutOfOrderEnabled = false;
  bool JSONFeatureEnabled = false;
  bool XErrorFeatureEnabled = false;
  bool SyncReplicationEnabled = false;
  bool PITRFeatureEnabled = false;
  bool ResourceUnitsEnabled = false;
  bool ClusterMapNotificationsEnabled = false;
};

std::vector<memd::HelloFeature> HelloFeatures(const HelloProps& props);

struct BootstrapProps {
  std::string Bucket;
  std::string UserAgent;
  std::shared_ptr<ErrMapComponent> ErrMapManager;
  ::hdcore::HelloProps HelloProps;
};

class MemdBootstrapFailHandler {
 public:
  virtual ~MemdBootstrapFailHandler() = default;
  virtual void onBootstrapFail(const base::Error& err) = 0;
};

class MemdBootstrapKVCPUnsupportedHandler {
 public:
  virtual ~MemdBootstrapKVCPUnsupportedHandler() = default;
  virtual void onKVCPUnsupported(const base::Error& err) = 0;
};

using AuthGetter = std::function<base::Result<std::shared_ptr<AuthProvider>>()>;

// Each agent's factory of bootstrapped KV connections.
class MemdClientDialerComponent : public RouteConfigWatcher {
 public:
  struct Props {
    std::chrono::nanoseconds KvConnectTimeout{0};   // 7 s when not positive
    std::chrono::nanoseconds ServerWaitTimeout{0};  // 5 s when not positive
    std::string ClientID;
    int64_t CompressionMinSize = 0;  // 32 when not positive
    double CompressionMinRatio = 0;  // 0.83 when not positive
    bool DisableDecompression = false;
    bool NoTLSSeedNode = false;
    size_t ConnBufSize = 0;  // 20 MiB when 0
    BootstrapProps Bootstrap;
    CircuitBreakerConfig BreakerCfg;
    std::shared_ptr<::hdcore::ZombieLogger> ZombieLogger;
    std::shared_ptr<TelemetryComponent> Telemetry;    // may be null
    std::shared_ptr<TracerComponent> Tracer;          // handed to every connection; may be null
    ConfigManagementComponent* CfgManager = nullptr;  // not owned
  };

  explicit MemdClientDialerComponent(Props props);
  // Joins what Close would.
  ~MemdClientDialerComponent() override;

  // Waits until every bootstrap step it started has ended and its thread
  // is joined. Call once the connections it dialed are closed: a step
  // waits for its connection's authentication, which a close ends.
  void Close();

  void OnNewRouteConfig(const RouteConfig& cfg) override;
  void ResetConfig();
  bool ConfigApplied() const { return config_applied_.load() != 0; }

  void AddBootstrapFailHandler(MemdBootstrapFailHandler* handler);
  void RemoveBootstrapFailHandler(MemdBootstrapFailHandler* handler);
  void AddKVCPUnsupportedHandler(MemdBootstrapKVCPUnsupportedHandler* handler);

  // Waits out a recent failure of the address, dials and bootstraps.
  base::Result<std::shared_ptr<MemdClient>> SlowDialMemdClient(
      const base::Context& cancel, const KvTlsConfig* tls, const AuthGetter& auth,
      const std::vector<AuthMechanism>& mechanisms, PostCompleteErrorHandler post_err_handler,
      ServerRequestHandler server_req_handler, const std::string& address, bool is_seed_node,
      const std::string& server_group, const std::string& node_uuid,
      const std::string& canonical_address);

  // Dials without bootstrapping.
  base::Result<std::shared_ptr<MemdClient>> DialMemdClient(
      const base::Context& cancel, std::chrono::steady_clock::time_point deadline,
      PostCompleteErrorHandler post_err_handler, const KvTlsConfig* tls,
      ServerRequestHandler server_req_handler, const std::string& address, bool is_seed_node,
      const std::string& node_uuid, const std::string& canonical_address);

  // The failure of the last connection attempt, dial or bootstrap, prefixed
  // with its address; none once an attempt succeeded, or before any.
  base::Error LastFailure() const;

  // Runs the negotiation sequence on a fresh connection.
  base::Error Bootstrap(MemdClient& client, const base::Context& cancel,
                        std::chrono::steady_clock::time_point deadline,
                        const std::vector<AuthMechanism>& mechanisms, AuthProvider* auth);

 private:
  void OnFailure(const std::string& address, const base::Error& err);
  void SendErrorToKVCPUnsupportedHandlers();
  // Keeps the outcome of an attempt to connect to `address` for LastFailure;
  // a cancelled attempt says nothing of the server and is not kept.
  void NoteAttempt(const std::string& address, const base::Error& err);

  const Props props_;

  std::mutex server_failures_lock_;  // guards server_failures_
  std::map<std::string, std::chrono::steady_clock::time_point> server_failures_;

  mutable std::mutex last_failure_lock_;  // guards last_failure_
  base::Error last_failure_;

  std::mutex fail_handlers_lock_;  // guards fail_handlers_
  std::vector<MemdBootstrapFailHandler*> fail_handlers_;

  std::mutex kvcp_handlers_lock_;  // guards kvcp_handlers_
  std::vector<MemdBootstrapKVCPUnsupportedHandler*> kvcp_handlers_;

  std::atomic<uint32_t> config_applied_{0};

  // Bootstrap steps that wait for the authentication's go-ahead. Last:
  // joined before the fields above go.
  TaskGroup tasks_;
};

}  // namespace hdcore
