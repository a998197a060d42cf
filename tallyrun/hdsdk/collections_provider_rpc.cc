#include "halden/admin/collection/v1/collection.grpc.pb.h"
#include "hdsdk/collection_manager.h"
#include "hdsdk/kv_rpc_common.h"
#include "hdsdk/mgmt_providers_rpc.h"
#include "hdsdk/mgmt_rpc_frame.h"
#include "hdsdk/ps_unary_call.h"

namespace hdsdk {

namespace {

namespace cl = halden::admin::collection::v1;
using CollectionStub = cl::CollectionAdminService::StubInterface;
using Attributes = std::map<std::string, SpanAttributeValue>;

// Max expiry and history of a create or an update. A negative expiry is
// sent as 0, zero not at all; one beyond 32 bits of seconds is refused.
template <typename Req>
base::Error FillSettings(Req& req, const CreateCollectionSettings* s) {
  if (s == nullptr) return base::Error();
  if (s->MaxExpiry.count() < 0) {
    req.set_max_expiry_secs(0);
  } else if (s->MaxExpiry.count() > 0) {
    auto secs = MgmtRpcSeconds(s->MaxExpiry, "max expiry");
    if (!secs.ok()) return secs.error();
    req.set_max_expiry_secs(*secs);
  }
  if (s->History) req.set_history_retention_enabled(s->History->Enabled);
  return base::Error();
}

// 0 on the wire is "never expires" (minus one second); other counts are
// unsigned.
std::chrono::nanoseconds MaxExpiryOf(const cl::ListCollectionsResponse::Collection& c) {
  if (!c.has_max_expiry_secs()) return std::chrono::nanoseconds(0);
  if (c.max_expiry_secs() == 0) return std::chrono::seconds(-1);
  return std::chrono::seconds(static_cast<int64_t>(c.max_expiry_secs()));
}

class CollectionsManagementProviderRpc final : public CollectionsManagementProvider {
 public:
  CollectionsManagementProviderRpc(std::shared_ptr<CollectionStub> stub, std::string bucket,
                                   PsOpManagerProvider ops)
      : stub_(std::move(stub)), bucket_(std::move(bucket)), ops_(std::move(ops)) {}

  base::Result<std::vector<ScopeSpec>> GetAllScopes(const GetAllScopesOptions& opts) override {
    MgmtRpcOp m(ops_, "manager_collections_get_all_scopes", Attrs("ListCollections", "", ""), true,
                opts);
    if (base::Error err = m->CheckReadyForOp()) return err;
    cl::ListCollectionsRequest req;
    req.set_bucket_name(bucket_);
    auto resp = PsUnaryCall(*m, stub_.get(), req, &CollectionStub::ListCollections);
    if (!resp.ok()) return resp.error();
    std::vector<ScopeSpec> out;
    for (const auto& scope : resp->scopes()) {
      ScopeSpec spec;
      spec.Name = scope.name();
      for (const auto& c : scope.collections()) {
        CollectionSpec cs;
        cs.Name = c.name();
        cs.ScopeName = scope.name();
        cs.MaxExpiry = MaxExpiryOf(c);
        spec.Collections.push_back(std::move(cs));
      }
      out.push_back(std::move(spec));
    }
    return out;
  }

  base::Error CreateCollection(const std::string& scope, const std::string& collection,
                               const CreateCollectionSettings* settings,
                               const CreateCollectionOptions* opts) override {
    const CreateCollectionOptions& o = MgmtOptionsOrZero(opts);
    MgmtRpcOp m(ops_, "manager_collections_create_collection",
                Attrs("CreateCollection", scope, collection), false, o);
    if (base::Error err = m->CheckReadyForOp()) return err;
    cl::CreateCollectionRequest req;
    SetNames(req, scope, collection);
    if (base::Error err = FillSettings(req, settings)) return MgmtRpcFailure(err);
    return PsUnaryCall(*m, stub_.get(), req, &CollectionStub::CreateCollection).error();
  }

