#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "hdcore/config_snapshot.h"
#include "hdsdk/core_kv_agent.h"
#include "hdsdk/kv_provider.h"
#include "hdsdk/tracer_adapters.h"

namespace hdsdk {

class KvOpManagerCore;

// The key-value provider over one bucket's core agent. Holds no mutable
// state: any number of threads may use one. Made for every call by the
// connection manager.
//
// Reads from every copy send one asynchronous request per copy; their
// callbacks fill the stream, and a timer closes it at the deadline, so no
// thread of its own outlives a call.
class KvProviderCore : public KvProvider {
 public:
  KvProviderCore(std::shared_ptr<KvProviderCoreProvider> agent,
                 std::shared_ptr<TracerWrapper> tracer, std::string preferred_server_group)
      : agent_(std::move(agent)),
        tracer_(std::move(tracer)),
        preferredServerGroup_(std::move(preferred_server_group)) {}

  base::Result<MutationResult> Append(const Collection& c, const std::string& id,
                                      const std::string& bytes,
                                      const AppendOptions& o) const override;
  base::Result<CounterResult> Decrement(const Collection& c, const std::string& id,
                                        const DecrementOptions& o) const override;
  base::Result<ExistsResult> Exists(const Collection& c, const std::string& id,
                                    const ExistsOptions& o) const override;
  base::Result<GetResult> Get(const Collection& c, const std::string& id,
                              const GetOptions& o) const override;
  base::Result<GetAllReplicasResult> GetAllReplicas(const Collection& c, const std::string& id,
                                                    const GetAllReplicaOptions& o) const override;
  base::Result<GetResult> GetAndLock(const Collection& c, const std::string& id, Duration lock_time,
                                     const GetAndLockOptions& o) const override;
  base::Result<GetResult> GetAndTouch(const Collection& c, const std::string& id, Duration expiry,
                                      const GetAndTouchOptions& o) const override;
  base::Result<GetReplicaResult> GetAnyReplica(const Collection& c, const std::string& id,
                                               const GetAnyReplicaOptions& o) const override;
  base::Result<CounterResult> Increment(const Collection& c, const std::string& id,
                                        const IncrementOptions& o) const override;
  base::Result<MutationResult> Insert(const Collection& c, const std::string& id,
                                      const DocumentValue& value,
                                      const InsertOptions& o) const override;
  base::Result<LookupInResult> LookupIn(const Collection& c, const std::string& id,
                                        const std::vector<LookupInSpec>& specs,
                                        const LookupInOptions& o) const override;
  base::Result<LookupInAllReplicasResult> LookupInAllReplicas(
      const Collection& c, const std::string& id, const std::vector<LookupInSpec>& specs,
      const LookupInAllReplicaOptions& o) const override;
  base::Result<LookupInReplicaResult> LookupInAnyReplica(
      const Collection& c, const std::string& id, const std::vector<LookupInSpec>& specs,
      const LookupInAnyReplicaOptions& o) const override;
  base::Result<MutateInResult> MutateIn(const Collection& c, const std::string& id,
                                        const std::vector<MutateInSpec>& specs,
                                        const MutateInOptions& o) const override;
  base::Result<MutationResult> Prepend(const Collection& c, const std::string& id,
                                       const std::string& bytes,
                                       const PrependOptions& o) const override;
  base::Result<MutationResult> Remove(const Collection& c, const std::string& id,
                                      const RemoveOptions& o) const override;
  base::Result<MutationResult> Replace(const Collection& c, const std::string& id,
                                       const DocumentValue& value,
                                       const ReplaceOptions& o) const override;
  // Range and sampling scans (range_scan_op_manager.cc).
  base::Result<std::unique_ptr<ScanResult>> Scan(const Collection& c, const ScanType* scan_type,
                                                 const ScanOptions& o) const override;
  std::shared_ptr<RequestSpan> StartKvOpTrace(const Collection& c,
                                              const std::string& operation_name,
                                              const std::shared_ptr<RequestSpan>& parent,
                                              bool no_attributes) const override;
  base::Result<MutationResult> Touch(const Collection& c, const std::string& id, Duration expiry,
                                     const TouchOptions& o) const override;
  base::Error Unlock(const Collection& c, const std::string& id, uint64_t cas,
                     const UnlockOptions& o) const override;
  base::Result<MutationResult> Upsert(const Collection& c, const std::string& id,
                                      const DocumentValue& value,
                                      const UpsertOptions& o) const override;

  // A routing snapshot, waiting for the first configuration until the
  // deadline or the end of `ctx`.
  base::Result<hdcore::ConfigSnapshot> WaitForConfigSnapshot(
      const base::Context& ctx, std::chrono::steady_clock::time_point deadline) const;
  // Polls every copy of the mutation's vbucket until `replicate_to` replicas
  // hold it and `persist_to` copies (the active one included) have persisted
  // it. Fails with "durability impossible" when the bucket has too few
  // copies, "request canceled" when `cancel` ends, the ambiguous timeout at
  // the deadline and "mutation lost" when a copy reports a failover that
  // dropped it.
  base::Error waitForDurability(const base::Context& ctx, const Collection& c,
                                const std::shared_ptr<RequestSpan>& parent, const std::string& key,
                                uint32_t replicate_to, const hdcore::MutationToken& token,
                                uint32_t persist_to, std::chrono::steady_clock::time_point deadline,
                                const base::Context& cancel, const std::string& user) const;

  // The collection's id: 0 for the default collection (empty names count as
  // "_default") without a request; else asked of the server within
  // `timeout`, under `parent`.
  base::Result<uint32_t> getCollectionID(const base::Context& ctx, const Collection& c,
                                         const std::shared_ptr<RequestSpan>& parent,
                                         Duration timeout, const std::string& user) const;

  const std::shared_ptr<KvProviderCoreProvider>& agent() const { return agent_; }
  const TracerWrapper& tracer() const { return *tracer_; }
  const std::shared_ptr<TracerWrapper>& tracerWrapper() const { return tracer_; }

 private:
  base::Result<LookupInResult> internalLookupIn(const std::shared_ptr<KvOpManagerCore>& m,
                                                const std::vector<LookupInSpec>& specs,
                                                uint8_t doc_flags, int64_t replica_idx) const;
  base::Result<MutateInResult> internalMutateIn(const std::shared_ptr<KvOpManagerCore>& m,
                                                StoreSemantics semantic, Duration expiry,
                                                uint64_t cas,
                                                const std::vector<MutateInSpec>& specs,
                                                uint8_t doc_flags) const;
  base::Result<GetResult> getDirect(const Collection& c, const std::string& id,
                                    const GetOptions& o) const;
  base::Result<GetResult> getProjected(const Collection& c, const std::string& id,
                                       const GetOptions& o) const;
  // The copy indexes an all-replicas read asks.
  base::Result<std::vector<int>> replicaCopies(
      const base::Context& ctx, const std::string& id, ReadPreference pref,
      std::chrono::steady_clock::time_point deadline) const;

  std::shared_ptr<KvProviderCoreProvider> agent_;
  std::shared_ptr<TracerWrapper> tracer_;
  std::string preferredServerGroup_;
};

}  // namespace hdsdk
