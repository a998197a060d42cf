#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "hdcore/collections_component.h"
#include "hdcore/crud_types.h"
#include "hdcore/kv_dispatcher.h"
#include "hdcore/pending_op.h"
#include "hdcore/retry.h"
#include "hdcore/tracer_component.h"

// The observe commands: the state of one key on one copy (Observe), and the
// sequence numbers of one vbucket on one copy (ObserveVb). Each either
// returns an error (nothing sent) or calls back exactly once:
//
//   auto obs = newObserveComponent(cids, retry, &tracer, &dispatcher);
//   ObserveVbOptions o;
//   o.VbID = 12;
//   o.VbUUID = token.VbUUID;
//   o.ReplicaIdx = 1;
//   obs->ObserveVb(o, [](const ObserveVbResult* res, const base::Error& err) { ... });
namespace hdcore {

struct ObserveOptions {
  memd::Bytes Key;
  int64_t ReplicaIdx = 0;  // 0 the active copy, n replica n
  std::string CollectionName;
  std::string ScopeName;
  uint32_t CollectionID = 0;
  std::shared_ptr<const ::hdcore::RetryStrategy> RetryStrategy;
  std::chrono::steady_clock::time_point Deadline{};
  std::string User;
  RequestSpanContext TraceContext;
};

struct ObserveVbOptions {
  uint16_t VbID = 0;
  uint64_t VbUUID = 0;
  int64_t ReplicaIdx = 0;
  std::shared_ptr<const ::hdcore::RetryStrategy> RetryStrategy;
  std::chrono::steady_clock::time_point Deadline{};
  std::string User;
  RequestSpanContext TraceContext;
};

struct ObserveResult {
  uint8_t KeyState = 0;  // as the server reports it
  uint64_t Cas = 0;
  ResultInternal Internal;
};

struct ObserveVbResult {
  bool DidFailover = false;
  uint16_t VbID = 0;
  uint64_t VbUUID = 0;
  uint64_t PersistSeqNo = 0;
  uint64_t CurrentSeqNo = 0;
  uint64_t OldVbUUID = 0;  // with a failover only
  uint64_t LastSeqNo = 0;  // of the old branch
  ResultInternal Internal;
};

using ObserveCallback = KvCallback<ObserveResult>;
using ObserveVbCallback = KvCallback<ObserveVbResult>;

class ObserveComponent {
 public:
  // Use newObserveComponent.
  ObserveComponent(std::shared_ptr<CollectionsComponent> cid_mgr,
                   std::shared_ptr<const RetryStrategy> default_retry_strategy,
                   TracerComponent* tracer, BucketUtils* bucket_utils);

  // "feature is not available" on a bucket without a vbucket map.
  base::Result<std::shared_ptr<PendingOp>> Observe(const ObserveOptions& opts, ObserveCallback cb);
  base::Result<std::shared_ptr<PendingOp>> ObserveVb(const ObserveVbOptions& opts,
                                                     ObserveVbCallback cb);

 private:
  const std::shared_ptr<CollectionsComponent> cidMgr;
  const std::shared_ptr<const RetryStrategy> defaultRetryStrategy;
  TracerComponent* const tracer;   // not owned
  BucketUtils* const bucketUtils;  // not owned
};

// The pointers must outlive the component.
std::shared_ptr<ObserveComponent> newObserveComponent(
    std::shared_ptr<CollectionsComponent> cid_mgr,
    std::shared_ptr<const RetryStrategy> default_retry_strategy, TracerComponent* tracer,
    BucketUtils* bucket_utils);

}  // namespace hdcore
