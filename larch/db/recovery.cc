// Engine recovery: the stores found on disk are opened and brought up to
// the state the write-ahead log describes.

#include <chrono>

#include <fmt/format.h>

#include "db/dir_util.h"
#include "db/larch_impl.h"
#include "db/wal_reader.h"
#include "wal/wal.h"

namespace larch {

Status Larch::Impl::recovery() {
  const auto started = std::chrono::steady_clock::now();
  const WALOffset walStart = wal != nullptr ? wal->GetStartOffset() : WALOffset{};
  recoveryDataAfterDamage = WALOffset{};

  KVStoreDirListing listing = ListKVStoreDirs(config.Path);
  if (!listing.status.ok()) return listing.status;
  if (!readOnly) {
    for (const std::string& dir : listing.stale) {
      logger->Log(kLogWarn, "Larch::recovery Removing obsolete kvstore revision {}", dir);
      Status s = config.FileSystem.RemoveAll(dir, true);
      if (!s.ok()) return s;
    }
  }

  WALOffset replayStart = kNoWALOffset;
  for (const std::string& dir : listing.valid) {
    auto [id, ps] = ParseKVStoreDirName(dir);
    if (!ps.ok()) return ps;
    std::shared_ptr<KVStore> existing = kvstoreSet->Get(id.vbid);
    if (existing != nullptr && existing->GetRevision() == id.revision) {
      const std::string text = fmt::format("Larch::recovery kvstore {} already exists", id.vbid);
      logger->Log(kLogCritical, "{}", text);
      return Status(Status::Invalid, text);
    }
    uint32_t revision = id.revision;
    if (!config.KVStoresToRecover.empty()) {
      auto wanted = config.KVStoresToRecover.find(id.vbid);
      if (wanted == config.KVStoresToRecover.end()) continue;
      if (config.UseStableCheckpoint && wanted->second.has_value()) revision = *wanted->second;
    }
    std::shared_ptr<KVStore> store;
    Status s = createKVStore(id.vbid, revision, store, std::nullopt);
    if (s.code() > Status::OkDocNotFound) {
      const std::string text =
          fmt::format("Larch::recovery CreateKVStore({}) failed - {}", id.vbid, s.String());
      logger->Log(kLogCritical, "{}", text);
      return Status(s.code(), text);
    }
    if (wal == nullptr) continue;
    const WALOffset offset = store->GetReplayOffset();
    if (offset < walStart) {
      const std::string text = fmt::format(
          "Can't recover larch instance. KVStore-{} starting replay offset {} < WAL starting "
          "offset {}",
          id.vbid, offset.String(), walStart.String());
      logger->Log(kLogCritical, "{}", text);
      return Status(Status::Corruption, text);
    }
    replayStart = std::min(replayStart, offset);
  }
  if (wal == nullptr || replayStart.SegID == kNoWALOffset.SegID) return Status();
  if (wal->CreatedByOpen()) return startLogAfterStores();

  const std::vector<std::shared_ptr<KVStore>> opened = kvstoreSet->GetKVStoreList();
  logger->Log(kLogInfo,
              "Larch::recovery starting wal replay with startOffset:{}, numReplayBytes:{} "
              "bytesRead:{}, readIOs:{}, openDuration:{:.2f}s, numKVStores:{}, numTables:{}",
              replayStart.String(), wal->GetBytesSince(replayStart), 0, 0,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
              opened.size(), 0);

  WALOffset truncateOffset;
  {
    WALTransactionReader reader(config, wal, replayStart);
    if (!reader.Status().ok()) return reader.Status();
    while (reader.Valid()) {
      const KVStoreTxnHeader header = reader.GetHeader();
      const WALOffset at = reader.GetOffset();
      std::shared_ptr<KVStore> store = kvstoreSet->Get(header.GetKVStoreID());
      if (store != nullptr && store->GetReplayOffset() < at) {
        Status s = store->Replay(reader.GetOperations(), header, at);
        if (!s.ok()) return s;
        if (!readOnly && MemoryUsedWriteCache() > writeCacheLimit.load()) {
          for (const auto& other : kvstoreSet->GetKVStoreList()) {
            if (other->GetWriteCacheMemUsed() == 0 || other->GetReplayOffset() > at) continue;
            (void)other->FlushForRecovery(at, KVStore::FlushMode::Normal, BlockingMode::Async);
          }
        }
        store->UpdateSnapshot();
      }
      reader.Next();
    }
    const Status end = reader.Status();
    if (!end.ok() && end.code() != Status::Corruption) return end;
    if (reader.GetShortSegmentEnd() != WALOffset{}) {
      // Cutting cannot bring back the commits behind the short segment; the
      // log is left as it is for whoever repairs it.
      logger->Log(kLogCritical, "Larch::recovery WAL segment cut short at {}: {}",
                  reader.GetShortSegmentEnd().String(), end.String());
      return end;
    }
    recoveryDataAfterDamage = reader.GetDataAfterDamage();
    if (recoveryDataAfterDamage != WALOffset{}) {
      logger->Log(kLogError,
                  "Larch::recovery damage at {} hid valid transactions from {} on; they are "
                  "dropped with the cut",
                  reader.GetTruncateOffset().String(), recoveryDataAfterDamage.String());
    }
    truncateOffset = reader.GetTruncateOffset();
  }
  // The flushes replay started write what they cover before the log is cut.
  flushWg.Wait();

  if (!readOnly) {
    Status s = wal->Truncate(truncateOffset);
    if (!s.ok()) return s;
  }
  const WALOffset sync = wal->GetSyncOffset();
  for (const auto& store : kvstoreSet->GetKVStoreList()) {
    if (sync < store->GetReplayOffset()) {
      const std::string text = fmt::format(
          "Can't recover larch instance. KVStore-{} starting replay offset{} > WAL tail offset {}",
          store->GetVBID(), store->GetReplayOffset().String(), sync.String());
      logger->Log(kLogCritical, "{}", text);
      return Status(Status::Corruption, text);
    }
  }
  logger->Log(kLogInfo, "Larch recovered successfully. startOffset:{} tailOffset:{} truncOffset:{}",
              replayStart.String(), sync.String(), truncateOffset.String());
  for (const auto& store : kvstoreSet->GetKVStoreList()) {
    logger->Log(kLogInfo, "Recovered {} highSeqno:{} replayOffset:{} historyEnabledSeqno:{}",
                store->GetName(), store->GetHighSeqno(), store->GetReplayOffset().String(),
                store->GetHistoryEnabledSeqno());
  }
  return Status();
}

// Stores that came without their log (a clone of the engine, or a directory
// whose log was lost) hold what they persisted and nothing can be replayed.
// The new log starts after every position they recorded, so that what is
// written from now on replays into them after a crash, and each store
// persists its state at that start, so that none lies before the log.
Status Larch::Impl::startLogAfterStores() {
  const std::vector<std::shared_ptr<KVStore>> stores = kvstoreSet->GetKVStoreList();
  WALOffset last;
  for (const auto& store : stores) {
    const WALOffset offset = store->GetReplayOffset();
    if (offset.SegID != kNoWALOffset.SegID) last = std::max(last, offset);
  }
  if (!(wal->GetSyncOffset() < last)) return Status();
  logger->Log(kLogWarn,
              "Larch::recovery no write-ahead log for stores persisted up to {}; the new log "
              "starts at segment {}",
              last.String(), last.SegID + 1);
  Status s = wal->StartAt(last.SegID + 1);
  for (const auto& store : stores) {
    if (!s.ok()) break;
    s = store->Flush(wal, KVStore::FlushMode::Sync, BlockingMode::Blocking);
  }
  return s;
}

}  // namespace larch
