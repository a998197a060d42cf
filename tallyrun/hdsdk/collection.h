#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "hdsdk/collection_options.h"
#include "hdsdk/compressor.h"
#include "hdsdk/kv_provider.h"
#include "hdsdk/kv_results.h"
#include "hdsdk/op_control.h"
#include "hdsdk/replicas_result.h"
#include "hdsdk/subdoc_specs.h"
#include "hdsdk/transcoder.h"

namespace hdcore {
class RetryStrategy;
}  // namespace hdcore

namespace hdsdk {

class Bucket;
class BinaryCollection;
class BulkOp;
class CollectionQueryIndexManager;
struct BulkOpOptions;
class HaldenList;
class HaldenMap;
class HaldenQueue;
class HaldenSet;
class Transactions;
class ScanType;
struct ScanOptions;
class TracerWrapper;
struct TimeoutsConfig;

// What a collection takes from its cluster; fixed once connected.
struct CollectionSettings {
  std::shared_ptr<const hdsdk::TimeoutsConfig> timeouts;
  std::shared_ptr<const hdsdk::Transcoder> transcoder;
  std::shared_ptr<const hdcore::RetryStrategy> retryStrategyWrapper;
  bool useMutationTokens = true;
  hdsdk::Compressor compressor;                       // for the gRPC transport's contents
  const hdsdk::Transactions* transactions = nullptr;  // the cluster's; not owned
};

// One collection of a bucket: the entry of every key-value operation. It
// does no I/O itself; each operation runs under operation control on the
// bucket's key-value provider. Immutable and thread-safe; it keeps its own
// copy of the bucket handle, so it may outlive the Bucket it came from.
//
// Every operation takes an options record that may be null and returns its
// result or its error.
class Collection {
 public:
  Collection(const hdsdk::Bucket& bucket, std::string scope_name, std::string collection_name);

  const std::string& Name() const { return collectionName_; }
  const std::string& ScopeName() const { return scope_; }
  const hdsdk::Bucket& Bucket() const { return *bucket_; }
  hdsdk::BinaryCollection Binary() const;

  base::Result<MutationResult> Insert(const std::string& id, const DocumentValue& value,
                                      const InsertOptions* opts = nullptr) const;
  base::Result<MutationResult> Upsert(const std::string& id, const DocumentValue& value,
                                      const UpsertOptions* opts = nullptr) const;
  // An expiry together with PreserveExpiry is refused.
  base::Result<MutationResult> Replace(const std::string& id, const DocumentValue& value,
                                       const ReplaceOptions* opts = nullptr) const;
  base::Result<GetResult> Get(const std::string& id, const GetOptions* opts = nullptr) const;
  base::Result<ExistsResult> Exists(const std::string& id,
                                    const ExistsOptions* opts = nullptr) const;
  base::Result<GetAllReplicasResult> GetAllReplicas(
      const std::string& id, const GetAllReplicaOptions* opts = nullptr) const;
  base::Result<GetReplicaResult> GetAnyReplica(const std::string& id,
                                               const GetAnyReplicaOptions* opts = nullptr) const;
  base::Result<MutationResult> Remove(const std::string& id,
                                      const RemoveOptions* opts = nullptr) const;
  base::Result<GetResult> GetAndTouch(const std::string& id, Duration expiry,
                                      const GetAndTouchOptions* opts = nullptr) const;
  base::Result<GetResult> GetAndLock(const std::string& id, Duration lock_time,
                                     const GetAndLockOptions* opts = nullptr) const;
  base::Error Unlock(const std::string& id, uint64_t cas,
                     const UnlockOptions* opts = nullptr) const;
  base::Result<MutationResult> Touch(const std::string& id, Duration expiry,
                                     const TouchOptions* opts = nullptr) const;
  base::Result<LookupInResult> LookupIn(const std::string& id,
                                        const std::vector<LookupInSpec>& specs,
                                        const LookupInOptions* opts = nullptr) const;
  base::Result<LookupInReplicaResult> LookupInAnyReplica(
      const std::string& id, const std::vector<LookupInSpec>& specs,
      const LookupInAnyReplicaOptions* opts = nullptr) const;
  base::Result<LookupInAllReplicasResult> LookupInAllReplicas(
      const std::string& id, const std::vector<LookupInSpec>& specs,
      const LookupInAllReplicaOptions* opts = nullptr) const;
  base::Result<MutateInResult> MutateIn(const std::string& id,
                                        const std::vector<MutateInSpec>& specs,
                                        const MutateInOptions* opts = nullptr) const;

