#pragma once

// What the engine statistics read of the rest of the engine: the facade,
// its KV-store set, the KV stores and the write-ahead log implement this
// narrow interface, so that the statistics sit below all of them.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "statistics/encryption_stats.h"
#include "statistics/kvstore_stats.h"
#include "statistics/wal_stats.h"
#include "util/status.h"

namespace larch {

class BlockCache;

// The configured block sizes of one KV store's trees.
struct TreeBlockSizes {
  uint64_t SeqTreeDataBlockSize = 0;
  uint64_t SeqTreeIndexBlockSize = 0;
  uint64_t SeqTreeValueBlockSize = 0;
  uint64_t KeyTreeDataBlockSize = 0;
  uint64_t KeyTreeIndexBlockSize = 0;
};

// One KV store. The caller holds it by shared reference while it asks.
class KVStoreStatsSource {
 public:
  virtual ~KVStoreStatsSource() = default;
  virtual KVStoreStats GetStats() = 0;
  // (disk size, data-size estimate).
  virtual std::pair<uint64_t, uint64_t> GetDBSizeInfo() = 0;
  virtual TreeBlockSizes GetTreeBlockSizes() = 0;
};

// The facade's configuration values, memory-control figures and counters,
// read once per gathering.
struct EngineFigures {
  // Configuration (not persisted): the statistics period.
  int64_t StatsPeriodMs = 30000;
  bool EnableBlockCache = false;
  bool EnableDataBlockCaching = false;
  uint64_t LSMNumMemtables = 0;
  uint64_t MemoryQuota = 0;
  uint64_t MemoryQuotaLowWaterMark = 0;
  uint64_t WriteCacheLimitPerMemtable = 0;
  uint64_t BloomFilterMemoryQuota = 0;
  uint64_t NActivePurgers = 0;
  uint64_t NPurgerRuns = 0;
  uint64_t NDropEncryptionKeysCompacts = 0;
  // Read snapshots handed out and not yet released.
  uint64_t NumActiveSnapshots = 0;
  // Bytes of "config.json" as measured at open.
  uint64_t ConfigFileSize = 0;
  // The flush wait group's count.
  int64_t FlushWaitGroupCounter = 0;
};

// Every method may be called from any thread; each takes the locks of what
// it reads, one at a time, and none of them may call back into the
// statistics.
class StatsSource {
 public:
  using KVStoreRef = std::shared_ptr<KVStoreStatsSource>;

  virtual ~StatsSource() = default;
  virtual EngineFigures GetEngineFigures() = 0;
  // The vbids of all KV stores, in the KV-store set's order.
  virtual std::vector<uint16_t> GetKVStoreList() = 0;
  // A status code below 2 comes with a usable store; any other (e.g.
  // InvalidKVStore "KVStore ID:<vbid> is invalid") with none.
  virtual std::pair<Status, KVStoreRef> GetKVStore(uint16_t vbid) = 0;
  // The open stores of the KV-store set, in its order.
  virtual std::vector<KVStoreRef> GetOpenKVStores() = 0;
  // The counters the set retains of stores that have left it.
  virtual KVStoreStats GetRetainedStats() = 0;
  // Text form of the oldest WAL offset any store still needs.
  virtual std::string GetReplayWALOffset() = 0;
  // Bytes of the set's slot table.
  virtual uint64_t GetKVStoreSetMemoryUsed() = 0;
  // Without a WAL the three WAL calls are not made.
  virtual bool HasWAL() = 0;
  virtual void GetWALStats(WALStats& stats) = 0;
  virtual uint64_t GetWALTotalMemUsed() = 0;
  virtual uint64_t GetWALMemUsed() = 0;
  // Null when the engine has none.
  virtual BlockCache* GetBlockCache() = 0;
  // Tasks queued in the pool's flusher and compactor queues; zero without
  // a pool (read-only, or not open). No reference to the pool escapes, so
  // a getter never holds the pool that Close releases.
  struct QueuedTasks {
    uint64_t Flusher = 0;
    uint64_t Compactor = 0;
  };
  virtual QueuedTasks GetQueuedTasks() = 0;
  // The encryption manager's AddStats.
  virtual void AddEncryptionStats(EncryptionStats& stats) = 0;
};

}  // namespace larch
