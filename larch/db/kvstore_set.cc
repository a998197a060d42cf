#include "db/kvstore_set.h"

#include <algorithm>

#include <fmt/format.h>

#include "db/dir_util.h"
#include "platform/precondition.h"
#include "util/utils.h"
#include "wal/wal.h"

namespace larch {

KVStoreSet::KVStoreSet(const Larch::Config& cfg, Logger& log)
    : cleanup(std::make_shared<CleanupLists>()),
      numSlots(cfg.MaxKVStores),
      slots(std::make_unique<KVStoreSlot[]>(numSlots)),
      config(&cfg),
      logger(&log) {}

KVStoreSet::~KVStoreSet() {
  ShutdownAll(false, nullptr);
  slots.reset();
}

Status KVStoreSet::checkKVStoreID(uint16_t vbid, const char* operation) const {
  if (vbid < numSlots) return Status();
  return Status(Status::InvalidKVStore,
                fmt::format("{}: KVStore ID:{} cannot be greater than or equal to MaxKVStores:{}",
                            operation, vbid, numSlots));
}

std::string KVStoreSet::revisionDirPath(uint16_t vbid, uint32_t revision) const {
  return KVStoreRevisionDirPath(config->Path, vbid, revision);
}

std::shared_ptr<KVStore> KVStoreSet::Get(uint16_t vbid) const {
  if (vbid >= numSlots) return nullptr;
  KVStoreSlot& slot = slots[vbid];
  std::lock_guard<std::mutex> g(slot.mutex);
  if (slot.kvstore == nullptr) return nullptr;
  const KVStore::State s = slot.kvstore->GetState();
  if (s != KVStore::State::Opened && s != KVStore::State::Paused) return nullptr;
  return slot.kvstore;
}

std::vector<std::shared_ptr<KVStore>> KVStoreSet::GetKVStoreList() const {
  std::vector<std::shared_ptr<KVStore>> out;
  GetKVStoreList(out);
  return out;
}

void KVStoreSet::GetKVStoreList(std::vector<std::shared_ptr<KVStore>>& out) const {
  out.clear();
  std::lock_guard<std::mutex> g(mutex);
  out.reserve(kvstoreIDs.size());
  for (uint16_t id : kvstoreIDs) {
    KVStoreSlot& slot = slots[id];
    std::lock_guard<std::mutex> sg(slot.mutex);
    if (slot.kvstore == nullptr) continue;
    const KVStore::State s = slot.kvstore->GetState();
    if (s == KVStore::State::Opened || s == KVStore::State::Paused) out.push_back(slot.kvstore);
  }
}

bool KVStoreSet::HasNoKVStores() const {
  std::lock_guard<std::mutex> g(mutex);
  return kvstoreIDs.empty();
}

WALOffset KVStoreSet::GetOldestWALOffset(const WAL* wal) const {
  std::lock_guard<std::mutex> g(mutex);
  if (kvstoreIDs.empty()) return wal != nullptr ? wal->GetSyncOffset() : WALOffset{};
  const WALOffset none{};
  WALOffset oldest;
  for (uint16_t id : kvstoreIDs) {
    std::shared_ptr<KVStore> store;
    {
      std::lock_guard<std::mutex> sg(slots[id].mutex);
      store = slots[id].kvstore;
    }
    if (store == nullptr) continue;
    const WALOffset o = store->GetReplayOffset();
    if (o == none) continue;
    if (oldest == none || o < oldest) oldest = o;
  }
  return oldest;
}

uint64_t KVStoreSet::GetMemoryUsed() const { return numSlots * sizeof(KVStoreSlot); }

KVStoreSet::SlotResult KVStoreSet::swapKVStore(KVStoreSlot& slot,
                                               std::shared_ptr<KVStore> newKVStore) {
  std::lock_guard<std::mutex> g(slot.mutex);
  if (newKVStore != nullptr) {
    const int64_t r = newKVStore->GetRevision();
    if (slot.highRev > r) {
      return {Status(Status::Invalid,
                     fmt::format("new kvstore revision < highRev newKVStore:{} highRev:{}",
                                 newKVStore->GetName(), slot.highRev)),
              nullptr};
    }
    if (slot.highRev == r && (slot.kvstore == nullptr || !slot.kvstore->IsInitializing())) {
      return {Status(Status::Invalid,
                     fmt::format("new kvstore revision == highRev but kvstore is not initializing "
                                 "newKVStore:{} highRev:{} kvstore:{}",
                                 newKVStore->GetName(), slot.highRev,
                                 slot.kvstore == nullptr
                                     ? std::string("nullptr")
                                     : std::to_string(slot.kvstore->IsInitializing() ? 1 : 0))),
              nullptr};
    }
  }
  // A store of the same revision that never opened shares its directory
  // with the new one: that directory is reopened, never marked destroyed,
  // since removing it deleted the data of a store whose open failed briefly.
  const bool sameDir =
      newKVStore != nullptr && slot.kvstore != nullptr &&
      static_cast<int64_t>(slot.kvstore->GetRevision()) == newKVStore->GetRevision();
  // The directory's mount, when its Mount succeeded, is the new store's too.
  if (sameDir && slot.kvstore->GetState() == KVStore::State::Mounted) newKVStore->MarkMounted();
  if (slot.kvstore != nullptr && !sameDir) {
    const KVStore& old = *slot.kvstore;
    Status s = KVStore::Destroy(old.GetConfig().kvstorePath, old.GetConfig().fileSystem);
    if (!s.ok()) return {s, nullptr};
  }
  std::shared_ptr<KVStore> previous = std::move(slot.kvstore);
  slot.kvstore = std::move(newKVStore);
  return {Status(), std::move(previous)};
}

Status KVStoreSet::NewKVStore(const KVStoreFactory& factory) {
  std::unique_lock<std::mutex> g(mutex);
  std::shared_ptr<KVStore> newKVStore = factory();
  HD_EXPECTS(newKVStore->IsInitializing());
  const uint16_t id = newKVStore->GetVBID();
  Status s = checkKVStoreID(id, "NewKVStore");
  if (!s.ok()) return s;
  const uint32_t newRevision = newKVStore->GetRevision();
  auto [swapped, previous] = swapKVStore(slots[id], std::move(newKVStore));
  if (!swapped.ok()) return swapped;
  if (previous != nullptr) {
    g.unlock();
    if (previous->GetRevision() == newRevision) {
      // Its Open failed: let it go and keep its files for the new store;
      // removing them would lose the data of a store whose open failed in
      // passing.
      previous->Shutdown(false, nullptr);
      HD_EXPECTS(previous.use_count() == 1);
      return Status();
    }
    return shutdownAndDestroyKVStore(std::move(previous));
  }
  if (std::find(kvstoreIDs.begin(), kvstoreIDs.end(), id) == kvstoreIDs.end()) {
    kvstoreIDs.push_back(id);
  }
  return Status();
}

KVStoreSet::SlotResult KVStoreSet::getInitializingKVStore(KVStoreSlot& slot) {
  std::lock_guard<std::mutex> g(slot.mutex);
  if (slot.kvstore == nullptr) {
    return {Status(Status::Invalid, "Cannot get initializing kvstore if kvstore is null"), nullptr};
  }
  if (!slot.kvstore->IsInitializing()) {
    return {Status(Status::Invalid, "KVStore must be in initializing state"), nullptr};
  }
  slot.highRev = slot.kvstore->GetRevision();
  return {Status(), slot.kvstore};
}

Status KVStoreSet::OpenKVStore(uint16_t vbid, WAL* wal,
                               const std::optional<Larch::CreateUsingMountConfig>& mountConfig,
                               const KVStoreMaker& remake) {
  Status s = checkKVStoreID(vbid, "OpenKVStore");
  if (!s.ok()) return s;
  auto [gs, store] = getInitializingKVStore(slots[vbid]);
  if (!gs.ok()) return gs;
  s = store->Open(wal, mountConfig);
  if (s.ok() || !mountConfig.has_value() || !remake) return s;
  // The failed store keeps the trees its Open had opened, and would refuse
  // an Open of it again: a fresh store object takes its place, so that a
  // mounted store whose first open failed can be opened again.
  const uint32_t revision = store->GetRevision();
  store.reset();
  const Status replaced = NewKVStore([&] { return remake(vbid, revision); });
  if (!replaced.ok()) {
    logger->Log(kLogWarn, "{} not made again after a failed open: {}",
                KVStoreRevisionDirName(vbid, revision), replaced.String());
  }
  return s;
}

Status KVStoreSet::MountKVStore(uint16_t vbid, const Larch::KVStoreMountConfig& mountConfig) {
  Status s = checkKVStoreID(vbid, "MountKVStore");
  if (!s.ok()) return s;
  auto [gs, store] = getInitializingKVStore(slots[vbid]);
  if (!gs.ok()) return gs;
  return store->Mount(mountConfig);
}

Status KVStoreSet::DestroyKVStore(uint16_t vbid, uint32_t revision) {
  Status s = checkKVStoreID(vbid, "DestroyKVStore");
  if (!s.ok()) return s;
  KVStoreSlot& slot = slots[vbid];
  std::unique_lock<std::mutex> g(mutex);
  std::shared_ptr<KVStore> current;
  {
    std::lock_guard<std::mutex> sg(slot.mutex);
    current = slot.kvstore;
  }
  if (current != nullptr && current->GetRevision() == revision) {
    auto [swapped, previous] = swapKVStore(slot, nullptr);
    g.unlock();
    if (swapped.ok()) {
      current.reset();
      s = shutdownAndDestroyKVStore(std::move(previous));
    } else {
      logger->Log(kLogWarn, "Unable to unlink {} due to error: {}",
                  KVStoreRevisionDirName(vbid, revision), swapped.Message());
      std::lock_guard<std::mutex> cg(cleanup->mutex);
      cleanup->pendingDestroys.push_back({vbid, revision});
    }
    g.lock();
  }
  bool free;
  {
    std::lock_guard<std::mutex> sg(slot.mutex);
    free = slot.kvstore == nullptr;
  }
  if (s.ok() && free) {
    kvstoreIDs.erase(std::remove(kvstoreIDs.begin(), kvstoreIDs.end(), vbid), kvstoreIDs.end());
  }
  return s;
}

Status KVStoreSet::shutdownAndDestroyKVStore(std::shared_ptr<KVStore> kvstore) {
  HD_EXPECTS(kvstore);
  const bool wasInitializing = kvstore->IsInitializing();
  kvstore->Shutdown(false, nullptr);
  if (!wasInitializing) {
    const KVStoreStats stats = kvstore->GetStats();
    std::unique_lock<std::shared_mutex> g(destroyedStatsLock);
    destroyedStats.AddCounters(stats);
  }
  // The pair is queued by whichever thread lets the store go last; the
  // lists outlive the set for stores that outlive it.
  kvstore->SetDestroyCallback([lists = cleanup](uint16_t id, uint32_t rev) {
    std::lock_guard<std::mutex> g(lists->mutex);
    lists->pendingRemovals.push_back({id, rev});
  });
  return Status();
}

void KVStoreSet::ProcessPendingKVStoreCleanup() {
  std::vector<StoreId> destroys;
  {
    std::lock_guard<std::mutex> g(cleanup->mutex);
    destroys.swap(cleanup->pendingDestroys);
  }
  for (const StoreId& p : destroys) (void)DestroyKVStore(p.vbid, p.revision);

  std::vector<StoreId> removals;
  {
    std::lock_guard<std::mutex> g(cleanup->mutex);
    removals.swap(cleanup->pendingRemovals);
  }
  for (const StoreId& p : removals) {
    Status s;
    // A host file system's throw fails the removal like an error: the pair
    // stays queued for the next pass.
    try {
      s = config->FileSystem.RemoveAll(revisionDirPath(p.vbid, p.revision), true);
    } catch (...) {
      s = CurrentExceptionStatus();
    }
    // A directory already gone has nothing left to remove.
    if (s.code() <= Status::OkDocNotFound || s.code() == Status::NotFound) {
      // Nor does the store's own directory stay behind empty. Under the
      // set mutex with the slot free, no store can be making a revision
      // directory in it.
      std::lock_guard<std::mutex> g(mutex);
      bool free;
      {
        std::lock_guard<std::mutex> sg(slots[p.vbid].mutex);
        free = slots[p.vbid].kvstore == nullptr;
      }
      if (!free) continue;
      s = RemoveEmptyDirectory(config->FileSystem,
                               PathJoin({config->Path, KVStoreDirName(p.vbid)}));
      if (!s.ok()) {
        logger->Log(kLogWarn, "Unable to remove {} due to error: {}", KVStoreDirName(p.vbid),
                    s.Message());
      }
      continue;
    }
    logger->Log(kLogWarn, "Unable to remove data for {} due to error: {}",
                KVStoreRevisionDirName(p.vbid, p.revision), s.Message());
    std::lock_guard<std::mutex> g(cleanup->mutex);
    cleanup->pendingRemovals.push_back(p);
  }
}

void KVStoreSet::ShutdownAll(bool checkpoint, WAL* wal) {
  std::lock_guard<std::mutex> g(mutex);
  for (size_t id = 0; id < numSlots; ++id) {
    KVStoreSlot& slot = slots[id];
    std::shared_ptr<KVStore> store;
    {
      std::lock_guard<std::mutex> sg(slot.mutex);
      store = slot.kvstore;
    }
    if (store == nullptr) continue;
    bool flag = checkpoint;
    if (wal != nullptr &&
        wal->GetBytesSince(store->GetReplayOffset()) < config->ShutdownCheckpointThreshold) {
      flag = false;
    }
    try {
      store->Shutdown(flag, wal);
    } catch (const std::exception& e) {
      // Runs from destructors too: one store that cannot shut down cleanly
      // (exhausted memory) must neither end the host nor keep the others open.
      logger->Log(kLogWarn, "KVStore ID:{} shutdown failed: {}", id, e.what());
    }
    std::lock_guard<std::mutex> sg(slot.mutex);
    slot.kvstore.reset();
    slot.highRev = -1;
  }
}

KVStoreStats KVStoreSet::GetStats() const {
  std::shared_lock<std::shared_mutex> g(destroyedStatsLock);
  return destroyedStats;
}

}  // namespace larch
