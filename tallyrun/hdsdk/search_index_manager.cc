#include "hdsdk/search_index_manager.h"

#include <nlohmann/json.hpp>

#include "base/json_encode.h"
#include "hdsdk/bucket.h"
#include "hdsdk/connection_manager.h"
#include "hdsdk/error_records.h"
#include "hdsdk/errors.h"
#include "hdsdk/mgmt_json.h"
#include "hdsdk/service_common.h"

namespace hdsdk {

namespace {

using hdcore::CapabilityStatus;
using hdcore::SearchCapability;
using nlohmann::json;

constexpr const char* kTextKeys[] = {"uuid", "name",       "sourceName",
                                     "type", "sourceUUID", "sourceType"};

std::string* TextField(SearchIndex& index, std::string_view key) {
  if (key == "uuid") return &index.UUID;
  if (key == "name") return &index.Name;
  if (key == "sourceName") return &index.SourceName;
  if (key == "type") return &index.Type;
  if (key == "sourceUUID") return &index.SourceUUID;
  return &index.SourceType;
}

// The JSON text of a parameter object: null when absent.
base::Result<std::string> ObjectText(const std::string& text, const char* key) {
  if (text.empty()) return std::string("null");
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) {
    return base::Errorf("failed to encode search index: {} is no JSON object", key);
  }
  return text;
}

base::Error FromWire(const json& doc, SearchIndex* out) {
  if (!doc.is_object()) return base::New("failed to decode search index: not a JSON object");
  SearchIndex index;
  for (const char* key : kTextKeys) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return base::Errorf("failed to decode search index: {} is no text", key);
    *TextField(index, key) = it->get<std::string>();
  }
  const std::pair<const char*, std::string*> objects[] = {{"params", &index.Params},
                                                          {"sourceParams", &index.SourceParams},
                                                          {"planParams", &index.PlanParams}};
  for (const auto& [key, field] : objects) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_object()) {
      return base::Errorf("failed to decode search index: {} is no JSON object", key);
    }
    *field = it->dump();
  }
  *out = std::move(index);
  return base::Error();
}

bool IsVectorField(const json& field) {
  if (!field.is_object()) return false;
  auto type = field.find("type");
  return type != field.end() && type->is_string() &&
         (*type == "vector" || *type == "vector_base64");
}

base::Error ScopedUnsupported() {
  return WrapError(ErrFeatureNotAvailable,
                   "scoped indexes cannot be used with this server version");
}

// The indexes' path. An empty bucket or scope name would leave an empty
// segment, which names neither, so it is refused as the other managers
// refuse empty names.
base::Result<std::string> PathPrefix(const Scope* scope) {
  if (scope == nullptr) return std::string("/api/index");
  if (scope->BucketName().empty()) return MakeInvalidArgumentsError("bucket name cannot be empty");
  if (scope->Name().empty()) return MakeInvalidArgumentsError("scope name cannot be empty");
  return MgmtPath("/api/bucket/%s/scope/%s/index", {scope->BucketName(), scope->Name()});
}

base::Error ParseSearchError(const MgmtRequest& req, const MgmtResponse& resp) {
  std::optional<std::string> body =
      ReadErrorBody(resp, "Failed to read search index response body");
  if (!body) return base::Error();
  const std::string lower = LowerAscii(*body);
  auto has = [&lower](const char* s) { return lower.find(s) != std::string::npos; };
  if (resp.StatusCode == 400 && has("num_fts_indexes")) {
    return MakeGenericMgmtError(ErrQuotaLimitedFailure, &req, &resp, *body);
  }
  if (resp.StatusCode == 429 && (has("num_concurrent_requests") || has("num_queries_per_min") ||
                                 has("ingress_mib_per_min") || has("egress_mib_per_min"))) {
    return MakeGenericMgmtError(ErrRateLimitedFailure, &req, &resp, *body);
  }
  if (resp.StatusCode == 404) {
    return MakeGenericMgmtError(ErrFeatureNotAvailable, &req, &resp,
                                "scoped indexes cannot be used with this server version");
  }
  base::Error inner;
  if (has("index not found")) {
    inner = ErrIndexNotFound;
  } else if (has("index with the same name already exists")) {
    inner = ErrIndexExists;
  } else {
    inner = base::New(*body);
  }
  return MakeGenericMgmtError(inner, &req, &resp, *body);
}

