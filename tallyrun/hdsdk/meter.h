#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "base/result.h"
#include "hdcore/tracer_component.h"
#include "hdcore/tracing.h"
#include "hdcorerpc/call_telemetry.h"

// The metrics front end of every SDK operation.
namespace hdsdk {

// The application's meter; the same interfaces the core takes.
using Meter = hdcore::Meter;
using Counter = hdcore::Counter;
using ValueRecorder = hdcore::ValueRecorder;
using MetricAttributes = hdcore::MetricAttributes;
using ClusterLabels = hdcore::ClusterLabels;

class NoopCounter : public Counter {
 public:
  void IncrementBy(uint64_t) override {}
};

class NoopValueRecorder : public ValueRecorder {
 public:
  void RecordValue(uint64_t) override {}
};

// The meter that switches metering off.
class NoopMeter : public Meter {
 public:
  base::Result<std::shared_ptr<hdcore::Counter>> Counter(const std::string&,
                                                         const MetricAttributes&) override;
  base::Result<std::shared_ptr<hdcore::ValueRecorder>> ValueRecorder(
      const std::string&, const MetricAttributes&) override;
};

// A meter that also measures the calls of the gRPC transport: a "halden2"
// cluster hands its provider to the routing client.
class OtelAwareMeter {
 public:
  virtual ~OtelAwareMeter() = default;
  virtual std::shared_ptr<hdcorerpc::MeterProvider> Provider() = 0;
};

// The bucket, scope and collection an operation ran on; empty names for
// cluster-level operations.
struct Keyspace {
  std::string bucketName;
  std::string scopeName;
  std::string collectionName;
};

// The name of an operation's outcome: "Success", the name of the first
// known error value the error is or wraps, else "HaldenError".
std::string GetStandardizedOutcome(const base::Error& err);

// Records operation latencies as "db.halden.operations" values with the
// service, operation, outcome, cluster and keyspace as attributes. The
// attribute map of each combination is built once. Safe for concurrent use.
class MeterWrapper {
 public:
  // `labels` may be empty: no cluster attributes.
  MeterWrapper(std::shared_ptr<Meter> meter, std::function<ClusterLabels()> labels = nullptr);

  base::Result<std::shared_ptr<hdsdk::ValueRecorder>> ValueRecorder(const std::string& service,
                                                                    const std::string& operation,
                                                                    const Keyspace& keyspace,
                                                                    const base::Error& err);
  // Records the time since `start` in whole microseconds (1000 for none).
  void ValueRecord(const std::string& service, const std::string& operation,
                   std::chrono::steady_clock::time_point start, const Keyspace& keyspace,
                   const base::Error& err);

  void SetClusterLabelsProvider(std::function<ClusterLabels()> labels);
  const std::shared_ptr<Meter>& meter() const { return meter_; }

 private:
  std::shared_ptr<Meter> meter_;
  bool isNoopMeter_;
  std::mutex mu_;  // guards labels_ and attribsCache_
  std::function<ClusterLabels()> labels_;
  std::unordered_map<std::string, MetricAttributes> attribsCache_;
};

}  // namespace hdsdk