  // Sends every entry at once and waits for all; each entry holds its own
  // outcome. Fails only when the cluster cannot be reached at all.
  base::Error Do(const std::vector<BulkOp*>& ops, const BulkOpOptions* opts = nullptr) const;
  // A stream of the scan's items; argument errors come back before anything
  // is sent. Closing the result cancels the scan.
  base::Result<std::unique_ptr<ScanResult>> Scan(const ScanType* scan_type,
                                                 const ScanOptions* opts = nullptr) const;
  // Documents as data structures (data_structures.h); no I/O here.
  HaldenList List(const std::string& id) const;
  HaldenQueue Queue(const std::string& id) const;
  HaldenMap Map(const std::string& id) const;
  HaldenSet Set(const std::string& id) const;
  // The SQL++ indexes of this collection; the manager keeps a copy of the
  // collection.
  CollectionQueryIndexManager QueryIndexes() const;

  // For the providers.
  const std::string& bucketName() const;
  const hdsdk::TimeoutsConfig& timeoutsConfig() const { return *settings_.timeouts; }
  const std::shared_ptr<const hdsdk::Transcoder>& transcoder() const {
    return settings_.transcoder;
  }
  const std::shared_ptr<const hdcore::RetryStrategy>& retryStrategyWrapper() const {
    return settings_.retryStrategyWrapper;
  }
  bool useMutationTokens() const { return settings_.useMutationTokens; }
  const hdsdk::Compressor& compressor() const { return settings_.compressor; }
  const Keyspace& keyspace() const { return keyspace_; }
  // A span for `operation_name` under `parent` (may be null): service "kv"
  // and the operation's keyspace attributes, unless `no_attributes`.
  std::shared_ptr<RequestSpan> startKvOpTrace(const std::string& operation_name,
                                              const std::shared_ptr<RequestSpan>& parent,
                                              const TracerWrapper& tracer,
                                              bool no_attributes) const;
  // The controller of every key-value call.
  ProviderController<std::shared_ptr<KvProvider>> kvController() const;

 private:
  std::string collectionName_;
  std::string scope_;
  // Shared, not borrowed: a Bucket temporary in a chain such as
  // cluster->Bucket("b")->DefaultCollection() left the collection dangling.
  std::shared_ptr<const hdsdk::Bucket> bucket_;
  CollectionSettings settings_;
  Keyspace keyspace_;
};

// Operations on a document as raw bytes or as a counter. Made by Binary();
// holds its own copy of the collection.
class BinaryCollection {
 public:
  explicit BinaryCollection(const Collection& collection) : collection_(collection) {}

  base::Result<MutationResult> Append(const std::string& id, const std::string& bytes,
                                      const AppendOptions* opts = nullptr) const;
  base::Result<MutationResult> Prepend(const std::string& id, const std::string& bytes,
                                       const PrependOptions* opts = nullptr) const;
  // A Cas in the options is refused.
  base::Result<CounterResult> Increment(const std::string& id,
                                        const IncrementOptions* opts = nullptr) const;
  base::Result<CounterResult> Decrement(const std::string& id,
                                        const DecrementOptions* opts = nullptr) const;

 private:
  const Collection collection_;
};

}  // namespace hdsdk
