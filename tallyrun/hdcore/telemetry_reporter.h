#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "hdcore/agent_tls.h"
#include "hdcore/route_config.h"
#include "hdcore/sasl.h"
#include "hdcore/telemetry_metrics.h"

// The application-telemetry reporter: one websocket link to a telemetry
// endpoint of the cluster, answering each request of the collector with the
// metrics gathered since the previous one.
namespace hdcore {

// Where the reporter may connect, and with what.
struct TelemetryEndpoints {
  std::vector<RouteEndpoint> epList;  // only Address is used: "ws://h:p/path", "wss://..."
  std::shared_ptr<const AgentTLSConfig> tlsConfig;  // none without TLS
  std::shared_ptr<AuthProvider> auth;               // none: no credentials

  // An address other than `last` when there is one (chosen at random), else
  // the first; none for an empty list.
  std::optional<std::string> selectEndpoint(const std::string& last) const;
  // The TLS settings for `address` (none for "ws://"), or why there are none.
  base::Result<std::optional<KvTlsSettings>> createDialer(const std::string& address) const;
  // {"Authorization": "Basic ..."} from the management credentials for
  // `address`; empty for credentials that are both empty. Credentials are
  // only ever sent over "wss://": a plain address gets no header.
  base::Result<std::map<std::string, std::string>> getAuthHeader(const std::string& address) const;
};

// The websocket side of the reporter.
class TelemetryClient {
 public:
  virtual ~TelemetryClient() = default;
  // Ends every wait, dial and served connection and waits for the client's
  // tasks; later calls do nothing.
  virtual void Close() = 0;
  // Starts the connecting task unless it runs already.
  virtual void connectIfNotStarted() = 0;
  // True while a connecting task runs.
  virtual bool connectionInitiated() const = 0;
  // Used from the next connection attempt on; ignored for a fixed endpoint.
  virtual void updateEndpoints(TelemetryEndpoints endpoints) = 0;
};

struct TelemetryClientOptions {
  std::chrono::nanoseconds maxBackoff{0};  // not positive: 500 ms
  std::chrono::nanoseconds pingInterval{0};
  std::chrono::nanoseconds pingTimeout{0};
  // With a fixed endpoint the list never changes and no credentials are sent.
  std::optional<std::string> fixedEndpoint;
};

// The wait before the next connection attempt: 100 ms doubled per failure,
// at most `cap` and never less than 100 ms.
std::chrono::nanoseconds TelemetryBackoff(int failures, std::chrono::nanoseconds cap);

// The websocket client over Boost.Beast. `get_metrics` gives the text of a
// GET_TELEMETRY answer.
std::shared_ptr<TelemetryClient> NewTelemetryWebsocketClient(
    TelemetryClientOptions options, std::function<std::string()> get_metrics);

class TelemetryReporter {
 public:
  TelemetryReporter(std::shared_ptr<TelemetryClient> client,
                    std::shared_ptr<TelemetryStore> metrics)
      : client_(std::move(client)), metrics_(std::move(metrics)) {}
  ~TelemetryReporter();

  // Closes the client; a second call is harmless.
  void Close();

  TelemetryClient* client() const { return client_.get(); }
  TelemetryStore& metrics() const { return *metrics_; }

  void updateEndpoints(TelemetryEndpoints endpoints);
  void recordOperationCompletion(TelemetryOutcome outcome,
                                 const TelemetryOperationAttributes& attrs);
  void recordOrphanedResponse(const TelemetryOperationAttributes& attrs);

 private:
  const std::shared_ptr<TelemetryClient> client_;
  const std::shared_ptr<TelemetryStore> metrics_;
};

// Zero durations take their defaults: 1 h, 30 s and 5 s. With an external
// endpoint the reporter connects to it at once; otherwise it waits for
// endpoints from the cluster configuration.
std::shared_ptr<TelemetryReporter> CreateTelemetryReporter(const std::string& external_endpoint,
                                                           std::chrono::nanoseconds max_backoff,
                                                           std::chrono::nanoseconds ping_interval,
                                                           std::chrono::nanoseconds ping_timeout);

}  // namespace hdcore
