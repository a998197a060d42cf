// The engine handle: construction, KV-store management, maintenance,
// clone, tuning and crash dumps.

#include <csignal>
#include <cstring>
#include <nlohmann/json.hpp>

#include "capi/capi_config.h"
#include "capi/capi_internal.h"
#include "db/larch_config.h"
#include "util/managed_file.h"

using namespace larch::capi;
using larch::Status;

extern "C" {

LarchKVStore* NewLarchKVStore(const char* path, const CConfig* config) {
  if (path == nullptr) return nullptr;
  return QuietCall("NewLarchKVStore", static_cast<LarchKVStore*>(nullptr), [&] {
    auto kvs = std::make_unique<LarchKVStore>();
    kvs->path = path;
    larch::Larch::Config cfg = ConfigFromC(kvs->path, config);
    kvs->db = std::make_unique<larch::Larch>(cfg);
    return kvs.release();
  });
}

void DestroyLarchKVStore(LarchKVStore* kvs) {
  QuietCall("DestroyLarchKVStore", [&] { delete kvs; });
}

CStatus TKV_Open(LarchKVStore* kvs) {
  if (kvs == nullptr) return BadArgument();
  return StatusCall([&] { return ToCStatus(kvs->db->Open()); });
}

CStatus TKV_CreateKVStore(LarchKVStore* kvs, int vbid, uint32_t revision) {
  if (kvs == nullptr) return BadArgument();
  if (!ValidVbid(vbid)) return BadVbid();
  return StatusCall([&] { return ToCStatus(kvs->db->CreateKVStore(vbid, revision)); });
}

CStatus TKV_DeleteKVStore(LarchKVStore* kvs, int vbid, uint32_t revision) {
  if (kvs == nullptr) return BadArgument();
  if (!ValidVbid(vbid)) return BadVbid();
  return StatusCall([&] { return ToCStatus(kvs->db->DeleteKVStore(vbid, revision)); });
}

bool TKV_KVStoreExists(LarchKVStore* kvs, int vbid) {
  if (kvs == nullptr || !ValidVbid(vbid)) return false;
  return QuietCall("TKV_KVStoreExists", false, [&] { return kvs->db->KVStoreExists(vbid); });
}

CStatus TKV_GetKVStoreRevision(LarchKVStore* kvs, int vbid, uint32_t* revision) {
  if (kvs == nullptr || revision == nullptr) return BadArgument();
  if (!ValidVbid(vbid)) return BadVbid();
  return StatusCall([&] {
    auto [rev, s] = kvs->db->GetKVStoreRevision(vbid);
    if (s.ok()) {
      *revision = rev;
      return CStatus{};
    }
    if (s.code() == Status::InvalidKVStore) {
      *revision = 0;
      return CStatus{};
    }
    return ToCStatus(s);
  });
}

CStatus TKV_GetMaxSeqNo(LarchKVStore* kvs, int vbid, uint64_t* seqno) {
  if (kvs == nullptr || seqno == nullptr) return BadArgument();
  *seqno = 0;
  if (!ValidVbid(vbid)) return BadVbid();
  return StatusCall([&] {
    uint64_t value = 0;
    Status s = kvs->db->GetMaxSeqno(vbid, value);
    if (s.ok() || s.code() == Status::InvalidKVStore) {
      *seqno = value;
      return CStatus{};
    }
    return ToCStatus(s);
  });
}

CStatus TKV_Sync(LarchKVStore* kvs) {
  if (kvs == nullptr) return BadArgument();
  return StatusCall([&] { return ToCStatus(kvs->db->Sync(true, false)); });
}

CStatus TKV_SyncKVStore(LarchKVStore* kvs, int vbid) {
  if (kvs == nullptr) return BadArgument();
  if (!ValidVbid(vbid)) return BadVbid();
  return StatusCall([&] { return ToCStatus(kvs->db->SyncKVStore(vbid, false)); });
}

CStatus TKV_Rollback(LarchKVStore* kvs, int vbid, uint64_t seqno) {
  if (kvs == nullptr) return BadArgument();
  if (!ValidVbid(vbid)) return BadVbid();
  return StatusCall([&] { return ToCStatus(kvs->db->Rollback(vbid, seqno, {})); });
}

CStatus TKV_CompactKVStore(LarchKVStore* kvs, int vbid) {
  if (kvs == nullptr) return BadArgument();
  if (!ValidVbid(vbid)) return BadVbid();
  return StatusCall([&] {
    return ToCStatus(kvs->db->CompactKVStore(vbid, larch::Larch::StoreType::All, {}, {}));
  });
}

CStatus TKV_Clone(LarchKVStore* kvs, const char* destination, uint16_t, uint16_t,
                  SizedBuf* manifest) {
  if (kvs == nullptr || destination == nullptr) return BadArgument();
  return StatusCall([&] {
    auto [s, cloned] = kvs->db->Clone(destination);
    if (!s.ok() || manifest == nullptr) return ToCStatus(s);
    const nlohmann::json doc = larch::CloneManifestToJSON(cloned);
    if (doc.is_null() || doc.empty()) {
      return MakeCStatus(Status::Invalid, "clone manifest empty");
    }
    const std::string text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.empty()) return MakeCStatus(Status::Invalid, "clone manifest dump empty");
    SizedBuf block = AllocBlock(text.size());
    if (block.data == nullptr) {
      return MakeCStatus(Status::RetryLater, "bad alloc " + std::to_string(text.size()));
    }
    std::memcpy(block.data, text.data(), text.size());
    *manifest = block;
    return ToCStatus(s);
  });
}

