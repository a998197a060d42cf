// Requested compactions and purges, and the block-size and fragmentation
// settings of the stores' trees.

#include <set>

#include "db/config_json.h"
#include "db/larch_impl.h"
#include "util/encryption/encryption_manager.h"

namespace larch {
namespace {

// The name of each size in log lines, and the configuration setting whose
// ceiling bounds it; the value block size has none (its default is the
// largest value).
struct BlockSizeNames {
  const char* name;
  const char* setting;
};

const BlockSizeNames& NamesOf(Larch::Impl::TreeBlockSizeType type) {
  static const BlockSizeNames names[] = {
      {"SeqTreeDataBlockSize", "SeqTreeBlockSize"},
      {"SeqTreeValueBlockSize", nullptr},
      {"SeqTreeIndexBlockSize", "SeqTreeIndexBlockSize"},
      {"KeyTreeDataBlockSize", "KeyTreeBlockSize"},
      {"KeyTreeIndexBlockSize", "KeyTreeIndexBlockSize"},
  };
  return names[static_cast<int>(type)];
}

}  // namespace

std::pair<Larch::Impl::CompactionType, Status> Larch::Impl::getCompactionType(
    StoreType storeType, const std::vector<std::string>& dropKeys) {
  if (dropKeys.empty()) return {CompactionType::Compact, Status()};
  if (storeType != StoreType::All) {
    return {CompactionType::Compact,
            Status(Status::Invalid, "CompactKVStore to drop keys requires compacting all stores")};
  }
  const std::vector<std::string> active = encryptionMgr->GetActiveKeyIds();
  const std::set<std::string> inUse(active.begin(), active.end());
  const std::string current = encryptionMgr->GetCurrentKeyId();
  bool anyInUse = false;
  for (const std::string& key : dropKeys) {
    if (key == current) {
      return {CompactionType::Compact, Status(Status::Invalid, "Cannot drop current key")};
    }
    anyInUse = anyInUse || inUse.count(key) != 0;
  }
  if (!anyInUse) {
    return {CompactionType::Compact,
            Status(Status::Cancelled,
                   "Compaction not required as given encryption keys are not active")};
  }
  nDropEncryptionKeysCompacts.fetch_add(1);
  return {CompactionType::DropEncryptionKeys, Status()};
}

Status Larch::Impl::compactKVStore(uint16_t vbid, StoreType storeType, CompactionType type,
                                   CompactionCallbackFactory factory,
                                   const std::vector<std::string>& dropKeys, const Slice& start,
                                   const Slice& end) {
  auto [s, store] = GetKVStore(vbid);
  if (store == nullptr) return s;
  const KVStore::FlushMode mode = config.EnableAutoCheckpointing
                                      ? KVStore::FlushMode::SyncDropCheckpoints
                                      : KVStore::FlushMode::Persistent;
  auto syncAndTrim = [&] {
    Status st = syncKVStore(vbid, mode);
    if (st.ok()) st = tryWALTrim(true);
    return st;
  };
  s = syncAndTrim();
  if (!s.ok()) return s;
  // An empty factory leaves the key index to the store's own callbacks.
  const LSMTree::GCContextFactory context =
      factory ? store->makeGCContext(factory) : LSMTree::GCContextFactory();
  switch (type) {
    case CompactionType::Compact:
      s = store->Compact(storeType, context);
      break;
    case CompactionType::DropEncryptionKeys:
      s = store->RunPurger({}, true, dropKeys);
      break;
    case CompactionType::CompactRange:
      s = store->CompactRange(start, end, context);
      break;
  }
  if (!s.ok()) return s;
  return syncAndTrim();
}

Status Larch::Impl::CompactKVStore(uint16_t vbid, StoreType storeType,
                                   CompactionCallbackFactory factory,
                                   const std::vector<std::string>& dropKeys) {
  if (readOnly.load()) {
    return Status(Status::ReadOnly, "CompactKVStore unsupported in read only mode");
  }
  auto [type, s] = getCompactionType(storeType, dropKeys);
  if (s.code() == Status::Cancelled) return Status();
  if (!s.ok()) return s;
  if (type == CompactionType::DropEncryptionKeys || storeType != StoreType::All) {
    return compactKVStore(vbid, storeType, type, std::move(factory), dropKeys, Slice(), Slice());
  }
  // Only the key index is compacted with the host's callbacks.
  s = compactKVStore(vbid, StoreType::KeyIndex, type, std::move(factory), {}, Slice(), Slice());
  if (!s.ok()) return s;
  s = compactKVStore(vbid, StoreType::SeqIndex, type, {}, {}, Slice(), Slice());
  if (!s.ok()) return s;
  return compactKVStore(vbid, StoreType::LocalIndex, type, {}, {}, Slice(), Slice());
}

Status Larch::Impl::CompactKVStore(uint16_t vbid, const Slice& start, const Slice& end,
                                   CompactionCallbackFactory factory,
                                   const std::vector<std::string>& dropKeys) {
  if (readOnly.load()) return Status(Status::ReadOnly, "No CompactKVStore in ReadOnly mode.");
  if (!start.empty() || !end.empty()) {
    const Status s =
        compactKVStore(vbid, StoreType::All, CompactionType::CompactRange, factory, {}, start, end);
    if (!s.ok() || dropKeys.empty()) return s;
  }
  return CompactKVStore(vbid, StoreType::All, std::move(factory), dropKeys);
}

Status Larch::Impl::RunImplicitCompactKVStore(uint16_t vbid, StoreType storeType) {
  if (readOnly.load()) {
    return Status(Status::ReadOnly, "RunImplicitCompactKVStore cannot be done in ReadOnly mode.");
  }
  auto [s, store] = GetKVStore(vbid);
  if (store == nullptr) return s;
  return store->Compact(storeType, {});
}

Status Larch::Impl::PurgeKVStore(uint16_t vbid, bool force) {
  if (readOnly.load())
    return Status(Status::ReadOnly, "PurgeKVStore unsupported in read only mode");
  auto [s, store] = GetKVStore(vbid);
  if (store == nullptr) return s;
  return tryRunPurger(*store, force);
}

uint64_t Larch::Impl::GetBlockSize(TreeBlockSizeType type) const {
  return blockSizes[static_cast<int>(type)].load();
}

void Larch::Impl::SetBlockSize(TreeBlockSizeType type, uint64_t size) {
  if (!opened) return;
  // The ceiling Open holds the configured size to: a larger block could
  // not be allocated at the next flush.
  const BlockSizeNames& names = NamesOf(type);
  if (names.setting != nullptr) {
    const Status s = CheckAtMost(names.setting, size, kMaxBlockSize);
    if (!s.ok()) {
      logger->Log(kLogWarn, "Larch::Set{} refused: {}", names.name, s.Message());
      return;
    }
  }
  setBlockSize(type, size);
}

void Larch::Impl::setBlockSize(TreeBlockSizeType type, uint64_t size) {
  blockSizes[static_cast<int>(type)].exchange(size);
  const uint64_t defaults[] = {
      config.SeqTreeBlockSize, static_cast<uint64_t>(config.SeqTreeValueBlockSize),
      config.SeqTreeIndexBlockSize, config.KeyTreeBlockSize, config.KeyTreeIndexBlockSize};
  const char* name = NamesOf(type).name;
  for (uint16_t vbid : GetKVStoreIDs()) {
    auto [s, store] = GetKVStore(vbid);
    if (store == nullptr) {
      logger->Log(kLogWarn, "Larch::setBlockSize kvid:{} status:{}", vbid, s.String());
      continue;
    }
    uint64_t old = 0;
    switch (type) {
      case TreeBlockSizeType::SeqTreeDataBlockSize: {
        old = store->GetSeqTreeDataBlockSize();
        store->SetSeqTreeDataBlockSize(size);
        const uint64_t oldValue = store->GetSeqTreeValueBlockSize();
        if (oldValue < size) {
          store->SetSeqTreeValueBlockSize(size);
          logger->Log(kLogInfo, "Larch::{} implicitly kvid:{} Default:{} Old:{} New:{}",
                      "SeqTreeValueBlockSize", vbid,
                      GetBlockSize(TreeBlockSizeType::SeqTreeValueBlockSize), oldValue, size);
        }
        break;
      }
      case TreeBlockSizeType::SeqTreeValueBlockSize: {
        old = store->GetSeqTreeValueBlockSize();
        const uint64_t data = store->GetSeqTreeDataBlockSize();
        if (size < data) {
          logger->Log(kLogWarn, "Larch::{} kvid:{} unchanged as {} is lesser than {} {}", name,
                      vbid, size, "SeqTreeDataBlockSize", data);
          continue;
        }
        store->SetSeqTreeValueBlockSize(size);
        break;
      }
      case TreeBlockSizeType::SeqTreeIndexBlockSize:
        old = store->GetSeqTreeIndexBlockSize();
        store->SetSeqTreeIndexBlockSize(size);
        break;
      case TreeBlockSizeType::KeyTreeDataBlockSize:
        old = store->GetKeyTreeDataBlockSize();
        store->SetKeyTreeDataBlockSize(size);
        break;
      case TreeBlockSizeType::KeyTreeIndexBlockSize:
        old = store->GetKeyTreeIndexBlockSize();
        store->SetKeyTreeIndexBlockSize(size);
        break;
    }
    logger->Log(kLogInfo, "Larch::{} kvid:{} Default:{} Old:{} New:{}", name, vbid,
                defaults[static_cast<int>(type)], old, size);
  }
}

void Larch::Impl::SetFragmentationRatio(double ratio) {
  if (ratio < 0.1 || ratio > 1) {
    logger->Log(kLogWarn,
                "Larch::SetFragmentationRatio({}) bad ratio. The fragmentation ratio can only be "
                "between 10% and 100%; setting it lower might cause larch to compact "
                "continuously.",
                ratio);
    return;
  }
  fragmentationRatio.exchange(ratio);
  if (!opened) return;
  for (uint16_t vbid : GetKVStoreIDs()) {
    auto [s, store] = GetKVStore(vbid);
    if (store == nullptr) {
      logger->Log(kLogWarn, "Larch::SetFragRatio kvid:{} status:{}", vbid, s.String());
      continue;
    }
    store->SetFragmentationRatio(ratio);
  }
}

}  // namespace larch
