#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/result.h"
#include "hdcore/config_manager.h"
#include "hdcore/config_poller.h"

namespace hdcore {

// The KV poller: asks one KV server per period for the configuration, the
// next pass starting after the server the last pass stopped at.
class KvcpConfigController : public ConfigPoller {
 public:
  struct Props {
    // The multiplexer's current pipelines; an error once it has shut down.
    std::function<base::Result<std::shared_ptr<ConfigPipelineSnapshot>>()> PipelineSnapshot;
    ConfigManagementComponent* CfgMgr = nullptr;  // not owned
    std::chrono::nanoseconds PollPeriod{0};       // 2500 ms when below 1
    KvcpConfigFetcher* Fetcher = nullptr;         // not owned
    std::function<bool(const base::Error&)> IsFallbackError;
    // The first pass's start position among n pipelines; uniform by default.
    std::function<size_t(size_t n)> RandomStart;
  };

  explicit KvcpConfigController(Props props);

  // Polls until the stop signal closes (none), a pass ends with an error
  // that asks for the HTTP poller, or no node is there to poll.
  base::Error DoLoop();

  base::Error Error() const override { return fetch_err_.Get(); }
  void Reset() override { looper_stop_sig_.Reset(); }
  void Stop() override;

 private:
  base::Error Loop();

  const Props props_;
  LooperStopSignal looper_stop_sig_;
  FetchErrorCell fetch_err_;
};

std::shared_ptr<KvcpConfigController> newKVCPConfigController(KvcpConfigController::Props props);

}  // namespace hdcore
