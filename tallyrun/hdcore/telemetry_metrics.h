#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "hdcore/http_request.h"

// The application-telemetry metrics store: counters and latency histograms of
// completed operations per agent, node and bucket, handed to the cluster's
// collector as exposition text and reset at each hand-over.
namespace hdcore {

enum class TelemetryOutcome : uint8_t { Success = 0, Canceled = 1, TimedOut = 2, Other = 3 };

struct TelemetryOperationAttributes {
  std::chrono::nanoseconds duration{0};
  std::string nodeUUID;
  std::string node;
  std::string altNode;
  std::string agent;
  ServiceType service = ServiceType::MemdService;
  std::string bucket;
  bool durable = false;   // KV only
  bool mutation = false;  // KV only

  // True for KV, management, query, search, analytics and eventing.
  bool IsValid() const;
};

// Any task may record at any time.
class TelemetryStore {
 public:
  virtual ~TelemetryStore() = default;
  virtual void recordOperationCompletion(TelemetryOutcome outcome,
                                         const TelemetryOperationAttributes& attrs) = 0;
  virtual void recordOrphanedResponse(const TelemetryOperationAttributes& attrs) = 0;
  // Everything recorded since the last call, as exposition lines joined by
  // "\n"; resets the store. Empty when nothing was recorded.
  virtual std::string serialize() = 0;
};

class TelemetryMetrics : public TelemetryStore {
 public:
  TelemetryMetrics();
  ~TelemetryMetrics() override;

  void recordOperationCompletion(TelemetryOutcome outcome,
                                 const TelemetryOperationAttributes& attrs) override;
  void recordOrphanedResponse(const TelemetryOperationAttributes& attrs) override;
  std::string serialize() override;

  struct Counters;
  struct Histograms;

 private:
  std::shared_ptr<Counters> counters() const;
  std::shared_ptr<Histograms> histograms() const;
  void recordDuration(const TelemetryOperationAttributes& attrs);

  mutable std::mutex slots_lock_;  // guards the two references, never held while recording
  std::shared_ptr<Counters> counters_;
  std::shared_ptr<Histograms> histograms_;
};

}  // namespace hdcore