base::Error EmptyIndexName(const std::string& name) {
  if (name.empty()) return MakeInvalidArgumentsError("indexName cannot be empty");
  return base::Error();
}

base::Error NameAndType(const SearchIndex& index) {
  if (index.Name.empty()) return MakeInvalidArgumentsError("index name cannot be empty");
  if (index.Type.empty()) return MakeInvalidArgumentsError("index type cannot be empty");
  return base::Error();
}

base::Result<json> DecodeObject(const std::string& body) {
  json doc = json::parse(body, nullptr, false);
  if (!doc.is_object()) return base::New("failed to decode search index response: no JSON object");
  return doc;
}

}  // namespace

base::Result<std::string> SearchIndex::MarshalJSON() const {
  std::string out = "{";
  // Keys are fixed ASCII; values are the caller's texts, which may not
  // encode.
  auto text = [&out](const char* key, const std::string& value) -> base::Error {
    base::Result<std::string> t = base::EncodeJSONString(value);
    if (!t.ok()) return base::Wrap(t.error(), "failed to encode search index");
    out += json(key).dump() + ":" + *t + ",";
    return base::Error();
  };
  auto object = [&out](const char* key, const std::string& value) -> base::Error {
    base::Result<std::string> t = ObjectText(value, key);
    if (!t.ok()) return t.error();
    out += json(key).dump() + ":" + *t + ",";
    return base::Error();
  };
  if (base::Error err = text("uuid", UUID)) return err;
  if (base::Error err = text("name", Name)) return err;
  if (base::Error err = text("sourceName", SourceName)) return err;
  if (base::Error err = text("type", Type)) return err;
  if (base::Error err = object("params", Params)) return err;
  if (base::Error err = text("sourceUUID", SourceUUID)) return err;
  if (base::Error err = object("sourceParams", SourceParams)) return err;
  if (base::Error err = text("sourceType", SourceType)) return err;
  if (base::Error err = object("planParams", PlanParams)) return err;
  out.back() = '}';
  return out;
}

base::Error SearchIndex::UnmarshalJSON(const std::string& json_text) {
  const json doc = json::parse(json_text, nullptr, false);
  if (doc.is_discarded()) return base::New("failed to decode search index: not valid JSON");
  return FromWire(doc, this);
}

base::Error ValidateIndexVectorMappings(const SearchIndex& index,
                                        const SearchCapabilityVerifier& verifier) {
  if (index.Params.empty()) return base::Error();
  const json params = json::parse(index.Params, nullptr, false);
  if (!params.is_object()) return base::Error();
  auto object_at = [](const json& obj, const char* key) -> const json* {
    auto it = obj.find(key);
    return it != obj.end() && it->is_object() ? &*it : nullptr;
  };
  const json* mapping = object_at(params, "mapping");
  const json* types = mapping ? object_at(*mapping, "types") : nullptr;
  if (types == nullptr) return base::Error();
  // The properties objects still to walk: a caller's mapping may nest to
  // any depth, so the walk keeps its own stack.
  std::vector<const json*> pending;
  for (const json& type : *types) {
    if (!type.is_object()) continue;
    if (const json* props = object_at(type, "properties")) pending.push_back(props);
  }
  while (!pending.empty()) {
    const json* props = pending.back();
    pending.pop_back();
    for (const json& prop : *props) {
      if (!prop.is_object()) continue;
      auto fields = prop.find("fields");
      if (fields != prop.end()) {
        if (!fields->is_array()) continue;
        for (const json& field : *fields) {
          if (IsVectorField(field) &&
              verifier(SearchCapability::VectorSearch) == CapabilityStatus::Unsupported) {
            return WrapError(ErrFeatureNotAvailable,
                             "indexes with vectors cannot be used with this server version");
          }
        }
        continue;
      }
      if (const json* nested = object_at(prop, "properties")) pending.push_back(nested);
    }
  }
  return base::Error();
}

struct SearchIndexProviderCore::Op {
  const char* name;
  const char* method;
  const char* suffix;  // after the escaped index name
  bool idempotent;
  const char* failure;
};

