#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hdsdk/bulk_ops.h"
#include "hdsdk/core_kv_agent.h"
#include "hdsdk/meter.h"
#include "hdsdk/tracer_adapters.h"

namespace hdsdk {

// The invalid-arguments error for a decrement whose Delta is below 0, or
// none. Both transports refuse such an entry unsent.
base::Error NegativeDecrement(const DecrementOp& op);

// The bulk provider over one bucket's core agent: each entry goes straight
// to the agent with its own deadline, and Do waits once for all of them.
// Made for every Do call; holds no mutable state.
class KvBulkProviderCore : public KvBulkProvider {
 public:
  // `meter` may be null (nothing recorded) and must outlive the provider.
  KvBulkProviderCore(std::shared_ptr<KvProviderCoreProvider> agent,
                     std::shared_ptr<TracerWrapper> tracer, MeterWrapper* meter)
      : agent_(std::move(agent)), tracer_(std::move(tracer)), meter_(meter) {}

  base::Error Do(const Collection& c, const std::vector<BulkOp*>& ops,
                 const BulkOpOptions& o) const override;
  std::shared_ptr<RequestSpan> StartKvOpTrace(const Collection& c, const std::string& name,
                                              const std::shared_ptr<RequestSpan>& parent,
                                              bool no_attributes) const;

 private:
  struct Batch;
  struct Entry {
    std::shared_ptr<RequestSpan> span;
    std::chrono::steady_clock::time_point deadline;
  };
  // Opens the entry's span, fixes its deadline and installs its finish.
  template <typename Rec>
  Entry begin(Batch& b, Rec* rec, const char* name) const;
  // A store's value; on failure the entry is completed with the error.
  template <typename Rec>
  std::optional<EncodedValue> encode(Batch& b, Rec* rec, const Entry& e) const;
  // Sends one entry; false when it is none of the eleven kinds (not
  // counted in the wait).
  bool dispatch(Batch& b, BulkOp* op) const;

  std::shared_ptr<KvProviderCoreProvider> agent_;
  std::shared_ptr<TracerWrapper> tracer_;
  MeterWrapper* meter_;
};

}  // namespace hdsdk
