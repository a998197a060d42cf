#pragma once

// The tools' client for a cluster's REST interfaces: it bootstraps from the
// first address of the connection string that answers, routes each request
// to a node that runs the request's service, retries, and keeps its view of
// the cluster fresh with a background poller.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/slog.h"
#include "toolkit/connstr.h"
#include "toolkit/http_transport.h"
#include "toolkit/rest_cluster_config.h"
#include "toolkit/tls.h"

namespace toolkit::rest {

// Sent as HTTP basic authentication; never logged.
struct Credentials {
  std::string Username;
  std::string Password;

  friend bool operator==(const Credentials&, const Credentials&) = default;
};

// Where the client gets credentials (per base URL "scheme://host:port", asked
// afresh for every exchange) and its User-Agent text. Called from the
// requesting tasks and the poller at once.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual base::Result<Credentials> GetCredentials(const std::string& host) = 0;
  virtual std::string GetUserAgent() = 0;
};

enum ConnectionMode : int {
  ConnectionModeDefault = 0,
  // Only the node of the single given address; no poller.
  ConnectionModeThisNodeOnly = 1,
  // As ThisNodeOnly, every service reached as http://localhost:<port>.
  ConnectionModeLoopback = 2,
};
inline bool ThisNodeOnly(ConnectionMode m) {
  return m == ConnectionModeThisNodeOnly || m == ConnectionModeLoopback;
}
inline bool AllowTLS(ConnectionMode m) { return m != ConnectionModeLoopback; }

using HostnameTransform = std::function<std::string(const std::string& host)>;

struct ClientOptions {
  std::string ConnectionString;
  std::shared_ptr<rest::Provider> Provider;
  // None: the system's roots and the library's defaults.
  std::optional<tls::Config> TLSConfig;
  bool DisableCCP = false;
  rest::ConnectionMode ConnectionMode = ConnectionModeDefault;
  rest::HostnameTransform HostnameTransform;
  // Level of the per-attempt "dispatching request"/"received response" lines.
  int ReqResLogLevel = base::slog::kLevelInfo;
  // None: the process-wide default logger.
  std::optional<base::slog::Logger> Logger;
};

using Header = std::map<std::string, std::string>;

// Fills the endpoint's "%s" placeholders, in order, with the arguments
// escaped as path segments ("/" included).
std::string FormatEndpoint(std::string_view endpoint, const std::vector<std::string>& args);

struct Request {
  std::string Host;  // "scheme://host:port"; when set, no service look-up
  std::string Method = "GET";
  rest::Header Header;
  std::string ContentType;
  std::string Body;
  std::string Endpoint;  // path only
  std::map<std::string, std::vector<std::string>> QueryParameters;
  rest::Service Service;
  int ExpectedStatusCode = 200;
  // 0: the client's limit; -1: none; above the client's limit: this one.
  std::chrono::nanoseconds Timeout{0};
  // May be repeated whatever its method, also after the request may have
  // reached the server.
  bool Idempotent = false;
  std::vector<int> RetryOnStatusCodes;
  std::vector<int> NoRetryOnStatusCodes;
};

struct Response {
  int StatusCode = 0;
  std::string Body;
};

// The client's view of the cluster: the resolved connection string, the
// current configuration and whether nodes are addressed externally.
class AuthProvider {
 public:
  AuthProvider(ResolvedConnectionString resolved, std::shared_ptr<rest::Provider> provider,
               std::shared_ptr<ClusterConfigManager> manager)
      : resolved_(std::move(resolved)),
        provider_(std::move(provider)),
        manager_(std::move(manager)) {}

  // Stores the configuration (unless older) and decides, from the host it
  // came from and the "network" parameter, which addresses to use.
  base::Error SetClusterConfig(const std::string& host, ClusterConfig config);
  // The index-th host (modulo their number) that serves `service`, the
  // "thisNode" node first.
  base::Result<std::string> GetServiceHost(std::string_view service, int index) const;
  base::Result<std::vector<std::string>> GetAllServiceHosts(std::string_view service) const;

  bool useAltAddr() const;
  const ResolvedConnectionString& resolved() const { return resolved_; }
  rest::Provider& provider() const { return *provider_; }
  ClusterConfigManager& manager() const { return *manager_; }