base::Error SearchIndexProviderCore::run(
    const Scope* scope, const Op& op, const std::string& name, const MgmtOptions& opts,
    const std::string* body, const std::function<base::Error(const std::string&)>& on_success) {
  base::Result<std::string> prefix = PathPrefix(scope);
  if (!prefix.ok()) return prefix.error();
  std::string path = std::move(*prefix);
  if (!name.empty()) path += "/" + base::PathSegmentEscape(name) + op.suffix;
  SpanScope span(*tracer_, opts.ParentSpan, op.name, "management");
  span.SetAttribute("db.operation", std::string(op.method) + " " + path);
  MgmtCall call;
  call.request.Service = hdcore::ServiceType::FtsService;
  call.request.Method = op.method;
  call.request.Path = std::move(path);
  call.request.IsIdempotent = op.idempotent;
  if (body) call.request.Body = *body;
  call.success = StatusIs(200);
  call.failure_text = op.failure;
  call.parse_error = ParseSearchError;
  call.wrap_send_error = false;
  call.unique_id = false;
  return RunMgmtCall(*mgmt_, span, opts, std::move(call), on_success);
}

base::Result<std::vector<SearchIndex>> SearchIndexProviderCore::GetAllIndexes(
    const Scope* scope, const GetAllSearchIndexOptions& opts) {
  if (scope && caps_(SearchCapability::ScopedSearchIndex) == CapabilityStatus::Unsupported) {
    return ScopedUnsupported();
  }
  static const Op op{"manager_search_get_all_indexes", "GET", "", true, "failed to get index"};
  std::vector<SearchIndex> out;
  base::Error err = run(scope, op, "", opts, nullptr, [&](const std::string& body) {
    base::Result<json> doc = DecodeObject(body);
    if (!doc.ok()) return doc.error();
    const json* outer = JsonMember(*doc, "indexDefs");
    const json* defs = outer ? JsonMember(*outer, "indexDefs") : nullptr;
    if (defs == nullptr) return base::Error();
    if (!defs->is_object()) return base::New("failed to decode search indexes: no JSON object");
    for (const json& def : *defs) {
      SearchIndex index;
      if (base::Error e = FromWire(def, &index)) return e;
      out.push_back(std::move(index));
    }
    return base::Error();
  });
  if (err) return err;
  return out;
}

base::Result<SearchIndex> SearchIndexProviderCore::GetIndex(const Scope* scope,
                                                            const std::string& name,
                                                            const GetSearchIndexOptions& opts) {
  if (scope && caps_(SearchCapability::ScopedSearchIndex) == CapabilityStatus::Unsupported) {
    return ScopedUnsupported();
  }
  static const Op op{"manager_search_get_index", "GET", "", true, "failed to get index"};
  SearchIndex out;
  base::Error err = run(scope, op, name, opts, nullptr, [&](const std::string& body) {
    base::Result<json> doc = DecodeObject(body);
    if (!doc.ok()) return doc.error();
    const json* def = JsonMember(*doc, "indexDef");
    if (def == nullptr) return base::New("failed to decode search index: the answer has none");
    return FromWire(*def, &out);
  });
  if (err) return err;
  return out;
}

base::Error SearchIndexProviderCore::UpsertIndex(const Scope* scope, SearchIndex index,
                                                 const UpsertSearchIndexOptions& opts) {
  if (scope && caps_(SearchCapability::ScopedSearchIndex) == CapabilityStatus::Unsupported) {
    return ScopedUnsupported();
  }
  if (base::Error err = ValidateIndexVectorMappings(index, caps_)) return err;
  if (base::Error err = NameAndType(index)) return err;
  base::Result<std::string> body = index.MarshalJSON();
  if (!body.ok()) return body.error();
  base::Result<std::string> prefix = PathPrefix(scope);
  if (!prefix.ok()) return prefix.error();
  std::string path = *prefix + "/" + base::PathSegmentEscape(index.Name);
  SpanScope span(*tracer_, opts.ParentSpan, "manager_search_upsert_index", "management");
  span.SetAttribute("db.operation", "PUT " + path);
  MgmtCall call;
  call.request.Service = hdcore::ServiceType::FtsService;
  call.request.Method = "PUT";
  call.request.Path = std::move(path);
  call.request.Body = std::move(*body);
  call.request.Headers["cache-control"] = "no-cache";
  call.success = StatusIs(200);
  call.failure_text = "failed to create index";
  call.parse_error = ParseSearchError;
  call.wrap_send_error = false;
  call.unique_id = false;
  return RunMgmtCall(*mgmt_, span, opts, std::move(call), nullptr);
}

