#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "hdcore/collections_component.h"
#include "hdcore/crud_types.h"
#include "hdcore/kv_dispatcher.h"
#include "hdcore/kv_error_map.h"
#include "hdcore/pending_op.h"
#include "hdcore/range_scan.h"
#include "hdcore/retry.h"
#include "hdcore/subdoc_ops.h"
#include "hdcore/subdoc_types.h"
#include "hdcore/tracer_component.h"

// The single-document KV commands of one agent. Each method either returns
// an error (nothing was sent, the callback never runs) or a pending op whose
// callback runs exactly once, with a result or an error:
//
//   auto crud = newCRUDComponent(cids, retry, &tracer, err_map, &dispatcher,
//                                &dispatcher, false, &dispatcher);
//   GetOptions opts;
//   opts.Key = memd::Bytes("doc");
//   opts.Deadline = std::chrono::steady_clock::now() + 2500ms;
//   auto op = crud->Get(opts, [](const GetResult* res, const base::Error& err) { ... });
namespace hdcore {

class CrudComponent : public std::enable_shared_from_this<CrudComponent> {
 public:
  // Use newCRUDComponent.
  CrudComponent(std::shared_ptr<CollectionsComponent> cid_mgr,
                std::shared_ptr<const RetryStrategy> default_retry_strategy,
                TracerComponent* tracer, std::shared_ptr<ErrMapComponent> err_map_manager,
                BucketCapabilityVerifier* feature_verifier, ClientProvider* client_provider,
                bool disable_decompression, ConfigSnapshotProvider* config_snapshot_provider);

  base::Result<std::shared_ptr<PendingOp>> Get(const GetOptions& opts, GetCallback cb);
  base::Result<std::shared_ptr<PendingOp>> GetAndTouch(const GetAndTouchOptions& opts,
                                                       GetAndTouchCallback cb);
  base::Result<std::shared_ptr<PendingOp>> GetAndLock(const GetAndLockOptions& opts,
                                                      GetAndLockCallback cb);
  // ReplicaIdx 0 or below: "specific server index is invalid".
  base::Result<std::shared_ptr<PendingOp>> GetOneReplica(const GetOneReplicaOptions& opts,
                                                         GetReplicaCallback cb);
  base::Result<std::shared_ptr<PendingOp>> Touch(const TouchOptions& opts, TouchCallback cb);
  base::Result<std::shared_ptr<PendingOp>> Unlock(const UnlockOptions& opts, UnlockCallback cb);
  base::Result<std::shared_ptr<PendingOp>> GetRandom(const GetRandomOptions& opts,
                                                     GetRandomCallback cb);
  base::Result<std::shared_ptr<PendingOp>> GetMeta(const GetMetaOptions& opts, GetMetaCallback cb);

  base::Result<std::shared_ptr<PendingOp>> Delete(const DeleteOptions& opts, DeleteCallback cb);
  base::Result<std::shared_ptr<PendingOp>> Set(const SetOptions& opts, StoreCallback cb);
  base::Result<std::shared_ptr<PendingOp>> Add(const AddOptions& opts, StoreCallback cb);
  base::Result<std::shared_ptr<PendingOp>> Replace(const ReplaceOptions& opts, StoreCallback cb);
  base::Result<std::shared_ptr<PendingOp>> Append(const AdjoinOptions& opts, AdjoinCallback cb);
  base::Result<std::shared_ptr<PendingOp>> Prepend(const AdjoinOptions& opts, AdjoinCallback cb);
  base::Result<std::shared_ptr<PendingOp>> Increment(const CounterOptions& opts,
                                                     CounterCallback cb);
  base::Result<std::shared_ptr<PendingOp>> Decrement(const CounterOptions& opts,
                                                     CounterCallback cb);
  base::Result<std::shared_ptr<PendingOp>> SetMeta(const SetMetaOptions& opts, SetMetaCallback cb);
  base::Result<std::shared_ptr<PendingOp>> DeleteMeta(const DeleteMetaOptions& opts,
                                                      DeleteMetaCallback cb);

