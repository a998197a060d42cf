#pragma once

// The engine implementation behind Larch: here its write entry and what the
// entry stands on, the KV-store set, the store factory, the write-cache
// limit and the writer's throttle. The engine's lifecycle completes it.
//
// Host threads may write concurrently: batches for one store are serialised
// inside the store, batches for different stores run in parallel.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "db/kvstore_config.h"
#include "db/kvstore_set.h"
#include "db/larch_config.h"
#include "kvstore/kvstore.h"
#include "util/logger.h"
#include "util/status.h"
#include "util/wait_group.h"

namespace larch {

class WAL;
struct LarchHistogramStats;

class Larch::Impl {
 public:
  using UpdateStatusCallback = KVStore::UpdateStatusCallback;
  using PostWriteDocsCallback = KVStore::PostWriteDocsCallback;
  using DocTransformCallback = KVStore::DocTransformCallback;

  static constexpr uint64_t kInitialWriteCacheLimit = 4 * kMiB;

  // `config` is copied. `wal` (null for an engine without one) and
  // `histograms` (may be null) outlive the engine. `services` is the
  // template of what each new store is given; the engine fills in its own
  // wait groups, histograms and the WAL position.
  Impl(const Config& config, WAL* wal, LarchHistogramStats* histograms,
       KVStoreConfig::EngineServices services = {});
  // Shuts every store down and waits until the last reference to each is
  // gone.
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Writes one batch to the store of `vbid` at `kvsRevision`, creating or
  // recreating it first when the set holds no open store of that revision;
  // then throttles the writer, whatever the outcome. ReadOnly "WriteDocs
  // cannot be invoked in read only mode" in a read-only engine. With
  // EnableWriteCacheCapacityCheck, a batch the write cache has no room for is
  // committed memory-optimised.
  Status WriteDocs(uint16_t vbid, const std::vector<WriteOperation>& docs, uint32_t kvsRevision,
                   UpdateStatusCallback updateStatusCallback,
                   PostWriteDocsCallback postWriteDocsCallback,
                   DocTransformCallback docTransformCallback, HistoryMode historyMode);
  // Whether the batch's charge (value + 2 * (key + meta) of each Upsert and
  // Insert) fits under the write-cache limit beside what the cache holds.
  bool writeCacheHasCapacity(const std::vector<WriteOperation>& docs) const;
  // Memtable memory of all stores; read without a lock, so a sum of values
  // read one after the other.
  uint64_t MemoryUsedWriteCache() const;
  uint64_t GetWriteCacheLimit() const { return writeCacheLimit.load(); }
  void SetWriteCacheLimit(uint64_t bytes) { writeCacheLimit.store(bytes); }

  // Creates or reopens the store of (vbid, revision) through the set; on
  // codes 0 and 1 the open store is left in `out`.
  Status createKVStore(uint16_t vbid, uint32_t revision, std::shared_ptr<KVStore>& out,
                       const std::optional<CreateUsingMountConfig>& mountConfig);
  // InvalidKVStore "KVStore ID:<vbid> is invalid" without an open store.
  std::pair<Status, std::shared_ptr<KVStore>> GetKVStore(uint16_t vbid) const;
  // Returns `s`; Invalid and Corruption are logged as fatal first.
  Status checkStatus(const Status& s) const;
  // Run after every write batch: once per WriteCacheThrottleStep of logged
  // WAL bytes (claimed by one writer), flushes the largest write cache not
  // being flushed, or waits for a running flush, until the write cache is
  // back under its limit or no flush can free more.
  void tryThrottleForWriteCache();
  // Deletes the WAL segments below the oldest offset any store needs.
  Status tryWALTrim(bool rollOver);

  // Once per Open, before any host call: removes obsolete revisions, opens
  // every store found (or those of KVStoresToRecover), replays the logged
  // transactions they have not persisted, and cuts the log after the last
  // complete one. A segment cut short that later segments follow is
  // Corruption and nothing is cut.
  Status recovery();
  // Where damage in the last segment hid valid transactions that recovery
  // dropped with the cut; {0, 0} when it hid none.
  WALOffset GetRecoveryDataAfterDamage() const { return recoveryDataAfterDamage; }

  KVStoreSet& GetKVStoreSet() { return *kvstoreSet; }
  WaitGroup& GetFlushWaitGroup() { return flushWg; }

 private:
  std::shared_ptr<KVStore> makeKVStore(uint16_t vbid, uint32_t revision);

  const Config config;
  WAL* const wal;
  LarchHistogramStats* const histograms;
  const KVStoreConfig::EngineServices services;
  std::unique_ptr<Logger> logger;
  const bool readOnly;
  WaitGroup kvstoreShutdownWg{"kvstoreShutdownWg"};
  WaitGroup flushWg{"flushWg"};
  std::atomic<uint64_t> writeCacheLimit{kInitialWriteCacheLimit};
  // The WAL's logged bytes when the last throttle pass was claimed.
  std::atomic<uint64_t> lastThrottleWALBytes{0};
  std::unique_ptr<KVStoreSet> kvstoreSet;
  WALOffset recoveryDataAfterDamage;
};

}  // namespace larch