base::Error SearchIndexProviderCore::DropIndex(const Scope* scope, const std::string& name,
                                               const DropSearchIndexOptions& opts) {
  if (scope && caps_(SearchCapability::ScopedSearchIndex) == CapabilityStatus::Unsupported) {
    return ScopedUnsupported();
  }
  if (base::Error err = EmptyIndexName(name)) return err;
  static const Op op{"manager_search_drop_index", "DELETE", "", false, "failed to drop the index"};
  return run(scope, op, name, opts, nullptr, nullptr);
}

base::Result<std::vector<std::string>> SearchIndexProviderCore::AnalyzeDocument(
    const Scope* scope, const std::string& name, const std::string& document_json,
    const AnalyzeDocumentOptions& opts) {
  if (scope && caps_(SearchCapability::ScopedSearchIndex) == CapabilityStatus::Unsupported) {
    return ScopedUnsupported();
  }
  if (base::Error err = EmptyIndexName(name)) return err;
  if (json::parse(document_json, nullptr, false).is_discarded()) {
    return base::New("failed to encode the document: not valid JSON");
  }
  static const Op op{"manager_search_analyze_document", "POST", "/analyzeDoc", true,
                     "failed to analyze document"};
  std::vector<std::string> out;
  base::Error err = run(scope, op, name, opts, &document_json, [&](const std::string& body) {
    base::Result<json> doc = DecodeObject(body);
    if (!doc.ok()) return doc.error();
    const json* analyzed = JsonMember(*doc, "analyzed");
    if (analyzed == nullptr) return base::Error();
    if (!analyzed->is_array()) return base::New("failed to decode analysis: analyzed is no list");
    for (const json& v : *analyzed) out.push_back(v.dump());
    return base::Error();
  });
  if (err) return err;
  return out;
}

base::Result<uint64_t> SearchIndexProviderCore::GetIndexedDocumentsCount(
    const Scope* scope, const std::string& name, const GetIndexedDocumentsCountOptions& opts) {
  if (scope && caps_(SearchCapability::ScopedSearchIndex) == CapabilityStatus::Unsupported) {
    return ScopedUnsupported();
  }
  if (base::Error err = EmptyIndexName(name)) return err;
  static const Op op{"manager_search_get_indexed_documents_count", "GET", "/count", true,
                     "failed to get the indexed documents count"};
  uint64_t count = 0;
  base::Error err = run(scope, op, name, opts, nullptr, [&](const std::string& body) {
    base::Result<json> doc = DecodeObject(body);
    if (!doc.ok()) return doc.error();
    const json* c = JsonMember(*doc, "count");
    if (c == nullptr) return base::Error();
    if (!c->is_number_unsigned()) return base::New("failed to decode count: not a count");
    count = c->get<uint64_t>();
    return base::Error();
  });
  if (err) return err;
  return count;
}

base::Error SearchIndexProviderCore::control(const Scope* scope, const char* op_name,
                                             const char* what, const std::string& name,
                                             const MgmtOptions& opts) {
  if (scope && caps_(SearchCapability::ScopedSearchIndex) == CapabilityStatus::Unsupported) {
    return ScopedUnsupported();
  }
  if (base::Error err = EmptyIndexName(name)) return err;
  const Op op{op_name, "POST", what, true, "failed to perform the control request"};
  return run(scope, op, name, opts, nullptr, nullptr);
}

base::Error SearchIndexProviderCore::PauseIngest(const Scope* scope, const std::string& name,
                                                 const PauseIngestSearchIndexOptions& opts) {
  return control(scope, "manager_search_pause_ingest", "/ingestControl/pause", name, opts);
}

base::Error SearchIndexProviderCore::ResumeIngest(const Scope* scope, const std::string& name,
                                                  const ResumeIngestSearchIndexOptions& opts) {
  return control(scope, "manager_search_resume_ingest", "/ingestControl/resume", name, opts);
}

base::Error SearchIndexProviderCore::AllowQuerying(const Scope* scope, const std::string& name,
                                                   const AllowQueryingSearchIndexOptions& opts) {
  return control(scope, "manager_search_allow_querying", "/queryControl/allow", name, opts);
}

