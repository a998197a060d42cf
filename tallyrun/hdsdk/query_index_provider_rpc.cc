#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "halden/admin/query/v1/query.grpc.pb.h"
#include "hdsdk/collection.h"
#include "hdsdk/error_records.h"
#include "hdsdk/errors.h"
#include "hdsdk/kv_rpc_common.h"
#include "hdsdk/logging.h"
#include "hdsdk/mgmt_providers_rpc.h"
#include "hdsdk/mgmt_rpc_frame.h"
#include "hdsdk/ps_unary_call.h"
#include "hdsdk/query_index_manager.h"

namespace hdsdk {

namespace {

namespace qa = halden::admin::query::v1;
using QueryIndexStub = qa::QueryAdminService::StubInterface;

// What every request names. A collection handle gives all three, its empty
// names as "_default"; otherwise the options' names, each only when given.
struct IndexKeyspace {
  std::string bucket;
  std::optional<std::string> scope;
  std::optional<std::string> collection;
};

std::string OrDefault(const std::string& name) { return name.empty() ? "_default" : name; }

IndexKeyspace MakeKeyspace(const Collection* c, const std::string& bucket, const std::string& scope,
                           const std::string& collection) {
  IndexKeyspace ks;
  if (c != nullptr) {
    ks.bucket = c->bucketName();
    ks.scope = OrDefault(c->ScopeName());
    ks.collection = OrDefault(c->Name());
    return ks;
  }
  ks.bucket = bucket;
  if (!scope.empty()) ks.scope = scope;
  if (!collection.empty()) ks.collection = collection;
  return ks;
}

template <typename Req>
void SetKeyspace(Req& req, const IndexKeyspace& ks) {
  req.set_bucket_name(ks.bucket);
  if (ks.scope) req.set_scope_name(*ks.scope);
  if (ks.collection) req.set_collection_name(*ks.collection);
}

// The query service's own codes in an internal failure's status message:
// 12016 is a missing index, 4300 an existing one.
base::Error HandleError(const base::Error& err) {
  if (!base::Is(err, ErrInternalServerFailure)) return err;
  const auto* g = base::As<GenericError>(err);
  if (g == nullptr) return err;
  auto server = g->Context.find("server");
  if (server == g->Context.end()) return err;
  const nlohmann::json text = nlohmann::json::parse(server->second, nullptr, false);
  if (!text.is_string()) return err;
  const std::string& message = text.get_ref<const std::string&>();
  GenericError replaced = *g;
  if (message.find(" 12016 ") != std::string::npos) {
    replaced.InnerError = ErrIndexNotFound;
  } else if (message.find(" 4300 ") != std::string::npos) {
    replaced.InnerError = ErrIndexExists;
  } else {
    return err;
  }
  return base::Make<GenericError>(std::move(replaced));
}

// The failure after HandleError, or none when `ignore` names it.
base::Error Outcome(const base::Error& err, bool ignore, const base::Error& ignored) {
  if (!err) return err;
  base::Error handled = HandleError(err);
  if (ignore && base::Is(handled, ignored)) return base::Error();
  return handled;
}

QueryIndexType TypeOf(qa::IndexType type) {
  switch (type) {
    case qa::INDEX_TYPE_VIEW:
      return "views";
    case qa::INDEX_TYPE_GSI:
      return "gsi";
    default: {
      const std::string& name = qa::IndexType_Name(type);
      LogExf(LogInfo, 1, "Unknown query index type: {}",
             name.empty() ? std::to_string(static_cast<int>(type)) : name);
      return "";
    }
  }
}

std::string StateOf(qa::IndexState state) {
  switch (state) {
    case qa::INDEX_STATE_DEFERRED:
      return "deferred";
    case qa::INDEX_STATE_BUILDING:
      return "building";
    case qa::INDEX_STATE_PENDING:
      return "pending";
    case qa::INDEX_STATE_ONLINE:
      return "online";
    case qa::INDEX_STATE_OFFLINE:
      return "offline";
    case qa::INDEX_STATE_ABRIDGED:
      return "abridged";
    case qa::INDEX_STATE_SCHEDULED:
      return "scheduled for creation";
    default:
      return "";
  }
}

// One wait's view of the watch's manager: everything is the manager's but
// the retry record, so that concurrent waits do not share one.
class WaitOpView final : public PsOpManager {
 public:
  explicit WaitOpView(const PsOpManager& m) : m_(m) {}
  const base::Context& Context() const override { return m_.Context(); }
  std::chrono::steady_clock::time_point CreatedAt() const override { return m_.CreatedAt(); }
  bool IsIdempotent() const override { return m_.IsIdempotent(); }
  const std::string& OpName() const override { return m_.OpName(); }
  const std::string& OperationID() const override { return m_.OperationID(); }
  const RetriedRequestInfo* RetryInfo() const override { return req_.get(); }
  std::optional<RetryReason> RetryReasonFor(const base::Error& err) const override {
    return m_.RetryReasonFor(err);
  }
  std::shared_ptr<const hdsdk::RetryStrategy> RetryStrategy() const override {
    return m_.RetryStrategy();
  }
  void SetRetryRequest(std::shared_ptr<RetriableRequestPs> req) override { req_ = std::move(req); }
  std::chrono::nanoseconds Timeout() const override { return m_.Timeout(); }
  const std::shared_ptr<RequestSpan>& TraceSpan() const override { return m_.TraceSpan(); }
  const std::shared_ptr<TracerWrapper>& Tracer() const override { return m_.Tracer(); }

