#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "hdcore/diagnostics_component.h"
#include "hdcore/http_component.h"
#include "hdcore/http_mux.h"
#include "hdcore/memd_dialer.h"

namespace hdcore {

// The HTTP component as the query, analytics, search and views components
// use it. Their streamed bodies are bounded: a read once the request's
// deadline has passed, or one that waits `idle_limit` for a byte (the stream
// stalled), ends the request and fails with a TimeoutError. A request that
// times out before the first cluster configuration carries the last failure
// of the KV bootstrap that configuration comes from.
class ServiceHTTP : public HTTPComponentInterface, public MemdBootstrapFailHandler {
 public:
  static constexpr std::chrono::seconds kDefaultIdleLimit{75};

  ServiceHTTP(std::shared_ptr<HTTPComponentInterface> http, std::shared_ptr<HTTPMux> mux,
              std::chrono::nanoseconds idle_limit = kDefaultIdleLimit)
      : http_(std::move(http)), mux_(std::move(mux)), idle_limit_(idle_limit) {}

  base::Result<HTTPResponse> DoInternalHTTPRequest(const std::shared_ptr<HttpRequest>& req,
                                                   bool skip_config_check) override;
  // Keeps the failure for a later timeout before the first configuration.
  void onBootstrapFail(const base::Error& err) override;

 private:
  const std::shared_ptr<HTTPComponentInterface> http_;
  const std::shared_ptr<HTTPMux> mux_;
  const std::chrono::nanoseconds idle_limit_;
  std::mutex mu_;  // guards bootstrap_err_
  base::Error bootstrap_err_;
};

// As newDiagnosticsComponent; every bootstrap failure the component is told
// of also goes to `service_http`.
std::shared_ptr<DiagnosticsComponent> newDiagnosticsComponentFor(
    std::shared_ptr<ServiceHTTP> service_http, KvDispatcher* kv_mux,
    std::shared_ptr<HTTPMux> http_mux, std::shared_ptr<HTTPComponentInterface> http_component,
    std::string bucket, std::shared_ptr<const RetryStrategy> default_retry,
    PollerErrorProvider poller_error_provider);

}  // namespace hdcore