base::Error SearchIndexProviderCore::DisallowQuerying(
    const Scope* scope, const std::string& name, const DisallowQueryingSearchIndexOptions& opts) {
  return control(scope, "manager_search_disallow_querying", "/queryControl/disallow", name, opts);
}

base::Error SearchIndexProviderCore::FreezePlan(const Scope* scope, const std::string& name,
                                                const FreezePlanSearchIndexOptions& opts) {
  return control(scope, "manager_search_freeze_plan", "/planFreezeControl/freeze", name, opts);
}

base::Error SearchIndexProviderCore::UnfreezePlan(const Scope* scope, const std::string& name,
                                                  const UnfreezePlanSearchIndexOptions& opts) {
  return control(scope, "manager_search_unfreeze_plan", "/planFreezeControl/unfreeze", name, opts);
}

namespace {

using SearchController = ProviderController<std::shared_ptr<SearchIndexProvider>>;

template <typename R, typename Fn>
base::Result<R> SearchValue(const SearchController& ctl, const char* op, const std::string* name,
                            Fn&& call) {
  return ControlledValue<R>(ctl, op, [&](SearchIndexProvider& p) -> base::Result<R> {
    if (name) {
      if (base::Error err = EmptyIndexName(*name)) return err;
    }
    return call(p);
  });
}

template <typename Fn>
base::Error RunSearchIndexCall(const SearchController& ctl, const char* op, const std::string& name,
                               Fn&& call) {
  return ControlledError(ctl, op, [&](SearchIndexProvider& p) {
    if (base::Error err = EmptyIndexName(name)) return err;
    return call(p);
  });
}

// The four common fields of the caller's options in a record of the
// operation's own type.
template <typename O, typename Given>
O Converted(const Given* opts) {
  O out;
  static_cast<MgmtOptions&>(out) = MgmtOptionsOrZero(opts);
  return out;
}

}  // namespace

template <typename D, typename F, typename U>
base::Result<std::vector<SearchIndex>> BasicSearchIndexManager<D, F, U>::GetAllIndexes(
    const GetAllSearchIndexOptions* opts) const {
  return SearchValue<std::vector<SearchIndex>>(
      controller_, "manager_search_get_all_indexes", nullptr, [&](SearchIndexProvider& p) {
        return p.GetAllIndexes(scope_.get(), MgmtOptionsOrZero(opts));
      });
}

template <typename D, typename F, typename U>
base::Result<SearchIndex> BasicSearchIndexManager<D, F, U>::GetIndex(
    const std::string& name, const GetSearchIndexOptions* opts) const {
  return SearchValue<SearchIndex>(controller_, "manager_search_get_index", &name,
                                  [&](SearchIndexProvider& p) {
                                    return p.GetIndex(scope_.get(), name, MgmtOptionsOrZero(opts));
                                  });
}

template <typename D, typename F, typename U>
base::Error BasicSearchIndexManager<D, F, U>::UpsertIndex(
    const SearchIndex& index, const UpsertSearchIndexOptions* opts) const {
  return ControlledError(controller_, "manager_search_upsert_index", [&](SearchIndexProvider& p) {
    if (base::Error err = NameAndType(index)) return err;
    return p.UpsertIndex(scope_.get(), index, MgmtOptionsOrZero(opts));
  });
}

template <typename D, typename F, typename U>
base::Error BasicSearchIndexManager<D, F, U>::DropIndex(const std::string& name,
                                                        const DropSearchIndexOptions* opts) const {
  return RunSearchIndexCall(controller_, "manager_search_drop_index", name,
                            [&](SearchIndexProvider& p) {
                              return p.DropIndex(scope_.get(), name, MgmtOptionsOrZero(opts));
                            });
}

template <typename D, typename F, typename U>
base::Result<std::vector<std::string>> BasicSearchIndexManager<D, F, U>::AnalyzeDocument(
    const std::string& name, const std::string& document_json,
    const AnalyzeDocumentOptions* opts) const {
  return SearchValue<std::vector<std::string>>(
      controller_, "manager_search_analyze_document", &name, [&](SearchIndexProvider& p) {
        return p.AnalyzeDocument(scope_.get(), name, document_json, MgmtOptionsOrZero(opts));
      });
}

