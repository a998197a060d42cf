// Data recovery: an engine directory opened read-only for salvage, its
// store list, local documents and seqno-order walks.

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "capi/capi_config.h"
#include "capi/capi_internal.h"
#include "db/dir_util.h"
#include "db/larch_config.h"
#include "kvmeta/meta_fields.h"
#include "platform/hdcrypto/cipher.h"
#include "platform/hdcrypto/data_encryption_key.h"
#include "util/file_system.h"

using larch::Larch;
using larch::Slice;
using larch::Status;
using namespace larch::capi;

using KeyLookup = decltype(Larch::Config::GetEncryptionKey);

struct DataRecovery {
  std::string path;
  std::unique_ptr<Larch> engine;
  Status status;
  std::string errorText;
  std::string localDocBuffer;
  Slice localDoc;
  bool skipStableCheckpoint = false;

  void Open(const KeyLookup& keyLookup);
};

struct DataRecoveryIterator {
  uint16_t vbid = 0;
  Larch* engine = nullptr;
  std::unique_ptr<Larch::SeqIterator> iterator;
  Status status;
  std::string errorText;
  Slice key, meta, value;
  uint64_t seqno = 0;
};

namespace {

constexpr size_t kMaxListedStores = 1024;

// The host's key function as the engine asks for keys: the empty id is the
// unencrypted key and never reaches the host.
KeyLookup HostKeyLookup(LarchEncryptionKeyFn keyFn, void* ctx) {
  return [keyFn, ctx](std::string_view id) -> std::optional<hd::crypto::DataEncryptionKey> {
    if (id.empty()) return hd::crypto::DataEncryptionKey();
    const LarchEncryptionKey* k = keyFn(id.data(), id.size(), ctx);
    if (k == nullptr) return std::nullopt;
    if (k->cipher == nullptr) throw std::invalid_argument("encryption key without cipher");
    if (k->key == nullptr && k->keyLen != 0) {
      throw std::logic_error("encryption key of non-zero length without bytes");
    }
    return hd::crypto::DataEncryptionKey(std::string(id), hd::crypto::to_cipher(k->cipher),
                                         std::string(k->key == nullptr ? "" : k->key, k->keyLen));
  };
}

SizedBuf View(const Slice& s) { return SizedBuf{const_cast<char*>(s.data()), s.size()}; }

DataRecovery* MakeRecovery(const char* path, bool skipStableCheckpoint, const KeyLookup& lookup) {
  return QuietCall("NewLarchDBRecovery", static_cast<DataRecovery*>(nullptr), [&] {
    auto dr = std::make_unique<DataRecovery>();
    dr->skipStableCheckpoint = skipStableCheckpoint;
    try {
      if (path == nullptr) throw std::invalid_argument("DataRecovery::Open null path");
      dr->path = path;
      dr->Open(lookup);
    } catch (const std::bad_alloc& e) {
      dr->status = Status(Status::RetryLater, e.what());
    } catch (const std::exception& e) {
      dr->status = Status(Status::InternalError, e.what());
    }
    return dr.release();
  });
}

}  // namespace

