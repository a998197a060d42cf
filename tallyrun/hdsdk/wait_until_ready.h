#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "hdcore/agent.h"
#include "hdcore/diagnostics_component.h"
#include "hdcorerpc/routing_client.h"
#include "hdsdk/retry.h"

// Blocking until the connection reaches a desired state.
namespace hdsdk {

// The SDK's numbers equal the core's.
using ClusterState = hdcore::ClusterState;
using ServiceType = hdcore::ServiceType;

struct WaitUntilReadyOptions {
  ClusterState DesiredState = ClusterState::Unset;            // unset: online
  std::vector<ServiceType> ServiceTypes;                      // empty: the core's default set
  std::optional<base::Context> Context;                       // none: never cancelled
  std::shared_ptr<const hdsdk::RetryStrategy> RetryStrategy;  // none: the cluster's
};

class WaitUntilReadyProvider {
 public:
  virtual ~WaitUntilReadyProvider() = default;
  // None once the desired state is reached; the error that ended the wait
  // otherwise (deadline, cancel, refusal).
  virtual base::Error WaitUntilReady(std::chrono::steady_clock::time_point deadline,
                                     const WaitUntilReadyOptions& opts) = 0;
};

// The wait the core offers: an agent's, or the agent group's.
using CoreWaitUntilReady = std::function<base::Result<std::shared_ptr<hdcore::PendingOp>>(
    std::chrono::steady_clock::time_point deadline, hdcore::WaitUntilReadyOptions opts,
    hdcore::WaitUntilReadyCallback cb)>;

// Hands the wait to the core's diagnostics; an ended context cancels it.
// `last_connection_failure`, when set, tells why no KV connection was made;
// a timeout of the wait carries it.
class WaitUntilReadyProviderCore : public WaitUntilReadyProvider {
 public:
  WaitUntilReadyProviderCore(std::shared_ptr<const hdcore::RetryStrategy> retry_strategy_wrapper,
                             CoreWaitUntilReady provider,
                             std::function<base::Error()> last_connection_failure = nullptr)
      : retryStrategyWrapper_(std::move(retry_strategy_wrapper)),
        provider_(std::move(provider)),
        lastConnectionFailure_(std::move(last_connection_failure)) {}
  base::Error WaitUntilReady(std::chrono::steady_clock::time_point deadline,
                             const WaitUntilReadyOptions& opts) override;

 private:
  std::shared_ptr<const hdcore::RetryStrategy> retryStrategyWrapper_;
  CoreWaitUntilReady provider_;
  std::function<base::Error()> lastConnectionFailure_;
};

// Polls the gRPC routing client's connection state with retries. Offline is
// refused as a desired state; a cancelled context ends the wait at once with
// ErrRequestCanceled.
class WaitUntilReadyProviderPs : public WaitUntilReadyProvider {
 public:
  WaitUntilReadyProviderPs(std::shared_ptr<const hdsdk::RetryStrategy> default_retry_strategy,
                           std::shared_ptr<hdcorerpc::RoutingClient> client)
      : defaultRetryStrategy_(std::move(default_retry_strategy)), client_(std::move(client)) {}
  base::Error WaitUntilReady(std::chrono::steady_clock::time_point deadline,
                             const WaitUntilReadyOptions& opts) override;

 private:
  std::shared_ptr<const hdsdk::RetryStrategy> defaultRetryStrategy_;
  std::shared_ptr<hdcorerpc::RoutingClient> client_;
};

}  // namespace hdsdk