  // Sub-document lookups and mutations of several paths of one document.
  // Extended-attribute specs are sent first; results come back in the
  // caller's order, per-path failures inside them.
  base::Result<std::shared_ptr<PendingOp>> LookupIn(const LookupInOptions& opts,
                                                    LookupInCallback cb);
  base::Result<std::shared_ptr<PendingOp>> MutateIn(const MutateInOptions& opts,
                                                    MutateInCallback cb);
  // A lookup of the active copy and every replica at once (only the
  // copies in `server_group` when it is not empty), replicas with the
  // replica-read flag. Calls back once, after every lookup has finished,
  // with the first result or "document unretrievable"; the first result
  // cancels the lookups still running.
  base::Result<std::shared_ptr<PendingOp>> LookupInAnyReplica(const std::string& server_group,
                                                              LookupInCallback cb,
                                                              const LookupInOptions& opts);
  // Opens a range scan of one vbucket; the callback gets its handle.
  // "feature is not available" when the bucket refuses range scans.
  base::Result<std::shared_ptr<PendingOp>> RangeScanCreate(uint16_t vb_id,
                                                           const RangeScanCreateOptions& opts,
                                                           RangeScanCreateCallback cb);
  // The error of sent path operation `pos` answered with `status`: a
  // SubDocumentError whose Index is the sent position.
  base::Error makeSubDocError(size_t pos, uint16_t status, const MemdQRequest& req,
                              const memd::Packet* resp) const;

  // The shared bodies: `op` names the telemetry and the timeout error,
  // `cmd` is the opcode.
  base::Result<std::shared_ptr<PendingOp>> store(const std::string& op, memd::CmdCode cmd,
                                                 StoreCallback cb, const ReplaceOptions& opts);
  base::Result<std::shared_ptr<PendingOp>> adjoin(const std::string& op, memd::CmdCode cmd,
                                                  AdjoinCallback cb, const AdjoinOptions& opts);
  base::Result<std::shared_ptr<PendingOp>> counter(const std::string& op, memd::CmdCode cmd,
                                                   CounterCallback cb, const CounterOptions& opts);

  struct Command;

 private:
  friend class rangeScanCreateResult;  // continues and cancels its scan

  base::Result<std::shared_ptr<PendingOp>> Send(Command& cmd);
  base::Result<std::shared_ptr<PendingOp>> meta(const std::string& op, memd::CmdCode cmd,
                                                KvCallback<MutationResult> cb,
                                                const MetaOptions& opts);

  bool Unsupported(BucketCapability cap) const;
  // The decoded entries placed at the caller's positions.
  std::vector<SubDocResult> subDocResults(const std::vector<SubdocReplyEntry>& entries,
                                          const std::vector<size_t>& indexes,
                                          const MemdQRequest& req, const memd::Packet* resp) const;

  const std::shared_ptr<CollectionsComponent> cidMgr;
  const std::shared_ptr<const RetryStrategy> defaultRetryStrategy;
  TracerComponent* const tracer;  // not owned
  const std::shared_ptr<ErrMapComponent> errMapManager;
  BucketCapabilityVerifier* const featureVerifier;  // not owned
  ClientProvider* const clientProvider;             // not owned
  const bool disableDecompression;
  ConfigSnapshotProvider* const configSnapshotProvider;  // not owned
};

// The pointers must outlive the component.
std::shared_ptr<CrudComponent> newCRUDComponent(
    std::shared_ptr<CollectionsComponent> cid_mgr,
    std::shared_ptr<const RetryStrategy> default_retry_strategy, TracerComponent* tracer,
    std::shared_ptr<ErrMapComponent> err_map_manager, BucketCapabilityVerifier* feature_verifier,
    ClientProvider* client_provider, bool disable_decompression,
    ConfigSnapshotProvider* config_snapshot_provider);

// The flags word that tells readers how a body is encoded: value kind 1
// (JSON), 2 (binary) or 3 (string) sets the format code in the top byte;
// other kinds give 0. The compression kind does not change it.
uint32_t EncodeCommonFlags(int value_kind, int compression_kind);

}  // namespace hdcore
