// The public object: each call forwards to the implementation; reads and
// snapshots are written here over the implementation's store lookup.

#include "db/larch.h"

#include "db/larch_impl.h"
#include "db/snapshot_impl.h"
#include "kvstore/key_iterator.h"
#include "kvstore/seq_iterator.h"
#include "lsm/lookup_buffer.h"
#include "lsm/user_stats.h"
#include "statistics/file_stats.h"
#include "statistics/histogram_stats.h"
#include "statistics/kvstore_stats.h"
#include "statistics/larch_stats.h"
#include "util/encryption/encryption_manager.h"

namespace larch {

Larch::FetchBuffer::FetchBuffer() : lookupBuffer(std::make_unique<LookupBuffer>()) {}

Larch::FetchBuffer::~FetchBuffer() = default;

Larch::Larch(Config& config) : impl(std::make_unique<Impl>(config)) {}

Larch::~Larch() {
  // A forked child has none of the parent's threads that destruction waits
  // for, and its flushes would write into the parent's live files: the child
  // leaves the engine as it is, to the parent. Kept reachable, as the
  // child's memory is not the engine's to free.
  if (impl != nullptr && impl->InForkedChild()) {
    static auto* const abandoned = new std::vector<Impl*>();
    abandoned->push_back(impl.release());
    return;
  }
  // Within a host callback of one of the engine's own calls, of its Close or
  // on one of its threads, a close here would wait for itself or free what
  // that call still uses: the engine is closed and freed elsewhere.
  if (impl != nullptr && impl->MustCloseElsewhere()) Impl::DestroyElsewhere(std::move(impl));
}

// Open, Pause and Resume write their log lines once they hold no engine lock.
Status Larch::Open() {
  const LogDeferral deferral;
  return impl->Open();
}

Status Larch::Close() { return impl->Close(); }

Status Larch::Pause() {
  const LogDeferral deferral;
  return impl->Pause();
}

Status Larch::Resume() {
  const LogDeferral deferral;
  return impl->Resume();
}

Status Larch::WriteDocs(uint16_t vbid, const std::vector<WriteOperation>& docs,
                        uint32_t kvsRevision, UpdateStatusCallback updateStatusCallback,
                        PostWriteDocsCallback postWriteDocsCallback,
                        DocTransformCallback docTransformCallback, HistoryMode historyMode) {
  // Refused after a failed Open: the store a write would make then is one
  // the next Open cannot recover.
  const Impl::CallPass pass = impl->Admit("WriteDocs", impl->IsReadOnly());
  if (!pass.ok()) return pass.status();
  return impl->WriteDocs(vbid, docs, kvsRevision, std::move(updateStatusCallback),
                         std::move(postWriteDocsCallback), std::move(docTransformCallback),
                         historyMode);
}

Status Larch::Sync(bool flush, bool useMode3) {
  // Before the first Open no log exists, whatever the configuration says:
  // the call answers as it does without one. After a failed Open it is
  // refused.
  const Impl::CallPass pass = impl->Admit(
      "Sync", impl->IsReadOnly() || !impl->GetConfig().EnableWAL || impl->NeverOpened());
  if (!pass.ok()) return pass.status();
  return impl->Sync(flush, useMode3);
}

Status Larch::SyncKVStore(uint16_t vbid, bool useMode3) {
  const Impl::CallPass pass = impl->Admit("SyncKVStore", true);
  if (!pass.ok()) return pass.status();
  return impl->SyncKVStore(vbid, useMode3);
}

Status Larch::CreateKVStore(uint16_t vbid, uint32_t revision,
                            std::optional<CreateUsingMountConfig> mountConfig) {
  // Until Open succeeds there is no WAL for the store to write through.
  const Impl::CallPass pass = impl->Admit("CreateKVStore");
  if (!pass.ok()) return pass.status();
  return impl->CreateKVStore(vbid, revision, mountConfig);
}

std::vector<uint16_t> Larch::GetKVStoreList() const { return impl->GetKVStoreIDs(); }

bool Larch::KVStoreExists(uint16_t vbid) const {
  return impl->GetKVStore(vbid).first.code() <= Status::OkDocNotFound;
}

std::pair<uint32_t, Status> Larch::GetKVStoreRevision(uint16_t vbid) const {
  auto [s, store] = impl->GetKVStore(vbid);
  if (store == nullptr) return {0, s};
  return {store->GetRevision(), s};
}

Status Larch::DeleteKVStore(uint16_t vbid, uint32_t revision) {
  const Impl::CallPass pass = impl->Admit("DeleteKVStore", impl->IsReadOnly());
  if (!pass.ok()) return pass.status();
  return impl->DeleteKVStore(vbid, revision);
}

std::pair<Status, CloneManifest> Larch::Clone(const std::string& destination) {
  const Impl::CallPass pass = impl->Admit("Clone");
  if (!pass.ok()) return {pass.status(), CloneManifest()};
  return impl->Clone(destination);
}

std::pair<Status, CloneManifest> Larch::Clone(const std::string& destination, uint16_t vbid) {
  const Impl::CallPass pass = impl->Admit("Clone", true);
  if (!pass.ok()) return {pass.status(), CloneManifest()};
  return impl->Clone(destination, vbid);
}

std::pair<Status, std::vector<std::string>> Larch::MountKVStore(
    uint16_t vbid, uint32_t revision, const KVStoreMountConfig& mountConfig) {
  const Impl::CallPass pass = impl->Admit("MountKVStore");
  if (!pass.ok()) return {pass.status(), {}};
  return {impl->MountKVStore(vbid, revision, mountConfig), {}};
}

Status Larch::StartBackup(uint16_t vbid, const std::string& backupDir) {
  const Impl::CallPass pass = impl->Admit("StartBackup", true);
  if (!pass.ok()) return pass.status();
  return impl->StartBackup(vbid, backupDir);
}

Status Larch::StopBackup(uint16_t vbid) {
  const Impl::CallPass pass = impl->Admit("StopBackup", true);
  if (!pass.ok()) return pass.status();
  return impl->StopBackup(vbid);
}

Status Larch::Get(uint16_t vbid, const Slice& key, std::string& meta, std::string& value) {
  auto [s, store] = impl->GetKVStore(vbid);
  if (store == nullptr) return s;
  LookupBufferPair buffers;
  Slice m, v;
  s = store->Get(key, store->GetSnapshot(), buffers, m, v);
  if (s.code() == Status::OK) {
    meta.assign(m.data(), m.size());
    value.assign(v.data(), v.size());
  }
  return s;
}

Status Larch::Get(uint16_t vbid, const Slice& key, FetchBuffer& indexBuffer, FetchBuffer& seqBuffer,
                  Slice& meta, Slice& value) {
  auto [s, store] = impl->GetKVStore(vbid);
  if (store == nullptr) return s;
  LookupBufferPair buffers;
  buffers.inUse[0] = &indexBuffer.GetLookupBuffer();
  buffers.inUse[1] = &seqBuffer.GetLookupBuffer();
  return store->Get(key, store->GetSnapshot(), buffers, meta, value);
}

Status Larch::GetLocal(uint16_t vbid, const Slice& key, FetchBuffer& buffer, Slice& value) {
  auto [s, store] = impl->GetKVStore(vbid);
  if (store == nullptr) return s;
  LookupBufferPair buffers;
  buffers.inUse[0] = &buffer.GetLookupBuffer();
  return store->GetLocal(key, store->GetSnapshot(), buffers, value);
}

Status Larch::GetLocal(const Snapshot& snapshot, const Slice& key, std::string& value) {
  const SnapshotImpl& snap = SnapshotImpl::From(snapshot);
  LookupBufferPair buffers;
  Slice v;
  Status s = snap.store->GetLocal(key, snap.state, buffers, v);
  if (s.code() == Status::OK) value.assign(v.data(), v.size());
  return s;
}

Status Larch::GetLocal(uint16_t vbid, const Slice& key, std::string& value) {
  std::unique_ptr<Snapshot> snapshot;
  Status s = GetSnapshot(vbid, snapshot);
  if (s.code() > Status::OkDocNotFound) return s;
  return GetLocal(*snapshot, key, value);
}

Status Larch::GetBySeqno(const Snapshot& snapshot, uint64_t seqno, std::string& key,
                         std::string& meta, std::string& value) {
  const SnapshotImpl& snap = SnapshotImpl::From(snapshot);
  LookupBufferPair buffers;
  Slice k, m, v;
  Status s = snap.store->GetBySeqno(seqno, snap.state, buffers, k, m, v);
  key.assign(k.data(), k.size());
  meta.assign(m.data(), m.size());
  value.assign(v.data(), v.size());
  return s;
}

Status Larch::GetBySeqno(uint16_t vbid, uint64_t seqno, std::string& key, std::string& meta,
                         std::string& value) {
  std::unique_ptr<Snapshot> snapshot;
  Status s = GetSnapshot(vbid, snapshot);
  if (s.code() > Status::OkDocNotFound) return s;
  return GetBySeqno(*snapshot, seqno, key, meta, value);
}

Status Larch::GetDocs(const Snapshot& snapshot, const Operations<GetOperation>& ops,
                      const GetDocsCallback& callback) {
  const Impl::ReadScope read(*impl);
  return impl->GetDocs(snapshot, ops, callback);
}

Status Larch::GetDocs(uint16_t vbid, const Operations<GetOperation>& ops,
                      const GetDocsCallback& callback) {
  std::unique_ptr<Snapshot> snapshot;
  Status s = GetSnapshot(vbid, snapshot);
  if (s.code() > Status::OkDocNotFound) return s;
  const Impl::ReadScope read(*impl);
  return impl->GetDocs(*snapshot, ops, callback);
}

bool Larch::KeyMayExist(uint16_t vbid, const Slice& key, bool loadBloomFilters) {
  auto [s, store] = impl->GetKVStore(vbid);
  if (store == nullptr) return false;
  return store->KeyMayExist(key, loadBloomFilters);
}

Status Larch::GetAllLocal(uint16_t vbid, const LocalDocCallback& callback) {
  auto [s, store] = impl->GetKVStore(vbid);
  if (store == nullptr) return s;
  const Impl::ReadScope read(*impl);
  return store->GetAllLocal([&callback](Slice& key, Slice& value) { callback(key, value); });
}

Status Larch::GetMaxSeqno(uint16_t vbid, uint64_t& seqno) {
  seqno = 0;
  auto [s, store] = impl->GetKVStore(vbid);
  if (store == nullptr) return s;
  seqno = store->GetHighSeqno();
  return Status();
}

Status Larch::GetSnapshot(uint16_t vbid, std::unique_ptr<Snapshot>& snapshot) {
  return impl->GetSnapshot(vbid, snapshot);
}

namespace {

template <typename Get>
Status DiskSnapshot(Larch::Impl& impl, uint16_t vbid, std::unique_ptr<Larch::Snapshot>& snapshot,
                    const Get& get) {
  auto [s, store] = impl.GetKVStore(vbid);
  if (store == nullptr) return s;
  snapshot.reset();
  std::shared_ptr<KVStoreSnapshot> state = get(*store);
  if (state == nullptr) {
    return Status(Status::CheckpointNotFound, "disk snapshot does not exist");
  }
  snapshot =
      std::make_unique<SnapshotImpl>(std::move(store), std::move(state), impl.SnapshotCounter());
  return Status();
}

}  // namespace

Status Larch::GetDiskSnapshot(uint16_t vbid, std::unique_ptr<Snapshot>& snapshot) {
  return DiskSnapshot(*impl, vbid, snapshot,
                      [](KVStore& store) { return store.GetLatestDiskSnapshot(); });
}

Status Larch::GetOldestDiskSnapshot(uint16_t vbid, std::unique_ptr<Snapshot>& snapshot) {
  return DiskSnapshot(*impl, vbid, snapshot,
                      [](KVStore& store) { return store.GetOldestDiskSnapshot(); });
}

std::unique_ptr<Larch::KeyIterator> Larch::NewKeyIterator(const Snapshot& snapshot) {
  const SnapshotImpl& snap = SnapshotImpl::From(snapshot);
  return snap.store->NewKeyIterator(snap.state);
}

std::unique_ptr<Larch::KeyIterator> Larch::NewKeyIterator(uint16_t vbid) {
  std::unique_ptr<Snapshot> snapshot;
  if (GetSnapshot(vbid, snapshot).code() > Status::OkDocNotFound) return nullptr;
  return NewKeyIterator(*snapshot);
}

std::unique_ptr<Larch::SeqIterator> Larch::NewSeqIterator(const Snapshot& snapshot) {
  const SnapshotImpl& snap = SnapshotImpl::From(snapshot);
  return snap.store->NewSeqIterator(snap.state);
}

std::unique_ptr<Larch::SeqIterator> Larch::NewSeqIterator(uint16_t vbid) {
  std::unique_ptr<Snapshot> snapshot;
  if (GetSnapshot(vbid, snapshot).code() > Status::OkDocNotFound) return nullptr;
  return NewSeqIterator(*snapshot);
}

Status Larch::GetRange(const Snapshot& snapshot, const Slice& startKey, const Slice& endKey,
                       const RangeCallback& callback, bool fetchValues, uint64_t limit) {
  const SnapshotImpl& snap = SnapshotImpl::From(snapshot);
  const Impl::ReadScope read(*impl);
  return snap.store->GetRange(
      snap.state, startKey, endKey,
      [callback](Slice& key, Slice& meta, Slice& value) { return callback(key, meta, value); },
      fetchValues, limit);
}

Status Larch::GetRange(uint16_t vbid, const Slice& startKey, const Slice& endKey,
                       const RangeCallback& callback, bool fetchValues, uint64_t limit) {
  std::unique_ptr<Snapshot> snapshot;
  Status s = GetSnapshot(vbid, snapshot);
  if (s.code() > Status::OkDocNotFound) return s;
  return GetRange(*snapshot, startKey, endKey, callback, fetchValues, limit);
}

Status Larch::GetKeysByPrefix(const Snapshot& snapshot, const Slice& prefix, FetchBuffer& buffer,
                              const KeyPrefixCallback& callback) {
  const SnapshotImpl& snap = SnapshotImpl::From(snapshot);
  const Impl::ReadScope read(*impl);
  return snap.store->GetKeysByPrefix(snap.state, prefix, buffer.GetLookupBuffer(), callback);
}

std::set<std::string> Larch::GetKVStoreEncryptionKeyIDs(const Snapshot& snapshot) {
  return KVStore::GetEncryptionKeyIDs(*SnapshotImpl::From(snapshot).state);
}

std::unique_ptr<UserStats> Larch::GetKVStoreUserStats(const Snapshot& snapshot) {
  const SnapshotImpl& snap = SnapshotImpl::From(snapshot);
  const std::shared_ptr<larch::Snapshot>& keys = snap.state->keySnapshot;
  if (keys == nullptr || keys->userStats == nullptr) return nullptr;
  return keys->userStats->Clone();
}

std::unique_ptr<UserStats> Larch::GetKVStoreUserStats(uint16_t vbid) {
  std::unique_ptr<Snapshot> snapshot;
  if (GetSnapshot(vbid, snapshot).code() > Status::OkDocNotFound) return nullptr;
  return GetKVStoreUserStats(*snapshot);
}

uint64_t Larch::GetDiskSizeOverhead(const Snapshot& snapshot) {
  const SnapshotImpl& snap = SnapshotImpl::From(snapshot);
  return snap.store->GetDiskSizeOverhead(*snap.state);
}

uint64_t Larch::GetOldestHistorySeqno(const Snapshot& snapshot) {
  return SnapshotImpl::From(snapshot).state->GetOldestHistorySeqno();
}

uint64_t Larch::GetOldestHistorySeqno(uint16_t vbid) {
  std::unique_ptr<Snapshot> snapshot;
  if (GetSnapshot(vbid, snapshot).code() > Status::OkDocNotFound) return 0;
  return GetOldestHistorySeqno(*snapshot);
}

void Larch::GetStats(LarchStats& stats, int64_t maxAgeMs) {
  if (impl->InForkedChild()) return;
  impl->GetStats(stats, maxAgeMs);
}

std::pair<KVStoreStats, Status> Larch::GetKVStoreStats(uint16_t vbid) {
  return impl->Stats().GetKVStoreStats(vbid);
}

void Larch::GetFileStats(LarchFileStats& stats) { impl->Stats().GetFileStats(stats); }

void Larch::GetHistogramStats(LarchHistogramStats& stats) {
  impl->Stats().GetHistogramStats(stats);
}

std::pair<uint64_t, uint64_t> Larch::GetDBSizeInfo() {
  const DBSizeInfo info = impl->Stats().GetDBSizeInfo();
  return {info.DiskSize, info.DataSize};
}

Status Larch::CompactKVStore(uint16_t vbid, StoreType storeType, CompactionCallbackFactory factory,
                             const std::vector<std::string>& dropKeys) {
  const Impl::CallPass pass = impl->Admit("CompactKVStore", true);
  if (!pass.ok()) return pass.status();
  return impl->CompactKVStore(vbid, storeType, std::move(factory), dropKeys);
}

Status Larch::CompactKVStore(uint16_t vbid, const Slice& start, const Slice& end,
                             CompactionCallbackFactory factory,
                             const std::vector<std::string>& dropKeys) {
  const Impl::CallPass pass = impl->Admit("CompactKVStore", true);
  if (!pass.ok()) return pass.status();
  return impl->CompactKVStore(vbid, start, end, std::move(factory), dropKeys);
}

Status Larch::RunImplicitCompactKVStore(uint16_t vbid, StoreType storeType) {
  const Impl::CallPass pass = impl->Admit("RunImplicitCompactKVStore", true);
  if (!pass.ok()) return pass.status();
  return impl->RunImplicitCompactKVStore(vbid, storeType);
}

Status Larch::PurgeKVStore(uint16_t vbid, bool force) {
  const Impl::CallPass pass = impl->Admit("PurgeKVStore", true);
  if (!pass.ok()) return pass.status();
  return impl->PurgeKVStore(vbid, force);
}

Status Larch::StopBGCompaction(uint16_t vbid) {
  const Impl::CallPass pass = impl->Admit("StopBGCompaction", true);
  if (!pass.ok()) return pass.status();
  auto [s, store] = impl->GetKVStore(vbid);
  if (store == nullptr) return s;
  store->StopBGCompaction();
  return Status();
}

Status Larch::ResumeBGCompaction(uint16_t vbid) {
  const Impl::CallPass pass = impl->Admit("ResumeBGCompaction", true);
  if (!pass.ok()) return pass.status();
  auto [s, store] = impl->GetKVStore(vbid);
  if (store == nullptr) return s;
  store->ResumeBGCompaction();
  return Status();
}

void Larch::SetSeqTreeDataBlockSize(uint64_t bytes) {
  impl->SetBlockSize(Impl::TreeBlockSizeType::SeqTreeDataBlockSize, bytes);
}

void Larch::SetSeqTreeValueBlockSize(uint64_t bytes) {
  impl->SetBlockSize(Impl::TreeBlockSizeType::SeqTreeValueBlockSize, bytes);
}

void Larch::SetSeqTreeIndexBlockSize(uint64_t bytes) {
  impl->SetBlockSize(Impl::TreeBlockSizeType::SeqTreeIndexBlockSize, bytes);
}

void Larch::SetKeyTreeDataBlockSize(uint64_t bytes) {
  impl->SetBlockSize(Impl::TreeBlockSizeType::KeyTreeDataBlockSize, bytes);
}

void Larch::SetKeyTreeIndexBlockSize(uint64_t bytes) {
  impl->SetBlockSize(Impl::TreeBlockSizeType::KeyTreeIndexBlockSize, bytes);
}

void Larch::SetFragmentationRatio(double ratio) { impl->SetFragmentationRatio(ratio); }

void Larch::SetMemoryQuota(uint64_t quota, bool evictNow) { impl->SetMemoryQuota(quota, evictNow); }

void Larch::EnableBlockCache(bool enable) { impl->EnableBlockCache(enable); }

void Larch::SetExpiryPurgerInterval(int64_t seconds) {
  impl->SetExpiryPurgerInterval(seconds, true);
}

void Larch::SetExpiryPurgerNumActiveThreadsLimit(uint32_t limit) {
  impl->SetExpiryPurgerNumActiveThreadsLimit(limit);
}

void Larch::SetHistoryRetentionSize(uint64_t bytes) { impl->SetHistoryRetentionSize(bytes); }

void Larch::SetHistoryRetentionTime(int64_t seconds) { impl->SetHistoryRetentionTime(seconds); }

void Larch::EnableHistoryEviction() { impl->EnableHistoryEviction(); }

void Larch::DisableHistoryEviction() { impl->DisableHistoryEviction(); }

void Larch::SetBackupInterval(int64_t minutes) { impl->SetBackupInterval(minutes); }

std::vector<std::string> Larch::GetActiveEncryptionKeyIDs() const {
  return impl->GetActiveEncryptionKeyIDs();
}

Status Larch::SetCurrentEncryptionKey(const hd::crypto::DataEncryptionKey& key) {
  return impl->SetCurrentEncryptionKey(key);
}

}  // namespace larch
