// Checkpoints as the host sees them, new checkpoints, and rollback.

#include "db/larch_impl.h"
#include "kvstore/format.h"
#include "util/execution_env.h"

namespace larch {
namespace {

// One retained checkpoint of a store, its three tree states held alive.
class CheckpointImpl : public Larch::Checkpoint {
 public:
  CheckpointImpl(std::shared_ptr<KVStore> store, CheckpointEntry entry)
      : store(std::move(store)), entry(std::move(entry)) {}

  uint64_t GetHighSeqno() override {
    const std::shared_ptr<TreeSnapshot> state = entry.seq.GetTreeSnapshot();
    KVStoreState decoded;
    if (state == nullptr || !decoded.Decode(Slice(state->meta)).ok()) return 0;
    return decoded.GetHighSeqno();
  }

  Status Remove() override {
    if (store->GetConfig().config->EnableWAL) {
      return Status(Status::Invalid, "Cannot RemoveCheckpoint if WAL is enabled");
    }
    // The trees log under their checkpoint locks.
    const LogDeferral deferral;
    return store->RemoveCheckpoint(entry);
  }

 private:
  const std::shared_ptr<KVStore> store;
  const CheckpointEntry entry;
};

}  // namespace

Status Larch::GetCheckpoints(uint16_t vbid, std::vector<std::shared_ptr<Checkpoint>>& out) {
  auto [s, store] = impl->GetKVStore(vbid);
  if (store == nullptr) return s;
  out.clear();
  std::vector<CheckpointEntry> entries;
  s = store->GetCheckpoints(entries);
  if (!s.ok()) return s;
  for (CheckpointEntry& e : entries) {
    out.push_back(std::make_shared<CheckpointImpl>(store, std::move(e)));
  }
  return Status();
}

Status Larch::NewCheckpoint(uint16_t vbid) {
  const Impl::CallPass pass = impl->Admit("NewCheckpoint", true);
  if (!pass.ok()) return pass.status();
  return impl->NewCheckpoint(vbid);
}

Status Larch::Rollback(uint16_t vbid, uint64_t seqno, const RollbackCallback& callback) {
  const Impl::CallPass pass = impl->Admit("Rollback", true);
  if (!pass.ok()) return pass.status();
  return impl->Rollback(vbid, seqno, callback);
}

Status Larch::Impl::NewCheckpoint(uint16_t vbid) {
  if (readOnly.load()) {
    return Status(Status::ReadOnly, "NewCheckpoint unsupported in read only mode");
  }
  return syncKVStore(vbid, KVStore::FlushMode::Persistent);
}

Status Larch::Impl::Rollback(uint16_t vbid, uint64_t seqno, const RollbackCallback& callback) {
  if (readOnly.load()) return Status(Status::ReadOnly, "Rollback unsupported in read only mode");
  auto [s, store] = GetKVStore(vbid);
  if (store == nullptr) return s;
  // Only a target that keeps everything written needs the flush: below the
  // high seqno the rollback discards what it would persist, and its state
  // would replace the listed one the rollback lands on (fault: a rollback
  // landing below a checkpoint that GetCheckpoints listed).
  // Without automatic checkpoints the stores keep no state but their
  // checkpoints, so there is nothing to make durable first.
  if (seqno >= store->GetHighSeqno() && config.EnableAutoCheckpointing) {
    s = syncKVStore(vbid, KVStore::FlushMode::Sync);
    if (s.code() > Status::OkDocNotFound) return s;
  }
  const uint64_t before = store->GetHighSeqno();
  const std::string target = std::to_string(seqno);
  WriteOperation op;
  op.type = WriteOperation::Rollback;
  op.key = target;
  s = store->Rollback(op, wal, callback);
  ExecutionEnvGuard guard(DefaultExecutionEnv());
  if (s.code() <= Status::OkDocNotFound) {
    logger->Log(kLogInfo, "Rollback completed for kvstore:{} to seqno:{} (high seqno {} => {})",
                vbid, seqno, before, store->GetHighSeqno());
  } else {
    logger->Log(kLogWarn,
                "Rollback failed for kvstore:{} to seqno:{} (high seqno {}) due to error:{}", vbid,
                seqno, before, s.String());
  }
  return s;
}

}  // namespace larch
