// Write batches, document reads and work contexts.

#include <cstring>
#include <vector>

#include <fmt/format.h>
#include "capi/capi_internal.h"
#include "db/operations.h"

// In a named namespace: LarchWorkContext, a type of the C API, holds one.
namespace larch::capi {

// Records handed out by prefix scans; grows by `step` records when full.
struct LarchRecordBuf {
  explicit LarchRecordBuf(size_t count) : step(count), records(count, CRecord{}) {}

  // The next record to fill, or null when the array cannot hold one.
  CRecord* Next() noexcept {
    try {
      if (static_cast<size_t>(count) >= records.size()) {
        records.resize(records.size() + step, CRecord{});
      }
    } catch (const std::exception& e) {
      larch::capi::ReportException("LarchRecordBuf::Next", e.what());
      return nullptr;
    }
    if (records.empty()) return nullptr;
    return &records[count++];
  }

  int32_t count = 0;
  size_t step;
  std::vector<CRecord> records;
};

}  // namespace larch::capi

struct LarchWorkContext {
  SizedBuf value{nullptr, 0};
  std::unique_ptr<larch::Larch::FetchBuffer> fetch;
  std::unique_ptr<larch::capi::LarchRecordBuf> records;
};

using namespace larch::capi;
using larch::Larch;
using larch::Slice;
using larch::Status;

namespace {

constexpr uint64_t kMaxKeyLen = 0xffff;
constexpr uint64_t kMaxValueLen = 0xffffffff;
constexpr uint64_t kMinMetaLen = 8;

bool ValidKey(const char* key, uint64_t len) {
  return key != nullptr && len >= 1 && len <= kMaxKeyLen;
}

CStatus CheckBatch(const CRecord* records, int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    const CRecord& r = records[i];
    if (!ValidKey(r.key, r.keyLen)) return MakeCStatus(Status::Invalid, "Invalid Batch Key");
    if (r.meta == nullptr || r.metaLen < kMinMetaLen) {
      return MakeCStatus(Status::Invalid, "Invalid Batch Meta");
    }
    const bool needsValue = r.op != TKV_OP_DELETE && r.op != TKV_OP_LOCAL_DELETE;
    if (needsValue && (r.value == nullptr || r.valueLen < 1 || r.valueLen > kMaxValueLen)) {
      return MakeCStatus(Status::Invalid, "Invalid Batch Val");
    }
  }
  return CStatus{};
}

// Copies `value` into `buf`, growing it to exactly the value's size when it
// is too small. False when no block was available.
bool CopyIntoBuffer(SizedBuf& buf, const Slice& value) {
  if (buf.size < value.size()) {
    if (buf.size != 0) FreeBlock(buf.data, buf.size);
    buf = AllocBlock(value.size());
    if (buf.data == nullptr) return false;
  }
  if (!value.empty()) std::memcpy(buf.data, value.data(), value.size());
  return true;
}

}  // namespace

