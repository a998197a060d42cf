// The merge of one compaction: inputs through garbage collection into
// output tables cut at the levels' table sizes and at the history start key.
#include <algorithm>
#include <chrono>
#include <limits>

#include "lsm/kv_reader.h"
#include "lsm/lsm_tree.h"
#include "lsm/mvcc/join_iterator.h"
#include "lsm/mvcc/merge_iterator.h"
#include "lsm/mvcc/mvcc_delta_merge.h"
#include "platform/precondition.h"

namespace larch {

namespace {

constexpr uint64_t kMinSizeHint = 524288;

}  // namespace

uint64_t CompactionSizeHint(uint64_t tableSize, uint64_t fileBytes, uint64_t logicalBytes) {
  if (logicalBytes == 0) return 0;
  const uint64_t cap = tableSize + tableSize / 10;
  double v = static_cast<double>(tableSize) * static_cast<double>(fileBytes) /
             static_cast<double>(logicalBytes);
  v = std::min(v, static_cast<double>(cap));
  const uint64_t hint =
      v >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(v);
  return hint < kMinSizeHint ? 0 : hint;
}

void LSMTree::addLevelToMerge(MergeIterator& merge, const TableList& tables, bool joinable) {
  if (tables.empty()) return;
  if (joinable) {
    merge.AddIterator(std::make_unique<JoinIterator>(tables, versionCompare));
    return;
  }
  for (const auto& t : tables) merge.AddIterator(t->NewIterator());
}

Status LSMTree::mergeSSTables(int srcLevel, int dstLevel, const TableList& srcTables,
                              const TableList& dstTables, uint64_t srcTableSize,
                              uint64_t dstTableSize, double bloomAccuracy,
                              double bottomBloomAccuracy, TableList& srcOutputs,
                              TableList& dstOutputs, ItemGCFilter& filter,
                              CompactionTrigger trigger, const std::string& h) {
  const int64_t created = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  const bool fileCount = trigger.reason == CompactionTrigger::FileCount;
  const uint64_t srcHint =
      CompactionSizeHint(srcTableSize, TablesFileSize(srcTables), TablesLogicalSize(srcTables));
  const uint64_t dstHint =
      dstTables.empty()
          ? srcHint
          : CompactionSizeHint(srcTableSize, TablesFileSize(srcTables) + TablesFileSize(dstTables),
                               TablesLogicalSize(srcTables) + TablesLogicalSize(dstTables));
  auto compressionFor = [this](int level) {
    return cfg.EnableLSD && level == cfg.NumLevels - 1 ? dataCompression : defaultCompression;
  };

  MergeIterator merge(versionCompare);
  merge.SetCachingMode(cfg.AuxSwitch4 ? Iterator::CacheDefault : Iterator::LookupOnly);
  merge.SetSequentialReads();
  addLevelToMerge(merge, srcTables, srcLevel > 0);
  addLevelToMerge(merge, dstTables, dstLevel > 0);
  KVReader reader(&merge, keyCompare, nullptr, nullptr);
  merge.SeekToFirst();

  std::unique_ptr<SSTableWriter> main, history;
  auto newWriter = [&](std::unique_ptr<SSTableWriter>& w, int level, uint64_t hint,
                       double accuracy) {
    w = std::make_unique<SSTableWriter>(&sstableConfig, compressionFor(level),
                                        nextTableNumber.fetch_add(1) + 1, TableState::Writing, hint,
                                        accuracy, created);
    Status s = w->Init();
    if (!s.ok()) w.reset();
    return s;
  };
  // Finishes the writer's table when it is full, at the history start key,
  // or at the end of the inputs.
  // The delta tables above an LSD tree's last level are cut by the bytes
  // their deltas make garbage, not by their own few bytes: cut by file size
  // one table spanned the whole last level, so that every merge into it
  // rewrote all of it.
  const bool cutByLogical =
      cfg.EnableLSD && dstLevel == cfg.NumLevels - 2 && static_cast<bool>(sstableConfig.itemSize);
  auto finishOutputTable = [&](std::unique_ptr<SSTableWriter>& w, uint64_t limit,
                               TableList& outputs) -> Status {
    if (!w) return Status();
    if (merge.Valid()) {
      const bool atHistory = !h.empty() && keyCompare(merge.Key(), Slice(h)) == 0;
      const uint64_t size =
          cutByLogical && &w == &main ? w->LogicalBytesAdded() : w->BytesAppended();
      if (size <= limit && !atHistory) return Status();
    }
    auto [table, s] = w->Finish();
    {
      std::unique_lock<std::shared_mutex> g(stats.compactWriterLock);
      stats.CompactWriter += w->stats;
    }
    if (fileCount) {
      std::unique_lock<std::shared_mutex> g(stats.fileCountCompactWriterLock);
      stats.FileCountCompactWriter += w->stats;
    }
    stats.compactionOutputBytes.fetch_add(w->stats.NWriteBytes);
    if (s.ok() && table) {
      ReaderStats rs;
      s = table->Open(rs);
      addReaderStats(rs);
      if (!s.ok()) table->SetState(TableState::Deleted);
    }
    w.reset();
    if (!s.ok()) {
      logger->Log(kLogCritical, "Error occured during merge sstables ({}). ", s.String());
      return s;
    }
    if (table) outputs.push_back(std::move(table));
    return Status();
  };

  bool inHistory = false;
  Status s;
  while (s.ok() && merge.Valid()) {
    s = finishOutputTable(main, dstTableSize, dstOutputs);
    if (s.ok() && inHistory) s = finishOutputTable(history, srcTableSize, srcOutputs);
    if (s.ok() && !main) s = newWriter(main, dstLevel, dstHint, bottomBloomAccuracy);
    if (!s.ok()) break;
    if (!h.empty() && keyCompare(merge.Key(), Slice(h)) >= 0) inHistory = true;
    if (srcLevel != dstLevel && inHistory) {
      HD_EXPECTS(cfg.EnableHistoryCompaction);
      if (!history) {
        s = newWriter(history, srcLevel, srcHint, bloomAccuracy);
        if (!s.ok()) break;
      }
    }
    bool mainFirst = true;
    bool historyFirst = true;
    KVReaderCursor cursor(reader);
    s = MVCCDeltaMerge(
        filter, cursor,
        [&](MVCCItem& item, Operation op) -> Status {
          if (cancelTableWrites.load()) {
            return Status(Status::Cancelled, "Pending sstable write cancelled during shutdown");
          }
          const bool toHistory = history != nullptr && op == Operation::Delta;
          SSTableWriter& w = toHistory ? *history : *main;
          bool& first = toHistory ? historyFirst : mainFirst;
          // Such a tree keeps one version of a key per table; a second one
          // fails the compaction, which keeps its inputs, rather than the
          // process.
          if (cfg.AuxSwitch5 && !first) {
            return Status(Status::InternalError,
                          cfg.Name + ": a second version of one key for one table: " +
                              MVCCKeyToString(item.first));
          }
          Status as = w.AddKV(item.first, item.second, first);
          if (as.ok()) first = false;
          return as;
        },
        inHistory);
  }
  if (s.ok()) s = finishOutputTable(main, dstTableSize, dstOutputs);
  if (s.ok() && inHistory) s = finishOutputTable(history, srcTableSize, srcOutputs);
  if (s.ok()) s = merge.status();
  if (s.ok()) {
    const ReaderStats read = merge.GetReaderStats();
    {
      std::unique_lock<std::shared_mutex> g(stats.compactReaderLock);
      stats.CompactReader += read;
    }
    if (fileCount) {
      std::unique_lock<std::shared_mutex> g(stats.fileCountCompactReaderLock);
      stats.FileCountCompactReader += read;
    }
  }
  return s;
}

}  // namespace larch
