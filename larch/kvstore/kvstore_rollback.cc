// The KV store's rollback to one of its checkpoints, and the replay of
// logged transactions at recovery.

#include <fmt/format.h>

#include <exception>

#include "kvstore/kvstore.h"
#include "lsm/snapshot_iterator.h"
#include "util/scope_utils.h"
#include "wal/log_rec.h"
#include "wal/wal.h"

namespace larch {
namespace {

// The position of a rollback that names none.
constexpr WALOffset kNoPosition{0xffffffffull, 0xffffffffull};

}  // namespace

Status KVStore::findRollbackPoint(uint64_t seqno, CheckpointEntry& out) {
  std::lock_guard<std::mutex> g(checkpointMutex);
  std::vector<CheckpointEntry> queue;
  Status s = getCheckpointQueue(queue);
  if (!s.ok()) return s;
  const bool atOrBelow = config.config->EnableAutoCheckpointing;
  for (auto it = queue.rbegin(); it != queue.rend(); ++it) {
    KVStoreState state;
    (void)state.Decode(Slice(it->key.GetMeta()));
    const uint64_t h = state.GetHighSeqno();
    if (atOrBelow ? h <= seqno : h == seqno) {
      out = *it;
      return Status();
    }
  }
  if (logger->ShouldLog(kLogInfo)) {
    std::string text;
    for (const CheckpointEntry& e : queue) text += "{" + e.key.ToString() + "}";
    logger->Log(kLogInfo, "Rollback point not found kvid:{} seqno:{} queue:{}", vbid, seqno, text);
  }
  return Status(Status::CheckpointNotFound, "Rollback point not found, please reset kvstore.");
}

Status KVStore::Rollback(const WriteOperation& op, WAL* wal, const RollbackCallback& callback) {
  // The point is chosen from the list as the rollback begins: a flush
  // running then may replace the state it lands on before the gate opens,
  // and the entry held here keeps that state and its tables.
  KVStoreState target;
  Status result = target.Decode(op.key);
  if (!result.ok()) return result;
  CheckpointEntry point;
  result = findRollbackPoint(target.GetHighSeqno(), point);
  if (!result.ok()) return result;
  logger->Log(kLogDebug, "{}: rollback to seqno {} chose the state {}", name, target.GetHighSeqno(),
              point.key.GetMeta());
  // The rollback may wait long for a running flush below: its choice is
  // told before, while it holds no lock.
  LogDeferral::WriteKept();
  bool written = false;
  // A throw of the host's callback passes to the host once the transaction,
  // the write lock and the flush gate are ended as on a refusal: the store
  // takes the next write, flush and rollback.
  std::exception_ptr thrown;
  {
    std::lock_guard<std::mutex> st(stateMutex);
    beginFlush();
    const defer gate([this] { endFlush(); });
    std::unique_lock<std::mutex> w(writeMutex);
    result = beginWriteTxn();
    if (result.ok()) {
      try {
        result = rollback(op, wal, callback, kNoPosition, written, &point);
      } catch (...) {
        thrown = std::current_exception();
      }
      endWriteTxn();
      makeSnapshot();
    }
  }
  if ((thrown || !result.ok()) && written) {
    // The trees' rolled-back states may be on disk, and the WAL may hold the
    // record, of a rollback the trees did not take: a state past both keeps
    // Open and recovery from landing on what was reported as failed.
    // Persistent, which no flush-mode decision turns into a Normal flush.
    const Status fs = Flush(wal, FlushMode::Persistent, BlockingMode::Blocking);
    if (!fs.ok()) {
      logger->Log(kLogCritical,
                  "{}: rollback failed after writing its states ({}) and the state that "
                  "supersedes them failed too: {}",
                  name, thrown ? "a throw" : result.String(), fs.String());
    }
  }
  if (thrown) std::rethrow_exception(thrown);
  return result;
}

Status KVStore::rollback(const WriteOperation& op, WAL* wal, const RollbackCallback& callback,
                         const WALOffset& position, bool& written, const CheckpointEntry* chosen) {
  Status s;
  CheckpointEntry entry;
  if (chosen != nullptr) {
    entry = *chosen;
  } else {
    KVStoreState target;
    s = target.Decode(op.key);
    if (!s.ok()) return s;
    s = findRollbackPoint(target.GetHighSeqno(), entry);
    if (!s.ok()) return s;
  }
  KVStoreState point;
  (void)point.Decode(Slice(entry.key.GetMeta()));
  const uint64_t pointSeqno = point.GetHighSeqno();
  const uint64_t pointHistory = point.GetHistoryEnabledSeqno();

  // The rolled-back states carry the log position before the record: the
  // store's own writes all end there, as this rollback holds writeMutex.
  WALOffset at = position;
  if (wal != nullptr) {
    auto [gs, synced] = getSyncedWALOffset(wal);
    if (!gs.ok()) return gs;
    at = synced;
  } else if (config.config->EnableWAL && position == kNoPosition) {
    return Status(Status::Invalid, "Invalid rollback offset while wal is nullptr");
  }

  // Every tree's rolled-back state is durable before the record is written:
  // the state the rollback chose may be one that a flush has replaced since,
  // which no Open lists again, so a record without those states would name a
  // point recovery cannot find. Killed before the third state, the store
  // opens as it was; after it, as rolled back, and recovery passes over the
  // record (see replayRollback).
  const uint64_t version = nextCheckpointVersion.fetch_add(1);
  std::vector<RollbackTransaction> txns;
  // Every way out before the trees take their states leaves them as they
  // were (a finalized transaction releases nothing).
  defer release([&txns] {
    for (RollbackTransaction& t : txns) t.Release();
  });
  const std::pair<LSMTree*, const Checkpoint*> trees[] = {
      {keyTree.get(), &entry.key}, {seqTree.get(), &entry.seq}, {localTree.get(), &entry.local}};
  written = true;
  for (const auto& [tree, checkpoint] : trees) {
    auto [txn, ts] = tree->NewRollbackTransaction(*checkpoint, at, version);
    txns.push_back(std::move(txn));
    if (!ts.ok()) return ts;
  }
  if (wal != nullptr) {
    KVStoreTxnHeader header;
    header.SetKVStoreID(vbid);
    const Slice encoded = header.Encode();
    s = wal->BeginTxn(Slice(encoded.data(), 2));
    if (!s.ok()) return s;
    KVStoreState record;
    record.SetHighSeqno(pointSeqno);
    WALOffset recordAt;
    s = wal->AddRecord(kRollback, {record.Encode()}, recordAt);
    if (!s.ok()) {
      wal->AbortTxn();
      return s;
    }
    s = wal->EndTxn(Slice());
    if (!s.ok()) return s;
  }
  logger->Log(kLogInfo, "KVStore::Rollback with WALOffset {} and meta {}", at.String(),
              op.key.ToString());

  // Readers see the rolled-back data from here; the documents it discards
  // are read from the state before it.
  const std::shared_ptr<KVStoreSnapshot> old = GetSnapshot();
  const std::shared_ptr<KVStoreSnapshot> rolledBack = snapshotOf(entry);
  {
    std::lock_guard<std::mutex> g(snapshotMutex);
    currentSnapshot = rolledBack;
    latestDiskSnapshot = rolledBack;
  }
  if (callback) {
    std::unique_ptr<SnapshotIterator> it = seqTree->NewIterator(old->seqSnapshot);
    for (it->Seek(Slice(EncodeSeqnoKey(pointSeqno + 1))); it->Valid(); it->Next()) {
      ValueFormat record;
      const Slice value = it->Value();
      s = record.DecodeFromString(value);
      if (!s.ok()) return s;
      callback(record.key(), DecodeSeqnoKey(it->Key()), record.meta());
    }
    s = it->status();
    if (!s.ok()) return s;
  }

  // Versions dropped from the key index since the last flush belong to what
  // the rollback discarded.
  (void)docSeqCollector.TakeBuffer();
  {
    std::lock_guard<std::mutex> g(checkpointMutex);
    for (auto it = txns.rbegin(); it != txns.rend(); ++it) it->Finalize();
    updateReplayOffset();
  }
  txns.clear();
  pendingHighSeqno = pointSeqno;
  historyEnabledSeqno.store(pointHistory);
  return verifyCheckpointQueue();
}

Status KVStore::replayRollback(const WriteOperation& op, const WALOffset& position) {
  // A rollback writes its trees' states before its record, so a store that
  // holds the record's seqno as its high seqno already is that rollback's
  // result: applying it again would discard nothing.
  KVStoreState target;
  if (target.Decode(op.key).ok() && target.GetHighSeqno() == highSeqno.load()) return Status();
  if (config.config->ReadOnly) {
    // A read-only engine writes no state, so it cannot roll its trees back:
    // the store stays as it was before the rollback, and its later
    // transactions are not applied over a state they did not follow.
    rollbackReplayed.store(true);
    return Status();
  }
  beginFlush();
  std::unique_lock<std::mutex> w(writeMutex);
  Status s = beginWriteTxn();
  if (s.ok()) {
    bool written = false;
    s = rollback(op, nullptr, {}, position, written);
    if (s.ok()) {
      endWriteTxn();
    } else {
      abortWriteTxn();
    }
    makeSnapshot();
  }
  w.unlock();
  endFlush();
  return s;
}

Status KVStore::Replay(const std::vector<WriteOperation>& ops, const KVStoreTxnHeader& header,
                       const WALOffset& position) {
  if (rollbackReplayed.load()) return Status();
  const WALOffset replay = GetReplayOffset();
  if (position <= replay) {
    return Status(Status::Invalid, "Cannot replay write restartOffset:" + replay.String() +
                                       " > flushOffset:" + position.String());
  }
  if (ops.size() == 1 && ops[0].type == WriteOperation::Rollback) {
    return replayRollback(ops[0], position);
  }
  // A batch with an operation over these limits is refused before its
  // first log record; a log still holds one when its writer ended between
  // the sync and the cut of a batch the trees refused beside the sync. Its
  // writer heard the refusal, so it is skipped and the rest of the log
  // opens (fault: such a transaction made the directory unopenable).
  for (const WriteOperation& op : ops) {
    const Status refused = checkSizes(op);
    if (refused.ok()) continue;
    logger->Log(kLogWarn, "{}: replay skips the transaction at {}, refused when written: {}", name,
                position.String(), refused.String());
    return Status();
  }
  return WriteDocs(nullptr, ops, {}, {}, {}, header.GetHistoryMode(), false);
}

}  // namespace larch
