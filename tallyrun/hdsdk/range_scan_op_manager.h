#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "hdcore/range_scan.h"
#include "hdsdk/core_kv_agent.h"
#include "hdsdk/kv_results.h"
#include "hdsdk/range_scan_load_balancer.h"
#include "hdsdk/scan_options.h"
#include "hdsdk/tracer_adapters.h"

namespace hdsdk {

class Collection;
class KvProviderCore;

// One scan of a collection: one range or sampling scan per vbucket, run by
// `maxConcurrency` runner threads that share a load balancer and fill one
// result queue. A partition resumes after a vbucket move or a dropped
// connection without a lost or repeated key.
//
// Shared by the runners and the result; Cancel is the one transition to
// stopped (first error wins). The result's owner cancels and waits for
// every runner when it closes or drops the result.
class RangeScanOpManager : public std::enable_shared_from_this<RangeScanOpManager> {
 public:
  // Argument errors that need no network come back here or, for an unknown
  // scan kind, from CheckReadyForOp.
  static base::Result<std::shared_ptr<RangeScanOpManager>> New(
      const Collection& c, const ScanType* scan_type, const KvProviderCore& kv,
      const std::shared_ptr<RequestSpan>& parent_span,
      const std::optional<MutationState>& consistent_with, bool ids_only);

  base::Error CheckReadyForOp();
  // Starts the runners and waits for the first item or the scan's failure.
  base::Result<std::unique_ptr<ScanResult>> Scan(const base::Context& ctx);
  void Cancel(const base::Error& err);

  // Filled by the provider before CheckReadyForOp.
  void SetOptions(const ScanOptions& o, const Collection& c);
  void SetCollectionID(uint32_t cid) { cid_ = cid; }
  void SetLayout(int num_vbuckets, std::map<int, std::vector<uint16_t>> server_to_vbuckets) {
    numVbuckets_ = num_vbuckets;
    serverToVbucketMap_ = std::move(server_to_vbuckets);
  }
  void EndSpan() { span_->End(); }
  const std::shared_ptr<RequestSpan>& span() const { return span_; }
  Duration timeout() const { return timeout_; }

 private:
  enum class Phase { kCreate, kContinue };
  struct PartitionError {
    Phase phase = Phase::kCreate;
    base::Error err;
  };
  struct Batch {
    std::vector<hdcore::RangeScanItem> items;
    bool complete = false;
    base::Error err;
  };

  RangeScanOpManager() = default;
  bool cancelled() const { return cancelled_.load() != 0; }
  void runner(const std::shared_ptr<RangeScanLoadBalancer>& lb, const base::Context& ctx);
  // Nothing on success or when the scan was cancelled meanwhile.
  PartitionError scanPartition(uint16_t vb, const base::Context& first_ctx);
  base::Result<std::shared_ptr<hdcore::RangeScanCreateResult>> createStream(
      uint16_t vb, std::chrono::steady_clock::time_point deadline,
      const std::optional<std::string>& resume_after, const base::Context& ctx,
      const std::shared_ptr<RequestSpan>& parent);
  Batch continueStream(hdcore::RangeScanCreateResult& scan,
                       const std::shared_ptr<RequestSpan>& parent);
  void cancelStream(hdcore::RangeScanCreateResult& scan,
                    std::chrono::steady_clock::time_point deadline,
                    const std::shared_ptr<RequestSpan>& parent);
  // After a busy or temporarily failing create: when no create has
  // succeeded for the scan's timeout the scan fails with a timeout;
  // otherwise backs off (watching the stop signal). False: stop.
  bool backOffBusy(int* attempt);
  void runnerStopped(const std::shared_ptr<RangeScanLoadBalancer>& lb);
  void waitForRunners();

  base::Error err_;
  std::shared_ptr<RequestSpan> span_;
  std::shared_ptr<const Transcoder> transcoder_;
  Duration timeout_{0};
  std::string impersonate_;
  base::Context cancelCh_;
  base::CancelFunc raiseCancel_;
  std::shared_ptr<KvProviderCoreProvider> agent_;
  std::shared_ptr<TracerWrapper> tracer_;
  uint32_t cid_ = 0;
  std::string bucketName_, scopeName_, collectionName_;
  std::optional<hdcore::RangeScanCreateRangeScanConfig> rangeOptions_;
  std::optional<hdcore::RangeScanCreateRandomSamplingConfig> samplingOptions_;
  std::map<uint16_t, hdcore::RangeScanCreateSnapshotRequirements> vBucketToSnapshotOpts_;
  int numVbuckets_ = 0;
  std::map<int, std::vector<uint16_t>> serverToVbucketMap_;
  bool keysOnly_ = false;
  uint32_t itemLimit_ = 50;
  uint32_t byteLimit_ = 15000;
  uint16_t maxConcurrency_ = 1;
  std::shared_ptr<base::Channel<ScanResultItem>> resultChan_;
  ScanResult* result_ = nullptr;  // outlives every runner: its destructor waits for them
  std::atomic<uint32_t> cancelled_{0};

  std::mutex runnersLock_;  // guards runnersFinished_
  std::condition_variable runnersDone_;
  int runnersFinished_ = 0;
  std::atomic<int> runnersRemaining_{0};
  std::atomic<int64_t> lastProgress_{0};  // steady clock ticks of the last successful create
};

}  // namespace hdsdk