  base::Error UpdateCollection(const std::string& scope, const std::string& collection,
                               UpdateCollectionSettings settings,
                               const UpdateCollectionOptions* opts) override {
    const UpdateCollectionOptions& o = MgmtOptionsOrZero(opts);
    MgmtRpcOp m(ops_, "manager_collections_update_collection",
                Attrs("UpdateCollection", scope, collection), false, o);
    if (base::Error err = m->CheckReadyForOp()) return err;
    cl::UpdateCollectionRequest req;
    SetNames(req, scope, collection);
    if (base::Error err = FillSettings(req, &settings)) return MgmtRpcFailure(err);
    return PsUnaryCall(*m, stub_.get(), req, &CollectionStub::UpdateCollection).error();
  }

  base::Error DropCollection(const std::string& scope, const std::string& collection,
                             const DropCollectionOptions* opts) override {
    const DropCollectionOptions& o = MgmtOptionsOrZero(opts);
    MgmtRpcOp m(ops_, "manager_collections_drop_collection",
                Attrs("DeleteCollection", scope, collection), false, o);
    if (base::Error err = m->CheckReadyForOp()) return err;
    cl::DeleteCollectionRequest req;
    SetNames(req, scope, collection);
    return PsUnaryCall(*m, stub_.get(), req, &CollectionStub::DeleteCollection).error();
  }

  base::Error CreateScope(const std::string& scope, const CreateScopeOptions* opts) override {
    const CreateScopeOptions& o = MgmtOptionsOrZero(opts);
    MgmtRpcOp m(ops_, "manager_collections_create_scope", Attrs("CreateScope", scope, ""), false,
                o);
    if (base::Error err = m->CheckReadyForOp()) return err;
    cl::CreateScopeRequest req;
    req.set_bucket_name(bucket_);
    req.set_scope_name(scope);
    return PsUnaryCall(*m, stub_.get(), req, &CollectionStub::CreateScope).error();
  }

  base::Error DropScope(const std::string& scope, const DropScopeOptions* opts) override {
    const DropScopeOptions& o = MgmtOptionsOrZero(opts);
    MgmtRpcOp m(ops_, "manager_collections_drop_scope", Attrs("DeleteScope", scope, ""), false, o);
    if (base::Error err = m->CheckReadyForOp()) return err;
    cl::DeleteScopeRequest req;
    req.set_bucket_name(bucket_);
    req.set_scope_name(scope);
    return PsUnaryCall(*m, stub_.get(), req, &CollectionStub::DeleteScope).error();
  }

 private:
  // "db.name" always; the scope and collection attributes when named.
  Attributes Attrs(const char* operation, const std::string& scope,
                   const std::string& collection) const {
    Attributes attrs{{"db.name", bucket_}, {"db.operation", std::string(operation)}};
    if (!scope.empty()) attrs["db.halden.scope"] = scope;
    if (!collection.empty()) attrs["db.halden.collection"] = collection;
    return attrs;
  }

  template <typename Req>
  void SetNames(Req& req, const std::string& scope, const std::string& collection) const {
    req.set_bucket_name(bucket_);
    req.set_scope_name(scope);
    req.set_collection_name(collection);
  }

  const std::shared_ptr<CollectionStub> stub_;
  const std::string bucket_;
  const PsOpManagerProvider ops_;
};

}  // namespace

base::Result<std::shared_ptr<CollectionsManagementProvider>> NewCollectionsManagementProviderRpc(
    const std::shared_ptr<hdcorerpc::RoutingClient>& client, std::string bucket_name,
    PsOpManagerProvider ops) {
  auto grpc_client = kvrpc::GrpcClient(client);
  if (!grpc_client.ok()) return grpc_client.error();
  std::shared_ptr<CollectionStub> stub = (*grpc_client)->CollectionV1();
  return std::shared_ptr<CollectionsManagementProvider>(
      std::make_shared<CollectionsManagementProviderRpc>(std::move(stub), std::move(bucket_name),
                                                         std::move(ops)));
}

}  // namespace hdsdk
