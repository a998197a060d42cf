#include <nlohmann/json.hpp>

#include "halden/admin/search/v1/search.grpc.pb.h"
#include "hdsdk/bucket.h"
#include "hdsdk/kv_rpc_common.h"
#include "hdsdk/mgmt_providers_rpc.h"
#include "hdsdk/mgmt_rpc_frame.h"
#include "hdsdk/ps_unary_call.h"
#include "hdsdk/search_index_manager.h"

namespace hdsdk {

namespace {

namespace sa = halden::admin::search::v1;
using SearchIndexStub = sa::SearchAdminService::StubInterface;
using json = nlohmann::json;
using BytesMap = google::protobuf::Map<std::string, std::string>;

// A parameter object (JSON text; empty: none) as one entry per member, each
// value its own JSON text.
base::Error SerializeBytesMap(const std::string& object_text, BytesMap* out) {
  if (object_text.empty()) return base::Error();
  const json object = json::parse(object_text, nullptr, false);
  if (!object.is_object()) return base::New("failed to encode parameters: not a JSON object");
  // The keys come from parsed JSON, so they are valid UTF-8 as the map's
  // keys must be; the values are bytes.
  for (const auto& [key, value] : object.items()) (*out)[key] = value.dump();
  return base::Error();
}

// The entries back as one object's JSON text; "{}" when there are none.
base::Result<std::string> DeserializeBytesMap(const BytesMap& map) {
  json object = json::object();
  for (const auto& [key, text] : map) {
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) {
      return base::New("failed to decode parameter " + key + ": not valid JSON");
    }
    object[key] = std::move(value);
  }
  return object.dump();
}

base::Result<SearchIndex> FromIndex(const sa::Index& idx) {
  SearchIndex out;
  out.UUID = idx.uuid();
  out.Name = idx.name();
  out.SourceName = idx.source_name();
  out.Type = idx.type();
  out.SourceUUID = idx.source_uuid();
  out.SourceType = idx.source_type();
  // Decoded in this order; the first failure ends the conversion.
  struct Field {
    const BytesMap& map;
    std::string* text;
  };
  for (const Field& f :
       {Field{idx.params(), &out.Params}, Field{idx.source_params(), &out.SourceParams},
        Field{idx.plan_params(), &out.PlanParams}}) {
    auto text = DeserializeBytesMap(f.map);
    if (!text.ok()) return text.error();
    *f.text = std::move(*text);
  }
  return out;
}

// The definition's fields shared by Index and CreateIndexRequest.
template <typename Msg>
base::Error FillDefinition(Msg& msg, const SearchIndex& index) {
  msg.set_name(index.Name);
  msg.set_type(index.Type);
  if (!index.SourceName.empty()) msg.set_source_name(index.SourceName);
  if (!index.SourceType.empty()) msg.set_source_type(index.SourceType);
  if (!index.SourceUUID.empty()) msg.set_source_uuid(index.SourceUUID);
  if (base::Error err = SerializeBytesMap(index.Params, msg.mutable_params())) return err;
  if (base::Error err = SerializeBytesMap(index.PlanParams, msg.mutable_plan_params())) return err;
  return SerializeBytesMap(index.SourceParams, msg.mutable_source_params());
}

// Both names of a scope handle, even when empty; none without one.
template <typename Req>
void SetScope(Req& req, const Scope* scope) {
  if (scope == nullptr) return;
  req.set_bucket_name(scope->BucketName());
  req.set_scope_name(scope->Name());
}

class SearchIndexProviderRpc final : public SearchIndexProvider {
 public:
  SearchIndexProviderRpc(std::shared_ptr<SearchIndexStub> stub, PsOpManagerProvider ops)
      : stub_(std::move(stub)), ops_(std::move(ops)) {}

  base::Result<std::vector<SearchIndex>> GetAllIndexes(
      const Scope* scope, const GetAllSearchIndexOptions& opts) override {
    MgmtRpcOp m(ops_, "manager_search_get_all_indexes", Attrs("ListIndexes"), true, opts);
    if (base::Error err = m->CheckReadyForOp()) return err;
    sa::ListIndexesRequest req;
    SetScope(req, scope);
    auto resp = PsUnaryCall(*m, stub_.get(), req, &SearchIndexStub::ListIndexes);
    if (!resp.ok()) return resp.error();
    std::vector<SearchIndex> out;
    for (const auto& idx : resp->indexes()) {
      auto index = FromIndex(idx);
      if (!index.ok()) return MgmtRpcFailure(index.error());
      out.push_back(std::move(*index));
    }
    return out;
  }