  const std::shared_ptr<RetriableRequestPs>& Record() const { return req_; }

 private:
  const PsOpManager& m_;
  std::shared_ptr<RetriableRequestPs> req_;
};

class QueryIndexProviderRpc final : public QueryIndexProvider {
 public:
  QueryIndexProviderRpc(std::shared_ptr<QueryIndexStub> stub, PsOpManagerProvider ops)
      : stub_(std::move(stub)), ops_(std::move(ops)) {}

  base::Error CreatePrimaryIndex(const Collection* c, const std::string& bucket,
                                 const CreatePrimaryQueryIndexOptions& opts) override {
    MgmtRpcOp m(ops_, "manager_query_create_primary_index", Attrs("CreatePrimaryIndex"), false,
                opts);
    if (base::Error err = m->CheckReadyForOp()) return err;
    qa::CreatePrimaryIndexRequest req;
    SetKeyspace(req, MakeKeyspace(c, bucket, opts.ScopeName, opts.CollectionName));
    if (!opts.CustomName.empty()) req.set_name(opts.CustomName);
    req.set_num_replicas(static_cast<int32_t>(opts.NumReplicas));
    req.set_deferred(opts.Deferred);
    auto resp = PsUnaryCall(*m, stub_.get(), req, &QueryIndexStub::CreatePrimaryIndex);
    return Outcome(resp.error(), opts.IgnoreIfExists, ErrIndexExists);
  }

  base::Error CreateIndex(const Collection* c, const std::string& bucket,
                          const std::string& index_name, const std::vector<std::string>& keys,
                          const CreateQueryIndexOptions& opts) override {
    MgmtRpcOp m(ops_, "manager_query_create_index", Attrs("CreateIndex"), false, opts);
    if (base::Error err = m->CheckReadyForOp()) return err;
    qa::CreateIndexRequest req;
    SetKeyspace(req, MakeKeyspace(c, bucket, opts.ScopeName, opts.CollectionName));
    req.set_name(index_name);
    req.set_num_replicas(static_cast<int32_t>(opts.NumReplicas));
    req.set_deferred(opts.Deferred);
    for (const std::string& key : keys) req.add_fields(key);
    auto resp = PsUnaryCall(*m, stub_.get(), req, &QueryIndexStub::CreateIndex);
    return Outcome(resp.error(), opts.IgnoreIfExists, ErrIndexExists);
  }