 private:
  const ResolvedConnectionString resolved_;
  const std::shared_ptr<rest::Provider> provider_;
  const std::shared_ptr<ClusterConfigManager> manager_;
  // Held for writing around a manager update and the address decision, for
  // reading around host look-ups; always taken before the manager's mutex.
  mutable std::shared_mutex lock_;
  bool use_alt_addr_ = false;  // guarded by lock_
};

class Client {
 public:
  // Stops the poller.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Stops the poller and waits for it; requests still run afterwards, with
  // the last configuration. A second call does nothing.
  void Close();

  // Under the client context while the poller runs, else the background one.
  std::pair<std::optional<Response>, base::Error> Execute(const Request& request);
  // Both may be set: a failure after the response arrived keeps it.
  std::pair<std::optional<Response>, base::Error> ExecuteWithContext(const base::Context& ctx,
                                                                     const Request& request);
  // The attempts, without the status check: the last response, or why none.
  base::Result<HTTPResponse> Do(const base::Context& ctx, const Request& request);
  // "scheme://host:port" of a node that serves `service`.
  base::Result<std::string> ServiceHost(std::string_view service, int index) const;

  std::string ClusterUUID() const { return uuid_; }
  bool DeveloperPreview() const { return developer_preview_; }
  std::chrono::nanoseconds PollTimeout() const { return poll_timeout_; }
  int RequestRetries() const { return request_retries_; }
  std::chrono::nanoseconds Timeout() const { return timeout_; }
  bool TLS() const { return auth_->resolved().UseSSL; }
  bool AltAddr() const { return auth_->useAltAddr(); }
  std::vector<Node> Nodes() const;
  ClusterConfigManager& manager() const { return auth_->manager(); }
  // The poller's context, while it exists; it ends with a
  // ClusterConfigPollingError as its cause when the poller gives up.
  std::optional<base::Context> PollerContext() const;

 private:
  friend base::Result<std::unique_ptr<Client>> NewClient(ClientOptions options);
  class Attempts;

  Client(ClientOptions options, std::shared_ptr<HTTPTransport> transport,
         std::shared_ptr<AuthProvider> auth, base::slog::Logger logger,
         std::chrono::nanoseconds timeout, std::chrono::nanoseconds poll_timeout, int retries);

  base::Error bootstrap();
  base::Error getClusterInfo();
  base::Error updateCCFromHost(const std::string& host);
  base::Error updateCC();
  base::Error updateCCFromNode(const Node& node);
  base::Result<bool> validHost(const std::string& url);
  void beginCCP();
  void pollCC(base::Context ctx, base::CancelCauseFunc cancel);
  base::Error waitUntilUpdated(const base::Context& attempt_ctx);

  base::Result<std::string> get(const std::string& host, const std::string& endpoint);
  base::Error setAuthHeaders(const std::string& host, HTTPRequest* req);
  base::Result<Credentials> getCredentials(const std::string& host);
  base::Result<HTTPResponse> perform(const base::Context& ctx, const HTTPRequest& req, int attempt,
                                     int level, std::chrono::nanoseconds timeout);

  const std::shared_ptr<HTTPTransport> transport_;
  const std::shared_ptr<AuthProvider> auth_;
  // Set once by NewClient before the poller starts.
  std::string uuid_;
  bool developer_preview_ = false;
  const rest::ConnectionMode connection_mode_;
  const rest::HostnameTransform hostname_transform_;
  const std::chrono::nanoseconds timeout_;
  const std::chrono::nanoseconds poll_timeout_;
  const int request_retries_;
  const int req_res_log_level_;
  const base::slog::Logger logger_;

  mutable std::mutex ctx_mu_;  // guards ctx_, cancel_ and poller_
  std::optional<base::Context> ctx_;
  base::CancelCauseFunc cancel_;
  std::thread poller_;
};

base::Result<std::unique_ptr<Client>> NewClient(ClientOptions options);

// The pause that a 503's "Retry-After" value asks for: whole seconds or an
// HTTP date, at most 60s; 0 when it asks for none or does not parse.
std::chrono::nanoseconds RetryAfterDelay(std::string_view value,
                                         std::chrono::system_clock::time_point now);

}  // namespace toolkit::rest
