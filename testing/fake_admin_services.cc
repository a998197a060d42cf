#include "testing/fake_admin_services.h"

#include <map>
#include <mutex>
#include <vector>

#include "halden/admin/bucket/v1/bucket.pb.h"
#include "halden/admin/collection/v1/collection.pb.h"
#include "halden/admin/query/v1/query.pb.h"
#include "halden/admin/search/v1/search.pb.h"
#include "testing/gateway_replies.h"

namespace hd_testing {

namespace bk = halden::admin::bucket::v1;
namespace cl = halden::admin::collection::v1;
namespace qa = halden::admin::query::v1;
namespace sa = halden::admin::search::v1;

namespace {

constexpr int kFailedPrecondition = 9;

constexpr char kBucketPrefix[] = "/halden.admin.bucket.v1.BucketAdminService/";
constexpr char kCollectionPrefix[] = "/halden.admin.collection.v1.CollectionAdminService/";
constexpr char kQueryPrefix[] = "/halden.admin.query.v1.QueryAdminService/";
constexpr char kSearchPrefix[] = "/halden.admin.search.v1.SearchAdminService/";

GatewayReply Missing(const std::string& type, const std::string& name) {
  return ResourceReply(kGrpcNotFound, type, name);
}

GatewayReply Exists(const std::string& type, const std::string& name) {
  return ResourceReply(kGrpcAlreadyExists, type, name);
}

std::string OrDefault(const std::string& name) { return name.empty() ? "_default" : name; }

// "bucket/scope/collection" of a query index, "_default" for what is unset.
std::string QueryKeyspace(const std::string& bucket, const std::string& scope,
                          const std::string& collection) {
  return bucket + "/" + OrDefault(scope) + "/" + OrDefault(collection);
}

// "bucket/scope" of a search request; empty for the cluster's indexes.
template <typename Req>
std::string SearchScope(const Req& req) {
  if (!req.has_bucket_name() && !req.has_scope_name()) return "";
  return req.bucket_name() + "/" + req.scope_name();
}

std::string SearchScope(const std::string& bucket, const std::string& scope) {
  if (bucket.empty() && scope.empty()) return "";
  return bucket + "/" + scope;
}

}  // namespace

struct FakeAdminServices::State {
  using Collections = std::map<std::string, cl::ListCollectionsResponse::Collection>;

  mutable std::mutex mu;  // guards every field
  std::map<std::string, bk::ListBucketsResponse::Bucket> buckets;
  std::map<std::string, std::map<std::string, Collections>> scopes;  // by bucket, then scope
  std::map<std::string, int> flushes;
  bool query_internal = false;
  std::vector<qa::GetAllIndexesResponse::Index> query_indexes;     // in creation order
  std::map<std::string, GatewayReply> wait_failures;               // by index name
  std::map<std::string, std::map<std::string, sa::Index>> search;  // by scope key, then name
  std::map<std::string, uint64_t> doc_counts;
  uint64_t next_uuid = 1;
  uint64_t manifest = 1;

  void AddBucket(const bk::ListBucketsResponse::Bucket& b) {
    buckets[b.bucket_name()] = b;
    scopes[b.bucket_name()]["_default"]["_default"].set_name("_default");
  }

  GatewayReply QueryMissing(const std::string& name) const {
    if (query_internal) {
      return FailReply(kGrpcInternal, "query service error 12016 (index " + name + " not found)",
                       nullptr);
    }
    return Missing("queryindex", name);
  }

  GatewayReply QueryExists(const std::string& name) const {
    if (query_internal) {
      return FailReply(kGrpcInternal,
                       "query service error 4300 (index " + name + " already exists)", nullptr);
    }
    return Exists("queryindex", name);
  }

  qa::GetAllIndexesResponse::Index* FindQueryIndex(const std::string& keyspace,
                                                   const std::string& name) {
    for (auto& idx : query_indexes) {
      if (idx.name() == name &&
          QueryKeyspace(idx.bucket_name(), idx.scope_name(), idx.collection_name()) == keyspace) {
        return &idx;
      }
    }
    return nullptr;
  }

