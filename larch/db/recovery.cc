// Engine recovery: the stores found on disk are opened and brought up to
// the state the write-ahead log describes.

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db/dir_util.h"
#include "db/larch_impl.h"
#include "db/wal_reader.h"
#include "util/checksummed_file.h"
#include "util/file_system.h"
#include "util/utils.h"
#include "wal/wal.h"
#include "wal/wal_segment.h"

namespace larch {
namespace {

std::string DamageText(const WALOffset& at, const WALOffset& resume) {
  return fmt::format("WAL segment {} is damaged at offset {} and valid records follow from {}",
                     at.SegID, at.SegOffset, resume.String());
}

// What the log-restart marker says (its texts are described beside
// kLogRestartFile).
struct LogRestart {
  bool present = false;
  // "from <segment>": the log from `segment` on is replayed.
  bool replaysFrom = false;
  uint64_t segment = 0;
};

std::pair<LogRestart, Status> ReadLogRestart(const FileSystem& fs, const std::string& path) {
  LogRestart out;
  // Asked of the engine's file system: a stat of the path would pass a
  // host's by.
  const Status state = PathExists(fs, path);
  if (state.code() == Status::NotFound) return {out, Status()};
  if (!state.ok()) return {out, state};
  auto [text, s] = ReadChecksummedFile(fs.fileConstructor, path, false);
  if (!s.ok()) return {out, s};
  out.present = true;
  std::istringstream words(text);
  std::string word;
  words >> word;
  const bool numbered = static_cast<bool>(words >> out.segment);
  out.replaysFrom = word == kLogRestartFrom;
  if (out.replaysFrom && (!numbered || out.segment == 0)) {
    // Restarting here would drop the log it names: refused.
    return {out, Status(Status::Corruption, "Larch::recovery " + path +
                                                " does not name the segment its log starts at")};
  }
  return {out, Status()};
}

}  // namespace

Status Larch::Impl::recovery() {
  const auto started = std::chrono::steady_clock::now();
  const WALOffset walStart = wal != nullptr ? wal->GetStartOffset() : WALOffset{};
  {
    std::unique_lock<std::shared_mutex> lock(stateMutex);
    recoveryLoss = RecoveryLoss{};
  }

  KVStoreDirListing listing = ListKVStoreDirs(config.Path);
  if (!listing.status.ok()) return listing.status;
  // Before a stale revision is removed: one the listing misjudged is a
  // store the file system keeps elsewhere, never removed or passed over.
  for (const auto* dirs : {&listing.valid, &listing.stale}) {
    for (const std::string& dir : *dirs) {
      Status s = CheckSystemSeesStoreFiles(config.FileSystem, dir);
      if (!s.ok()) {
        logger->Log(kLogCritical, "Larch::recovery {}", s.String());
        return s;
      }
    }
  }
  if (!readOnly) {
    for (const std::string& dir : listing.stale) {
      logger->Log(kLogWarn, "Larch::recovery Removing obsolete kvstore revision {}", dir);
      Status s = config.FileSystem.RemoveAll(dir, true);
      if (!s.ok()) return s;
      // A store whose only revision was stale (a mount that did not
      // complete) leaves no empty "kvstore-<vbid>" directory behind.
      s = RemoveEmptyDirectory(config.FileSystem, dir.substr(0, dir.find_last_of('/')));
      if (!s.ok()) return s;
    }
  }

  auto [marker, ms] = ReadLogRestart(config.FileSystem, PathJoin({config.Path, kLogRestartFile}));
  if (!ms.ok()) return ms;
  const bool restartLog = marker.present && !marker.replaysFrom;
  // Under "from <n>", positions below segment n are of the log before the
  // restart: such a store holds their writes and has none in this log.
  const WALOffset restartedAt = marker.replaysFrom ? WALOffset{marker.segment, 0} : WALOffset{};
  std::vector<std::shared_ptr<KVStore>> beforeRestart;

  WALOffset replayStart = kNoWALOffset;
  // A store on disk that this Open leaves out keeps the positions of the
  // log before a restart (the marker stays until a restart covers it) and
  // may need every segment of this log (none is trimmed, leftOutLogStart).
  bool storeLeftOut = false;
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
      if (wanted == config.KVStoresToRecover.end()) {
        storeLeftOut = true;
        continue;
      }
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
    if (offset < restartedAt) {
      beforeRestart.push_back(store);
      continue;
    }
    // Under the marker the log is not replayed, and a restart that a crash
    // ended may have started the new log before every store persisted its
    // place in it: refusing here would keep such a clone from ever opening.
    if (offset < walStart && !restartLog) {
      const std::string text = fmt::format(
          "Can't recover larch instance. KVStore-{} starting replay offset {} < WAL starting "
          "offset {}",
          id.vbid, offset.String(), walStart.String());
      logger->Log(kLogCritical, "{}", text);
      return Status(Status::Corruption, text);
    }
    replayStart = std::min(replayStart, offset);
  }
  leftOutLogStart = wal != nullptr && storeLeftOut ? walStart : kNoWALOffset;
  if (wal == nullptr || replayStart.SegID == kNoWALOffset.SegID) {
    // Left behind, the marker would drop the log stores written later keep.
    if (restartLog && !readOnly && !storeLeftOut) return removeLogRestartMarker();
    if (!config.EnableWAL && !restartLog) return refuseUnreplayedLog();
    if (wal != nullptr && marker.replaysFrom && !readOnly) {
      return adoptIntoRestartedLog(beforeRestart, storeLeftOut);
    }
    return Status();
  }
  if (restartLog) {
    if (readOnly) return Status();
    Status s = startLogAfterStores(storeLeftOut, marker.segment);
    if (storeLeftOut) leftOutLogStart = wal->GetStartOffset();
    return s;
  }

