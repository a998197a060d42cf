#include "lsm/snapshot_iterator.h"

#include <mutex>
#include <stdexcept>

#include "lsm/memtable/key_filter.h"
#include "lsm/memtable/memtable.h"
#include "lsm/mvcc/iterator_with_filter.h"
#include "lsm/mvcc/join_iterator.h"
#include "lsm/mvcc/key_utils.h"
#include "lsm/mvcc/merge_iterator.h"
#include "lsm/mvcc/mvcc_key.h"
#include "platform/precondition.h"

namespace larch {

SnapshotIterator::SnapshotIterator(KeyComparator comparator, MemtableList memtables,
                                   std::shared_ptr<TreeSnapshot> treeSnapshot,
                                   std::shared_ptr<Snapshot> readSnapshot, LSMTreeCounters* stats,
                                   MergeOperator mergeOperator, HistoryPredicate historyPredicate,
                                   bool deltaFilterMode)
    : comparator(std::move(comparator)),
      memtables(std::move(memtables)),
      treeSnapshot(std::move(treeSnapshot)),
      readSnapshot(std::move(readSnapshot)),
      bound(this->readSnapshot->bound),
      stats(stats),
      mergeOperator(std::move(mergeOperator)),
      historyPredicate(std::move(historyPredicate)),
      deltaFilterMode(deltaFilterMode),
      keyOnly(this->comparator),
      versionOrder(KeyVersionCompare(this->comparator)) {}

SnapshotIterator::~SnapshotIterator() {
  if (merge) foldReaderStats();
}

// The merge's counters are cumulative: the tree gets what they gained since
// the last fold.
void SnapshotIterator::foldReaderStats() {
  const ReaderStats rs = merge->GetReaderStats();
  const ReaderStats gained = rs - folded;
  folded = rs;
  std::unique_lock<std::shared_mutex> g(stats->iterateReaderLock);
  stats->IterateReader += gained;
}

// The sources and the merge over them are made at the first positioning
// and kept: a seek repositions the merge, and each source keeps its file
// handle and the index blocks it holds.
void SnapshotIterator::reposition() {
  if (merge) {
    foldReaderStats();
    cursor = KVReaderCursor();
    reader->Reset();
    return;
  }
  makeSources();
  merge = std::make_unique<MergeIterator>(KeyVersionCompare(comparator));
  for (const auto& source : sources) merge->AddIteratorNoOwn(source.get());
  LSMTreeCounters* s = stats;
  reader = std::make_unique<KVReader>(merge.get(), KeyOnlyCompare(comparator), nullptr,
                                      [s](int64_t delta) { s->BufferMemUsed.fetch_add(delta); });
}

void SnapshotIterator::countSkipped(uint64_t n) {
  if (n == 0) return;
  stats->NumIteratorItemsSkipped.fetch_add(n);
  if (seeking) stats->NumIteratorItemsSkippedSeek.fetch_add(n);
}

void SnapshotIterator::makeSources() {
  // Hides deltas, except those the history predicate rejects.
  const HistoryPredicate& history = historyPredicate;
  auto hideDelta = [history](const Slice& key, const Slice& value) {
    if (key.empty() || static_cast<Operation>(key[key.size() - 1]) != Operation::Delta) {
      return false;
    }
    return !history || history(IOBuf::WrapBufferAsValue(value.data(), value.size()));
  };
  auto add = [&](std::unique_ptr<Iterator> it, bool filtered, SourceProbe probe) {
    // A seek reads and caches like a point read; a walk on from there
    // leaves the block cache as it finds it.
    it->SetCachingMode(Iterator::CachePositioning);
    it->SetSequentialReads();
    if (filtered) it = std::make_unique<IteratorWithFilter>(std::move(it), hideDelta);
    sources.push_back(std::move(it));
    probes.push_back(std::move(probe));
  };

  for (const auto& mt : memtables) {
    add(mt->NewIterator(), deltaFilterMode, SourceProbe{mt.get(), nullptr, {}});
  }

  const bool upperLevels = !deltaFilterMode || historyPredicate != nullptr;
  const int levels = treeSnapshot->NumLevels();
  for (int level = 0; level < levels; level++) {
    TreeSnapshot::TableList tables = treeSnapshot->GetLevelTables(level);
    if (tables.empty()) continue;
    const bool last = level == levels - 1;
    if (!last && !upperLevels) continue;
    const bool filtered = deltaFilterMode && !last;
    if (level == 0) {
      for (const auto& t : tables)
        add(t->NewIterator(), filtered, SourceProbe{nullptr, t.get(), {}});
    } else {
      SourceProbe probe{nullptr, nullptr, tables};
      add(std::make_unique<JoinIterator>(std::move(tables), KeyVersionCompare(comparator)),
          filtered, std::move(probe));
    }
  }

  // Sources were added oldest first within memtables and level 0.
  newestFirst.clear();
  for (size_t i = sources.size(); i-- > 0;) {
    if (probes[i].memtable != nullptr) newestFirst.push_back(i);
  }
  for (size_t i = sources.size(); i-- > 0;) {
    if (probes[i].table != nullptr) newestFirst.push_back(i);
  }
  for (size_t i = 0; i < sources.size(); ++i) {
    if (probes[i].memtable == nullptr && probes[i].table == nullptr) newestFirst.push_back(i);
  }
}

bool SnapshotIterator::tableMayHold(Table& table, const Slice& probe,
                                    std::optional<uint32_t>& hash) const {
  if (keyOnly(table.GetMinKey(), probe) > 0 || keyOnly(probe, table.GetMaxKey()) > 0) return false;
  if (!keyHash) return true;
  if (!hash) hash = keyHash(probe);
  bool mayExist = true;
  // A filter that cannot be read leaves the table to its iterator, which
  // reports the error.
  if (!table.KeyMayExist(*hash, mayExist, nullptr, true).ok()) return true;
  return mayExist;
}

bool SnapshotIterator::mayHold(size_t i, const Slice& userKey, const Slice& probe,
                               std::optional<uint64_t>& memtableHash,
                               std::optional<uint32_t>& tableHash) const {
  const SourceProbe& p = probes[i];
  if (p.memtable != nullptr) {
    if (p.memtable->List().Empty()) return false;
    if (!memtableHash) memtableHash = MemtableKeyFilter::Hash(userKey);
    return p.memtable->MayContain(*memtableHash);
  }
  if (p.table != nullptr) return tableMayHold(*p.table, probe, tableHash);
  // The level's walk starts in the first table that ends at or after the
  // probe, as the join iterator's seek does.
  const auto at = static_cast<size_t>(FindTableForKey(p.levelTables, probe, versionOrder));
  return at < p.levelTables.size() && tableMayHold(*p.levelTables[at], probe, tableHash);
}

void SnapshotIterator::SeekToFirst() {
  reposition();
  merge->SeekToFirst();
  advance();
}

void SnapshotIterator::Seek(const Slice& userKey) {
  seeking = true;
  reposition();
  const Slice probe = EncodeMVCCKey(seekKey, userKey, bound, Operation::Seek);
  defer.assign(sources.size(), true);
  merge->SeekDeferring(probe, defer);
  std::optional<uint64_t> memtableHash;
  std::optional<uint32_t> tableHash;
  for (const size_t i : newestFirst) {
    if (!mayHold(i, userKey, probe, memtableHash, tableHash)) continue;
    const Iterator* source = merge->PositionDeferredChild(i);
    if (merge->status().code() > Status::OkDocNotFound) break;
    // Its first version of userKey is the newest the snapshot sees: an
    // older source holds only older ones, which the merge orders after it.
    if (sourcesByAge && source->Valid() && comparator(UserKeyOf(source->Key()), userKey) == 0) {
      break;
    }
  }
  // The sources left out hold nothing of userKey before the version the
  // merge starts with, so they can wait only while the merge starts with it.
  if (!merge->Valid() || comparator(UserKeyOf(merge->Key()), userKey) != 0) {
    merge->PositionDeferred();
  }
  advance();
  seeking = false;
}

void SnapshotIterator::Next() {
  HD_EXPECTS(valid);
  advance();
}

Slice SnapshotIterator::Key() const { return UserKeyOf(currentKey); }

Slice SnapshotIterator::Value() const {
  HD_EXPECTS(!currentValue.isChained());
  return Slice(reinterpret_cast<const char*>(currentValue.data()), currentValue.length());
}

Status SnapshotIterator::status() const { return merge ? merge->status() : Status(); }

void SnapshotIterator::advance() {
  valid = false;
  while (merge->Valid()) {
    // The rest of the previous user key's versions.
    if (cursor.Valid()) countSkipped(cursor.SkipRest());
    if (!merge->Valid()) break;

    const lsm::MVCCKey k = lsm::MVCCKey::Decode(merge->Key());
    if (k.seqno > bound) {
      countSkipped(1);
      merge->Next();
      continue;
    }
    cursor = KVReaderCursor(*reader);
    if (!cursor.Valid()) continue;
    switch (static_cast<Operation>(k.op)) {
      case Operation::Update:
        currentKey = cursor.Key();
        currentValue = cursor.ValueBuf();
        valid = true;
        stats->NumIteratorItemsRead.fetch_add(1);
        return;
      case Operation::Delete:
        countSkipped(1);
        break;
      case Operation::Delta:
        if (mergeDeltas()) return;
        break;
      default:
        break;
    }
  }
}

bool SnapshotIterator::mergeDeltas() {
  if (!mergeOperator) throw std::runtime_error("merge operator not found");
  seekKey.Reset();
  seekKey.Append(cursor.Key());
  deltaValues.clear();

  IOBuf base;
  uint64_t deltas = 0;
  while (cursor.Valid()) {
    const Slice key = cursor.Key();
    const auto op = static_cast<Operation>(lsm::MVCCKey::Decode(key).op);
    if (key.empty() || op == Operation::Update) {
      base = cursor.ValueBuf();
      countSkipped(1);
      break;
    }
    if (op == Operation::Delete) {
      countSkipped(1);
      break;
    }
    if (op != Operation::Delta) throw std::invalid_argument("invalid kv operation");
    deltaValues.push_back(cursor.Value().ToString());
    deltas++;
    cursor.Next();
  }
  countSkipped(deltas);

  operands.clear();
  for (const std::string& d : deltaValues) operands.emplace_back(d);
  mergeScratch.clear();
  bool isDelta = true;
  IOBuf result;
  const bool noItem = mergeOperator(operands, &base, mergeScratch, &result, &isDelta);
  if (noItem || isDelta) return false;
  currentKey = Slice(seekKey.Data(), seekKey.Used());
  currentValue = std::move(result);
  valid = true;
  return true;
}

}  // namespace larch
