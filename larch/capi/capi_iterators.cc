// Snapshot handles, key iterators and checkpoints.

#include <cstring>

#include "capi/capi_internal.h"

struct LarchKeyIterator {
  std::unique_ptr<larch::Larch::KeyIterator> it;
  larch::Slice key;
  larch::Slice meta;
  larch::Slice value;
  larch::Status status;
  std::string text;
};

using namespace larch::capi;
using larch::Larch;
using larch::Slice;
using larch::Status;

extern "C" {

LarchSnapshot* TKV_GetSnapshot(LarchKVStore* kvs, int vbid, int kind) {
  if (kvs == nullptr || !ValidVbid(vbid)) return nullptr;
  return QuietCall("TKV_GetSnapshot", static_cast<LarchSnapshot*>(nullptr), [&] {
    std::unique_ptr<Larch::Snapshot> snapshot;
    Status s =
        kind > 0 ? kvs->db->GetDiskSnapshot(vbid, snapshot) : kvs->db->GetSnapshot(vbid, snapshot);
    if (!s.ok() || !snapshot) return static_cast<LarchSnapshot*>(nullptr);
    return new LarchSnapshot{std::move(snapshot)};
  });
}

void TKV_PutSnapshot(LarchSnapshot* snapshot) {
  QuietCall("TKV_PutSnapshot", [&] { delete snapshot; });
}

LarchKeyIterator* TKV_NewKeyIterator(LarchKVStore* kvs, LarchSnapshot* snapshot) {
  if (kvs == nullptr || snapshot == nullptr || !snapshot->snapshot) return nullptr;
  return QuietCall("TKV_NewKeyIterator", static_cast<LarchKeyIterator*>(nullptr), [&] {
    auto it = std::make_unique<LarchKeyIterator>();
    it->it = kvs->db->NewKeyIterator(*snapshot->snapshot);
    return it.release();
  });
}

void TKV_DestroyKeyIterator(LarchKeyIterator* it) {
  QuietCall("TKV_DestroyKeyIterator", [&] { delete it; });
}

CStatus TKVItr_SeekFirst(LarchKeyIterator* it) {
  if (it == nullptr) return BadArgument();
  if (!it->it) return MakeCStatus(Status::Invalid, "key iterator invalid seek");
  return StatusCall([&] {
    it->it->Seek(Slice());
    return ToCStatus(it->it->GetStatus());
  });
}

CStatus TKVItr_Seek(LarchKeyIterator* it, const SizedBuf* key) {
  if (it == nullptr || key == nullptr || key->data == nullptr || key->size < 1 ||
      key->size > 0xffff) {
    return BadArgument();
  }
  if (!it->it) return MakeCStatus(Status::Invalid, "key iterator invalid seek");
  return StatusCall([&] {
    it->it->Seek(Slice(key->data, key->size));
    return ToCStatus(it->it->GetStatus());
  });
}

bool TKVItr_Valid(LarchKeyIterator* it) {
  if (it == nullptr || !it->it) return false;
  return QuietCall("TKVItr_Valid", false, [&] { return it->it->Valid(); });
}

void TKVItr_Next(LarchKeyIterator* it) {
  if (it == nullptr || !it->it) return;
  QuietCall("TKVItr_Next", [&] {
    it->it->Next();
    it->status = it->it->GetStatus();
  });
}

bool TKVItr_HasError(LarchKeyIterator* it) {
  return it != nullptr && it->status.code() > Status::OkDocNotFound;
}

const char* TKVItr_GetError(LarchKeyIterator* it) {
  if (it == nullptr) return nullptr;
  return QuietCall("TKVItr_GetError", static_cast<const char*>(nullptr),
                   [&] { return HeldText(it->status, it->text); });
}

int32_t TKVItr_GetRecord(LarchKeyIterator* it, SizedBuf* key, SizedBuf* data, int wantMeta) {
  if (it == nullptr || key == nullptr || data == nullptr) return -1;
  return QuietCall("TKVItr_GetRecord", int32_t{-1}, [&]() -> int32_t {
    if (it->status.code() > Status::OkDocNotFound) return static_cast<int32_t>(it->status.code());
    if (!it->it || !it->it->Valid()) return Status::Invalid;
    it->key = it->it->GetKey();
    const Slice* out = nullptr;
    int32_t code;
    if (wantMeta > 0) {
      it->meta = it->it->GetMeta();
      code = static_cast<int32_t>(it->status.code());
      out = &it->meta;
    } else {
      it->value = Slice();
      const Status s = it->it->GetValue(it->value);
      // A value the iterator cannot return is its error, seen by
      // TKVItr_HasError, so that a scan never passes over it unnoticed.
      if (s.code() > Status::OkDocNotFound) it->status = s;
      code = static_cast<int32_t>(s.code());
      out = &it->value;
    }
    if (code == 0) {
      *key = SizedBuf{const_cast<char*>(it->key.data()), it->key.size()};
      *data = SizedBuf{const_cast<char*>(out->data()), out->size()};
    }
    return code;
  });
}

CStatus TKV_NewCheckpoint(LarchKVStore* kvs, int vbid, uint64_t* highSeqno) {
  if (kvs == nullptr || highSeqno == nullptr) return BadArgument();
  if (!ValidVbid(vbid)) return BadVbid();
  return StatusCall([&] {
    Status s = kvs->db->NewCheckpoint(vbid);
    if (!s.ok()) return ToCStatus(s);
    std::vector<std::shared_ptr<Larch::Checkpoint>> checkpoints;
    s = kvs->db->GetCheckpoints(vbid, checkpoints);
    if (!s.ok()) return ToCStatus(s);
    if (checkpoints.empty()) return MakeCStatus(Status::NotFound, "capi:checkpoint deleted");
    *highSeqno = checkpoints.back()->GetHighSeqno();
    return ToCStatus(s);
  });
}

CStatus TKV_RemoveCheckpoint(LarchKVStore* kvs, int vbid, uint64_t highSeqno) {
  if (kvs == nullptr) return BadArgument();
  if (!ValidVbid(vbid)) return BadVbid();
  return StatusCall([&] {
    std::vector<std::shared_ptr<Larch::Checkpoint>> checkpoints;
    Status s = kvs->db->GetCheckpoints(vbid, checkpoints);
    if (!s.ok()) return ToCStatus(s);
    for (const auto& cp : checkpoints) {
      if (cp->GetHighSeqno() == highSeqno) return ToCStatus(cp->Remove());
    }
    return MakeCStatus(Status::NotFound, "capi:invalid checkpoint");
  });
}

CStatus TKV_GetAllCheckpoints(LarchKVStore* kvs, int vbid, SizedBuf* out) {
  if (kvs == nullptr || out == nullptr) return BadArgument();
  if (!ValidVbid(vbid)) return BadVbid();
  return StatusCall([&] {
    std::vector<std::shared_ptr<Larch::Checkpoint>> checkpoints;
    Status s = kvs->db->GetCheckpoints(vbid, checkpoints);
    if (!s.ok()) return ToCStatus(s);
    if (checkpoints.empty()) return ToCStatus(s);
    SizedBuf block = AllocBlock(checkpoints.size() * sizeof(uint64_t));
    if (block.data == nullptr) return MakeCStatus(Status::RetryLater, "capi: bad alloc");
    for (size_t i = 0; i < checkpoints.size(); ++i) {
      const uint64_t seqno = checkpoints[i]->GetHighSeqno();
      std::memcpy(block.data + i * sizeof(uint64_t), &seqno, sizeof(seqno));
    }
    *out = block;
    return ToCStatus(s);
  });
}

}  // extern "C"
