#include <nlohmann/json.hpp>

#include "base/json_encode.h"
#include "hdcore/errors.h"
#include "hdsdk/collection.h"
#include "hdsdk/error_records.h"
#include "hdsdk/kv_op_run.h"
#include "hdsdk/kv_provider_core.h"
#include "hdsdk/logging.h"
#include "hdsdk/subdoc_encoding.h"

// The provider's sub-document lookups and mutations, and the projected get
// built on them.
namespace hdsdk {

using internal::Execute;
using internal::NewFrame;

namespace {

constexpr size_t kMaxLookupSpecs = 16;
constexpr uint8_t kPathFlagMkDirP = 0x01;
constexpr uint8_t kPathFlagXattr = 0x04;
constexpr uint8_t kPathFlagExpandMacros = 0x10;

// The status the server gives a request that mixes lookups and mutations.
const base::Error& ErrSubdocMismatchedOps() {
  static const base::Error e = hdcore::KvStatusError(0xcb);
  return e;
}

}  // namespace

namespace internal {

// The elements of a JSON array joined by commas, without the brackets.
base::Result<std::string> jsonMarshalMultiArray(const nlohmann::json& value) {
  base::Result<std::string> encoded = base::EncodeJSON(value);
  if (!encoded.ok()) return encoded.error();
  const std::string& text = *encoded;
  if (text.size() > 1 && text[0] == '[') return text.substr(1, text.size() - 2);
  return MakeInvalidArgumentsError("not a JSON array");
}

base::Result<EncodedSpec> jsonMarshalMutateSpec(const MutateInSpec& spec) {
  if (spec.macro) return EncodedSpec{spec.macro->text, kPathFlagExpandMacros | kPathFlagXattr};
  if (spec.value) {
    if (spec.multiValue) {
      auto multi = jsonMarshalMultiArray(*spec.value);
      if (!multi.ok()) return multi.error();
      return EncodedSpec{std::move(*multi), 0};
    }
    base::Result<std::string> encoded = base::EncodeJSON(*spec.value);
    if (!encoded.ok()) return encoded.error();
    return EncodedSpec{std::move(*encoded), 0};
  }
  switch (spec.op) {
    case kSubdocOpSetDoc:
    case kSubdocOpAddDoc:
    case kSubdocOpDictAdd:
    case kSubdocOpDictSet:
    case kSubdocOpReplace:
    case kSubdocOpArrayPushLast:
    case kSubdocOpArrayPushFirst:
    case kSubdocOpArrayInsert:
    case kSubdocOpArrayAddUnique:
      return EncodedSpec{"null", 0};
  }
  return EncodedSpec{};
}

}  // namespace internal

base::Result<LookupInResult> KvProviderCore::LookupIn(const Collection& c, const std::string& id,
                                                      const std::vector<LookupInSpec>& specs,
                                                      const LookupInOptions& o) const {
  auto m = NewFrame(c, *this, "lookup_in", id, o);
  if (base::Error err = m->CheckReadyForOp()) {
    m->Finish();
    return err;
  }
  auto r = internalLookupIn(m, specs, o.Internal.DocFlags, 0);
  m->Finish();
  return r;
}

namespace internal {

base::Result<std::vector<hdcore::SubDocOp>> lookupOps(const std::vector<LookupInSpec>& specs) {
  std::vector<hdcore::SubDocOp> ops;
  ops.reserve(specs.size());
  for (const LookupInSpec& spec : specs) {
    hdcore::SubDocOp op;
    if (spec.op == kSubdocOpGet && spec.path.empty()) {
      if (spec.isXattr) return base::New("invalid xattr fetch with no path");
      op.Op = kSubdocOpGetDoc;
    } else if (spec.op == kSubdocOpDictSet && spec.path.empty()) {
      if (spec.isXattr) return base::New("invalid xattr set with no path");
      op.Op = kSubdocOpSetDoc;
    } else {
      op.Op = spec.op;
      op.Path = spec.path;
      op.Flags = spec.isXattr ? kPathFlagXattr : 0;
    }
    ops.push_back(std::move(op));
  }
  return ops;
}

LookupInResult convertLookup(const hdcore::LookupInResult& r, const std::vector<uint8_t>& opcodes) {
  const size_t n = std::min(r.Ops.size(), opcodes.size());
  std::vector<LookupInPartial> partials(n);
  for (size_t i = 0; i < n; ++i) {
    LookupInPartial& p = partials[i];
    p.op = opcodes[i];
    const hdcore::SubDocResult& entry = r.Ops[i];
    if (p.op != kSubdocOpExists) {
      p.err = Translate(entry.Err);
      p.data = entry.Value.str();
    } else if (!entry.Err) {
      p.data = "true";
    } else if (base::Is(entry.Err, hdcore::ErrPathNotFound)) {
      p.data = "false";
    } else {
      p.err = Translate(entry.Err);
    }
  }
  return LookupInResult(r.Cas, std::move(partials));
}

base::Error lookupError(const base::Error& err) {
  if (base::Is(err, ErrSubdocMismatchedOps())) {
    return Translate(ReplaceKvInner(err, hdcore::ErrInvalidArgument));
  }
  return Translate(err);
}

}  // namespace internal

base::Result<LookupInResult> KvProviderCore::internalLookupIn(
    const std::shared_ptr<KvOpManagerCore>& m, const std::vector<LookupInSpec>& specs,
    uint8_t doc_flags, int64_t replica_idx) const {
  auto ops = internal::lookupOps(specs);
  if (!ops.ok()) return ops.error();
  hdcore::LookupInOptions co;
  co.Ops = std::move(*ops);
  m->FillCommon(&co);
  co.Flags = doc_flags;
  co.ReplicaIdx = replica_idx;
  std::vector<uint8_t> opcodes;
  opcodes.reserve(specs.size());
  for (const auto& spec : specs) opcodes.push_back(spec.op);
  return Execute<LookupInResult, hdcore::LookupInResult>(
      m, [&](hdcore::LookupInCallback cb) { return agent_->LookupIn(co, std::move(cb)); },
      [opcodes](const hdcore::LookupInResult& r, std::optional<LookupInResult>* out) {
        out->emplace(internal::convertLookup(r, opcodes));
        return std::optional<hdcore::MutationToken>();
      },
      [](const base::Error& err, std::optional<LookupInResult>*) {
        return internal::lookupError(err);
      });
}

base::Result<MutateInResult> KvProviderCore::MutateIn(const Collection& c, const std::string& id,
                                                      const std::vector<MutateInSpec>& specs,
                                                      const MutateInOptions& o) const {
  auto m = NewFrame(c, *this, "mutate_in", id, o);
  m->SetPreserveTTL(o.PreserveExpiry);
  m->SetDuraOptions(o.PersistTo, o.ReplicateTo, o.DurabilityLevel);
  m->SetExpiry(o.Expiry);
  if (base::Error err = m->CheckReadyForOp()) {
    m->Finish();
    return err;
  }
  auto r = internalMutateIn(m, o.StoreSemantic, o.Expiry, o.Cas, specs, o.Internal.DocFlags);
  m->Finish();
  return r;
}

base::Result<MutateInResult> KvProviderCore::internalMutateIn(
    const std::shared_ptr<KvOpManagerCore>& m, StoreSemantics semantic, Duration expiry,
    uint64_t cas, const std::vector<MutateInSpec>& specs, uint8_t doc_flags) const {
  switch (semantic) {
    case StoreSemanticsReplace:
      if (expiry.count() > 0 && m->preserveTTL()) {
        return MakeInvalidArgumentsError(
            "cannot use preserve expiry with expiry for replace store semantics");
      }
      break;
    case StoreSemanticsUpsert:
      doc_flags |= hdcore::kSubdocDocFlagMkDoc;
      break;
    case StoreSemanticsInsert:
      if (m->preserveTTL()) {
        return MakeInvalidArgumentsError("cannot use preserve ttl with insert store semantics");
      }
      doc_flags |= hdcore::kSubdocDocFlagAddDoc;
      break;
    default:
      return MakeInvalidArgumentsError("invalid StoreSemantics value provided");
  }
  hdcore::MutateInOptions co;
  co.Ops.reserve(specs.size());
  for (const MutateInSpec& spec : specs) {
    uint8_t opcode = spec.op;
    if (spec.path.empty()) {
      switch (spec.op) {
        case kSubdocOpDictAdd:
          return MakeInvalidArgumentsError("cannot specify a blank path with InsertSpec");
        case kSubdocOpDictSet:
          return MakeInvalidArgumentsError("cannot specify a blank path with UpsertSpec");
        case kSubdocOpDelete:
          opcode = kSubdocOpDeleteDoc;
          break;
        case kSubdocOpReplace:
          opcode = kSubdocOpSetDoc;
          break;
      }
    }
    MutateInSpec effective = spec;
    effective.op = opcode;
    auto encoding = m->parent().startKvOpTrace("request_encoding", m->span(), *tracer_, true);
    auto encoded = internal::jsonMarshalMutateSpec(effective);
    encoding->End();
    if (!encoded.ok()) return encoded.error();
    hdcore::SubDocOp op;
    op.Op = opcode;
    op.Flags = encoded->flags;
    if (spec.createPath) op.Flags |= kPathFlagMkDirP;
    if (spec.isXattr) op.Flags |= kPathFlagXattr;
    op.Path = spec.path;
    op.Value = hdcore::memd::Bytes(encoded->bytes);
    co.Ops.push_back(std::move(op));
  }
  m->FillCommon(&co);
  m->FillDurability(&co);
  co.Flags = doc_flags;
  co.Cas = cas;
  co.Expiry = m->expiry();
  co.PreserveExpiry = m->preserveTTL();
  return Execute<MutateInResult, hdcore::MutateInResult>(
      m, [&](hdcore::MutateInCallback cb) { return agent_->MutateIn(co, std::move(cb)); },
      [m](const hdcore::MutateInResult& r, std::optional<MutateInResult>* out) {
        std::vector<std::string> values;
        values.reserve(r.Ops.size());
        for (const auto& entry : r.Ops) values.push_back(entry.Value.str());
        out->emplace(MutationResult(r.Cas, m->sdkToken(r.MutationToken)), std::move(values));
        return std::optional<hdcore::MutationToken>(r.MutationToken);
      },
      [](const base::Error& err, std::optional<MutateInResult>*) {
        if (dynamic_cast<const hdcore::KeyValueError*>(err.info())) {
          const auto* kv = static_cast<const hdcore::KeyValueError*>(err.info());
          if (base::Is(kv->InnerError, hdcore::ErrCasMismatch)) {
            return internal::Translate(internal::ReplaceKvInner(err, hdcore::ErrDocumentExists));
          }
          if (base::Is(err, ErrSubdocMismatchedOps())) {
            return internal::Translate(internal::ReplaceKvInner(err, hdcore::ErrInvalidArgument));
          }
        }
        return internal::Translate(err);
      });
}

base::Result<GetResult> KvProviderCore::getProjected(const Collection& c, const std::string& id,
                                                     const GetOptions& o) const {
  auto m = NewFrame(c, *this, "get", id, o);
  m->SetTranscoder(o.Transcoder);
  if (base::Error err = m->CheckReadyForOp()) {
    m->Finish();
    return err;
  }
  const size_t n = o.Project.size();
  const bool one_by_one = n > 0 && n + (o.WithExpiry ? 1 : 0) <= kMaxLookupSpecs;
  std::vector<LookupInSpec> specs;
  if (o.WithExpiry) {
    specs.push_back(LookupInSpec{kSubdocOpGet, "$document.exptime", true});
    if (n == 0) specs.push_back(LookupInSpec{kSubdocOpGet, "$document.flags", true});
  }
  if (one_by_one) {
    for (const auto& path : o.Project) specs.push_back(LookupInSpec{kSubdocOpGet, path, false});
  } else {
    specs.push_back(LookupInSpec{kSubdocOpGet, "", false});
  }
  LookupInOptions lo;
  lo.ParentSpan = m->span();
  lo.Context = o.Context;
  lo.Timeout = o.Timeout;
  lo.RetryStrategy = o.RetryStrategy;
  lo.Internal.User = o.Internal.User;
  auto finish = [&](base::Result<GetResult> r) {
    m->Finish();
    return r;
  };
  auto looked = LookupIn(c, id, specs, lo);
  if (!looked.ok()) return finish(looked.error());
  std::vector<LookupInPartial> partials = looked->contents();
  std::optional<ExpiryTime> expiry;
  uint32_t flags = 0;
  if (o.WithExpiry) {
    nlohmann::json v;
    if (base::Error err = looked->ContentAt(0, &v)) return finish(err);
    if (!v.is_number_integer()) {
      return finish(base::Wrap(ErrDecodingFailure, "expiry is not an integer"));
    }
    const int64_t secs = v.get<int64_t>();
    expiry = secs > 0 ? ExpiryTime(std::chrono::seconds(secs)) : ExpiryTime{};
    partials.erase(partials.begin());
    if (n == 0) {
      if (base::Error err = looked->ContentAt(1, &v)) return finish(err);
      if (!v.is_number_unsigned()) {
        return finish(base::Wrap(ErrDecodingFailure, "flags are not an unsigned integer"));
      }
      flags = v.get<uint32_t>();
      partials.erase(partials.begin());
    }
  }
  GetResult out(looked->Cas(), m->transcoder(), flags, "", expiry);
  base::Error err = one_by_one ? out.fromSubDoc(o.Project, partials)
                               : out.fromFullProjection(partials, o.Project);
  if (err) return finish(err);
  return finish(std::move(out));
}

}  // namespace hdsdk
