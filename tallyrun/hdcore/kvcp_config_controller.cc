#include "hdcore/kvcp_config_controller.h"

#include <random>

#include "hdcore/cluster_config.h"
#include "hdcore/errors.h"
#include "hdcore/logging.h"
#include "hdcore/memd/codes.h"

namespace hdcore {

namespace {

constexpr std::chrono::nanoseconds kDefaultPollPeriod = std::chrono::milliseconds(2500);

size_t UniformStart(size_t n) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(gen);
}

}  // namespace

KvcpConfigController::KvcpConfigController(Props props)
    : props_([&] {
        if (props.PollPeriod.count() < 1) props.PollPeriod = kDefaultPollPeriod;
        if (!props.RandomStart) props.RandomStart = UniformStart;
        if (!props.IsFallbackError)
          props.IsFallbackError = [](const base::Error&) { return false; };
        return std::move(props);
      }()) {}

void KvcpConfigController::Stop() {
  LogInfof("KVCP Looper stopping");
  looper_stop_sig_.Close();
}

base::Error KvcpConfigController::DoLoop() {
  if (base::Error err = Loop()) {
    LogInfof("KVCP Looper errored");
    return err;
  }
  LogInfof("KVCP Looper stopped");
  return base::Error();
}

base::Error KvcpConfigController::Loop() {
  const base::Context stop = looper_stop_sig_.Current();
  LogInfof("KVCP Looper starting.");
  int64_t next_node = -1;
  for (;;) {
    auto snap = props_.PipelineSnapshot();
    if (!snap.ok()) return base::Error();  // the multiplexer has shut down
    const ConfigPipelineSnapshot& pipelines = **snap;
    const auto n = static_cast<int64_t>(pipelines.NumPipelines());
    if (n == 0) {
      LogInfof("KVCPPOLL: No nodes available to poll, returning upstream");
      return ErrNoKVCPHostsAvailable;
    }
    if (next_node < 0 || next_node > n) {
      next_node = static_cast<int64_t>(props_.RandomStart(static_cast<size_t>(n)));
    }

    std::optional<CfgBucket> found;
    base::Error fallback_err;
    bool cancelled = false;
    bool empty = false;
    int64_t skipped = 0;
    pipelines.Iterate(static_cast<size_t>(next_node), [&](ConfigPipeline& pipeline) {
      next_node = (next_node + 1) % n;
      if (pipeline.SupportsFeature(memd::FeatureClusterMapChangeNotificationBrief)) {
        skipped++;
        return false;
      }
      auto [rev_id, rev_epoch] = props_.CfgMgr->CurrentRev();
      auto value = props_.Fetcher->GetClusterConfig(pipeline, rev_id, rev_epoch, stop);
      if (!value.ok()) {
        base::Error err = value.error();
        if (base::Is(err, ErrTimeout)) {
          for (const auto& client : pipeline.ClientErrors()) {
            if (!client.Err) continue;
            LogDebugf("Found error in pipeline client {}/{}: {}", client.Client, client.Address,
                      client.Err.Message());
            err = client.Err;
            break;
          }
        }
        if (props_.IsFallbackError(err)) {
          fallback_err = err;
          return false;
        }
        if (base::Is(err, ErrRequestCanceled) || base::Is(err, ErrConnectionShutDown)) {
          cancelled = true;
          LogDebugf("KVCPPOLL: KVCP request was cancelled or connection was shutdown: {}",
                    err.Message());
          return true;
        }
        fetch_err_.Set(err);
        LogExf(LogWarn, 1, "KVCPPOLL: Failed to retrieve KVCP config. {}", err.Message());
        return false;
      }
      fallback_err = base::Error();
      fetch_err_.Set(base::Error());
      if (value->empty()) {
        empty = true;
        return true;
      }
      LogDebugf("KVCPPOLL: Got Block: {}", *value);
      auto host = HostFromHostPort(pipeline.Address());
      if (!host.ok()) {
        LogExf(LogWarn, 1, "KVCPPOLL: Failed to parse source address. {}", host.error().Message());
        return false;
      }
      auto config = ParseConfig(*value, *host);
      if (!config.ok()) {
        LogExf(LogWarn, 1, "KVCPPOLL: Failed to parse KVCP config. {}", config.error().Message());
        return false;
      }
      found = std::move(*config);
      return true;
    });

    if (fallback_err) {
      LogInfof("KVCPPOLL: KVCP not supported, returning error upstream.");
      return fallback_err;
    }
    if (skipped != n) {
      if (empty) {
        LogDebugf("KVCPPOLL: Received empty config");
      } else if (found) {
        LogDebugf("KVCPPOLL: Received new config");
        props_.CfgMgr->OnNewConfig(*found);
      } else if (cancelled) {
        LogDebugf("KVCPPOLL: KVCP request was cancelled.");
      } else {
        LogExf(LogWarn, 1, "KVCPPOLL: Failed to retrieve config from any node.");
      }
    }
    if (stop.WaitFor(props_.PollPeriod)) return base::Error();
  }
}

std::shared_ptr<KvcpConfigController> newKVCPConfigController(KvcpConfigController::Props props) {
  return std::make_shared<KvcpConfigController>(std::move(props));
}

}  // namespace hdcore