void DataRecovery::Open(const KeyLookup& keyLookup) {
  if (larch::FileExists(path).code() > Status::OkDocNotFound) {
    status = Status(Status::NotFound, fmt::format("DataRecovery::Open {} does not exist", path));
    return;
  }
  Larch::Config cfg;
  cfg.Path = path;
  cfg.ReadOnly = true;
  cfg.UseStableCheckpoint = !skipStableCheckpoint;
  cfg.NumFlushers = 0;
  cfg.NumCompactors = 0;
  cfg.LogLevel = "warning";
  cfg.WALBufferSize = 64 * 1024;
  cfg.EnableDirectIO = false;
  cfg.EnableBlockCache = false;
  cfg.GetEncryptionKey = keyLookup;

  const larch::KVStoreDirListing listing = larch::ListKVStoreDirs(path);
  std::vector<uint16_t> ids;
  if (listing.status.code() <= Status::OkDocNotFound) {
    for (const auto* names : {&listing.valid, &listing.stale}) {
      for (const std::string& name : *names) {
        auto [id, s] = larch::ParseKVStoreDirName(name);
        if (s.ok()) ids.push_back(id.vbid);
      }
    }
  }
  if (ids.empty()) {
    status = Status(Status::NotFound,
                    fmt::format("DataRecovery::Open There are no kvstores in {}", path));
    return;
  }
  const uint16_t highest = *std::max_element(ids.begin(), ids.end());
  // One more than 65535 does not fit the store count.
  if (highest == std::numeric_limits<uint16_t>::max()) {
    status = Status(Status::Invalid,
                    fmt::format("DataRecovery::Open kvstore id {} in {} is beyond the {} stores "
                                "an engine holds",
                                highest, path, std::numeric_limits<uint16_t>::max()));
    return;
  }
  cfg.MaxKVStores = static_cast<uint16_t>(highest + 1);
  cfg.MakeUserStats = MakeDbStats;
  cfg.GetSeqnoFromMeta = larch::kvmeta::DataRecovery::SeqnoFromMeta;
  cfg.GetValueSizeFromMeta = larch::kvmeta::DataRecovery::ValueSizeFromMeta;
  engine = std::make_unique<Larch>(cfg);
  status = engine->Open();
}

