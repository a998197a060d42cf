#include "base/deadline.h"
#include "hdcore/errors.h"
#include "hdsdk/cluster.h"
#include "hdsdk/collection.h"
#include "hdsdk/error_records.h"
#include "hdsdk/kv_op_run.h"
#include "hdsdk/kv_provider_core.h"
#include "hdsdk/logging.h"

// Reads answered by every copy of a document. Each copy's request is sent
// asynchronously; its callback reports to the stream, which is closed by a
// timer at the deadline at the latest.
namespace hdsdk {

namespace {

using Clock = std::chrono::steady_clock;

template <typename T>
void ReportFailure(CoreReplicasResult<T>& stream, int idx, const base::Error& err) {
  LogExf(LogDebug, 1, "Failed to fetch replica from replica {}: {}", idx, err.Message());
  stream.AddFailed();
}

// After one copy's dispatch: a refused request reports at once (its callback
// never runs); a sent one is cancelled when the stream ends before it answers.
template <typename T>
void Dispatched(CoreReplicasResult<T>& stream, KvOpManagerCore& m, int idx,
                const PendingOpResult& op) {
  if (!op.ok()) {
    m.Finish();
    ReportFailure(stream, idx, op.error());
    return;
  }
  if (*op) stream.cancelCh().OnDone([op = *op] { op->Cancel(); });
}

base::Error Unretrievable(const Collection& c) {
  KeyValueError e;
  e.InnerError = ErrDocumentUnretrievable;
  e.BucketName = c.bucketName();
  e.ScopeName = c.ScopeName();
  e.CollectionName = c.Name();
  return base::Make<KeyValueError>(std::move(e));
}

}  // namespace

base::Result<std::vector<int>> KvProviderCore::replicaCopies(const base::Context& ctx,
                                                             const std::string& id,
                                                             ReadPreference pref,
                                                             Clock::time_point deadline) const {
  auto snapshot = WaitForConfigSnapshot(ctx, deadline);
  if (!snapshot.ok()) return snapshot.error();
  std::vector<int> copies;
  if (pref == ReadPreferenceSelectedServerGroup) {
    auto groups = snapshot->KeyToServersByServerGroup(id);
    if (!groups.ok()) return groups.error();
    auto it = groups->find(preferredServerGroup_);
    if (it != groups->end()) copies = it->second;
    return copies;
  }
  auto replicas = snapshot->NumReplicas();
  if (!replicas.ok()) return replicas.error();
  for (int i = 0; i <= *replicas; ++i) copies.push_back(i);
  return copies;
}

base::Result<GetAllReplicasResult> KvProviderCore::GetAllReplicas(
    const Collection& c, const std::string& id, const GetAllReplicaOptions& o) const {
  auto span = StartKvOpTrace(c, "get_all_replicas", o.ParentSpan, false);
  const Duration timeout = o.Timeout.count() != 0 ? o.Timeout : c.timeoutsConfig().KVTimeout;
  const Clock::time_point deadline = base::DeadlineAfter(timeout);
  auto copies = replicaCopies(o.Context, id, o.ReadPreference, deadline);
  if (!copies.ok()) {
    span->End();
    return copies.error();
  }
  auto stream = std::make_shared<CoreReplicasResult<GetReplicaResult>>(copies->size(), span);
  for (int idx : *copies) {
    KvOpManagerCore m(c, "get_replica", span, *this);
    m.SetDocumentID(id);
    m.SetTranscoder(o.Transcoder);
    m.SetRetryStrategy(o.RetryStrategy);
    m.SetTimeout(timeout);
    m.SetImpersonate(o.Internal.User);
    // The callback outlives this frame: it holds only the span and the
    // transcoder.
    auto on_done = [stream, idx, copy_span = m.span(), transcoder = m.transcoder()](
                       const hdcore::GetResult* res, const base::Error& err) {
      copy_span->End();
      if (err || res == nullptr) {
        ReportFailure(*stream, idx, internal::Translate(err ? err : base::New("no result")));
        return;
      }
      stream->AddResult(
          GetReplicaResult(GetResult(res->Cas, transcoder, res->Flags, res->Value.str()), idx > 0));
    };
    PendingOpResult op = base::New("unreachable");
    if (idx > 0) {
      hdcore::GetOneReplicaOptions co;
      m.FillCommon(&co);
      co.ReplicaIdx = idx;
      op = agent_->GetOneReplica(co, on_done);
    } else {
      hdcore::GetOptions co;
      m.FillCommon(&co);
      op = agent_->Get(co, on_done);
    }
    Dispatched(*stream, m, idx, op);
  }
  stream->watch(o.Context, deadline);
  return GetAllReplicasResult(stream);
}

base::Result<GetReplicaResult> KvProviderCore::GetAnyReplica(const Collection& c,
                                                             const std::string& id,
                                                             const GetAnyReplicaOptions& o) const {
  auto span = StartKvOpTrace(c, "get_any_replica", o.ParentSpan, false);
  GetAllReplicaOptions all = o;
  all.ParentSpan = span;
  auto stream = GetAllReplicas(c, id, all);
  if (!stream.ok()) {
    span->End();
    return stream.error();
  }
  std::optional<GetReplicaResult> first = stream->Next();
  if (base::Error err = stream->Close()) {
    LogExf(LogDebug, 1, "failed to close GetAnyReplica response: {}", err.Message());
  }
  span->End();
  if (!first) return Unretrievable(c);
  return std::move(*first);
}

base::Result<LookupInAllReplicasResult> KvProviderCore::LookupInAllReplicas(
    const Collection& c, const std::string& id, const std::vector<LookupInSpec>& specs,
    const LookupInAllReplicaOptions& o) const {
  auto span = StartKvOpTrace(c, "lookup_in_all_replicas", o.ParentSpan, false);
  const Duration timeout = o.Timeout.count() != 0 ? o.Timeout : c.timeoutsConfig().KVTimeout;
  const Clock::time_point deadline = base::DeadlineAfter(timeout);
  auto fail = [&span](const base::Error& err) -> base::Result<LookupInAllReplicasResult> {
    span->End();
    return err;
  };
  auto copies = replicaCopies(o.Context, id, o.ReadPreference, deadline);
  if (!copies.ok()) return fail(copies.error());
  if (agent_->BucketCapabilityStatus(hdcore::BucketCapability::ReplicaRead) ==
      hdcore::CapabilityStatus::Unsupported) {
    return fail(ErrFeatureNotAvailable);
  }
  auto ops = internal::lookupOps(specs);
  if (!ops.ok()) return fail(ops.error());
  std::vector<uint8_t> opcodes;
  for (const auto& spec : specs) opcodes.push_back(spec.op);
  auto stream = std::make_shared<CoreReplicasResult<LookupInReplicaResult>>(copies->size(), span);
  for (int idx : *copies) {
    KvOpManagerCore m(c, "lookup_in", span, *this);
    m.SetDocumentID(id);
    m.SetRetryStrategy(o.RetryStrategy);
    m.SetTimeout(timeout);
    m.SetImpersonate(o.Internal.User);
    hdcore::LookupInOptions co;
    co.Ops = *ops;
    m.FillCommon(&co);
    co.Flags = o.Internal.DocFlags;
    if (idx > 0) co.Flags |= hdcore::kSubdocDocFlagReplicaRead;
    co.ReplicaIdx = idx;
    auto on_done = [stream, idx, opcodes, copy_span = m.span()](const hdcore::LookupInResult* res,
                                                                const base::Error& err) {
      copy_span->End();
      if (err || res == nullptr) {
        ReportFailure(*stream, idx, internal::lookupError(err ? err : base::New("no result")));
        return;
      }
      stream->AddResult(LookupInReplicaResult(internal::convertLookup(*res, opcodes), idx > 0));
    };
    PendingOpResult op = agent_->LookupIn(co, on_done);
    Dispatched(*stream, m, idx, op);
  }
  stream->watch(o.Context, deadline);
  return LookupInAllReplicasResult(stream->results(), [stream] { (void)stream->Close(); });
}

base::Result<LookupInReplicaResult> KvProviderCore::LookupInAnyReplica(
    const Collection& c, const std::string& id, const std::vector<LookupInSpec>& specs,
    const LookupInAnyReplicaOptions& o) const {
  auto span = StartKvOpTrace(c, "lookup_in_any_replica", o.ParentSpan, false);
  LookupInAllReplicaOptions all = o;
  all.ParentSpan = span;
  auto stream = LookupInAllReplicas(c, id, specs, all);
  if (!stream.ok()) {
    span->End();
    return stream.error();
  }
  std::optional<LookupInReplicaResult> first = stream->Next();
  stream->Close();
  span->End();
  if (!first) return Unretrievable(c);
  return std::move(*first);
}

}  // namespace hdsdk
