#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "hdcore/kv_dispatcher.h"
#include "hdcore/memd/bytes.h"
#include "hdcore/pending_op.h"
#include "hdcore/retry.h"
#include "hdcore/tracer_component.h"
#include "hdcore/tracing.h"

// The STAT command: one statistics group from every KV server, or from the
// active server of one vbucket, one map per server:
//
//   auto stats = newStatsComponent(&dispatcher, &tracer, retry);
//   StatsOptions opts;
//   opts.Key = "memory";
//   opts.Target = VBucketIDStatsTarget{12};  // or none: every server
//   stats->Stats(opts, [](const StatsResult* res, const base::Error&) { ... });
namespace hdcore {

struct VBucketIDStatsTarget {
  uint16_t VbID = 0;
};

struct StatsOptions {
  std::string Key;  // the group; empty for the default one
  std::any Target;  // none, or a VBucketIDStatsTarget
  std::shared_ptr<const ::hdcore::RetryStrategy> RetryStrategy;
  std::chrono::steady_clock::time_point Deadline{};  // zero: none
  std::string User;
  RequestSpanContext TraceContext;
};

struct SingleServerStats {
  std::map<std::string, std::string> Stats;  // a name sent twice has its values joined
  std::vector<memd::Bytes> StatsKeys;        // as they came
  std::vector<memd::Bytes> StatsChunks;
  base::Error Error;  // what ended this server's stream early
};

struct StatsResult {
  std::map<std::string, SingleServerStats> Servers;  // by pipeline address
};

// Called once, always without an error: servers fail one by one.
using StatsCallback = std::function<void(const StatsResult* result, const base::Error& err)>;

class StatsComponent {
 public:
  // Use newStatsComponent.
  StatsComponent(KvDispatcher* kv_mux, TracerComponent* tracer,
                 std::shared_ptr<const RetryStrategy> default_retry_strategy)
      : kvMux(kv_mux), tracer(tracer), defaultRetryStrategy(std::move(default_retry_strategy)) {}

  // Refuses at once: no routing state ("connection shut down"), a target
  // of another type ("invalid argument"), a vbucket the map cannot place.
  base::Result<std::shared_ptr<PendingOp>> Stats(const StatsOptions& opts, StatsCallback cb);

 private:
  KvDispatcher* const kvMux;      // not owned
  TracerComponent* const tracer;  // not owned
  const std::shared_ptr<const RetryStrategy> defaultRetryStrategy;
};

// The pointers must outlive the component.
std::shared_ptr<StatsComponent> newStatsComponent(
    KvDispatcher* kv_mux, TracerComponent* tracer,
    std::shared_ptr<const RetryStrategy> default_retry_strategy);

}  // namespace hdcore