extern "C" {

CStatus TKV_Write(LarchKVStore* kvs, int vbid, uint32_t revision, const CRecord* records,
                  int64_t count) {
  if (kvs == nullptr || (records == nullptr && count != 0) || count < 0) return BadArgument();
  if (!ValidVbid(vbid)) return BadVbid();
  return StatusCall([&] {
    CStatus checked = CheckBatch(records, count);
    if (checked.code != 0) return checked;
    std::vector<Larch::WriteOperation> ops(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
      const CRecord& r = records[i];
      Larch::WriteOperation& op = ops[i];
      op.key = Slice(r.key, r.keyLen);
      switch (r.op) {
        case TKV_OP_INSERT:
        case TKV_OP_SET:
          op.type =
              r.op == TKV_OP_INSERT ? Larch::WriteOperation::Insert : Larch::WriteOperation::Upsert;
          op.meta = Slice(r.meta, r.metaLen);
          op.value = Slice(r.value, r.valueLen);
          break;
        case TKV_OP_DELETE:
          op.type = Larch::WriteOperation::Delete;
          op.meta = Slice(r.meta, r.metaLen);
          break;
        case TKV_OP_LOCAL_SET:
          op.type = Larch::WriteOperation::LocalUpsert;
          op.value = Slice(r.value, r.valueLen);
          break;
        case TKV_OP_LOCAL_DELETE:
          op.type = Larch::WriteOperation::LocalDelete;
          break;
        default:
          return MakeCStatus(Status::Invalid, "Invalid Write Op");
      }
    }
    return ToCStatus(kvs->db->WriteDocs(vbid, ops, revision));
  });
}

CStatus TKV_Get(LarchKVStore* kvs, int vbid, LarchSnapshot* snapshot, CRecord* records,
                int64_t count) {
  if (kvs == nullptr || (records == nullptr && count != 0) || count < 0) return BadArgument();
  if (snapshot == nullptr && !ValidVbid(vbid)) return BadVbid();
  return StatusCall([&] {
    larch::OperationsList<Larch::GetOperation> ops;
    for (int64_t i = 0; i < count; ++i) {
      if (!ValidKey(records[i].key, records[i].keyLen)) {
        return MakeCStatus(Status::Invalid, "Invalid GetDocs Key");
      }
      ops.Add(
          Larch::GetOperation{Slice(records[i].key, records[i].keyLen), static_cast<uint64_t>(i)});
    }
    Status pending;
    // Reports may arrive out of order when reads overlap: each carries the
    // position of its record.
    auto report = [&](const Status& s, const Larch::GetOperation& op, const Slice& meta,
                      const Slice& value) {
      if (s.code() != Status::OK) {
        pending = s;
        return;
      }
      CRecord& r = records[op.userData];
      if (r.value != nullptr) {
        if (!value.empty()) std::memcpy(r.value, value.data(), value.size());
        r.valueLen = value.size();
      }
      if (r.meta != nullptr) {
        if (!meta.empty()) std::memcpy(r.meta, meta.data(), meta.size());
        r.metaLen = meta.size();
      }
    };
    Status s = snapshot != nullptr && snapshot->snapshot
                   ? kvs->db->GetDocs(*snapshot->snapshot, ops, report)
                   : kvs->db->GetDocs(vbid, ops, report);
    return ToCStatus(pending.code() != Status::OK ? pending : s);
  });
}

CStatus TKV_Lookup(LarchKVStore* kvs, int vbid, const char* key, uint64_t keyLen, SizedBuf* result,
                   LarchWorkContext* ctx) {
  if (kvs == nullptr || ctx == nullptr) return BadArgument();
  if (key == nullptr || keyLen == 0 || result == nullptr) {
    return MakeCStatus(Status::Invalid, "Bad Arguments");
  }
  if (!ValidVbid(vbid)) return BadVbid();
  return StatusCall([&] {
    larch::OperationsList<Larch::GetOperation> ops;
    ops.Add(Larch::GetOperation{Slice(key, keyLen), 0});
    Status pending;
    auto report = [&](const Status& s, const Larch::GetOperation&, const Slice&,
                      const Slice& value) {
      if (s.code() == Status::OK) {
        // Not {null, length} and success: a host would read an uncopied value at null.
        if (!CopyIntoBuffer(ctx->value, value)) {
          pending = Status(Status::RetryLater, "Bad alloc");
          return;
        }
        *result = SizedBuf{ctx->value.data, value.size()};
      } else if (!s.ok()) {
        pending = s;
      }
    };
    Status s = kvs->db->GetDocs(vbid, ops, report);
    return ToCStatus(pending.code() != Status::OK ? pending : s);
  });
}

CStatus TKV_GetBySeqno(LarchKVStore* kvs, uint64_t seqno, char* dest, uint64_t len,
                       LarchSnapshot* snapshot) {
  if (kvs == nullptr || snapshot == nullptr || !snapshot->snapshot) return BadArgument();
  if (len == 0 || seqno == 0 || dest == nullptr) {
    return MakeCStatus(Status::Invalid, "Bad Arguments");
  }
  return StatusCall([&] {
    std::string key, meta, value;
    Status s = kvs->db->GetBySeqno(*snapshot->snapshot, seqno, key, meta, value);
    if (s.code() != Status::OK) return ToCStatus(s);
    if (value.size() != len) {
      return MakeCStatus(
          Status::Invalid,
          fmt::format("size mismatch for seqno {} expected {} found {}", seqno, len, value.size()));
    }
    std::memcpy(dest, value.data(), len);
    return CStatus{};
  });
}

CStatus TKV_GetByPrefix(LarchKVStore* kvs, const SizedBuf* prefix, SizedBuf* result,
                        LarchSnapshot* snapshot, LarchWorkContext* ctx) {
  if (kvs == nullptr || prefix == nullptr || result == nullptr || snapshot == nullptr ||
      !snapshot->snapshot || ctx == nullptr) {
    return BadArgument();
  }
  if (prefix->data == nullptr || prefix->size == 0) {
    return MakeCStatus(Status::Invalid, "Bad Arguments");
  }
  if (!ctx->fetch) return MakeCStatus(Status::Invalid, "Bad buffer");
  if (!ctx->records) return MakeCStatus(Status::Invalid, "Bad record buffer");
  return StatusCall([&] {
    LarchRecordBuf& buf = *ctx->records;
    buf.count = 0;
    Status pending;
    auto report = [&](const Slice& key, const Slice& meta) {
      if (key.data() == nullptr || meta.data() == nullptr) {
        pending = Status(Status::Invalid, "Invalid data for key prefix");
        return true;
      }
      CRecord* r = buf.Next();
      if (r == nullptr) {
        pending = Status(Status::RetryLater, "Bad alloc");
        return true;
      }
      r->key = key.data();
      r->keyLen = key.size();
      r->value = nullptr;
      r->valueLen = 0;
      r->meta = const_cast<char*>(meta.data());
      r->metaLen = meta.size();
      return false;
    };
    Status s = kvs->db->GetKeysByPrefix(*snapshot->snapshot, Slice(prefix->data, prefix->size),
                                        *ctx->fetch, report);
    if (pending.code() != Status::OK) s = pending;
    if (s.ok()) {
      *result =
          SizedBuf{buf.records.empty() ? nullptr : reinterpret_cast<char*>(buf.records.data()),
                   static_cast<uint64_t>(buf.count)};
    }
    return ToCStatus(s);
  });
}

CStatus TKV_GetLocal(LarchKVStore* kvs, int vbid, const char* key, uint64_t keyLen,
                     SizedBuf* buffer, SizedBuf* result) {
  if (kvs == nullptr || key == nullptr || buffer == nullptr) return BadArgument();
  if (keyLen == 0 || result == nullptr) return MakeCStatus(Status::Invalid, "Bad Arguments");
  if (!ValidVbid(vbid)) return BadVbid();
  return StatusCall([&] {
    std::string value;
    Status s = kvs->db->GetLocal(vbid, Slice(key, keyLen), value);
    if (s.code() == Status::OkDocNotFound) return CStatus{};
    if (s.code() != Status::OK) return ToCStatus(s);
    // Not {null, length} and success: a host would read an uncopied value at null.
    if (!CopyIntoBuffer(*buffer, Slice(value))) {
      return MakeCStatus(Status::RetryLater, "Bad alloc");
    }
    *result = SizedBuf{buffer->data, value.size()};
    return CStatus{};
  });
}

LarchWorkContext* TKV_CreateWorkContext(int64_t recordCount) {
  if (recordCount < 0) return nullptr;
  return QuietCall("TKV_CreateWorkContext", static_cast<LarchWorkContext*>(nullptr), [&] {
    auto ctx = std::make_unique<LarchWorkContext>();
    ctx->fetch = std::make_unique<Larch::FetchBuffer>();
    ctx->records = std::make_unique<LarchRecordBuf>(static_cast<size_t>(recordCount));
    return ctx.release();
  });
}

void TKV_DestroyWorkContext(LarchWorkContext* ctx) {
  if (ctx == nullptr) return;
  QuietCall("TKV_DestroyWorkContext", [&] {
    FreeBlock(ctx->value.data, ctx->value.size);
    delete ctx;
  });
}

uint64_t TKV_GetWorkContextMemUsed(LarchWorkContext* ctx) {
  if (ctx == nullptr) return 0;
  const uint64_t records = ctx->records ? ctx->records->records.size() * sizeof(CRecord) : 0;
  return records + ctx->value.size;
}

}  // extern "C"
