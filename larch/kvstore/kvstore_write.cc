// The KV store's write path: one batch of write operations as one
// transaction over the WAL and the three trees.

#include <algorithm>
#include <forward_list>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>

#include "kvstore/kvstore.h"
#include "kvstore/write_batch_iterator.h"
#include "lsm/memtable/memtable.h"
#include "lsm/mvcc/key_utils.h"
#include "platform/precondition.h"
#include "util/coroutine.h"
#include "util/json_utils.h"
#include "util/scope_utils.h"
#include "wal/log_rec.h"
#include "wal/wal.h"

namespace larch {
namespace {

// Undoes an open batch unless disarmed: the WAL transaction first, while
// this thread still holds it, then the trees' transaction. It runs while an
// exception (exhausted memory) unwinds the write, so neither step throws.
template <typename AbortStore>
class AbortGuard {
 public:
  explicit AbortGuard(AbortStore abortStore) : abortStore_(std::move(abortStore)) {}
  ~AbortGuard() {
    if (!armed_) return;
    if (wal_ != nullptr) wal_->AbortTxn();
    abortStore_();
  }
  AbortGuard(const AbortGuard&) = delete;
  AbortGuard& operator=(const AbortGuard&) = delete;
  void WALBegan(WAL* wal) { wal_ = wal; }
  // Called before the WAL ends the transaction: it ends it whatever the
  // outcome, a throw included, and a second end from here would find the
  // log held by no one or by another writer.
  void WALEnding() { wal_ = nullptr; }
  void Disarm() { armed_ = false; }

