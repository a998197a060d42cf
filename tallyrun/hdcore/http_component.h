#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "hdcore/http_client.h"
#include "hdcore/http_mux.h"
#include "hdcore/http_request.h"
#include "hdcore/task_group.h"
#include "hdcore/tracer_component.h"

namespace hdcore {

// One attempt as the application-telemetry component records it.
struct HTTPTelemetryRecord {
  int Outcome = 0;  // 0 success, 1 canceled, 2 timed out, 3 other failure
  std::chrono::nanoseconds Duration{0};
  std::string NodeUUID, Node, AltNode, Agent;
  ServiceType Service = ServiceType::MgmtService;
  std::string Bucket;
  bool Durable = false, Mutation = false;
};

class HTTPTelemetryRecorder {
 public:
  virtual ~HTTPTelemetryRecorder() = default;
  virtual void RecordOp(const HTTPTelemetryRecord& record) = 0;
};

// What the service components need of the HTTP component.
class HTTPComponentInterface {
 public:
  virtual ~HTTPComponentInterface() = default;
  // Runs `req` to its response header; blocks the calling task.
  virtual base::Result<HTTPResponse> DoInternalHTTPRequest(const std::shared_ptr<HttpRequest>& req,
                                                           bool skip_config_check) = 0;
};

using HTTPCallback = std::function<void(std::optional<HTTPResponse>, base::Error)>;

// Executes the agent's requests to the cluster's HTTP services: endpoint
// choice, credentials, retries of transport failures, deadlines and shutdown.
class HTTPComponent : public HTTPComponentInterface,
                      public std::enable_shared_from_this<HTTPComponent> {
 public:
  struct Options {
    std::string UserAgent;
    std::shared_ptr<const RetryStrategy> DefaultRetryStrategy;
    bool AllowInsightSuite = false;
    HTTPClientConfig Client;
  };

  // `telemetry` may be null.
  static std::shared_ptr<HTTPComponent> New(Options options, std::shared_ptr<HTTPMux> muxer,
                                            std::shared_ptr<TracerComponent> tracer,
                                            std::shared_ptr<HTTPTelemetryRecorder> telemetry);

  // Never refuses: the callback runs once, from the request's own task,
  // which Close waits for.
  std::shared_ptr<PendingOp> DoHTTPRequest(const HTTPRequest& req, HTTPCallback cb);
  base::Result<HTTPResponse> DoInternalHTTPRequest(const std::shared_ptr<HttpRequest>& req,
                                                   bool skip_config_check) override;
  // Cancels every running execution, waits for the tasks DoHTTPRequest
  // started to end (their callbacks included) and drops the idle
  // connections. A callback that calls Close waits for the other tasks only.
  void Close();

  // The client every request of this component goes out on.
  HTTPClient& Client() const { return *cli_; }

  struct State;

 private:
  HTTPComponent(Options options, std::shared_ptr<HTTPMux> muxer,
                std::shared_ptr<TracerComponent> tracer,
                std::shared_ptr<HTTPTelemetryRecorder> telemetry);

  struct Attempt {
    std::optional<HTTPResponse> resp;
    bool retry = false;
    base::Error err;
  };
  class Generator;
  Attempt DoAttempt(HttpRequest& req, Generator& gen, State& state);
  base::Error WaitForConfig(const base::Context& ctx, const State& state);
  base::Error MaybeWait(HttpRequest& req, const RetryReason& reason, base::Error failure,
                        State& state, const std::string& address, bool credentials);
  void RecordTelemetry(const State& state, const HttpRequest& req, int outcome);

  const Options options_;
  std::shared_ptr<HTTPMux> muxer_;
  std::shared_ptr<TracerComponent> tracer_;
  std::shared_ptr<HTTPTelemetryRecorder> telemetry_;
  std::unique_ptr<HTTPClient> cli_;
  base::Context shutdown_;
  base::CancelFunc raise_shutdown_;
  // Last: its destructor waits for the tasks, which use everything above.
  TaskGroup tasks_;
};

// The host of an address parsed as a URI, or the address itself.
std::string HostnameFromURI(const std::string& address);

}  // namespace hdcore
