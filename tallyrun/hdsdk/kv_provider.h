#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "hdsdk/collection_options.h"
#include "hdsdk/kv_results.h"
#include "hdsdk/replicas_result.h"
#include "hdsdk/request_tracer.h"
#include "hdsdk/subdoc_specs.h"
#include "hdsdk/transcoder.h"

namespace hdcore {
enum class BucketCapability : int;
enum class CapabilityStatus : int;
}  // namespace hdcore

namespace hdsdk {

// A bucket's view of its own capabilities: unknown before its first
// configuration, then supported or unsupported.
using KvCapabilityVerifier = std::function<hdcore::CapabilityStatus(hdcore::BucketCapability)>;

class Collection;
class ScanType;
struct ScanOptions;

// What a collection's operations run on: the core agent's provider, or
// another transport's. Every call blocks until the operation has finished;
// the options records are never null here.
class KvProvider {
 public:
  virtual ~KvProvider() = default;
  virtual base::Result<MutationResult> Append(const Collection& c, const std::string& id,
                                              const std::string& bytes,
                                              const AppendOptions& o) const = 0;
  virtual base::Result<CounterResult> Decrement(const Collection& c, const std::string& id,
                                                const DecrementOptions& o) const = 0;
  virtual base::Result<ExistsResult> Exists(const Collection& c, const std::string& id,
                                            const ExistsOptions& o) const = 0;
  virtual base::Result<GetResult> Get(const Collection& c, const std::string& id,
                                      const GetOptions& o) const = 0;
  virtual base::Result<GetAllReplicasResult> GetAllReplicas(
      const Collection& c, const std::string& id, const GetAllReplicaOptions& o) const = 0;
  virtual base::Result<GetResult> GetAndLock(const Collection& c, const std::string& id,
                                             Duration lock_time,
                                             const GetAndLockOptions& o) const = 0;
  virtual base::Result<GetResult> GetAndTouch(const Collection& c, const std::string& id,
                                              Duration expiry,
                                              const GetAndTouchOptions& o) const = 0;
  virtual base::Result<GetReplicaResult> GetAnyReplica(const Collection& c, const std::string& id,
                                                       const GetAnyReplicaOptions& o) const = 0;
  virtual base::Result<CounterResult> Increment(const Collection& c, const std::string& id,
                                                const IncrementOptions& o) const = 0;
  virtual base::Result<MutationResult> Insert(const Collection& c, const std::string& id,
                                              const DocumentValue& value,
                                              const InsertOptions& o) const = 0;
  virtual base::Result<LookupInResult> LookupIn(const Collection& c, const std::string& id,
                                                const std::vector<LookupInSpec>& specs,
                                                const LookupInOptions& o) const = 0;
  virtual base::Result<LookupInAllReplicasResult> LookupInAllReplicas(
      const Collection& c, const std::string& id, const std::vector<LookupInSpec>& specs,
      const LookupInAllReplicaOptions& o) const = 0;
  virtual base::Result<LookupInReplicaResult> LookupInAnyReplica(
      const Collection& c, const std::string& id, const std::vector<LookupInSpec>& specs,
      const LookupInAnyReplicaOptions& o) const = 0;
  virtual base::Result<MutateInResult> MutateIn(const Collection& c, const std::string& id,
                                                const std::vector<MutateInSpec>& specs,
                                                const MutateInOptions& o) const = 0;
  virtual base::Result<MutationResult> Prepend(const Collection& c, const std::string& id,
                                               const std::string& bytes,
                                               const PrependOptions& o) const = 0;
  virtual base::Result<MutationResult> Remove(const Collection& c, const std::string& id,
                                              const RemoveOptions& o) const = 0;
  virtual base::Result<MutationResult> Replace(const Collection& c, const std::string& id,
                                               const DocumentValue& value,
                                               const ReplaceOptions& o) const = 0;
  // `scan_type` may be null (refused); `o` has its defaults filled.
  virtual base::Result<std::unique_ptr<ScanResult>> Scan(const Collection& c,
                                                         const ScanType* scan_type,
                                                         const ScanOptions& o) const = 0;
  virtual std::shared_ptr<RequestSpan> StartKvOpTrace(const Collection& c,
                                                      const std::string& operation_name,
                                                      const std::shared_ptr<RequestSpan>& parent,
                                                      bool no_attributes) const = 0;
  virtual base::Result<MutationResult> Touch(const Collection& c, const std::string& id,
                                             Duration expiry, const TouchOptions& o) const = 0;
  virtual base::Error Unlock(const Collection& c, const std::string& id, uint64_t cas,
                             const UnlockOptions& o) const = 0;
  virtual base::Result<MutationResult> Upsert(const Collection& c, const std::string& id,
                                              const DocumentValue& value,
                                              const UpsertOptions& o) const = 0;
};

}  // namespace hdsdk