extern "C" {

DataRecovery* NewLarchDBRecovery(const char* path, bool skipStableCheckpoint) {
  return MakeRecovery(path, skipStableCheckpoint, {});
}

DataRecovery* NewLarchEncryptedDBRecovery(const char* path, bool skipStableCheckpoint,
                                          LarchEncryptionKeyFn keyFn, void* ctx) {
  if (keyFn == nullptr) {
    DataRecovery* dr = MakeRecovery(nullptr, skipStableCheckpoint, {});
    if (dr != nullptr) dr->status = Status(Status::Invalid, "DataRecovery::Open null key function");
    return dr;
  }
  return MakeRecovery(path, skipStableCheckpoint, HostKeyLookup(keyFn, ctx));
}

void DestroyLarchDBRecovery(DataRecovery* dr) {
  QuietCall("DestroyLarchDBRecovery", [&] { delete dr; });
}

bool TDR_HasError(DataRecovery* dr) {
  return dr != nullptr && dr->status.code() > Status::OkDocNotFound;
}

const char* TDR_GetError(DataRecovery* dr) {
  if (dr == nullptr) return nullptr;
  return QuietCall("TDR_GetError", static_cast<const char*>(nullptr),
                   [&] { return HeldText(dr->status, dr->errorText); });
}

int32_t TDR_GetKVStoreIDList(DataRecovery* dr, int32_t* ids) {
  if (dr == nullptr) return 0;
  if (ids == nullptr) return -1;
  return QuietCall("TDR_GetKVStoreIDList", int32_t{-1}, [&]() -> int32_t {
    if (!dr->engine) return 0;
    const std::vector<uint16_t> list = dr->engine->GetKVStoreList();
    for (size_t i = 0; i < list.size() && i < kMaxListedStores; ++i) ids[i] = list[i];
    if (list.size() > kMaxListedStores) {
      dr->status = Status(Status::InternalError, "Larch shard contains more than 1024 kvstores.");
      return -1;
    }
    return static_cast<int32_t>(list.size());
  });
}

int32_t TDR_GetLocalDoc(DataRecovery* dr, int32_t vbid, const char* key, uint64_t keyLen,
                        SizedBuf* out) {
  if (dr == nullptr || out == nullptr || (key == nullptr && keyLen != 0)) return -1;
  if (!ValidVbid(vbid) || !dr->engine) return -1;
  return QuietCall("TDR_GetLocalDoc", int32_t{-1}, [&]() -> int32_t {
    Status s =
        dr->engine->GetLocal(static_cast<uint16_t>(vbid), Slice(key, keyLen), dr->localDocBuffer);
    dr->localDoc = Slice(dr->localDocBuffer);
    if (s.code() != Status::OK) return -1;
    *out = View(dr->localDoc);
    return 0;
  });
}

DataRecoveryIterator* TDR_NewKVStoreIterator(DataRecovery* dr, int32_t vbid) {
  if (dr == nullptr) return nullptr;
  return QuietCall("TDR_NewKVStoreIterator", static_cast<DataRecoveryIterator*>(nullptr), [&] {
    auto it = std::make_unique<DataRecoveryIterator>();
    it->vbid = static_cast<uint16_t>(vbid);
    it->engine = dr->engine.get();
    if (!ValidVbid(vbid)) it->engine = nullptr;  // never narrowed onto another store
    return it.release();
  });
}

void TDR_DestroyKVStoreIterator(DataRecoveryIterator* it) {
  QuietCall("TDR_DestroyKVStoreIterator", [&] { delete it; });
}

void TDRItr_Seek(DataRecoveryIterator* it, uint64_t startSeqno, uint64_t endSeqno) {
  if (it == nullptr) return;
  try {
    it->iterator.reset();
    if (it->engine != nullptr) it->iterator = it->engine->NewSeqIterator(it->vbid);
    if (!it->iterator) {
      it->status = Status(Status::InternalError,
                          fmt::format("Failed to open NewSeqIterator for kvid:{}", it->vbid));
      return;
    }
    it->status = it->iterator->GetStatus();
    if (it->status.ok()) {
      it->iterator->Seek(startSeqno, endSeqno);
      it->status = it->iterator->GetStatus();
    }
  } catch (const std::exception& e) {
    it->status = Status(Status::InternalError, e.what());
  }
}

void TDRItr_SeekFirst(DataRecoveryIterator* it) {
  TDRItr_Seek(it, 0, std::numeric_limits<uint64_t>::max());
}

void TDRItr_Next(DataRecoveryIterator* it) {
  if (it == nullptr || !it->iterator) return;
  try {
    it->iterator->Next();
    it->status = it->iterator->GetStatus();
  } catch (const std::exception& e) {
    it->status = Status(Status::InternalError, e.what());
  }
}

bool TDRItr_EOF(DataRecoveryIterator* it) {
  if (it == nullptr) return false;
  if (!it->iterator) return true;
  return QuietCall("TDRItr_EOF", true, [&] { return !it->iterator->Valid(); });
}

int32_t TDRItr_GetRecord(DataRecoveryIterator* it, SizedBuf* key, SizedBuf* meta, SizedBuf* value,
                         uint64_t* seqno) {
  if (it == nullptr || key == nullptr || meta == nullptr || value == nullptr || seqno == nullptr) {
    return -1;
  }
  try {
    it->key = it->meta = it->value = Slice();
    if (!it->status.ok() || !it->iterator || !it->iterator->Valid()) return -1;
    it->iterator->GetRecord(it->key, it->meta, it->value, it->seqno);
    if (it->key.empty()) return -1;
    *key = View(it->key);
    *meta = View(it->meta);
    *value = View(it->value);
    *seqno = it->seqno;
    return 0;
  } catch (const std::exception& e) {
    it->status = Status(Status::InternalError, e.what());
    return -1;
  }
}

bool TDRItr_HasError(DataRecoveryIterator* it) {
  return it != nullptr && it->status.code() > Status::OkDocNotFound;
}

const char* TDRItr_GetError(DataRecoveryIterator* it) {
  if (it == nullptr) return nullptr;
  return QuietCall("TDRItr_GetError", static_cast<const char*>(nullptr),
                   [&] { return HeldText(it->status, it->errorText); });
}

}  // extern "C"
