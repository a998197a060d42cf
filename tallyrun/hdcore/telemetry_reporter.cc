#include "hdcore/telemetry_reporter.h"

#include <random>

#include "base/crypto/base64.h"
#include "hdcore/errors.h"
#include "hdcore/logging.h"

namespace hdcore {

namespace {

// "h:p" of "ws://h:p/path".
std::string Authority(std::string_view address) {
  if (auto pos = address.find("://"); pos != std::string_view::npos) {
    address.remove_prefix(pos + 3);
  }
  return std::string(address.substr(0, address.find('/')));
}

bool IsSecure(std::string_view address) { return address.rfind("wss://", 0) == 0; }

}  // namespace

std::optional<std::string> TelemetryEndpoints::selectEndpoint(const std::string& last) const {
  if (epList.empty()) return std::nullopt;
  std::vector<const std::string*> others;
  for (const auto& ep : epList) {
    if (ep.Address != last) others.push_back(&ep.Address);
  }
  if (others.empty()) return epList.front().Address;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, others.size() - 1);
  return *others[pick(rng)];
}

base::Result<std::optional<KvTlsSettings>> TelemetryEndpoints::createDialer(
    const std::string& address) const {
  std::shared_ptr<const AgentTLSConfig> tls = tlsConfig;
  if (!tls) {
    if (!IsSecure(address)) return std::optional<KvTlsSettings>();
    // A fixed "wss://" endpoint comes without the agents' TLS settings and
    // could not be dialled at all: it is verified against the system's roots.
    tls = std::make_shared<const AgentTLSConfig>();
  }
  std::string authority = Authority(address);
  const size_t bracket = authority.rfind(']');
  const size_t port_from = bracket == std::string::npos ? 0 : bracket + 1;
  if (authority.find(':', port_from) == std::string::npos) authority += ":443";
  auto settings = tls->MakeForAddr(authority);
  if (!settings.ok()) return settings.error();
  return std::optional<KvTlsSettings>(std::move(*settings));
}

base::Result<std::map<std::string, std::string>> TelemetryEndpoints::getAuthHeader(
    const std::string& address) const {
  std::map<std::string, std::string> header;
  // Basic credentials in clear text would be readable by anyone on the path.
  if (!auth || !IsSecure(address)) return header;
  auto creds = auth->Credentials(AuthCredsRequest{2, address});
  if (!creds.ok()) return creds.error();
  if (creds->size() != 1) return ErrInvalidCredentials;
  const auto& pair = creds->front();
  if (pair.Username.empty() && pair.Password.empty()) return header;
  header["Authorization"] = "Basic " + base::Base64Encode(pair.Username + ":" + pair.Password);
  return header;
}

TelemetryReporter::~TelemetryReporter() = default;

void TelemetryReporter::Close() {
  if (!client_) return;
  LogExf(LogDebug, 1, "Closing telemetry reporter");
  client_->Close();
}

void TelemetryReporter::updateEndpoints(TelemetryEndpoints endpoints) {
  if (client_) client_->updateEndpoints(std::move(endpoints));
}

void TelemetryReporter::recordOperationCompletion(TelemetryOutcome outcome,
                                                  const TelemetryOperationAttributes& attrs) {
  metrics_->recordOperationCompletion(outcome, attrs);
}

void TelemetryReporter::recordOrphanedResponse(const TelemetryOperationAttributes& attrs) {
  metrics_->recordOrphanedResponse(attrs);
}

std::shared_ptr<TelemetryReporter> CreateTelemetryReporter(const std::string& external_endpoint,
                                                           std::chrono::nanoseconds max_backoff,
                                                           std::chrono::nanoseconds ping_interval,
                                                           std::chrono::nanoseconds ping_timeout) {
  auto metrics = std::make_shared<TelemetryMetrics>();
  TelemetryClientOptions opts;
  opts.maxBackoff = max_backoff.count() == 0 ? std::chrono::hours(1) : max_backoff;
  opts.pingInterval = ping_interval.count() == 0 ? std::chrono::seconds(30) : ping_interval;
  opts.pingTimeout = ping_timeout.count() == 0 ? std::chrono::seconds(5) : ping_timeout;
  if (!external_endpoint.empty()) opts.fixedEndpoint = external_endpoint;
  std::weak_ptr<TelemetryMetrics> weak = metrics;
  auto client = NewTelemetryWebsocketClient(opts, [weak] {
    auto m = weak.lock();
    return m ? m->serialize() : std::string();
  });
  auto reporter = std::make_shared<TelemetryReporter>(client, metrics);
  if (opts.fixedEndpoint) client->connectIfNotStarted();
  return reporter;
}

}  // namespace hdcore