  // A new index, or the failure of an existing one.
  template <typename Req>
  GatewayReply CreateQueryIndex(const Req& req, const std::string& name, bool primary) {
    const std::string keyspace =
        QueryKeyspace(req.bucket_name(), req.scope_name(), req.collection_name());
    if (!buckets.count(req.bucket_name())) return Missing("bucket", req.bucket_name());
    if (FindQueryIndex(keyspace, name) != nullptr) return QueryExists(name);
    qa::GetAllIndexesResponse::Index idx;
    idx.set_bucket_name(req.bucket_name());
    idx.set_scope_name(OrDefault(req.scope_name()));
    idx.set_collection_name(OrDefault(req.collection_name()));
    idx.set_name(name);
    idx.set_is_primary(primary);
    idx.set_type(qa::INDEX_TYPE_GSI);
    idx.set_state(req.deferred() ? qa::INDEX_STATE_DEFERRED : qa::INDEX_STATE_ONLINE);
    if constexpr (std::is_same_v<Req, qa::CreateIndexRequest>) {
      for (const std::string& f : req.fields()) idx.add_fields(f);
    }
    query_indexes.push_back(std::move(idx));
    return OkReply(
        typename std::conditional_t<std::is_same_v<Req, qa::CreateIndexRequest>,
                                    qa::CreateIndexResponse, qa::CreatePrimaryIndexResponse>());
  }

  template <typename Req>
  GatewayReply DropQueryIndex(const Req& req, const std::string& name) {
    const std::string keyspace =
        QueryKeyspace(req.bucket_name(), req.scope_name(), req.collection_name());
    for (auto it = query_indexes.begin(); it != query_indexes.end(); ++it) {
      if (it->name() == name &&
          QueryKeyspace(it->bucket_name(), it->scope_name(), it->collection_name()) == keyspace) {
        query_indexes.erase(it);
        return OkReply(
            typename std::conditional_t<std::is_same_v<Req, qa::DropIndexRequest>,
                                        qa::DropIndexResponse, qa::DropPrimaryIndexResponse>());
      }
    }
    return QueryMissing(name);
  }