  base::Error DropPrimaryIndex(const Collection* c, const std::string& bucket,
                               const DropPrimaryQueryIndexOptions& opts) override {
    MgmtRpcOp m(ops_, "manager_query_drop_primary_index", Attrs("DropPrimaryIndex"), false, opts);
    if (base::Error err = m->CheckReadyForOp()) return err;
    qa::DropPrimaryIndexRequest req;
    SetKeyspace(req, MakeKeyspace(c, bucket, opts.ScopeName, opts.CollectionName));
    if (!opts.CustomName.empty()) req.set_name(opts.CustomName);
    auto resp = PsUnaryCall(*m, stub_.get(), req, &QueryIndexStub::DropPrimaryIndex);
    return Outcome(resp.error(), opts.IgnoreIfNotExists, ErrIndexNotFound);
  }

  base::Error DropIndex(const Collection* c, const std::string& bucket,
                        const std::string& index_name, const DropQueryIndexOptions& opts) override {
    MgmtRpcOp m(ops_, "manager_query_drop_index", Attrs("DropIndex"), false, opts);
    if (base::Error err = m->CheckReadyForOp()) return err;
    qa::DropIndexRequest req;
    SetKeyspace(req, MakeKeyspace(c, bucket, opts.ScopeName, opts.CollectionName));
    req.set_name(index_name);
    auto resp = PsUnaryCall(*m, stub_.get(), req, &QueryIndexStub::DropIndex);
    return Outcome(resp.error(), opts.IgnoreIfNotExists, ErrIndexNotFound);
  }

  base::Result<std::vector<QueryIndex>> GetAllIndexes(
      const Collection* c, const std::string& bucket,
      const GetAllQueryIndexesOptions& opts) override {
    MgmtRpcOp m(ops_, "manager_query_get_all_indexes", Attrs("GetAllIndexes"), true, opts);
    if (base::Error err = m->CheckReadyForOp()) return err;
    qa::GetAllIndexesRequest req;
    SetKeyspace(req, MakeKeyspace(c, bucket, opts.ScopeName, opts.CollectionName));
    auto resp = PsUnaryCall(*m, stub_.get(), req, &QueryIndexStub::GetAllIndexes);
    if (!resp.ok()) return HandleError(resp.error());
    std::vector<QueryIndex> out;
    for (const auto& idx : resp->indexes()) {
      QueryIndex q;
      q.Name = idx.name();
      q.IsPrimary = idx.is_primary();
      q.Type = TypeOf(idx.type());
      q.State = StateOf(idx.state());
      q.IndexKey.assign(idx.fields().begin(), idx.fields().end());
      q.Condition = idx.condition();
      q.Partition = idx.partition();
      q.BucketName = idx.bucket_name();
      q.ScopeName = idx.scope_name();
      q.CollectionName = idx.collection_name();
      out.push_back(std::move(q));
    }
    return out;
  }

  base::Result<std::vector<std::string>> BuildDeferredIndexes(
      const Collection* c, const std::string& bucket,
      const BuildDeferredQueryIndexOptions& opts) override {
    MgmtRpcOp m(ops_, "manager_query_build_deferred_indexes", Attrs("BuildDeferredIndexes"), false,
                opts);
    if (base::Error err = m->CheckReadyForOp()) return err;
    qa::BuildDeferredIndexesRequest req;
    SetKeyspace(req, MakeKeyspace(c, bucket, opts.ScopeName, opts.CollectionName));
    auto resp = PsUnaryCall(*m, stub_.get(), req, &QueryIndexStub::BuildDeferredIndexes);
    if (!resp.ok()) return HandleError(resp.error());
    std::vector<std::string> out;
    for (const auto& idx : resp->indexes()) {
      std::string name = idx.bucket_name();
      if (idx.has_scope_name() || idx.has_collection_name()) {
        name += "." + OrDefault(idx.scope_name()) + "." + OrDefault(idx.collection_name());
      }
      out.push_back(name + "." + idx.name());
    }
    return out;
  }