void TKV_GetSizeInfo(LarchKVStore* kvs, uint64_t* sizes) {
  if (kvs == nullptr || sizes == nullptr) return;
  QuietCall("TKV_GetSizeInfo", [&] {
    auto [disk, data] = kvs->db->GetDBSizeInfo();
    sizes[0] = disk;
    sizes[1] = data;
  });
}

void TKV_SetMemoryQuota(LarchKVStore* kvs, uint64_t bytes) {
  if (kvs == nullptr) return;
  QuietCall("TKV_SetMemoryQuota", [&] { kvs->db->SetMemoryQuota(bytes, false); });
}

void TKV_SetFragmentation(LarchKVStore* kvs, double ratio) {
  if (kvs == nullptr) return;
  QuietCall("TKV_SetFragmentation", [&] { kvs->db->SetFragmentationRatio(ratio); });
}

void TKV_SetMaxOpenFiles(LarchKVStore* kvs, uint64_t count, uint8_t trim) {
  if (kvs == nullptr) return;
  QuietCall("TKV_SetMaxOpenFiles", [&] { larch::Larch::SetMaxOpenFiles(count, trim != 0); });
}

uint64_t TKV_GetNumOpenFiles(void) {
  return QuietCall("TKV_GetNumOpenFiles", uint64_t{0}, [] { return larch::GetNumOpenFiles(); });
}

void TKV_EnableBreakpad(const char* directory) {
  if (directory == nullptr) return;
  QuietCall("TKV_EnableBreakpad", [&] { larch::Larch::EnableBreakpad(directory, false); });
}

void TKV_DisableBreakpad(void) {
  QuietCall("TKV_DisableBreakpad", [] { larch::Larch::DisableBreakpad(); });
}

bool TKV_IsBreakpadEnabled(void) {
  return QuietCall("TKV_IsBreakpadEnabled", false,
                   [] { return larch::Larch::IsBreakpadEnabled(); });
}

void TKV_RaiseSystemSignal(int signal) {
  if (signal == SIGABRT || signal == SIGSEGV) std::raise(signal);
}

int IsAddressSanitizerOn(void) { return 0; }
int IsThreadSanitizerOn(void) { return 0; }

}  // extern "C"