 private:
  AbortStore abortStore_;
  WAL* wal_ = nullptr;
  bool armed_ = true;
};

// The batch size from which the trees' entries are made beside the log's
// sync (about where the entries take as long as the hand-over).
constexpr uint64_t kBesideSyncBatchBytes = 32 << 10;

}  // namespace

uint64_t KVStore::seqnoFromMeta(const Slice& meta) const {
  return (*config.seqnoFromMetaHook)(meta);
}

int KVStore::compareKeys(const Slice& a, const Slice& b) const {
  return *config.keyComparator ? (*config.keyComparator)(a, b) : CompareKeys(a, b);
}

bool KVStore::valueInSeqIndex(const WriteOperation& op) const {
  return config.CallConfigHook(op.key, op.meta, op.value) != 0;
}

bool KVStore::metaMarker(const Slice& meta) const {
  return *config.sliceToIntHook && (*config.sliceToIntHook)(meta) == 1;
}

WriteBatchIteratorBase::PlacementCheck KVStore::placementCheck() const {
  return [this](const Slice& key, const Slice& meta, const Slice& value) {
    return config.CallConfigHook(key, meta, value) != 0;
  };
}

WriteBatchIteratorBase::MarkerCheck KVStore::markerCheck() const {
  return [this](const Slice& meta) { return metaMarker(meta); };
}

KeyIndexWriteBatchIterator::RecordSize KVStore::recordSizeFn() const {
  return [this](const WriteOperation& o) { return seqIndexRecordSize(o); };
}

Status KVStore::addSingleEntry(LSMTree& tree, OperationIterator& entry, bool countOnly) {
  entry.SeekToFirst();
  HD_EXPECTS(entry.Valid());
  return tree.Add(entry.GetOperation(), entry.Key(), entry.Value(), countOnly);
}

Status KVStore::addKeyIndexEntry(std::span<const WriteOperation> op, bool countOnly) {
  KeyIndexWriteBatchIterator entry(
      op, [this](const Slice& a, const Slice& b) { return compareKeys(a, b); }, placementCheck(),
      recordSizeFn(), markerCheck(), {});
  return addSingleEntry(*keyTree, entry, countOnly);
}

uint64_t KVStore::seqIndexRecordSize(const WriteOperation& op) const {
  return 1 + (2 + op.key.size()) + (1 + op.meta.size()) +
         (valueInSeqIndex(op) ? op.value.size() : 0);
}

Status KVStore::checkBatchOrder(const std::vector<WriteOperation>& docs,
                                HistoryMode historyMode) const {
  if (historyMode != HistoryMode::Enabled || docs.empty()) return Status();
  for (size_t i = 1; i < docs.size(); ++i) {
    const WriteOperation& prev = docs[i - 1];
    const WriteOperation& cur = docs[i];
    if (!prev.IsDocument() || !cur.IsDocument()) continue;
    const int c = compareKeys(prev.key, cur.key);
    const char* reason = nullptr;
    if (c == 0 && seqnoFromMeta(prev.meta) >= seqnoFromMeta(cur.meta)) {
      reason = "Seqnos must be in increasing order";
    } else if (c > 0) {
      reason = "Keys out of sort order with history on";
    }
    if (reason == nullptr) continue;
    return Status(
        Status::Invalid,
        fmt::format("{}. Batch start:{} end:{} HistoryMode:{}. Key:{} Seqno:{} vs "
                    "Key:{} Seqno:{}",
                    reason, seqnoFromMeta(docs.front().meta), seqnoFromMeta(docs.back().meta),
                    static_cast<int>(historyMode), KeyLenJSON(prev.key), seqnoFromMeta(prev.meta),
                    KeyLenJSON(cur.key), seqnoFromMeta(cur.meta)));
  }
  return Status();
}

Status KVStore::checkSeqno(const WriteOperation& op) {
  if (!op.IsDocument()) return Status();
  const uint64_t s = seqnoFromMeta(op.meta);
  const uint64_t committed = highSeqno.load();
  if (s > committed) {
    pendingHighSeqno = std::max(pendingHighSeqno, s);
    return Status();
  }
  return Status(Status::Invalid,
                fmt::format("{}: seqno ({}) should always increase monotonically between write "
                            "batches ({}) numCommits:{}",
                            name, s, committed, writeStats.NCommitBatches.load()));
}

KVStore::LookupResult KVStore::lookupUpdateStatus(const Slice& key, const LSMTree::ReadView& view,
                                                  LookupBuffer& buffer, ReaderStats& stats) {
  Slice found;
  Status s = keyTree->Get(key, view, buffer, found, true, &stats);
  if (s.code() != Status::OK) return {0, "", s};
  ValueFormat record;
  s = record.DecodeFromString(found);
  if (!s.ok()) return {0, "", s};
  return {record.size().value_or(0), record.meta().ToString(), Status()};
}

bool KVStore::findEarlierVersions(const std::vector<WriteOperation>& docs,
                                  std::vector<size_t>& earlier) {
  earlier.assign(docs.size(), kNoEarlier);
  std::vector<size_t>& byKey = writeScratch.byKey;
  byKey.clear();
  for (size_t i = 0; i < docs.size(); ++i) {
    if (docs[i].IsDocument()) byKey.push_back(i);
  }
  // Most batches come in strict key order, and then nothing repeats.
  bool ascending = true;
  for (size_t t = 1; t < byKey.size() && ascending; ++t) {
    ascending = compareKeys(docs[byKey[t - 1]].key, docs[byKey[t]].key) < 0;
  }
  if (ascending) return false;
  std::stable_sort(byKey.begin(), byKey.end(),
                   [&](size_t a, size_t b) { return compareKeys(docs[a].key, docs[b].key) < 0; });
  bool repeats = false;
  for (size_t t = 1; t < byKey.size(); ++t) {
    if (compareKeys(docs[byKey[t - 1]].key, docs[byKey[t]].key) != 0) continue;
    earlier[byKey[t]] = byKey[t - 1];
    repeats = true;
  }
  return repeats;
}

Status KVStore::lookupStaleVersions(const std::vector<WriteOperation>& docs,
                                    std::vector<DocSeqEntry>& entries,
                                    std::vector<std::string>& oldMetas) {
  // An operation that supersedes nothing to look up: not an upsert or
  // delete, or its stale version given.
  auto passedOver = [&](const WriteOperation& op) {
    return !op.staleSeqKey.empty() ||
           (op.type != WriteOperation::Upsert && op.type != WriteOperation::Delete);
  };
  // A key written twice in one batch: the later write supersedes the
  // batch's own earlier version, as it would in a batch of its own. Looked
  // up in the key index instead, it would supersede the version from before
  // the batch again and leave the earlier one live in the seq index, where
  // the seq iterators yield it and garbage collection keeps it.
  std::vector<size_t>& earlier = writeScratch.earlier;
  std::vector<size_t>& supersededBy = writeScratch.supersededBy;
  if (findEarlierVersions(docs, earlier)) {
    // The latest operation of the batch so far that wrote each seq-index
    // entry.
    std::unordered_map<uint64_t, size_t> writerOf;
    for (size_t i = 0; i < docs.size(); ++i) {
      const WriteOperation& op = docs[i];
      if (op.type == WriteOperation::Upsert || op.type == WriteOperation::Insert) {
        writerOf[seqnoFromMeta(op.meta)] = i;
      }
      const size_t j = earlier[i];
      // After the batch's own delete the key supersedes nothing.
      if (j == kNoEarlier || passedOver(op) || docs[j].type == WriteOperation::Delete) continue;
      oldMetas[i] = docs[j].meta.ToString();
      supersededBy[j] = i;
      const uint64_t seqno = seqnoFromMeta(docs[j].meta);
      // A later write of the batch (this one included) that reused the
      // seqno owns that seq-index entry now: marking it stale would hide it.
      if (writerOf[seqno] != j) continue;
      entries[i] = {seqno, static_cast<uint32_t>(seqIndexRecordSize(docs[j])), false};
    }
  }
  auto inBatch = [&](size_t i) { return earlier[i] != kNoEarlier; };
  bool needsView = false;
  for (size_t i = 0; i < docs.size() && !needsView; ++i) {
    needsView = !passedOver(docs[i]) && !inBatch(i);
  }
  // One view of the key index for the whole batch, and none for a batch
  // that looks nothing up: it holds writeMutex, so nothing commits to the
  // index meanwhile.
  const LSMTree::ReadView view = needsView ? keyTree->CurrentView() : LSMTree::ReadView{};
  ReaderStats batchStats;
  Status status;
  auto lookupOne = [&](size_t i, LookupBuffer& buffer) {
    const WriteOperation& op = docs[i];
    if (passedOver(op) || inBatch(i)) return;
    LookupResult r = lookupUpdateStatus(op.key, view, buffer, batchStats);
    if (!r.status.ok()) {
      if (status.ok()) status = r.status;
      return;
    }
    if (r.status.code() == Status::OkDocNotFound) return;
    entries[i] = {seqnoFromMeta(r.oldMeta), r.size, false};
    oldMetas[i] = std::move(r.oldMeta);
  };
  const uint64_t depth = std::min<uint64_t>(config.config->IOQueueDepth, docs.size());
  CoroutineRuntime* runtime = depth > 1 ? config.GetCoroutineRuntime() : nullptr;
  if (!needsView) {
    for (size_t i = 0; i < docs.size(); ++i) lookupOne(i, writeScratch.lookup);
    return status;
  }
  if (runtime == nullptr) {
    for (size_t i = 0; i < docs.size() && status.ok(); ++i) lookupOne(i, writeScratch.lookup);
  } else {
    const Status routed = ForEachOnRoutines<LookupBuffer>(*runtime, depth, docs.size(), lookupOne,
                                                          [&] { return !status.ok(); });
    if (!routed.ok()) return routed;
  }
  std::lock_guard<std::mutex> g(statsMutex);
  readStats += batchStats;
  return status;
}

Status KVStore::checkWritable() const {
  const State s = state.load();
  if (s == State::ShutDown) return Status(Status::Invalid, name + " is shutting down");
  // A store whose Open did not complete has no trees to look in or write;
  // the mount function runs once they are open.
  if (s != State::Opened && s != State::Paused && !mountCallbackRunning.load()) {
    return Status(Status::Invalid, name + " is not open");
  }
  return Status();
}

Status KVStore::beginWriteTxn() {
  Status failed = checkWritable();
  if (!failed.ok()) return failed;
  LSMTree* opened[3];
  size_t nOpened = 0;
  for (LSMTree* t : {keyTree.get(), seqTree.get(), localTree.get()}) {
    Status ts;
    try {
      ts = t->BeginTxn();
    } catch (...) {
      // Exhausted memory: the trees that began hold nothing yet, and their
      // aborts need no memory.
      for (size_t i = 0; i < nOpened; ++i) opened[i]->AbortTxn();
      throw;
    }
    if (ts.ok()) {
      opened[nOpened++] = t;
    } else {
      failed = ts;
    }
  }
  pendingHighSeqno = highSeqno.load();
  if (!failed.ok()) {
    // Ended, as the trees' transactions hold nothing yet; only the trees that
    // began one, since ending a tree's transaction that never began throws.
    for (size_t i = 0; i < nOpened; ++i) opened[i]->EndTxn();
    return failed;
  }
  txnActive = true;
  return Status();
}

void KVStore::endWriteTxn() {
  if (txnActive) {
    keyTree->EndTxn();
    seqTree->EndTxn();
    localTree->EndTxn();
    highSeqno.store(pendingHighSeqno);
    writeStats.NCommitBatches++;
    txnActive = false;
  }
}

void KVStore::abortWriteTxn() noexcept {
  if (!txnActive) return;
  for (LSMTree* t : {keyTree.get(), seqTree.get(), localTree.get()}) {
    try {
      t->AbortTxn();
    } catch (const std::exception& e) {
      logger->Log(kLogCritical, "{}: aborting the write transaction failed: {}", name, e.what());
    }
  }
  txnActive = false;
}

Status KVStore::writeToWAL(const WriteOperation& op, WAL* wal) {
  if (wal == nullptr) return Status();
  WALOffset at;
  switch (op.type) {
    case WriteOperation::Upsert:
    case WriteOperation::Insert:
      if (!op.staleSeqKey.empty()) {
        return wal->AddRecord(kReplace,
                              {op.key, op.meta, op.value, op.staleSeqKey, op.staleSeqValue}, at);
      }
      return wal->AddRecord(kInsert, {op.key, op.meta, op.value}, at);
    case WriteOperation::Delete:
      // A delete that supersedes a version carries its stale-version entry
      // as two more pieces, so that replay restores both.
      if (!op.staleSeqKey.empty()) {
        return wal->AddRecord(kDelete, {op.key, op.meta, op.staleSeqKey, op.staleSeqValue}, at);
      }
      return wal->AddRecord(kDelete, {op.key, op.meta}, at);
    case WriteOperation::LocalUpsert:
      return wal->AddRecord(kLocalInsert, {op.key, op.value}, at);
    case WriteOperation::LocalDelete:
      return wal->AddRecord(kLocalDelete, {op.key}, at);
    case WriteOperation::UserStats: {
      const std::string bytes = op.userStats->Serialize();
      return wal->AddRecord(kUserStats, {Slice(bytes)}, at);
    }
    case WriteOperation::Rollback:
      throw std::runtime_error("KVStore::writeToWAL does not support Rollback operation");
  }
  return Status(Status::Invalid, fmt::format("{}: invalid write operation type {}", name,
                                             static_cast<int32_t>(op.type)));
}

Status KVStore::checkDocLimits(const WriteOperation& op) const {
  const Larch::Config& c = *config.config;
  if (op.IsDocument() && c.EnableKeyPrefixMode && op.key.size() <= c.KeyPrefixSize) {
    return Status(Status::Invalid,
                  fmt::format("KeyPrefix mode: Key must be be minimum of len:{}, got {}",
                              c.KeyPrefixSize, op.key.size()));
  }
  return checkSizes(op);
}

Status KVStore::checkSizes(const WriteOperation& op) const {
  Status s;
  if (op.IsDocument()) {
    // The records' length fields would cut these short.
    if (op.key.size() > ValueFormat::kMaxKeySize) {
      return Status(Status::Invalid, fmt::format("{}: key of {} bytes exceeds {} bytes", name,
                                                 op.key.size(), ValueFormat::kMaxKeySize));
    }
    if (op.meta.size() > ValueFormat::kMaxMetaSize) {
      return Status(Status::Invalid, fmt::format("{}: metadata of {} bytes exceeds {} bytes", name,
                                                 op.meta.size(), ValueFormat::kMaxMetaSize));
    }
    // The document key is the key index's entry key. Neither index record
    // is longer than its fixed fields (seq index: flags, key and metadata
    // lengths, 4 bytes, and the key; key index: flags, metadata length and
    // size field, 6 bytes) with the metadata and the whole value.
    const uint64_t record =
        std::max<uint64_t>(4 + op.key.size(), 6) + op.meta.size() + op.value.size();
    s = Memtable::CheckEntry(op.key.size(), record);
  } else if (op.type == WriteOperation::LocalUpsert || op.type == WriteOperation::LocalDelete) {
    s = Memtable::CheckEntry(op.key.size(), op.value.size());
  }
  if (s.ok() && !op.staleSeqKey.empty()) {
    s = Memtable::CheckEntry(op.staleSeqKey.size(), op.staleSeqValue.size());
  }
  return s;
}

Status KVStore::write(const WriteOperation& op, WAL* wal, bool memoryOptimised) {
  const Status s = logOperation(op, wal);
  if (!s.ok()) return s;
  return applyOperation(op, memoryOptimised);
}

Status KVStore::logOperation(const WriteOperation& op, WAL* wal) {
  if (op.type < WriteOperation::Upsert || op.type > WriteOperation::UserStats) {
    return Status(Status::Invalid, fmt::format("{}: invalid write operation type {}", name,
                                               static_cast<int32_t>(op.type)));
  }
  if (op.type == WriteOperation::UserStats && op.userStats == nullptr) {
    return Status(Status::Invalid, name + ": UserStats operation without statistics");
  }
  Status s = checkDocLimits(op);
  if (!s.ok()) return s;
  s = checkSeqno(op);
  if (!s.ok()) return s;
  s = writeToWAL(op, wal);
  if (!s.ok()) return s;
  writeStats.BytesIncoming += op.key.size() + op.meta.size() + op.value.size();
  return Status();
}

Status KVStore::applyOperation(const WriteOperation& op, bool memoryOptimised) {
  Status s;
  const std::span<const WriteOperation> one(&op, 1);
  switch (op.type) {
    case WriteOperation::Upsert:
    case WriteOperation::Insert: {
      (op.type == WriteOperation::Upsert ? writeStats.NSets : writeStats.NInserts)++;
      SeqIndexWriteBatchIterator entry(one, *config.seqnoFromMetaHook, placementCheck(),
                                       markerCheck(), config.config->EnableMetaForDocumentStore,
                                       {});
      // The record's pieces go straight into the memtable: encoding it first
      // would copy the value twice.
      entry.SeekToFirst();
      HD_EXPECTS(entry.Valid());
      std::array<Slice, SeqIndexWriteBatchIterator::kMaxValuePieces> pieces;
      const size_t n = entry.ValuePieces(pieces);
      s = seqTree->Add(entry.GetOperation(), entry.Key(), std::span<const Slice>(pieces.data(), n),
                       memoryOptimised);
      if (!s.ok()) return s;
      if (!op.staleSeqKey.empty()) {
        s = seqTree->Add(Operation::Delta, op.staleSeqKey, op.staleSeqValue, memoryOptimised);
        if (!s.ok()) return s;
      }
      return addKeyIndexEntry(one, memoryOptimised);
    }
    case WriteOperation::Delete: {
      writeStats.NDeletes++;
      if (!op.staleSeqKey.empty()) {
        s = seqTree->Add(Operation::Delta, op.staleSeqKey, op.staleSeqValue, memoryOptimised);
        if (!s.ok()) return s;
      }
      return addKeyIndexEntry(one, memoryOptimised);
    }
    case WriteOperation::LocalUpsert:
    case WriteOperation::LocalDelete: {
      LocalIndexWriteBatchIterator entry(one);
      return addSingleEntry(*localTree, entry, memoryOptimised);
    }
    case WriteOperation::Rollback:
      throw std::runtime_error("KVStore::write does not support Rollback operation");
    case WriteOperation::UserStats:
      keyTree->UpdateUserStats(*op.userStats);
      return Status();
  }
  return Status();
}

void KVStore::SetHistoryMode(HistoryMode mode, uint64_t seqno) {
  const uint64_t current = historyEnabledSeqno.load();
  const bool on = mode == HistoryMode::Enabled;
  if ((current != 0) == on) return;
  logger->Log(kLogInfo,
              "KVStore:{} current history mode:{} set at seqno:{} updated to mode:{} set at "
              "seqno:{}",
              name, current != 0, current, static_cast<int>(mode), seqno);
  if (on) {
    historyEnabledSeqno.store(seqno);
    return;
  }
  historyEnabledSeqno.store(0);
  // The sequence tree's snapshot still reflects history being on.
  if (mode == HistoryMode::Disabled) seqTree->refreshTreeSnapshot(true);
}

Status KVStore::WriteDocs(WAL* wal, const std::vector<WriteOperation>& docs,
                          const UpdateStatusCallback& updateStatusCallback,
                          const PostWriteDocsCallback& postWriteDocsCallback,
                          const DocTransformCallback& docTransformCallback, HistoryMode historyMode,
                          bool memoryOptimised) {
  if (historyMode == HistoryMode::Enabled && !config.config->EnableMetaForDocumentStore) {
    return Status(Status::Invalid,
                  "Larch does not support storing history when EnableMetaForDocumentStore=false");
  }
  // A memory-optimised batch never overlaps a flush of the store.
  if (memoryOptimised) beginFlush();
  defer gate([this, memoryOptimised] {
    if (memoryOptimised) endFlush();
  });
  std::lock_guard<std::mutex> g(writeMutex);
  Status s = checkWritable();
  if (!s.ok()) return s;
  std::vector<DocSeqEntry>& entries = writeScratch.entries;
  entries.assign(docs.size(), DocSeqEntry{});
  std::vector<std::string>& oldMetas = writeScratch.oldMetas;
  oldMetas.clear();
  oldMetas.resize(docs.size());
  s = checkBatchOrder(docs, historyMode);
  if (!s.ok()) return s;
  // Refused before any lookup or log record.
  for (const WriteOperation& op : docs) {
    s = checkDocLimits(op);
    if (!s.ok()) return s;
  }
  std::vector<size_t>& supersededBy = writeScratch.supersededBy;
  supersededBy.assign(docs.size(), kNoEarlier);
  if (!config.SkipUpdateStatusForSet()) {
    s = lookupStaleVersions(docs, entries, oldMetas);
    if (!s.ok()) return s;
  }

  s = beginWriteTxn();
  if (!s.ok()) return s;
  AbortGuard guard([this]() noexcept { abortWriteTxn(); });
  if (wal != nullptr) {
    txnHeader.SetHistoryMode(historyMode);
    s = wal->BeginTxn(txnHeader.Encode());
    if (!s.ok()) return s;
    guard.WALBegan(wal);
  }

  // Speeds up large batches: the log's thread applies them during the sync.
  // Without callbacks that see or replace the batch's operations, the
  // trees' entries are made while the log writes and syncs the transaction:
  // the log records go first, the entries on the log's worker thread beside
  // the write and sync (this thread holds writeMutex meanwhile). Readers see neither
  // before the trees' transaction ends, which it does only after the sync.
  // Small batches make each entry right after its log record: their entries
  // take less time than handing the sync to another thread and back.
  uint64_t batchBytes = 0;
  for (const WriteOperation& op : docs)
    batchBytes += op.key.size() + op.meta.size() + op.value.size();
  const bool beside = wal != nullptr && !memoryOptimised && !docTransformCallback &&
                      !postWriteDocsCallback && batchBytes >= kBesideSyncBatchBytes;
  std::vector<WriteOperation>& pending = writeScratch.pending;
  pending.clear();
  uint64_t minSeqno = 0;
  std::vector<std::string>& staleRecords = writeScratch.staleRecords;
  std::vector<std::string>& staleKeys = writeScratch.staleKeys;
  staleRecords.clear();
  staleRecords.resize(docs.size());
  staleKeys.clear();
  staleKeys.resize(docs.size());
  // Kept for the memory-optimised commit: a transformed operation keeps its
  // replacement's metadata (copied here) with the batch's own value; the
  // load applies the transform again where it needs the value.
  std::vector<WriteOperation> committedOps;
  std::forward_list<std::string> committedMetas;
  if (memoryOptimised) committedOps.reserve(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    const WriteOperation& own = docs[i];
    WriteOperation op = own;
    bool transformed = false;
    if (own.IsDocument()) {
      const uint64_t seqno = seqnoFromMeta(own.meta);
      minSeqno = (minSeqno == 0 || seqno == 0) ? seqno : std::min(minSeqno, seqno);
      WriteOperation out;
      if (docTransformCallback && docTransformCallback(own, out)) {
        op = out;
        transformed = true;
        writeStats.NDocTransforms++;
      }
      if (updateStatusCallback && op.IsDocument()) {
        updateStatusCallback(op, !oldMetas[i].empty(), Slice(oldMetas[i]));
      }
    }
    if (entries[i].Seqno != 0) {
      ValueFormat stale;
      stale.SetSize(entries[i].Size);
      if (metaMarker(own.meta)) stale.SetMarker();
      staleRecords[i] = stale.Encode().ToString();
      staleKeys[i] = EncodeSeqnoKey(entries[i].Seqno);
      op.staleSeqKey = staleKeys[i];
      op.staleSeqValue = staleRecords[i];
    }
    if (beside) {
      s = logOperation(op, wal);
      if (!s.ok()) return s;
      pending.push_back(op);
      continue;
    }
    s = write(op, wal, memoryOptimised);
    if (!s.ok()) return s;
    if (memoryOptimised) {
      WriteOperation& kept = committedOps.emplace_back(own);
      if (transformed) kept.meta = Slice(committedMetas.emplace_front(op.meta.ToString()));
    }
    if (transformed && supersededBy[i] != kNoEarlier) {
      // The next version supersedes what was written, not the batch's own.
      const size_t next = supersededBy[i];
      entries[next].Size = static_cast<uint32_t>(seqIndexRecordSize(op));
      oldMetas[next] = op.meta.ToString();
    }
  }

  const std::vector<WriteOperation>* postWriteOps = nullptr;
  if (postWriteDocsCallback) {
    auto [ps, more] = postWriteDocsCallback();
    if (!ps.ok()) return ps;
    postWriteOps = more;
    if (more != nullptr) {
      for (const WriteOperation& op : *more) {
        s = write(op, wal, memoryOptimised);
        if (!s.ok()) return s;
      }
    }
  }
  if (wal != nullptr) {
    guard.WALEnding();
    s = beside ? wal->EndTxn(Slice(),
                             [&] {
                               for (const WriteOperation& op : pending) {
                                 const Status as = applyOperation(op, false);
                                 if (!as.ok()) return as;
                               }
                               return Status();
                             })
               : wal->EndTxn(Slice());
    if (!s.ok()) return s;
  }
  guard.Disarm();
  endWriteTxn();
  if (memoryOptimised) {
    commitMemoryOptimised(wal, std::move(committedOps), postWriteOps, std::move(entries),
                          supersededBy, docTransformCallback);
  }
  SetHistoryMode(historyMode, minSeqno);
  makeSnapshot();
  return Status();
}

void KVStore::commitMemoryOptimised(WAL* wal, std::vector<WriteOperation> ops,
                                    const std::vector<WriteOperation>* postWriteOps,
                                    std::vector<DocSeqEntry> entries,
                                    const std::vector<size_t>& supersededBy,
                                    DocTransformCallback transform) {
  // A version that a later write of the same batch retires never goes
  // into the seq index: loaded with the batch, its stale-version entry
  // would carry the same version and not retire it.
  std::vector<WriteOperation> seqOps;
  const size_t nBatch = ops.size();
  const bool repeats =
      std::any_of(supersededBy.begin(), supersededBy.begin() + static_cast<ptrdiff_t>(nBatch),
                  [](size_t later) { return later != kNoEarlier; });
  // A batch without repeated keys loads all of `ops` into the seq index,
  // with no copy.
  for (size_t j = 0; repeats && j < nBatch; ++j) {
    const size_t later = supersededBy[j];
    if (later == kNoEarlier || entries[later].Seqno == 0) {
      seqOps.push_back(ops[j]);
      continue;
    }
    entries[later].Seqno = 0;
  }
  if (postWriteOps != nullptr) {
    ops.insert(ops.end(), postWriteOps->begin(), postWriteOps->end());
    if (repeats) seqOps.insert(seqOps.end(), postWriteOps->begin(), postWriteOps->end());
  }
  std::erase_if(entries, [](const DocSeqEntry& e) { return e.Seqno == 0; });
  const WALOffset synced = wal != nullptr ? wal->GetSyncOffset() : WALOffset{};
  bulkLoadArgs args;
  args.entries = &entries;
  args.ops = &ops;
  if (repeats) args.seqOps = &seqOps;
  args.transform = std::move(transform);
  // The batch is committed; a failed flush leaves it in the memtables for
  // the next flush to take.
  const Status s = flushMemTables(nullptr, synced, FlushMode::Normal, BlockingMode::Blocking, args);
  if (!s.ok()) {
    logger->Log(kLogWarn, "{}: memory-optimised commit left the batch in the write cache: {}", name,
                s.String());
  }
}

}  // namespace larch
