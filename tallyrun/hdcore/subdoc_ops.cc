#include "hdcore/subdoc_ops.h"

#include <string>

#include "hdcore/error_records.h"
#include "hdcore/errors.h"
#include "hdcore/memd/codes.h"
#include "hdcore/memd/wire.h"

namespace hdcore {

namespace {

constexpr size_t kMaxPath = 0xFFFF;

bool IsLookupOp(uint8_t op) {
  switch (op) {
    case memd::CmdGet:
    case memd::CmdSubDocGet:
    case memd::CmdSubDocExists:
    case memd::CmdSubDocGetCount:
      return true;
    default:
      return false;
  }
}

bool IsMutationOp(uint8_t op) {
  switch (op) {
    case memd::CmdSet:
    case memd::CmdAdd:
    case memd::CmdDelete:
    case memd::CmdSubDocReplaceBodyWithXattr:
      return true;
    default:
      return op >= memd::CmdSubDocDictAdd && op <= memd::CmdSubDocCounter;
  }
}

base::Error PathTooLong(size_t size) {
  return WrapError(Twin(ErrInvalidArgument),
                   "path of " + std::to_string(size) + " bytes is longer than 65535");
}

}  // namespace

SubdocOpList OrderSubdocOps(const std::vector<SubDocOp>& ops) {
  SubdocOpList out;
  out.ops.reserve(ops.size());
  out.indexes.reserve(ops.size());
  for (bool xattr : {true, false}) {
    for (size_t i = 0; i < ops.size(); ++i) {
      if (((ops[i].Flags & kSubdocFlagXattrPath) != 0) != xattr) continue;
      out.ops.push_back(ops[i]);
      out.indexes.push_back(i);
    }
  }
  return out;
}

base::Result<memd::Bytes> EncodeLookupSpecs(const SubdocOpList& list) {
  size_t size = 0;
  for (const auto& op : list.ops) {
    if (!IsLookupOp(op.Op) || !op.Value.empty()) return Twin(ErrInvalidArgument);
    if (op.Path.size() > kMaxPath) return PathTooLong(op.Path.size());
    size += 4 + op.Path.size();
  }
  std::string body(size, '\0');
  auto* p = reinterpret_cast<uint8_t*>(body.data());
  for (const auto& op : list.ops) {
    p[0] = op.Op;
    p[1] = op.Flags;
    memd::StoreBE16(p + 2, static_cast<uint16_t>(op.Path.size()));
    std::copy(op.Path.begin(), op.Path.end(), p + 4);
    p += 4 + op.Path.size();
  }
  return memd::Bytes(body);
}

base::Result<memd::Bytes> EncodeMutationSpecs(
    const SubdocOpList& list, const std::function<bool(BucketCapability)>& unsupported) {
  size_t size = 0;
  for (const auto& op : list.ops) {
    if (!IsMutationOp(op.Op)) return Twin(ErrInvalidArgument);
    if (op.Op == memd::CmdSubDocReplaceBodyWithXattr &&
        unsupported(BucketCapability::ReplaceBodyWithXattr)) {
      return Twin(ErrFeatureNotAvailable);
    }
    if ((op.Flags & kSubdocFlagBinaryXattr) != 0 && unsupported(BucketCapability::BinaryXattr)) {
      return WrapError(Twin(ErrFeatureNotAvailable),
                       "binary xattrs are not supported in this server version");
    }
    if (op.Path.size() > kMaxPath) return PathTooLong(op.Path.size());
    size += 8 + op.Path.size() + op.Value.size();
  }
  std::string body(size, '\0');
  auto* p = reinterpret_cast<uint8_t*>(body.data());
  for (const auto& op : list.ops) {
    p[0] = op.Op;
    p[1] = op.Flags;
    memd::StoreBE16(p + 2, static_cast<uint16_t>(op.Path.size()));
    memd::StoreBE32(p + 4, static_cast<uint32_t>(op.Value.size()));
    std::copy(op.Path.begin(), op.Path.end(), p + 8);
    if (!op.Value.empty()) std::copy_n(op.Value.data(), op.Value.size(), p + 8 + op.Path.size());
    p += 8 + op.Path.size() + op.Value.size();
  }
  return memd::Bytes(body);
}

memd::Bytes MutateInExtras(uint32_t expiry, uint32_t user_flags, uint8_t doc_flags) {
  uint8_t b[9];
  size_t n = 0;
  if (user_flags != 0) {
    memd::StoreBE32(b, expiry);
    memd::StoreBE32(b + 4, user_flags);
    n = 8;
  } else if (expiry != 0) {
    memd::StoreBE32(b, expiry);
    n = 4;
  }
  if (doc_flags != 0) b[n++] = doc_flags;
  return memd::Bytes::Copy(b, n);
}

base::Result<std::vector<SubdocReplyEntry>> DecodeLookupReply(const memd::Bytes& body,
                                                              size_t specs) {
  std::vector<SubdocReplyEntry> out;
  out.reserve(specs);
  size_t off = 0;
  for (size_t i = 0; i < specs; ++i) {
    if (body.size() - off < 6) return Twin(ErrServerResponseParse);
    const uint16_t status = memd::LoadBE16(body.data() + off);
    const uint32_t len = memd::LoadBE32(body.data() + off + 2);
    off += 6;
    if (body.size() - off < len) return Twin(ErrServerResponseParse);
    out.push_back({i, status, body.Sub(off, len)});
    off += len;
  }
  return out;
}

base::Result<std::vector<SubdocReplyEntry>> DecodeMutationReply(const memd::Bytes& body,
                                                                size_t specs) {
  std::vector<SubdocReplyEntry> out;
  size_t off = 0;
  while (off < body.size()) {
    if (body.size() - off < 3) return Twin(ErrServerResponseParse);
    SubdocReplyEntry e;
    e.pos = body.data()[off];
    e.status = memd::LoadBE16(body.data() + off + 1);
    off += 3;
    if (e.pos >= specs) return Twin(ErrServerResponseParse);
    if (e.status == memd::StatusSuccess) {
      if (body.size() - off < 4) return Twin(ErrServerResponseParse);
      const uint32_t len = memd::LoadBE32(body.data() + off);
      off += 4;
      if (body.size() - off < len) return Twin(ErrServerResponseParse);
      e.value = body.Sub(off, len);
      off += len;
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace hdcore