  sa::Index* FindSearchIndex(const std::string& scope, const std::string& name) {
    auto s = search.find(scope);
    if (s == search.end()) return nullptr;
    auto it = s->second.find(name);
    return it == s->second.end() ? nullptr : &it->second;
  }
};

namespace {

using State = FakeAdminServices::State;

// Registers `handle` (state, decoded request -> reply) for `method`.
template <typename Req, typename Fn>
void Serve(FakeGateway& gateway, const std::shared_ptr<State>& state, const std::string& method,
           Fn handle) {
  gateway.SetHandler(method, [state, handle](const GatewayCall& call) {
    Req req;
    if (!req.ParseFromString(call.request)) return FailReply(3, "bad request", nullptr);
    std::lock_guard<std::mutex> lock(state->mu);
    return handle(*state, req);
  });
}

void ServeBuckets(FakeGateway& g, const std::shared_ptr<State>& st) {
  const std::string p = kBucketPrefix;
  Serve<bk::ListBucketsRequest>(g, st, p + "ListBuckets", [](State& s, const auto&) {
    bk::ListBucketsResponse resp;
    for (const auto& [name, b] : s.buckets) *resp.add_buckets() = b;
    return OkReply(resp);
  });
  Serve<bk::CreateBucketRequest>(g, st, p + "CreateBucket", [](State& s, const auto& req) {
    if (s.buckets.count(req.bucket_name())) return Exists("bucket", req.bucket_name());
    bk::ListBucketsResponse::Bucket b;
    b.set_bucket_name(req.bucket_name());
    b.set_bucket_type(req.bucket_type());
    b.set_ram_quota_mb(req.ram_quota_mb());
    b.set_num_replicas(req.num_replicas());
    b.set_flush_enabled(req.flush_enabled());
    b.set_replica_indexes(!req.has_replica_indexes() || req.replica_indexes());
    b.set_eviction_mode(req.eviction_mode());
    b.set_max_expiry_secs(req.max_expiry_secs());
    b.set_compression_mode(req.compression_mode());
    if (req.has_minimum_durability_level())
      b.set_minimum_durability_level(req.minimum_durability_level());
    if (req.has_storage_backend()) b.set_storage_backend(req.storage_backend());
    b.set_conflict_resolution_type(req.conflict_resolution_type());
    if (req.has_history_retention_collection_default())
      b.set_history_retention_collection_default(req.history_retention_collection_default());
    if (req.has_history_retention_bytes())
      b.set_history_retention_bytes(req.history_retention_bytes());
    if (req.has_history_retention_duration_secs())
      b.set_history_retention_duration_secs(req.history_retention_duration_secs());
    s.AddBucket(b);
    bk::CreateBucketResponse resp;
    resp.set_bucket_uuid("uuid-" + std::to_string(s.next_uuid++));
    return OkReply(resp);
  });
  Serve<bk::UpdateBucketRequest>(g, st, p + "UpdateBucket", [](State& s, const auto& req) {
    auto it = s.buckets.find(req.bucket_name());
    if (it == s.buckets.end()) return Missing("bucket", req.bucket_name());
    bk::ListBucketsResponse::Bucket& b = it->second;
    if (req.has_ram_quota_mb()) b.set_ram_quota_mb(req.ram_quota_mb());
    if (req.has_num_replicas()) b.set_num_replicas(req.num_replicas());
    if (req.has_flush_enabled()) b.set_flush_enabled(req.flush_enabled());
    if (req.has_eviction_mode()) b.set_eviction_mode(req.eviction_mode());
    if (req.has_max_expiry_secs()) b.set_max_expiry_secs(req.max_expiry_secs());
    if (req.has_compression_mode()) b.set_compression_mode(req.compression_mode());
    if (req.has_minimum_durability_level())
      b.set_minimum_durability_level(req.minimum_durability_level());
    return OkReply(bk::UpdateBucketResponse());
  });
  Serve<bk::DeleteBucketRequest>(g, st, p + "DeleteBucket", [](State& s, const auto& req) {
    if (!s.buckets.erase(req.bucket_name())) return Missing("bucket", req.bucket_name());
    s.scopes.erase(req.bucket_name());
    return OkReply(bk::DeleteBucketResponse());
  });
  Serve<bk::FlushBucketRequest>(g, st, p + "FlushBucket", [](State& s, const auto& req) {
    auto it = s.buckets.find(req.bucket_name());
    if (it == s.buckets.end()) return Missing("bucket", req.bucket_name());
    if (!it->second.flush_enabled()) {
      return FailReply(kFailedPrecondition, "flush is disabled for the bucket", nullptr);
    }
    s.flushes[req.bucket_name()]++;
    return OkReply(bk::FlushBucketResponse());
  });
}

void ServeCollections(FakeGateway& g, const std::shared_ptr<State>& st) {
  const std::string p = kCollectionPrefix;
  Serve<cl::ListCollectionsRequest>(g, st, p + "ListCollections", [](State& s, const auto& req) {
    auto b = s.scopes.find(req.bucket_name());
    if (b == s.scopes.end()) return Missing("bucket", req.bucket_name());
    cl::ListCollectionsResponse resp;
    for (const auto& [name, collections] : b->second) {
      auto* scope = resp.add_scopes();
      scope->set_name(name);
      for (const auto& [cname, c] : collections) *scope->add_collections() = c;
    }
    resp.set_manifest_uid(s.manifest);
    return OkReply(resp);
  });
  Serve<cl::CreateScopeRequest>(g, st, p + "CreateScope", [](State& s, const auto& req) {
    auto b = s.scopes.find(req.bucket_name());
    if (b == s.scopes.end()) return Missing("bucket", req.bucket_name());
    if (b->second.count(req.scope_name())) return Exists("scope", req.scope_name());
    b->second[req.scope_name()];
    cl::CreateScopeResponse resp;
    resp.set_manifest_uid(++s.manifest);
    return OkReply(resp);
  });
  Serve<cl::DeleteScopeRequest>(g, st, p + "DeleteScope", [](State& s, const auto& req) {
    auto b = s.scopes.find(req.bucket_name());
    if (b == s.scopes.end()) return Missing("bucket", req.bucket_name());
    if (!b->second.erase(req.scope_name())) return Missing("scope", req.scope_name());
    cl::DeleteScopeResponse resp;
    resp.set_manifest_uid(++s.manifest);
    return OkReply(resp);
  });
  Serve<cl::CreateCollectionRequest>(g, st, p + "CreateCollection", [](State& s, const auto& req) {
    auto b = s.scopes.find(req.bucket_name());
    if (b == s.scopes.end()) return Missing("bucket", req.bucket_name());
    auto scope = b->second.find(req.scope_name());
    if (scope == b->second.end()) return Missing("scope", req.scope_name());
    if (scope->second.count(req.collection_name())) {
      return Exists("collection", req.collection_name());
    }
    cl::ListCollectionsResponse::Collection& c = scope->second[req.collection_name()];
    c.set_name(req.collection_name());
    if (req.has_max_expiry_secs()) c.set_max_expiry_secs(req.max_expiry_secs());
    if (req.has_history_retention_enabled())
      c.set_history_retention_enabled(req.history_retention_enabled());
    cl::CreateCollectionResponse resp;
    resp.set_manifest_uid(++s.manifest);
    return OkReply(resp);
  });
  Serve<cl::UpdateCollectionRequest>(g, st, p + "UpdateCollection", [](State& s, const auto& req) {
    auto b = s.scopes.find(req.bucket_name());
    if (b == s.scopes.end()) return Missing("bucket", req.bucket_name());
    auto scope = b->second.find(req.scope_name());
    if (scope == b->second.end()) return Missing("scope", req.scope_name());
    auto c = scope->second.find(req.collection_name());
    if (c == scope->second.end()) return Missing("collection", req.collection_name());
    if (req.has_max_expiry_secs()) c->second.set_max_expiry_secs(req.max_expiry_secs());
    if (req.has_history_retention_enabled())
      c->second.set_history_retention_enabled(req.history_retention_enabled());
    cl::UpdateCollectionResponse resp;
    resp.set_manifest_uid(++s.manifest);
    return OkReply(resp);
  });
  Serve<cl::DeleteCollectionRequest>(g, st, p + "DeleteCollection", [](State& s, const auto& req) {
    auto b = s.scopes.find(req.bucket_name());
    if (b == s.scopes.end()) return Missing("bucket", req.bucket_name());
    auto scope = b->second.find(req.scope_name());
    if (scope == b->second.end()) return Missing("scope", req.scope_name());
    if (!scope->second.erase(req.collection_name())) {
      return Missing("collection", req.collection_name());
    }
    cl::DeleteCollectionResponse resp;
    resp.set_manifest_uid(++s.manifest);
    return OkReply(resp);
  });
}

void ServeQueryIndexes(FakeGateway& g, const std::shared_ptr<State>& st) {
  const std::string p = kQueryPrefix;
  Serve<qa::GetAllIndexesRequest>(g, st, p + "GetAllIndexes", [](State& s, const auto& req) {
    qa::GetAllIndexesResponse resp;
    for (const auto& idx : s.query_indexes) {
      if (idx.bucket_name() != req.bucket_name()) continue;
      if (req.has_scope_name() && idx.scope_name() != req.scope_name()) continue;
      if (req.has_collection_name() && idx.collection_name() != req.collection_name()) continue;
      *resp.add_indexes() = idx;
    }
    return OkReply(resp);
  });
  Serve<qa::CreatePrimaryIndexRequest>(
      g, st, p + "CreatePrimaryIndex", [](State& s, const auto& req) {
        return s.CreateQueryIndex(req, req.has_name() ? req.name() : "#primary", true);
      });
  Serve<qa::CreateIndexRequest>(g, st, p + "CreateIndex", [](State& s, const auto& req) {
    return s.CreateQueryIndex(req, req.name(), false);
  });
  Serve<qa::DropPrimaryIndexRequest>(g, st, p + "DropPrimaryIndex", [](State& s, const auto& req) {
    return s.DropQueryIndex(req, req.has_name() ? req.name() : "#primary");
  });
  Serve<qa::DropIndexRequest>(g, st, p + "DropIndex", [](State& s, const auto& req) {
    return s.DropQueryIndex(req, req.name());
  });
  Serve<qa::BuildDeferredIndexesRequest>(
      g, st, p + "BuildDeferredIndexes", [](State& s, const auto& req) {
        qa::BuildDeferredIndexesResponse resp;
        for (auto& idx : s.query_indexes) {
          if (idx.bucket_name() != req.bucket_name()) continue;
          if (req.has_scope_name() && idx.scope_name() != req.scope_name()) continue;
          if (req.has_collection_name() && idx.collection_name() != req.collection_name()) continue;
          if (idx.state() != qa::INDEX_STATE_DEFERRED) continue;
          idx.set_state(qa::INDEX_STATE_BUILDING);
          auto* out = resp.add_indexes();
          out->set_bucket_name(idx.bucket_name());
          out->set_scope_name(idx.scope_name());
          out->set_collection_name(idx.collection_name());
          out->set_name(idx.name());
        }
        return OkReply(resp);
      });
  // Answers at once for an online index; otherwise once the index is online
  // (asked on the polling thread, under the state's lock), or with the
  // failure the test set for it.
  std::weak_ptr<State> weak = st;
  Serve<qa::WaitForIndexOnlineRequest>(
      g, st, p + "WaitForIndexOnline", [weak](State& s, const auto& req) {
        const std::string keyspace =
            QueryKeyspace(req.bucket_name(), req.scope_name(), req.collection_name());
        const std::string name = req.name();
        if (s.FindQueryIndex(keyspace, name) == nullptr) return s.QueryMissing(name);
        GatewayReply reply;
        reply.pending = [weak, keyspace, name](GatewayReply* out) {
          auto state = weak.lock();
          if (!state) return false;
          std::lock_guard<std::mutex> lock(state->mu);
          auto failure = state->wait_failures.find(name);
          if (failure != state->wait_failures.end()) {
            *out = failure->second;
            state->wait_failures.erase(failure);
            return true;
          }
          const auto* idx = state->FindQueryIndex(keyspace, name);
          if (idx == nullptr) {
            *out = state->QueryMissing(name);
            return true;
          }
          if (idx->state() != qa::INDEX_STATE_ONLINE) return false;
          *out = OkReply(qa::WaitForIndexOnlineResponse());
          return true;
        };
        return reply;
      });
}

// The request's index name, for the operations that name one.
template <typename Req, typename Resp>
void ServeSearchControl(FakeGateway& g, const std::shared_ptr<State>& st,
                        const std::string& method) {
  Serve<Req>(g, st, method, [](State& s, const Req& req) {
    if (s.FindSearchIndex(SearchScope(req), req.name()) == nullptr) {
      return Missing("searchindex", req.name());
    }
    return OkReply(Resp());
  });
}

void ServeSearchIndexes(FakeGateway& g, const std::shared_ptr<State>& st) {
  const std::string p = kSearchPrefix;
  Serve<sa::ListIndexesRequest>(g, st, p + "ListIndexes", [](State& s, const auto& req) {
    sa::ListIndexesResponse resp;
    auto scope = s.search.find(SearchScope(req));
    if (scope != s.search.end()) {
      for (const auto& [name, idx] : scope->second) *resp.add_indexes() = idx;
    }
    return OkReply(resp);
  });
  Serve<sa::GetIndexRequest>(g, st, p + "GetIndex", [](State& s, const auto& req) {
    const sa::Index* idx = s.FindSearchIndex(SearchScope(req), req.name());
    if (idx == nullptr) return Missing("searchindex", req.name());
    sa::GetIndexResponse resp;
    *resp.mutable_index() = *idx;
    return OkReply(resp);
  });
  Serve<sa::CreateIndexRequest>(g, st, p + "CreateIndex", [](State& s, const auto& req) {
    const std::string scope = SearchScope(req);
    if (s.FindSearchIndex(scope, req.name()) != nullptr) {
      return Exists("searchindex", req.name());
    }
    sa::Index idx;
    idx.set_name(req.name());
    idx.set_type(req.type());
    idx.set_uuid("uuid-" + std::to_string(s.next_uuid++));
    if (req.has_source_name()) idx.set_source_name(req.source_name());
    if (req.has_source_type()) idx.set_source_type(req.source_type());
    if (req.has_source_uuid()) idx.set_source_uuid(req.source_uuid());
    *idx.mutable_params() = req.params();
    *idx.mutable_plan_params() = req.plan_params();
    *idx.mutable_source_params() = req.source_params();
    s.search[scope][req.name()] = std::move(idx);
    return OkReply(sa::CreateIndexResponse());
  });
  Serve<sa::UpdateIndexRequest>(g, st, p + "UpdateIndex", [](State& s, const auto& req) {
    sa::Index* idx = s.FindSearchIndex(SearchScope(req), req.index().name());
    if (idx == nullptr) return Missing("searchindex", req.index().name());
    if (idx->uuid() != req.index().uuid()) {
      return FailReply(kFailedPrecondition, "index UUID does not match", nullptr);
    }
    *idx = req.index();
    idx->set_uuid("uuid-" + std::to_string(s.next_uuid++));
    return OkReply(sa::UpdateIndexResponse());
  });
  Serve<sa::DeleteIndexRequest>(g, st, p + "DeleteIndex", [](State& s, const auto& req) {
    auto scope = s.search.find(SearchScope(req));
    if (scope == s.search.end() || !scope->second.erase(req.name())) {
      return Missing("searchindex", req.name());
    }
    return OkReply(sa::DeleteIndexResponse());
  });
  // The analysis lists the document itself.
  Serve<sa::AnalyzeDocumentRequest>(g, st, p + "AnalyzeDocument", [](State& s, const auto& req) {
    if (s.FindSearchIndex(SearchScope(req), req.name()) == nullptr) {
      return Missing("searchindex", req.name());
    }
    sa::AnalyzeDocumentResponse resp;
    resp.set_status("ok");
    resp.set_analyzed("[" + req.doc() + "]");
    return OkReply(resp);
  });
  Serve<sa::GetIndexedDocumentsCountRequest>(
      g, st, p + "GetIndexedDocumentsCount", [](State& s, const auto& req) {
        if (s.FindSearchIndex(SearchScope(req), req.name()) == nullptr) {
          return Missing("searchindex", req.name());
        }
        sa::GetIndexedDocumentsCountResponse resp;
        resp.set_count(s.doc_counts[req.name()]);
        return OkReply(resp);
      });
  ServeSearchControl<sa::PauseIndexIngestRequest, sa::PauseIndexIngestResponse>(
      g, st, p + "PauseIndexIngest");
  ServeSearchControl<sa::ResumeIndexIngestRequest, sa::ResumeIndexIngestResponse>(
      g, st, p + "ResumeIndexIngest");
  ServeSearchControl<sa::AllowIndexQueryingRequest, sa::AllowIndexQueryingResponse>(
      g, st, p + "AllowIndexQuerying");
  ServeSearchControl<sa::DisallowIndexQueryingRequest, sa::DisallowIndexQueryingResponse>(
      g, st, p + "DisallowIndexQuerying");
  ServeSearchControl<sa::FreezeIndexPlanRequest, sa::FreezeIndexPlanResponse>(
      g, st, p + "FreezeIndexPlan");
  ServeSearchControl<sa::UnfreezeIndexPlanRequest, sa::UnfreezeIndexPlanResponse>(
      g, st, p + "UnfreezeIndexPlan");
}

}  // namespace

FakeAdminServices::FakeAdminServices(FakeGateway& gateway) : state_(std::make_shared<State>()) {
  ServeBuckets(gateway, state_);
  ServeCollections(gateway, state_);
  ServeQueryIndexes(gateway, state_);
  ServeSearchIndexes(gateway, state_);
}

void FakeAdminServices::PutBucket(const std::string& bucket_bytes) {
  bk::ListBucketsResponse::Bucket b;
  b.ParseFromString(bucket_bytes);
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->AddBucket(b);
}

bool FakeAdminServices::HasBucket(const std::string& name) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->buckets.count(name) != 0;
}