  // A success answer without a definition reads as an empty one.
  base::Result<SearchIndex> GetIndex(const Scope* scope, const std::string& name,
                                     const GetSearchIndexOptions& opts) override {
    MgmtRpcOp m(ops_, "manager_search_get_index", Attrs("GetIndex"), true, opts);
    if (base::Error err = m->CheckReadyForOp()) return err;
    sa::GetIndexRequest req;
    req.set_name(name);
    SetScope(req, scope);
    auto resp = PsUnaryCall(*m, stub_.get(), req, &SearchIndexStub::GetIndex);
    if (!resp.ok()) return resp.error();
    auto index = FromIndex(resp->index());
    if (!index.ok()) return MgmtRpcFailure(index.error());
    return index;
  }

  // A definition with a UUID replaces that one; without, it is new.
  base::Error UpsertIndex(const Scope* scope, SearchIndex index,
                          const UpsertSearchIndexOptions& opts) override {
    const bool update = !index.UUID.empty();
    MgmtRpcOp m(ops_, "manager_search_upsert_index", Attrs(update ? "UpdateIndex" : "CreateIndex"),
                false, opts);
    if (base::Error err = m->CheckReadyForOp()) return err;
    if (update) {
      sa::UpdateIndexRequest req;
      sa::Index* def = req.mutable_index();
      def->set_uuid(index.UUID);
      if (base::Error err = FillDefinition(*def, index)) return err;
      SetScope(req, scope);
      return PsUnaryCall(*m, stub_.get(), req, &SearchIndexStub::UpdateIndex).error();
    }
    sa::CreateIndexRequest req;
    if (base::Error err = FillDefinition(req, index)) return err;
    SetScope(req, scope);
    return PsUnaryCall(*m, stub_.get(), req, &SearchIndexStub::CreateIndex).error();
  }

  base::Error DropIndex(const Scope* scope, const std::string& name,
                        const DropSearchIndexOptions& opts) override {
    return Named<sa::DeleteIndexRequest>(scope, name, opts, "manager_search_drop_index",
                                         "DeleteIndex", false, true, &SearchIndexStub::DeleteIndex)
        .error();
  }

  base::Result<std::vector<std::string>> AnalyzeDocument(
      const Scope* scope, const std::string& name, const std::string& document_json,
      const AnalyzeDocumentOptions& opts) override {
    MgmtRpcOp m(ops_, "manager_search_analyze_document", Attrs("AnalyzeDocument"), true, opts);
    if (base::Error err = m->CheckReadyForOp()) return err;
    const json doc = json::parse(document_json, nullptr, false);
    if (doc.is_discarded()) return base::New("failed to encode the document: not valid JSON");
    sa::AnalyzeDocumentRequest req;
    req.set_name(name);
    req.set_doc(doc.dump());
    SetScope(req, scope);
    auto resp = PsUnaryCall(*m, stub_.get(), req, &SearchIndexStub::AnalyzeDocument);
    if (!resp.ok()) return resp.error();
    const json analyzed = json::parse(resp->analyzed(), nullptr, false);
    if (!analyzed.is_array()) return base::New("failed to decode analysis: analyzed is no list");
    std::vector<std::string> out;
    for (const json& v : analyzed) out.push_back(v.dump());
    return out;
  }

  base::Result<uint64_t> GetIndexedDocumentsCount(
      const Scope* scope, const std::string& name,
      const GetIndexedDocumentsCountOptions& opts) override {
    auto resp = Named<sa::GetIndexedDocumentsCountRequest>(
        scope, name, opts, "manager_search_get_indexed_documents_count", "GetIndexedDocumentsCount",
        true, false, &SearchIndexStub::GetIndexedDocumentsCount);
    if (!resp.ok()) return resp.error();
    return resp->count();
  }

