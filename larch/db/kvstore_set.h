#pragma once

// The engine's table of KV stores, one slot per vbucket id, and the only
// owner of record of the stores: a slot holds its store by shared pointer,
// readers and writers take further references through Get and
// GetKVStoreList. The set refuses stale revisions, installs, opens, mounts
// and destroys stores, removes the directories of destroyed stores once
// their last reference is gone (on the heartbeat), keeps the counters of
// destroyed stores, and reports the oldest WAL offset any store still needs.
//
// Locks: the set mutex before a slot mutex; a store's destroy callback
// (under its destroyCallbackMutex) takes cleanupMutex. The set mutex is
// never held across the shutdown of a replaced or destroyed store, except
// by ShutdownAll. Get takes only the slot mutex.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "db/larch_config.h"
#include "kvstore/kvstore.h"
#include "statistics/kvstore_stats.h"
#include "util/logger.h"
#include "util/status.h"
#include "wal/wal_offset.h"

namespace larch {

class WAL;

class KVStoreSet {
 public:
  using KVStoreFactory = std::function<std::shared_ptr<KVStore>()>;
  // Makes a new initializing store of the vbid and revision.
  using KVStoreMaker = std::function<std::shared_ptr<KVStore>(uint16_t vbid, uint32_t revision)>;

  // `config` and `logger` outlive the set. The slot count is
  // config.MaxKVStores, read once here.
  KVStoreSet(const Larch::Config& config, Logger& logger);
  // ShutdownAll(false, nullptr), then releases the slots.
  ~KVStoreSet();
  KVStoreSet(const KVStoreSet&) = delete;
  KVStoreSet& operator=(const KVStoreSet&) = delete;

  // The opened or paused store of `vbid`; empty for an id out of range, a
  // free slot and an initializing or shut-down store.
  std::shared_ptr<KVStore> Get(uint16_t vbid) const;
  // The opened or paused stores, in the order their ids first filled a slot.
  std::vector<std::shared_ptr<KVStore>> GetKVStoreList() const;
  // The same list into `out`, whose storage is reused.
  void GetKVStoreList(std::vector<std::shared_ptr<KVStore>>& out) const;
  bool HasNoKVStores() const;
  // The smallest non-zero replay offset of the listed stores; the WAL's
  // synced position when there are none ({0, 0} without a WAL).
  WALOffset GetOldestWALOffset(const WAL* wal) const;
  // Bytes of the slot array.
  uint64_t GetMemoryUsed() const;

  // Installs the factory's store, which must be initializing, in the slot of
  // its vbid. A store already there is replaced when the new revision is
  // above the slot's last opened one, or equal to it while the slot's store
  // is still initializing (its Open failed). A replaced store of a lower
  // revision is marked destroyed and shut down, its directory removed once
  // its last reference is gone; one of the same revision is only let go, its
  // files left for the new store. REQUIRES: callers serialise NewKVStore,
  // OpenKVStore, MountKVStore and DestroyKVStore of one vbid, and nothing
  // else holds an initializing store.
  Status NewKVStore(const KVStoreFactory& factory);
  // Opens (or mounts) the initializing store of the slot. The slot's last
  // opened revision becomes the store's before Open runs, so a failed Open
  // leaves an initializing store that only a NewKVStore of the same or a
  // higher revision replaces. When the Open of a mounted store fails, a
  // store that `remake` makes of the same revision replaces it, over the
  // directory the failed Open left mounted, for a retry of the same open.
  Status OpenKVStore(uint16_t vbid, WAL* wal,
                     const std::optional<Larch::CreateUsingMountConfig>& mountConfig,
                     const KVStoreMaker& remake = nullptr);
  Status MountKVStore(uint16_t vbid, const Larch::KVStoreMountConfig& mountConfig);
  // Takes the store of exactly `revision` out of its slot and destroys it;
  // a slot holding another revision is left alone (OK). When marking the
  // directory fails the store stays and the destroy is retried on the
  // heartbeat (OK).
  Status DestroyKVStore(uint16_t vbid, uint32_t revision);
  // The heartbeat's part: retries failed destroys, then removes the
  // directories of destroyed stores whose last reference is gone, and the
  // emptied "kvstore-<vbid>" directory of a free slot.
  void ProcessPendingKVStoreCleanup();
  // Shuts every store down and frees every slot; with a WAL, a store with
  // less than ShutdownCheckpointThreshold WAL bytes beyond its replay offset
  // gets no checkpoint. Nothing is removed from disk.
  void ShutdownAll(bool checkpoint, WAL* wal);
  // The summed counters of the stores destroyed after they had been opened.
  KVStoreStats GetStats() const;

 private:
  struct KVStoreSlot {
    mutable std::mutex mutex;
    std::shared_ptr<KVStore> kvstore;  // guarded by mutex
    int64_t highRev = -1;              // guarded by mutex
  };
  using SlotResult = std::pair<Status, std::shared_ptr<KVStore>>;
  struct StoreId {
    uint16_t vbid;
    uint32_t revision;
  };

  Status checkKVStoreID(uint16_t vbid, const char* operation) const;
  SlotResult swapKVStore(KVStoreSlot& slot, std::shared_ptr<KVStore> newKVStore);
  SlotResult getInitializingKVStore(KVStoreSlot& slot);
  // Shuts the store down, keeps its counters when it had been opened, and
  // queues its directory for removal once its last reference is gone.
  Status shutdownAndDestroyKVStore(std::shared_ptr<KVStore> kvstore);
  std::string revisionDirPath(uint16_t vbid, uint32_t revision) const;

  // Shared with the destroy callbacks of stores that may outlive the set.
  struct CleanupLists {
    std::mutex mutex;                      // the cleanup mutex
    std::vector<StoreId> pendingDestroys;  // guarded by mutex
    std::vector<StoreId> pendingRemovals;  // guarded by mutex
  };

  const std::shared_ptr<CleanupLists> cleanup;
  const size_t numSlots;
  std::unique_ptr<KVStoreSlot[]> slots;
  KVStoreStats destroyedStats;  // guarded by destroyedStatsLock
  mutable std::shared_mutex destroyedStatsLock;
  const Larch::Config* config;
  Logger* logger;
  mutable std::mutex mutex;
  std::vector<uint16_t> kvstoreIDs;  // guarded by mutex
};

}  // namespace larch
