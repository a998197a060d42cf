// Point reads and prefix scans of a tree.
#include <optional>
#include <unordered_set>

#include <boost/container/small_vector.hpp>

#include <fmt/format.h>

#include "lsm/key_functions.h"
#include "lsm/lsm_tree.h"
#include "lsm/memtable/memtable.h"
#include "lsm/memtable/memtable_iterator.h"
#include "lsm/mvcc/mvcc_key.h"
#include "platform/precondition.h"

namespace larch {

namespace {

// Counts whether the table's bloom filter answers from memory.
void CountBloomResidency(Table& table, LSMTreeCounters& stats) {
  if (table.GetBloomFilterMemUsed() != 0) {
    stats.NBloomFilterCacheHits.fetch_add(1);
  } else if (table.GetBloomFilterSize() != 0) {
    stats.NBloomFilterCacheMisses.fetch_add(1);
  }
}

}  // namespace

int64_t LSMTree::currentBound() const {
  // The counter first: a record counted in it was added after its
  // transaction published its first number.
  const int64_t counter = nextSeqno.load();
  return std::min(counter, openTxnSeqno.load());
}

LSMTree::ReadView LSMTree::readView(const std::shared_ptr<Snapshot>& snapshot) const {
  ReadView v;
  if (snapshot && snapshot->treeSnapshot) {
    v.memtables = snapshot->memtables;
    v.treeSnapshot = snapshot->treeSnapshot;
  } else {
    std::lock_guard<std::mutex> l(treeMutex);
    v.memtables = memtables;
    v.treeSnapshot = treeSnapshot;
  }
  v.bound = snapshot ? snapshot->bound : currentBound();
  return v;
}

Status LSMTree::Get(const Slice& key, const std::shared_ptr<Snapshot>& snapshot,
                    LookupBuffer& buffer, Slice& value, bool resolveDeltas,
                    ReaderStats* readerStats, Iterator::CachingMode mode, ReadPurpose purpose) {
  // A snapshot's memtables and tables never change: read them in place
  // rather than copying the list and its references for every lookup.
  if (snapshot && snapshot->treeSnapshot) {
    return getFrom(key, snapshot->memtables, snapshot->treeSnapshot, snapshot->bound, buffer, value,
                   resolveDeltas, readerStats, mode, nullptr, purpose);
  }
  const ReadView own = readView(snapshot);
  return getFrom(key, own.memtables, own.treeSnapshot, own.bound, buffer, value, resolveDeltas,
                 readerStats, mode, nullptr, purpose);
}

Status LSMTree::Get(const Slice& key, const std::shared_ptr<Snapshot>& snapshot,
                    TableIterators& iterators, LookupBuffer& buffer, Slice& value,
                    bool resolveDeltas, Iterator::CachingMode mode, ReadPurpose purpose) {
  if (!snapshot || !snapshot->treeSnapshot) {
    return Get(key, snapshot, buffer, value, resolveDeltas, nullptr, mode, purpose);
  }
  return getFrom(key, snapshot->memtables, snapshot->treeSnapshot, snapshot->bound, buffer, value,
                 resolveDeltas, nullptr, mode, &iterators, purpose);
}

Status LSMTree::Get(const Slice& key, const ReadView& view, LookupBuffer& buffer, Slice& value,
                    bool resolveDeltas, ReaderStats* readerStats) {
  return getFrom(key, view.memtables, view.treeSnapshot, view.bound, buffer, value, resolveDeltas,
                 readerStats);
}

Status LSMTree::getFrom(const Slice& key, const MemtableList& memtables,
                        const std::shared_ptr<TreeSnapshot>& treeSnapshot, int64_t bound,
                        LookupBuffer& buffer, Slice& value, bool resolveDeltas,
                        ReaderStats* readerStats, Iterator::CachingMode mode,
                        TableIterators* iterators, ReadPurpose purpose) {
  HD_EXPECTS(!cfg.EnableKeyPrefixMode);
  value = Slice();
  stats.NItemsGet.fetch_add(1);
  buffer.Init(keyCompare, cfg.DeltaMergeFn, resolveDeltas);
  buffer.SetLookupKey(key, bound);
  const Slice lookupKey = buffer.GetLookupKey();

  ReaderStats total;
  Status s;
  bool found = false;
  // Hashed once, at the first memtable that holds records.
  std::optional<uint64_t> keyHash;
  for (auto m = memtables.rbegin(); m != memtables.rend() && !found; ++m) {
    // An empty skip list, or one that never held the key, has nothing to
    // seek: spare the iterator.
    if ((*m)->List().Empty()) continue;
    if (!keyHash) keyHash = MemtableKeyFilter::Hash(key);
    if (!(*m)->MayContain(*keyHash)) continue;
    // On the stack: a point read should not allocate per memtable.
    MemtableIterator it(m->get());
    it.Seek(lookupKey);
    ReaderStats rs;
    s = buffer.Collect(it, found, rs);
    total += rs;
    if (!s.ok()) break;
  }
  bool reachedTables = false;
  if (s.ok() && !found && treeSnapshot) {
    reachedTables = true;
    const uint32_t hash = sstableConfig.keyHash(lookupKey);
    auto visit = [&](Table& table) {
      CountBloomResidency(table, stats);
      bool mayExist = true;
      ReaderStats scratch;
      s = table.KeyMayExist(hash, mayExist, &scratch, true);
      total += scratch;
      if (!s.ok()) return true;
      if (!mayExist) {
        stats.NBloomFilterHits.fetch_add(1);
        return false;
      }
      ReaderStats rs;
      if (iterators != nullptr) {
        Iterator& it = iterators->For(table);
        const ReaderStats before = it.GetReaderStats();
        // A kept iterator may have served a read of another mode.
        it.SetCachingMode(mode);
        it.SeekForPointRead(lookupKey);
        s = buffer.Collect(it, found, rs, &before);
      } else {
        auto collect = [&](Iterator& it) { return buffer.Collect(it, found, rs); };
        // By reference, as below: no allocation for the call.
        s = table.PointRead(lookupKey, mode, std::cref(collect));
      }
      if (s.ok() && !found && table.HasBloomFilter()) stats.NBloomFilterMisses.fetch_add(1);
      total += rs;
      return found || !s.ok();
    };
    // The tables that may hold the key first, each filter's first probes
    // starting to load as it is found, then the visits in that order: the
    // filters' misses overlap instead of coming one table after the other.
    boost::container::small_vector<Table*, 32> candidates;
    auto gather = [&](Table& table) {
      table.PrefetchFilter(hash);
      candidates.push_back(&table);
      return false;
    };
    // By reference: the visitor fits the function's inline storage, so no
    // allocation per lookup.
    treeSnapshot->GetTablesForKey(lookupKey, std::ref(gather), cfg.EnableLSD, &keyCompare);
    for (Table* table : candidates) {
      if (visit(*table)) break;
    }
  }
  addReaderStats(total, purpose);
  if (readerStats != nullptr) *readerStats += total;
  if (reachedTables) {
    stats.NGetBlockCacheHits.fetch_add(total.NBlockCacheHits);
    stats.NGetBlockCacheMisses.fetch_add(total.NBlockCacheMisses);
  }
  if (!s.ok()) return s;
  if (buffer.GetValue(value)) return Status();
  value = Slice();
  return Status(Status::OkDocNotFound, "");
}

// Speeds up a key-order scan's window of value reads: their device reads overlap.
void LSMTree::ReadAheadFor(const Slice& key, const std::shared_ptr<Snapshot>& snapshot,
                           LookupBuffer& scratch) {
  HD_EXPECTS(!cfg.EnableKeyPrefixMode);
  ReadView view;
  if (snapshot && snapshot->treeSnapshot) {
    view.treeSnapshot = snapshot->treeSnapshot;
    view.bound = snapshot->bound;
  } else {
    view = readView(snapshot);
  }
  if (!view.treeSnapshot) return;
  const Slice lookupKey = scratch.GetEncodedKey(key, view.bound);
  const uint32_t hash = sstableConfig.keyHash(lookupKey);
  auto hint = [&](Table& table) {
    bool mayExist = true;
    ReaderStats scratchStats;
    if (table.KeyMayExist(hash, mayExist, &scratchStats, true).ok() && mayExist) {
      table.ReadAheadFor(lookupKey);
    }
    return false;
  };
  view.treeSnapshot->GetTablesForKey(lookupKey, std::ref(hint), cfg.EnableLSD, &keyCompare);
}

bool LSMTree::KeyMayExist(const Slice& key, bool loadBloomFilters) {
  HD_EXPECTS(!cfg.EnableKeyPrefixMode);
  const ReadView view = readView(nullptr);
  LookupBuffer buffer;
  buffer.Init(keyCompare, nullptr, false);
  buffer.SetLookupKey(key, view.bound);
  const Slice lookupKey = buffer.GetLookupKey();
  const uint64_t keyHash = MemtableKeyFilter::Hash(key);
  for (auto m = view.memtables.rbegin(); m != view.memtables.rend(); ++m) {
    if (!(*m)->MayContain(keyHash)) continue;
    std::unique_ptr<Iterator> it = (*m)->NewIterator();
    it->Seek(lookupKey);
    bool found = false;
    ReaderStats rs;
    if (!buffer.Collect(*it, found, rs).ok() || found) return true;
  }
  if (!view.treeSnapshot) return false;
  const uint32_t hash = sstableConfig.keyHash(lookupKey);
  bool answer = false;
  view.treeSnapshot->GetTablesForKey(
      lookupKey,
      [&](Table& table) {
        CountBloomResidency(table, stats);
        bool mayExist = true;
        ReaderStats scratch;
        (void)table.KeyMayExist(hash, mayExist, &scratch, loadBloomFilters);
        answer = mayExist;
        return mayExist;
      },
      false, &keyCompare);
  return answer;
}

Status LSMTree::GetByPrefix(const Slice& prefix, const std::shared_ptr<Snapshot>& snapshot,
                            LookupBuffer& buffer, const PrefixCallback& callback) {
  if (!cfg.EnableKeyPrefixMode) {
    return Status(Status::Invalid, "GetByPrefix API can only invoked in the keyprefix mode");
  }
  if (prefix.size() != cfg.KeyPrefixSize) {
    return Status(Status::Invalid, fmt::format("Expected key prefix len:{}, got {}",
                                               cfg.KeyPrefixSize, prefix.size()));
  }
  stats.NItemsGet.fetch_add(1);
  const ReadView view = readView(snapshot);
  const Slice encoded = buffer.GetEncodedKey(prefix, view.bound);
  const uint32_t hash = sstableConfig.keyHash(encoded);
  ReaderStats total;
  std::unordered_set<std::string> met;

  // Scans one source from its position; true when the callback asked to stop.
  auto scan = [&](Iterator& it) {
    for (; it.Valid(); it.Next()) {
      const Slice key = it.Key();
      const lsm::MVCCKey k = lsm::MVCCKey::Decode(key);
      if (PrefixCompare(k.userKey, prefix) != 0) break;
      // Versions newer than the read are not part of it.
      if (k.seqno > view.bound) continue;
      const Slice rest(k.userKey.data() + prefix.size(), k.userKey.size() - prefix.size());
      std::string remainder = rest.ToString();
      if (met.count(remainder) != 0) continue;
      bool stop = false;
      if (k.op != static_cast<uint8_t>(Operation::Delete)) {
        const Slice r = buffer.CopyToArena(rest);
        const Slice v = buffer.CopyToArena(it.Value());
        stop = callback(r, v);
      }
      met.insert(std::move(remainder));
      if (stop) return true;
    }
    return false;
  };

  Status s;
  for (auto m = view.memtables.rbegin(); m != view.memtables.rend(); ++m) {
    std::unique_ptr<Iterator> it = (*m)->NewIterator();
    it->Seek(encoded);
    const bool stop = scan(*it);
    s = it->status();
    if (stop) return s;
  }
  for (int level = 0; s.ok() && view.treeSnapshot && level < view.treeSnapshot->NumLevels();
       level++) {
    KeyComparator cmp = prefixCompare;
    for (const auto& table : view.treeSnapshot->GetTables(level, encoded, encoded, -1, cmp)) {
      CountBloomResidency(*table, stats);
      bool mayExist = true;
      ReaderStats scratch;
      (void)table->KeyMayExist(hash, mayExist, &scratch, true);
      if (!mayExist) {
        stats.NBloomFilterHits.fetch_add(1);
        continue;
      }
      std::unique_ptr<Iterator> it = table->NewIterator();
      it->SeekForPointRead(encoded);
      if (!it->Valid()) {
        if (table->HasBloomFilter()) stats.NBloomFilterMisses.fetch_add(1);
        continue;
      }
      const bool stop = scan(*it);
      s = it->status();
      total += it->GetReaderStats();
      if (stop) {
        addReaderStats(total);
        stats.NGetBlockCacheHits.fetch_add(total.NBlockCacheHits);
        stats.NGetBlockCacheMisses.fetch_add(total.NBlockCacheMisses);
        return s;
      }
    }
  }
  addReaderStats(total);
  stats.NGetBlockCacheHits.fetch_add(total.NBlockCacheHits);
  stats.NGetBlockCacheMisses.fetch_add(total.NBlockCacheMisses);
  return s;
}

}  // namespace larch
