// Construction, bootstrap, the choice of addresses and the configuration
// poller of the REST client.

#include "toolkit/rest_client.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "toolkit/env.h"
#include "toolkit/netutil.h"
#include "toolkit/rest_errors.h"

namespace toolkit::rest {

namespace slog = base::slog;
using std::chrono::nanoseconds;
using std::chrono::seconds;

namespace {

// The bodies of nodes that were never initialised hold an empty uuid list.
constexpr std::string_view kUninitializedUUID = "\"uuid\":[]";

// "uuid" (and "isDeveloperPreview") of a "/pools" body, or why it does not
// decode.
struct Pools {
  std::string uuid;
  bool developer_preview = false;
};

base::Result<Pools> DecodePools(std::string_view body) {
  try {
    const nlohmann::json j = nlohmann::json::parse(body);
    if (!j.is_object()) throw std::invalid_argument("not a JSON object");
    Pools p;
    if (auto it = j.find("uuid"); it != j.end() && !it->is_null()) p.uuid = it->get<std::string>();
    if (auto it = j.find("isDeveloperPreview"); it != j.end() && !it->is_null()) {
      p.developer_preview = it->get<bool>();
    }
    return p;
  } catch (const std::exception& e) {
    return base::New(e.what());
  }
}

}  // namespace

base::Error AuthProvider::SetClusterConfig(const std::string& host, ClusterConfig config) {
  std::unique_lock<std::shared_mutex> lock(lock_);
  std::vector<Node> nodes = config.Nodes;
  if (base::Error err = manager_->Update(std::move(config))) return err;
  std::string network;
  if (resolved_.Params) {
    if (auto it = resolved_.Params->find("network"); it != resolved_.Params->end()) {
      network = it->second.empty() ? std::string() : it->second.front();
    }
  }
  if (network == "external") {
    use_alt_addr_ = true;
    return base::Error();
  }
  if (!network.empty() && network != "default") {
    use_alt_addr_ = false;
    return kInvalidNetwork;
  }
  // Node names carry brackets around IPv6 literals; the host does not.
  const std::string bracketed = ReconstructIPV6(host);
  use_alt_addr_ = false;
  for (const Node& n : nodes) {
    if (n.Hostname == host || n.Hostname == bracketed) break;
    const std::string ext = n.GetHostname(true);
    if (!ext.empty() && (ext == host || ext == bracketed)) {
      use_alt_addr_ = true;
      break;
    }
  }
  return base::Error();
}

bool AuthProvider::useAltAddr() const {
  std::shared_lock<std::shared_mutex> lock(lock_);
  return use_alt_addr_;
}

base::Result<std::vector<std::string>> AuthProvider::GetAllServiceHosts(
    std::string_view service) const {
  std::shared_lock<std::shared_mutex> lock(lock_);
  std::optional<ClusterConfig> cfg = manager_->GetClusterConfig();
  if (!cfg) return kAuthProviderNotBootstrapped;
  std::vector<std::string> hosts;
  for (const Node& n : cfg->Nodes) {
    std::string url = n.GetQualifiedHostname(service, resolved_.UseSSL, use_alt_addr_);
    if (url.empty()) continue;
    if (n.BootstrapNode) {
      hosts.insert(hosts.begin(), std::move(url));
    } else {
      hosts.push_back(std::move(url));
    }
  }
  if (hosts.empty()) return base::Make<ServiceNotAvailableError>(std::string(service));
  return hosts;
}

base::Result<std::string> AuthProvider::GetServiceHost(std::string_view service, int index) const {
  base::Result<std::vector<std::string>> hosts = GetAllServiceHosts(service);
  if (!hosts.ok()) return hosts.error();
  const size_t i = static_cast<size_t>(std::max(index, 0)) % hosts->size();
  return (*hosts)[i];
}

Client::Client(ClientOptions options, std::shared_ptr<HTTPTransport> transport,
               std::shared_ptr<AuthProvider> auth, slog::Logger logger, nanoseconds timeout,
               nanoseconds poll_timeout, int retries)
    : transport_(std::move(transport)),
      auth_(std::move(auth)),
      connection_mode_(options.ConnectionMode),
      hostname_transform_(std::move(options.HostnameTransform)),
      timeout_(timeout),
      poll_timeout_(poll_timeout),
      request_retries_(retries),
      req_res_log_level_(options.ReqResLogLevel),
      logger_(std::move(logger)) {}

Client::~Client() { Close(); }

base::Result<std::unique_ptr<Client>> NewClient(ClientOptions options) {
  slog::Logger logger = options.Logger ? *options.Logger : slog::Default();
  if (!options.Provider) return base::New("no credentials provider given");

  nanoseconds timeout = seconds(60);
  if (std::optional<nanoseconds> t = GetDurationBC(kEnvRestClientTimeout)) {
    timeout = *t;
    logger.Info("set HTTP client timeout", slog::Duration("timeout", timeout));
  }
  int retries = 3;
  if (std::optional<int64_t> r = GetInt(kEnvRestClientRetries); r && *r > 0) {
    retries = static_cast<int>(std::min<int64_t>(*r, 1 << 20));
    logger.Info("set number of retries for requests", slog::Int("retries", retries));
  }
  nanoseconds poll_timeout = seconds(300);
  if (std::optional<nanoseconds> t = GetDuration(kEnvRestClientPollTimeout)) {
    poll_timeout = *t;
    logger.Info("set poll timeout", slog::Duration("timeout", poll_timeout));
  }

  base::Result<ConnectionString> parsed = Parse(options.ConnectionString);
  if (!parsed.ok()) {
    return base::New("failed to parse connection string: " + parsed.error().Message());
  }
  if (ThisNodeOnly(options.ConnectionMode) && parsed->Addresses.size() > 1) {
    return kThisNodeOnlyNeedsOneAddress;
  }
  base::Result<ResolvedConnectionString> resolved = parsed->Resolve();
  if (!resolved.ok()) return base::Wrap(resolved.error(), "failed to resolve connection string");
  if (!AllowTLS(options.ConnectionMode) && resolved->UseSSL) return kConnectionModeRequiresNonTLS;

  base::Result<HTTPTimeouts> timeouts = GetHTTPTimeouts(
      kEnvRestHTTPTimeouts,
      {seconds(30), seconds(30), seconds(90), nanoseconds(0), nanoseconds(0), seconds(10)});
  if (!timeouts.ok()) {
    return base::Wrap(timeouts.error(), "failed to get timeouts for REST HTTP client");
  }
  std::shared_ptr<HTTPTransport> transport =
      NewHTTPTransport(options.TLSConfig ? &*options.TLSConfig : nullptr, *timeouts);

  auto manager = std::make_shared<ClusterConfigManager>(logger);
  auto auth = std::make_shared<AuthProvider>(std::move(*resolved), options.Provider, manager);
  const bool poll = !ThisNodeOnly(options.ConnectionMode) && !options.DisableCCP;
  std::unique_ptr<Client> client(new Client(std::move(options), std::move(transport),
                                            std::move(auth), logger, timeout, poll_timeout,
                                            retries));
  if (base::Error err = client->bootstrap()) return base::Wrap(err, "failed to bootstrap client");
  if (base::Error err = client->getClusterInfo()) {
    return base::Wrap(err, "failed to get cluster information");
  }
  logger.Info("successfully connected to cluster", slog::String("uuid", client->uuid_),
              slog::Bool("developer_preview", client->developer_preview_));
  if (poll) client->beginCCP();
  return client;
}

base::Error Client::bootstrap() {
  const ResolvedConnectionString& resolved = auth_->resolved();
  base::Error authentication, authorization;
  for (const Address& addr : resolved.Addresses) {
    const std::string host =
        fmt::format("{}://{}:{}", resolved.UseSSL ? "https" : "http", addr.Host, addr.Port);
    base::Error err = updateCCFromHost(host);
    if (!err) return base::Error();
    // A certificate we cannot trust will not improve at the next address.
    if (base::As<UnknownAuthorityError>(err) || base::As<UnknownX509Error>(err)) return err;
    if (base::As<AuthenticationError>(err)) authentication = err;
    if (base::As<AuthorizationError>(err)) authorization = err;
    logger_.Warn("failed to bootstrap client, will retry", slog::Err("error", err));
  }
  return base::Make<BootstrapFailureError>(authentication, authorization);
}

base::Error Client::updateCCFromHost(const std::string& host) {
  base::Result<std::string> body = get(host, "/pools/default/nodeServices");
  if (!body.ok()) return base::Wrap(body.error(), "failed to execute request");
  base::Result<URL> url = ParseURL(host);
  if (!url.ok()) return base::Wrapf(url.error(), "failed to parse host '{}'", host);
  const std::string& hostname = url->host;
  base::Result<ClusterConfig> cfg = UnmarshalClusterConfig(*body);
  if (!cfg.ok()) return base::Wrap(cfg.error(), "failed to unmarshal cluster config");
  for (Node& n : cfg->Nodes) {
    if (n.Hostname.empty() && hostname != n.GetHostname(true)) n.Hostname = hostname;
    n.Hostname = ReconstructIPV6(n.Hostname);
    if (auto& ext = n.AlternateAddresses.External) ext->Hostname = ReconstructIPV6(ext->Hostname);
  }
  if (ThisNodeOnly(connection_mode_)) {
    if (cfg->Nodes.empty()) return base::New("cluster config from " + host + " lists no nodes");
    cfg->FilterOtherNodes();
  }
  return auth_->SetClusterConfig(hostname, std::move(*cfg));
}

base::Error Client::getClusterInfo() {
  Request req;
  req.Method = "GET";
  req.Endpoint = "/pools";
  req.Service = std::string(kServiceManagement);
  req.ContentType = "application/x-www-form-urlencoded";
  req.ExpectedStatusCode = 200;
  auto [resp, err] = Execute(req);
  if (err) {
    return base::Wrap(base::Wrap(err, "failed to execute request"),
                      "failed to get cluster metadata");
  }
  base::Result<Pools> pools = DecodePools(resp->Body);
  if (!pools.ok()) {
    base::Error why = resp->Body.find(kUninitializedUUID) != std::string::npos
                          ? kUninitializedNode
                          : base::Wrap(pools.error(), "failed to unmarshal response");
    return base::Wrap(why, "failed to get cluster metadata");
  }
  uuid_ = pools->uuid;
  developer_preview_ = pools->developer_preview;
  return base::Error();
}

std::vector<Node> Client::Nodes() const {
  std::optional<ClusterConfig> cfg = auth_->manager().GetClusterConfig();
  return cfg ? std::move(cfg->Nodes) : std::vector<Node>();
}

std::optional<base::Context> Client::PollerContext() const {
  std::lock_guard<std::mutex> lock(ctx_mu_);
  return ctx_;
}

void Client::beginCCP() {
  std::lock_guard<std::mutex> lock(ctx_mu_);
  auto [ctx, cancel] = base::WithCancelCause(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  poller_ = std::thread([this, ctx = ctx, cancel = cancel] { pollCC(ctx, cancel); });
}

void Client::Close() {
  base::CancelCauseFunc cancel;
  std::thread poller;
  {
    std::lock_guard<std::mutex> lock(ctx_mu_);
    if (!ctx_) return;
    cancel = std::move(cancel_);
    poller = std::move(poller_);
  }
  cancel(base::Error());
  if (poller.joinable()) poller.join();
  std::lock_guard<std::mutex> lock(ctx_mu_);
  ctx_.reset();
}

void Client::pollCC(base::Context ctx, base::CancelCauseFunc cancel) {
  int failures = 0;
  for (;;) {
    manager().WaitUntilExpired(ctx);
    if (ctx.Done()) return;
    base::Error err = updateCC();
    if (!err) {
      failures = 0;
      continue;
    }
    if (failures >= request_retries_ - 1) {
      logger_.Error("failed to update cluster config too many times, giving up",
                    slog::Int("maxRetries", request_retries_), slog::Err("error", err));
      cancel(base::Make<ClusterConfigPollingError>(err));
      return;
    }
    ++failures;
    logger_.Warn("failed attempt to update cluster config, will retry",
                 slog::Int("attempt", failures), slog::Err("error", err));
    manager().MarkRefreshed();
  }
}

base::Error Client::updateCC() {
  std::optional<ClusterConfig> cfg = manager().GetClusterConfig();
  if (!cfg) return kAuthProviderNotBootstrapped;
  std::stable_partition(cfg->Nodes.begin(), cfg->Nodes.end(),
                        [](const Node& n) { return n.BootstrapNode; });
  for (const Node& n : cfg->Nodes) {
    base::Error err = updateCCFromNode(n);
    if (!err) return base::Error();
    logger_.Warn("failed to update config using host", slog::String("hostname", n.Hostname),
                 slog::Err("error", err));
  }
  return kExhaustedClusterNodes;
}

base::Error Client::updateCCFromNode(const Node& node) {
  const std::string url =
      node.GetQualifiedHostname(kServiceManagement, auth_->resolved().UseSSL, auth_->useAltAddr());
  if (url.empty()) return base::Make<ServiceNotAvailableError>(std::string(kServiceManagement));
  base::Result<bool> valid = validHost(url);
  if (!valid.ok()) return base::Wrap(valid.error(), "failed to check if node is valid");
  if (!*valid) return kNodeInDifferentCluster;
  return updateCCFromHost(url);
}

base::Result<bool> Client::validHost(const std::string& url) {
  if (uuid_.empty()) return true;
  base::Result<std::string> body = get(url, "/pools");
  if (!body.ok()) return base::Wrap(body.error(), "failed to execute request");
  base::Result<Pools> pools = DecodePools(*body);
  if (pools.ok()) return pools->uuid == uuid_;
  if (body->find(kUninitializedUUID) != std::string::npos) return false;
  return base::Wrap(pools.error(), "failed to unmarshal cluster config");
}

base::Error Client::waitUntilUpdated(const base::Context& attempt_ctx) {
  if (ThisNodeOnly(connection_mode_)) return base::Error();
  std::optional<base::Context> client_ctx = PollerContext();
  if (!client_ctx) {
    if (base::Error err = updateCC()) {
      logger_.Warn("failed to update cluster config, will retry", slog::Err("error", err));
    }
    return base::Error();
  }
  // A poller that gave up (or was closed) offers nothing more: stop waiting
  // with its cause rather than for the caller's whole deadline.
  auto [both, cancel] = base::WithCancel(attempt_ctx);
  const uint64_t handle = client_ctx->OnDone(cancel);
  base::Error err = manager().WaitUntilUpdated(both);
  client_ctx->RemoveOnDone(handle);
  cancel();
  if (err && !attempt_ctx.Done() && client_ctx->Done()) return base::Cause(*client_ctx);
  return err;
}

}  // namespace toolkit::rest