  base::Error PauseIngest(const Scope* scope, const std::string& name,
                          const PauseIngestSearchIndexOptions& opts) override {
    return Control<sa::PauseIndexIngestRequest>(scope, name, opts, "manager_search_pause_ingest",
                                                "PauseIndexIngest",
                                                &SearchIndexStub::PauseIndexIngest);
  }
  base::Error ResumeIngest(const Scope* scope, const std::string& name,
                           const ResumeIngestSearchIndexOptions& opts) override {
    return Control<sa::ResumeIndexIngestRequest>(scope, name, opts, "manager_search_resume_ingest",
                                                 "ResumeIndexIngest",
                                                 &SearchIndexStub::ResumeIndexIngest);
  }
  base::Error AllowQuerying(const Scope* scope, const std::string& name,
                            const AllowQueryingSearchIndexOptions& opts) override {
    return Control<sa::AllowIndexQueryingRequest>(
        scope, name, opts, "manager_search_allow_querying", "AllowIndexQuerying",
        &SearchIndexStub::AllowIndexQuerying);
  }
  base::Error DisallowQuerying(const Scope* scope, const std::string& name,
                               const DisallowQueryingSearchIndexOptions& opts) override {
    return Control<sa::DisallowIndexQueryingRequest>(
        scope, name, opts, "manager_search_disallow_querying", "DisallowIndexQuerying",
        &SearchIndexStub::DisallowIndexQuerying);
  }
  base::Error FreezePlan(const Scope* scope, const std::string& name,
                         const FreezePlanSearchIndexOptions& opts) override {
    return Control<sa::FreezeIndexPlanRequest>(scope, name, opts, "manager_search_freeze_plan",
                                               "FreezeIndexPlan",
                                               &SearchIndexStub::FreezeIndexPlan);
  }
  base::Error UnfreezePlan(const Scope* scope, const std::string& name,
                           const UnfreezePlanSearchIndexOptions& opts) override {
    return Control<sa::UnfreezeIndexPlanRequest>(scope, name, opts, "manager_search_unfreeze_plan",
                                                 "UnfreezeIndexPlan",
                                                 &SearchIndexStub::UnfreezeIndexPlan);
  }

 private:
  static std::map<std::string, SpanAttributeValue> Attrs(const char* operation) {
    return {{"db.operation", std::string(operation)}};
  }

  // One call whose request names the index and the scope. `ready`: run the
  // readiness check first.
  template <typename Req, typename Resp>
  base::Result<Resp> Named(const Scope* scope, const std::string& name, const MgmtOptions& opts,
                           const char* span_name, const char* operation, bool idempotent,
                           bool ready, PsUnaryMethod<SearchIndexStub, Req, Resp> method) {
    MgmtRpcOp m(ops_, span_name, Attrs(operation), idempotent, opts);
    if (ready) {
      if (base::Error err = m->CheckReadyForOp()) return err;
    }
    Req req;
    req.set_name(name);
    SetScope(req, scope);
    return PsUnaryCall(*m, stub_.get(), req, method);
  }

  // The index controls: not idempotent, no readiness check.
  template <typename Req, typename Resp>
  base::Error Control(const Scope* scope, const std::string& name, const MgmtOptions& opts,
                      const char* span_name, const char* operation,
                      PsUnaryMethod<SearchIndexStub, Req, Resp> method) {
    return Named<Req, Resp>(scope, name, opts, span_name, operation, false, false, method).error();
  }

  const std::shared_ptr<SearchIndexStub> stub_;
  const PsOpManagerProvider ops_;
};

}  // namespace

base::Result<std::shared_ptr<SearchIndexProvider>> NewSearchIndexProviderRpc(
    const std::shared_ptr<hdcorerpc::RoutingClient>& client, PsOpManagerProvider ops) {
  auto grpc_client = kvrpc::GrpcClient(client);
  if (!grpc_client.ok()) return grpc_client.error();
  std::shared_ptr<SearchIndexStub> stub = (*grpc_client)->SearchAdminV1();
  return std::shared_ptr<SearchIndexProvider>(
      std::make_shared<SearchIndexProviderRpc>(std::move(stub), std::move(ops)));
}

}  // namespace hdsdk