template <typename D, typename F, typename U>
base::Result<uint64_t> BasicSearchIndexManager<D, F, U>::GetIndexedDocumentsCount(
    const std::string& name, const GetIndexedDocumentsCountOptions* opts) const {
  return SearchValue<uint64_t>(controller_, "manager_search_get_indexed_documents_count", &name,
                               [&](SearchIndexProvider& p) {
                                 return p.GetIndexedDocumentsCount(scope_.get(), name,
                                                                   MgmtOptionsOrZero(opts));
                               });
}

template <typename D, typename F, typename U>
base::Error BasicSearchIndexManager<D, F, U>::PauseIngest(
    const std::string& name, const PauseIngestSearchIndexOptions* opts) const {
  return RunSearchIndexCall(controller_, "manager_search_pause_ingest", name,
                            [&](SearchIndexProvider& p) {
                              return p.PauseIngest(scope_.get(), name, MgmtOptionsOrZero(opts));
                            });
}

template <typename D, typename F, typename U>
base::Error BasicSearchIndexManager<D, F, U>::ResumeIngest(
    const std::string& name, const ResumeIngestSearchIndexOptions* opts) const {
  return RunSearchIndexCall(controller_, "manager_search_resume_ingest", name,
                            [&](SearchIndexProvider& p) {
                              return p.ResumeIngest(scope_.get(), name, MgmtOptionsOrZero(opts));
                            });
}

template <typename D, typename F, typename U>
base::Error BasicSearchIndexManager<D, F, U>::AllowQuerying(
    const std::string& name, const AllowQueryingSearchIndexOptions* opts) const {
  return RunSearchIndexCall(controller_, "manager_search_allow_querying", name,
                            [&](SearchIndexProvider& p) {
                              return p.AllowQuerying(scope_.get(), name, MgmtOptionsOrZero(opts));
                            });
}

template <typename D, typename F, typename U>
base::Error BasicSearchIndexManager<D, F, U>::DisallowQuerying(const std::string& name,
                                                               const D* opts) const {
  return RunSearchIndexCall(
      controller_, "manager_search_disallow_querying", name, [&](SearchIndexProvider& p) {
        return p.DisallowQuerying(scope_.get(), name,
                                  Converted<DisallowQueryingSearchIndexOptions>(opts));
      });
}

template <typename D, typename F, typename U>
base::Error BasicSearchIndexManager<D, F, U>::FreezePlan(const std::string& name,
                                                         const F* opts) const {
  return RunSearchIndexCall(
      controller_, "manager_search_freeze_plan", name, [&](SearchIndexProvider& p) {
        return p.FreezePlan(scope_.get(), name, Converted<FreezePlanSearchIndexOptions>(opts));
      });
}

template <typename D, typename F, typename U>
base::Error BasicSearchIndexManager<D, F, U>::UnfreezePlan(const std::string& name,
                                                           const U* opts) const {
  return RunSearchIndexCall(
      controller_, "manager_search_unfreeze_plan", name, [&](SearchIndexProvider& p) {
        return p.UnfreezePlan(scope_.get(), name, Converted<UnfreezePlanSearchIndexOptions>(opts));
      });
}

template class BasicSearchIndexManager<AllowQueryingSearchIndexOptions,
                                       AllowQueryingSearchIndexOptions,
                                       AllowQueryingSearchIndexOptions>;
template class BasicSearchIndexManager<DisallowQueryingSearchIndexOptions,
                                       FreezePlanSearchIndexOptions,
                                       UnfreezePlanSearchIndexOptions>;

SearchIndexManager Cluster::SearchIndexes() const {
  return SearchIndexManager(MgmtController<SearchIndexProvider>(
      mgr_, mgr_->getMeter(), keyspace_, [mgr = mgr_] { return mgr->getSearchIndexProvider(); }));
}

ScopeSearchIndexManager Scope::SearchIndexes() const {
  const auto& mgr = bucket_->sharedConnectionManager();
  return ScopeSearchIndexManager(
      MgmtController<SearchIndexProvider>(mgr, mgr->getMeter(), keyspace_,
                                          [mgr] { return mgr->getSearchIndexProvider(); }),
      std::make_shared<const Scope>(*this));
}

}  // namespace hdsdk