  // One wait per name, all at once; the first failure cancels the others.
  base::Error WatchIndexes(const Collection* c, const std::string& bucket,
                           const std::vector<std::string>& names, std::chrono::nanoseconds timeout,
                           const WatchQueryIndexOptions& opts) override {
    auto [ctx, cancel] = base::WithCancel(opts.Context);
    MgmtRpcOp m(ops_, "manager_query_watch_indexes", {}, true, opts.ParentSpan, ctx,
                opts.RetryStrategy, timeout);
    if (base::Error err = m->CheckReadyForOp()) {
      cancel();
      return err;
    }
    std::vector<std::string> watched = names;
    if (opts.WatchPrimary) watched.push_back("#primary");
    const IndexKeyspace ks = MakeKeyspace(c, bucket, opts.ScopeName, opts.CollectionName);

    std::mutex mu;  // guards first
    base::Error first;
    std::vector<std::unique_ptr<WaitOpView>> views;
    std::vector<std::thread> tasks;
    for (const std::string& name : watched) {
      views.push_back(std::make_unique<WaitOpView>(*m));
      WaitOpView* view = views.back().get();
      std::shared_ptr<RequestSpan> span = m->NewSpan("manager_query_wait_for_index_online");
      tasks.emplace_back([&, view, span, name] {
        if (base::Error err = WaitForIndexOnline(*view, span, ks, name)) {
          {
            std::lock_guard<std::mutex> lock(mu);
            if (!first) first = err;
          }
          cancel();
        }
      });
    }
    for (std::thread& t : tasks) t.join();
    cancel();
    // The span counts the retries of the wait that retried most.
    for (const auto& view : views) {
      const auto& record = view->Record();
      if (record && (!m->RetryInfo() || record->RetryAttempts() > m->RetryInfo()->RetryAttempts()))
        m->SetRetryRequest(record);
    }
    return first;
  }

 private:
  static std::map<std::string, SpanAttributeValue> Attrs(const char* operation) {
    return {{"db.operation", std::string(operation)}};
  }

  // Ends `span`.
  base::Error WaitForIndexOnline(WaitOpView& view, const std::shared_ptr<RequestSpan>& span,
                                 const IndexKeyspace& ks, const std::string& name) const {
    span->SetAttribute("db.operation", std::string("WaitForIndexOnline"));
    qa::WaitForIndexOnlineRequest req;
    req.set_bucket_name(ks.bucket);
    req.set_scope_name(ks.scope.value_or(""));
    req.set_collection_name(ks.collection.value_or(""));
    req.set_name(name);
    auto [ctx, release] = base::WithTimeout(view.Context(), view.Timeout());
    auto resp =
        PsUnaryCallCtx(ctx, view, span, stub_.get(), req, &QueryIndexStub::WaitForIndexOnline);
    release();
    span->End();
    if (!resp.ok()) return HandleError(resp.error());
    return base::Error();
  }

  const std::shared_ptr<QueryIndexStub> stub_;
  const PsOpManagerProvider ops_;
};

}  // namespace

base::Result<std::shared_ptr<QueryIndexProvider>> NewQueryIndexProviderRpc(
    const std::shared_ptr<hdcorerpc::RoutingClient>& client, PsOpManagerProvider ops) {
  auto grpc_client = kvrpc::GrpcClient(client);
  if (!grpc_client.ok()) return grpc_client.error();
  std::shared_ptr<QueryIndexStub> stub = (*grpc_client)->QueryAdminV1();
  return std::shared_ptr<QueryIndexProvider>(
      std::make_shared<QueryIndexProviderRpc>(std::move(stub), std::move(ops)));
}

}  // namespace hdsdk