int FakeAdminServices::Flushes(const std::string& bucket) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->flushes.find(bucket);
  return it == state_->flushes.end() ? 0 : it->second;
}

void FakeAdminServices::SetQueryErrorsInternal(bool on) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->query_internal = on;
}

void FakeAdminServices::PutQueryIndex(const std::string& index_bytes) {
  qa::GetAllIndexesResponse::Index idx;
  idx.ParseFromString(index_bytes);
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->query_indexes.push_back(std::move(idx));
}

int FakeAdminServices::QueryIndexState(const std::string& bucket, const std::string& scope,
                                       const std::string& collection,
                                       const std::string& name) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  const auto* idx = state_->FindQueryIndex(QueryKeyspace(bucket, scope, collection), name);
  return idx == nullptr ? -1 : static_cast<int>(idx->state());
}

void FakeAdminServices::BringIndexesOnline(bool deferred_too) {
  std::lock_guard<std::mutex> lock(state_->mu);
  for (auto& idx : state_->query_indexes) {
    if (idx.state() == qa::INDEX_STATE_BUILDING ||
        (deferred_too && idx.state() == qa::INDEX_STATE_DEFERRED)) {
      idx.set_state(qa::INDEX_STATE_ONLINE);
    }
  }
}

void FakeAdminServices::FailWaitFor(const std::string& name, int code, const std::string& message) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->wait_failures[name] = FailReply(code, message, nullptr);
}

void FakeAdminServices::PutSearchIndex(const std::string& bucket, const std::string& scope,
                                       const std::string& index_bytes) {
  sa::Index idx;
  idx.ParseFromString(index_bytes);
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->search[SearchScope(bucket, scope)][idx.name()] = std::move(idx);
}

std::string FakeAdminServices::SearchIndexBytes(const std::string& bucket, const std::string& scope,
                                                const std::string& name) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  const sa::Index* idx = state_->FindSearchIndex(SearchScope(bucket, scope), name);
  return idx == nullptr ? std::string() : idx->SerializeAsString();
}

void FakeAdminServices::SetIndexedDocuments(const std::string& name, uint64_t count) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->doc_counts[name] = count;
}

}  // namespace hd_testing