  // A store that persisted a position the log does not reach lost what the
  // log held after it: refused before anything changes.
  const WALOffset logEnd = wal->GetSyncOffset();
  for (const auto& store : kvstoreSet->GetKVStoreList()) {
    const WALOffset persisted = store->GetReplayOffset();
    if (persisted.SegID == kNoWALOffset.SegID || !(logEnd < persisted)) continue;
    const std::string text = fmt::format(
        "Larch::recovery KVStore-{} persisted up to WAL offset {} but the write-ahead log {}; "
        "the writes logged after that are missing",
        store->GetVBID(), persisted.String(),
        wal->CreatedByOpen() ? "is missing" : "ends at " + logEnd.String());
    logger->Log(kLogCritical, "{}", text);
    if (wal->CreatedByOpen() && !readOnly) {
      // The empty segment Open made is not left behind.
      (void)wal->DiscardCreated();
    }
    return Status(Status::Corruption, text);
  }
  if (wal->CreatedByOpen()) return Status();

  // Damage that valid records follow is no torn tail: cutting there would
  // drop acknowledged writes and report success, so it is refused (unless
  // AllowWALDamageLoss), decided before replay so that a refusal leaves the
  // stores and the log as they were.
  bool damaged = false;
  {
    WALScanner scan(config, wal);
    const WALScanner::Damage d = scan.FindDamage(replayStart);
    if (!d.keyError.ok()) {
      // A wrong or missing key is no damage: nothing is replayed or cut,
      // whatever AllowWALDamageLoss says, and the right key reads it all.
      logger->Log(kLogCritical, "Larch::recovery {}", d.keyError.String());
      return d.keyError;
    }
    if (d.shortEnd != WALOffset{}) {
      const std::string text = fmt::format(
          "Larch::recovery WAL segment {} ends at {} but was written up to {}; the commits after "
          "its end are missing",
          d.shortEnd.SegID, d.shortEnd.String(), d.recorded.String());
      logger->Log(kLogCritical, "{}", text);
      return Status(Status::Corruption, text);
    }
    if (d.at != WALOffset{}) {
      const WALOffset resume = scan.FindValidRecord({d.at.SegID, d.at.SegOffset + 1});
      if (resume != WALOffset{}) {
        Status s = judgeDamage(scan, DamageText(d.at, resume), d.cut);
        if (!s.ok()) return s;
        damaged = true;
      }
    }
    if (!damaged && d.endCut) {
      const WALOffset end = wal->GetSyncOffset();
      Status s = judgeDamage(scan,
                             fmt::format("WAL segment {} ends at offset {}, inside a 4096-byte "
                                         "unit: its end was cut off",
                                         end.SegID, end.SegOffset),
                             d.cut);
      if (!s.ok()) return s;
      damaged = true;
    }
  }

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
    truncateOffset = reader.GetTruncateOffset();
    // What only replay finds (a broken transaction, a record that does not
    // decrypt) is judged the same way, with the reader's cut.
    if (!damaged && reader.GetDataAfterDamage() != WALOffset{}) {
      WALScanner scan(config, wal);
      Status s = judgeDamage(
          scan, DamageText(reader.GetDamageOffset(), reader.GetDataAfterDamage()), truncateOffset);
      if (!s.ok()) return s;
      damaged = true;
    }
  }
  // The flushes replay started write what they cover before the log is cut.
  flushWg.Wait();

  if (!readOnly) {
    Status s = damaged ? dropLogFrom(truncateOffset) : wal->Truncate(truncateOffset);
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
  if (marker.replaysFrom && !readOnly) {
    Status s = adoptIntoRestartedLog(beforeRestart, storeLeftOut);
    if (!s.ok()) return s;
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

Status Larch::Impl::judgeDamage(WALScanner& scan, const std::string& what, const WALOffset& cut) {
  std::map<uint16_t, WALOffset> persisted;
  for (const auto& store : kvstoreSet->GetKVStoreList()) {
    persisted[store->GetVBID()] = store->GetReplayOffset();
  }
  const WALScanner::Loss loss = scan.SurveyLoss(cut, persisted);
  std::string seqnos;
  for (const auto& [vbid, range] : loss.seqnos) {
    if (!seqnos.empty()) seqnos += ",";
    seqnos += fmt::format("{}:{}-{}", vbid, range.first, range.second);
  }
  const std::string text = fmt::format(
      "Larch::recovery {}; cutting the log at {} would lose {} records of unpersisted writes ({} "
      "bytes of log) holding seqnos {} (vbucket:first-last, -1 where the damage hid the vbucket)",
      what, cut.String(), loss.records, loss.bytes, seqnos.empty() ? "none" : seqnos);
  if (!config.AllowWALDamageLoss) {
    logger->Log(kLogCritical, "{}", text);
    return Status(Status::Corruption, text);
  }
  logger->Log(kLogError, "{}; AllowWALDamageLoss accepts the loss", text);
  std::unique_lock<std::shared_mutex> lock(stateMutex);
  recoveryLoss.records = loss.records;
  recoveryLoss.bytes = loss.bytes;
  recoveryLoss.seqnos = seqnos;
  return Status();
}

Status Larch::Impl::dropLogFrom(const WALOffset& cut) {
  WALOffset last;
  for (const auto& store : kvstoreSet->GetKVStoreList())
    last = std::max(last, store->GetReplayOffset());
  const uint64_t lastSegment = wal->Segments().rbegin()->first;
  if (cut.SegID == lastSegment && !(cut < last)) return wal->Truncate(cut);
  if (leftOutLogStart.SegID != kNoWALOffset.SegID) {
    // A store left out may hold nothing but the log before the cut.
    const std::string text = fmt::format(
        "Larch::recovery the write-ahead log would be dropped whole at {}, but KVStoresToRecover "
        "leaves out stores that may need it; open every store to accept the loss",
        cut.String());
    logger->Log(kLogCritical, "{}", text);
    return Status(Status::Corruption, text);
  }
  // The cut lies in an earlier segment, or stores persisted positions past
  // it: what was replayed is persisted first, then the log is dropped whole
  // under the marker and started after every old position.
  const WALOffset synced = wal->GetSyncOffset();
  for (const auto& store : kvstoreSet->GetKVStoreList()) {
    if (store->GetWriteCacheMemUsed() == 0 || synced < store->GetReplayOffset()) continue;
    Status s = store->Flush(wal, KVStore::FlushMode::Sync, BlockingMode::Blocking);
    if (!s.ok()) return s;
  }
  auto [size, ws] = WriteChecksummedFile(
      config.FileSystem, PathJoin({config.Path, kLogRestartFile}), Slice("damage\n"), true, false);
  if (!ws.ok()) return ws;
  return startLogAfterStores();
}

// Opened without its log, the engine served the state its stores
// persisted and said nothing of the acknowledged writes the log still held,
// which a reopen with the log showed again beside whatever was written in
// between. The log is read, never changed.
Status Larch::Impl::refuseUnreplayedLog() {
  const std::vector<std::shared_ptr<KVStore>> stores = kvstoreSet->GetKVStoreList();
  if (stores.empty()) return Status();
  const Status present = PathExists(config.FileSystem, logConfig.Path);
  if (present.code() == Status::NotFound) return Status();
  if (!present.ok()) return present;
  WALConfig readConfig = logConfig;
  readConfig.ReadOnly = true;
  WAL log(readConfig);
  Status s = log.Open();
  // A read-only log without segments answers ReadOnly: nothing to replay.
  if (s.code() == Status::ReadOnly) return Status();
  if (!s.ok()) return s;
  WALOffset start = kNoWALOffset;
  for (const auto& store : stores) start = std::min(start, store->GetReplayOffset());
  start = std::max(start, log.GetStartOffset());
  uint64_t records = 0, transactions = 0;
  Status end;
  {
    WALTransactionReader reader(config, &log, start);
    for (; reader.Valid(); reader.Next()) {
      std::shared_ptr<KVStore> store = kvstoreSet->Get(reader.GetHeader().GetKVStoreID());
      if (store == nullptr || !(store->GetReplayOffset() < reader.GetOffset())) continue;
      records += reader.GetOperations().size();
      ++transactions;
    }
    end = reader.Status();
  }
  std::string text;
  if (transactions > 0) {
    text = fmt::format(
        "Open without the WAL refused: the write-ahead log {} holds {} records ({} transactions) "
        "of writes that the KV stores do not have; open with EnableWAL on to replay them",
        logConfig.Path, records, transactions);
  } else if (!end.ok() && end.code() != Status::Corruption) {
    text = fmt::format(
        "Open without the WAL refused: the write-ahead log {} cannot be read to tell whether it "
        "holds writes that the KV stores do not have: {}",
        logConfig.Path, end.String());
  } else {
    return Status();
  }
  logger->Log(kLogCritical, "{}", text);
  return Status(Status::Invalid, text);
}

Status Larch::Impl::removeLogRestartMarker() {
  Status s = config.FileSystem.RemoveAll(PathJoin({config.Path, kLogRestartFile}), true);
  if (!s.ok()) return s;
  std::unique_ptr<Directory> dir = config.FileSystem.directoryConstructor(config.Path);
  s = dir->Open(DirectoryMode::ReadOnly);
  if (s.ok()) s = dir->Sync();
  return s;
}

// The directory's log is not replayed (a clone holds no log; a dropped log
// held only what the stores now persist). The new log starts after every
// position the stores and the old log reached, and at `firstSegment` at
// least (a clone's stores not opened persisted positions below it), so
// that what is written from now on replays into them after a crash, and
// each store persists its state at that start, so that none lies before the
// log. The marker changes last: a crash before leaves it for the next open
// to do this again. With `keepMarker` (a store on disk was not opened) it
// then names the new log's first segment, so that the next Opens replay
// what is written from now on, and the stores left out, whose positions lie
// below it, join the log when an Open opens them.
Status Larch::Impl::startLogAfterStores(bool keepMarker, uint64_t firstSegment) {
  const std::vector<std::shared_ptr<KVStore>> stores = kvstoreSet->GetKVStoreList();
  WALOffset last = wal->GetSyncOffset();
  for (const auto& store : stores) {
    const WALOffset offset = store->GetReplayOffset();
    if (offset.SegID != kNoWALOffset.SegID) last = std::max(last, offset);
  }
  const uint64_t start = std::max(last.SegID + 1, firstSegment);
  logger->Log(kLogWarn,
              "Larch::recovery the write-ahead log is not replayed ({} is present); stores "
              "persisted up to {}, the new log starts at segment {}",
              kLogRestartFile, last.String(), start);
  Status s = wal->StartAt(start);
  for (const auto& store : stores) {
    if (!s.ok()) break;
    s = store->Flush(wal, KVStore::FlushMode::Sync, BlockingMode::Blocking);
  }
  if (!s.ok()) return s;
  if (!keepMarker) return removeLogRestartMarker();
  const std::string text = fmt::format("{} {}\n", kLogRestartFrom, start);
  return WriteChecksummedFile(config.FileSystem, PathJoin({config.Path, kLogRestartFile}),
                              Slice(text), true, false)
      .second;
}

// Each store persists its state at the log's position, after the writes it
// holds of the log before the restart, so that what is written to it from
// now on replays. The marker goes once no store on disk is left out.
Status Larch::Impl::adoptIntoRestartedLog(const std::vector<std::shared_ptr<KVStore>>& stores,
                                          bool keepMarker) {
  for (const auto& store : stores) {
    Status s = store->Flush(wal, KVStore::FlushMode::Sync, BlockingMode::Blocking);
    if (!s.ok()) return s;
  }
  return keepMarker ? Status() : removeLogRestartMarker();
}

}  // namespace larch
