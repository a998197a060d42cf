#include "hdsdk/collection_manager.h"

#include <nlohmann/json.hpp>

#include "base/strconv.h"
#include "base/url.h"
#include "hdcore/kv_mux_state.h"
#include "hdsdk/bucket.h"
#include "hdsdk/connection_manager.h"
#include "hdsdk/error_records.h"
#include "hdsdk/logging.h"
#include "hdsdk/mgmt_json.h"
#include "hdsdk/service_common.h"

namespace hdsdk {

namespace {

using nlohmann::json;

base::Error Malformed(const char* what) {
  return base::Errorf("failed to decode scopes: {}", what);
}

// A "uid" in hexadecimal text that fits `max`.
base::Error HexUid(const json& obj, uint64_t max) {
  const json* uid = JsonMember(obj, "uid");
  if (uid == nullptr) return base::Error();
  if (!uid->is_string()) return Malformed("uid is not a text");
  base::Result<uint64_t> v = base::ParseUint(uid->get<std::string>(), 16);
  if (!v.ok()) return base::Wrap(v.error(), "failed to decode scopes");
  if (*v > max) return Malformed("uid is out of range");
  return base::Error();
}

// A "uid" as a JSON number that fits `max` (the older form).
base::Error NumberUid(const json& obj, uint64_t max) {
  const json* uid = JsonMember(obj, "uid");
  if (uid == nullptr) return base::Error();
  if (!uid->is_number_unsigned() || uid->get<uint64_t>() > max) {
    return Malformed("uid is not an unsigned number");
  }
  return base::Error();
}

base::Result<std::string> TextMember(const json& obj, const char* key) {
  const json* v = JsonMember(obj, key);
  if (v == nullptr) return std::string();
  if (!v->is_string()) return Malformed("a name is not a text");
  return v->get<std::string>();
}

base::Result<std::vector<ScopeSpec>> DecodeCurrentForm(const json& doc) {
  if (!doc.is_object()) return Malformed("not a JSON object");
  if (base::Error err = HexUid(doc, UINT64_MAX)) return err;
  std::vector<ScopeSpec> out;
  const json* scopes = JsonMember(doc, "scopes");
  if (scopes == nullptr) return out;
  if (!scopes->is_array()) return Malformed("scopes is not a list");
  for (const json& s : *scopes) {
    if (!s.is_object()) return Malformed("a scope is not an object");
    if (base::Error err = HexUid(s, UINT32_MAX)) return err;
    ScopeSpec scope;
    base::Result<std::string> name = TextMember(s, "name");
    if (!name.ok()) return name.error();
    scope.Name = std::move(*name);
    const json* collections = JsonMember(s, "collections");
    if (collections != nullptr && !collections->is_array()) {
      return Malformed("collections is not a list");
    }
    for (const json& c : collections ? *collections : json::array()) {
      if (!c.is_object()) return Malformed("a collection is not an object");
      if (base::Error err = HexUid(c, UINT32_MAX)) return err;
      CollectionSpec spec;
      base::Result<std::string> cname = TextMember(c, "name");
      if (!cname.ok()) return cname.error();
      spec.Name = std::move(*cname);
      spec.ScopeName = scope.Name;
      if (const json* ttl = JsonMember(c, "maxTTL")) {
        if (!ttl->is_number_integer() || ttl->get<int64_t>() < INT32_MIN ||
            ttl->get<int64_t>() > INT32_MAX) {
          return Malformed("maxTTL is not a 32-bit number");
        }
        spec.MaxExpiry = std::chrono::seconds(ttl->get<int64_t>());
      }
      if (const json* history = JsonMember(c, "history")) {
        if (!history->is_boolean()) return Malformed("history is not a boolean");
        spec.History = std::make_shared<CollectionHistorySettings>();
        spec.History->Enabled = history->get<bool>();
      }
      scope.Collections.push_back(std::move(spec));
    }
    out.push_back(std::move(scope));
  }
  return out;
}

base::Result<std::vector<ScopeSpec>> DecodeOlderForm(const json& doc) {
  if (!doc.is_object()) return Malformed("not a JSON object");
  if (base::Error err = NumberUid(doc, UINT64_MAX)) return err;
  std::vector<ScopeSpec> out;
  const json* scopes = JsonMember(doc, "scopes");
  if (scopes == nullptr) return out;
  if (!scopes->is_object()) return Malformed("scopes is not an object");
  for (auto s = scopes->begin(); s != scopes->end(); ++s) {
    if (!s->is_object()) return Malformed("a scope is not an object");
    if (base::Error err = NumberUid(*s, UINT32_MAX)) return err;
    ScopeSpec scope;
    scope.Name = s.key();
    const json* collections = JsonMember(*s, "collections");
    if (collections != nullptr && !collections->is_object()) {
      return Malformed("collections is not an object");
    }
    for (auto c = collections ? collections->begin() : s->end();
         collections && c != collections->end(); ++c) {
      if (!c->is_object()) return Malformed("a collection is not an object");
      if (base::Error err = NumberUid(*c, UINT32_MAX)) return err;
      CollectionSpec spec;
      spec.Name = c.key();
      spec.ScopeName = scope.Name;
      scope.Collections.push_back(std::move(spec));
    }
    out.push_back(std::move(scope));
  }
  return out;
}

base::Error ParseCollectionsError(const MgmtRequest& req, const MgmtResponse& resp) {
  std::optional<std::string> read = ReadErrorBody(resp, "failed to read http body");
  if (!read) return base::Error();
  const std::string& body = *read;
  const std::string lower = LowerAscii(body);
  if (base::Error rate = CheckForRateLimitError(resp.StatusCode, lower)) {
    return MakeGenericMgmtError(rate, &req, &resp, body);
  }
  auto has = [&lower](const char* a, const char* b) {
    return lower.find(a) != std::string::npos && lower.find(b) != std::string::npos;
  };
  base::Error inner;
  if (has("not found", "collection")) {
    inner = ErrCollectionNotFound;
  } else if (has("not found", "scope")) {
    inner = ErrScopeNotFound;
  } else if (has("already exists", "collection")) {
    inner = ErrCollectionExists;
  } else if (has("already exists", "scope")) {
    inner = ErrScopeExists;
  } else if (resp.StatusCode == 400) {
    inner = ErrInvalidArgument;
  } else {
    inner = base::New(lower);
  }
  return MakeGenericMgmtError(inner, &req, &resp, body);
}

// The collection name is tested first.
base::Error CheckNames(const std::string* scope, const std::string* collection) {
  if (collection && collection->empty()) {
    return MakeInvalidArgumentsError("collection name cannot be empty");
  }
  if (scope && scope->empty()) return MakeInvalidArgumentsError("scope name cannot be empty");
  if (base::Error err = DotName(collection ? *collection : "")) return err;
  if (base::Error err = DotName(scope ? *scope : "")) return err;
  return base::Error();
}

// One operation's request and span attributes.
struct CollectionsOp {
  CollectionsOp(const TracerWrapper& tracer, const MgmtOptions& opts, const char* op_name,
                const std::string& bucket, const std::string* scope, const std::string* collection,
                const char* method, std::string path, const char* failure_text)
      : span(tracer, opts.ParentSpan, op_name, "management") {
    call.request.Service = hdcore::ServiceType::MgmtService;
    call.request.Method = method;
    call.request.Path = std::move(path);
    call.request.IsIdempotent = std::string_view(method) == "GET";
    call.success = StatusIs(200);
    call.failure_text = failure_text;
    call.parse_error = ParseCollectionsError;
    span.SetAttribute("db.name", bucket);
    if (scope) span.SetAttribute("db.halden.scope", *scope);
    if (collection) span.SetAttribute("db.halden.collection", *collection);
    span.SetAttribute("db.operation", call.request.Method + " " + call.request.Path);
  }

  // Sends the call; a mutation's body is closed unread.
  base::Error Run(MgmtProvider& mgmt, const MgmtOptions& opts,
                  const std::function<base::Error(const std::string&)>& on_success = nullptr) {
    if (!on_success) call.success_close_log = BodyCloseLog::kParenthesised;
    return RunMgmtCall(mgmt, span, opts, std::move(call), on_success);
  }
  // Encodes the form under the span's encoding child.
  base::Error SetForm(const std::function<base::Result<std::string>()>& encode) {
    base::Result<std::string> form = span.Encoding(encode);
    if (!form.ok()) return form.error();
    call.request.Body = std::move(*form);
    call.request.ContentType = kFormContentType;
    return base::Error();
  }

  SpanScope span;
  MgmtCall call;
};

}  // namespace

base::Result<std::vector<ScopeSpec>> DecodeScopes(const std::string& json_text) {
  const json doc = json::parse(json_text, nullptr, false);
  if (doc.is_discarded()) return Malformed("not valid JSON");
  base::Result<std::vector<ScopeSpec>> current = DecodeCurrentForm(doc);
  if (current.ok()) return current;
  return DecodeOlderForm(doc);
}

base::Result<std::string> CollectionsManagementProviderCore::CollectionForm(
    const std::string* name, const CreateCollectionSettings& settings) const {
  base::QueryValues form;
  if (name) form["name"] = {*name};
  if (settings.MaxExpiry.count() != 0) {
    form["maxTTL"] = {std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(settings.MaxExpiry).count())};
  }
  if (settings.History) {
    if (feature_verifier_ && feature_verifier_(hdcore::BucketCapability::NonDedupedHistory) ==
                                 hdcore::CapabilityStatus::Unsupported) {
      return WrapError(ErrFeatureNotAvailable,
                       "history retention is not supported - note that both server 7.2+ and "
                       "Larch storage engine must be used");
    }
    form["history"] = {settings.History->Enabled ? "true" : "false"};
  }
  return base::EncodeQuery(form);
}

base::Result<std::vector<ScopeSpec>> CollectionsManagementProviderCore::GetAllScopes(
    const GetAllScopesOptions& opts) {
  CollectionsOp op(*tracer_, opts, "manager_collections_get_all_scopes", bucket_name_, nullptr,
                   nullptr, "GET", MgmtPath("/pools/default/buckets/%s/scopes", {bucket_name_}),
                   "failed to get all scopes");
  std::vector<ScopeSpec> out;
  base::Error err = op.Run(*mgmt_, opts, [&out](const std::string& body) {
    base::Result<std::vector<ScopeSpec>> scopes = DecodeScopes(body);
    if (!scopes.ok()) return scopes.error();
    out = std::move(*scopes);
    return base::Error();
  });
  if (err) return err;
  return out;
}

base::Error CollectionsManagementProviderCore::CreateCollection(
    const std::string& scope, const std::string& collection,
    const CreateCollectionSettings* settings, const CreateCollectionOptions* opts) {
  if (base::Error err = CheckNames(&scope, &collection)) return err;
  const CreateCollectionOptions& o = MgmtOptionsOrZero(opts);
  static const CreateCollectionSettings kNone;
  CollectionsOp op(
      *tracer_, o, "manager_collections_create_collection", bucket_name_, &scope, &collection,
      "POST", MgmtPath("/pools/default/buckets/%s/scopes/%s/collections", {bucket_name_, scope}),
      "failed to create collection");
  if (base::Error err =
          op.SetForm([&] { return CollectionForm(&collection, settings ? *settings : kNone); })) {
    return err;
  }
  return op.Run(*mgmt_, o);
}

base::Error CollectionsManagementProviderCore::UpdateCollection(
    const std::string& scope, const std::string& collection, UpdateCollectionSettings settings,
    const UpdateCollectionOptions* opts) {
  if (base::Error err = CheckNames(&scope, &collection)) return err;
  const UpdateCollectionOptions& o = MgmtOptionsOrZero(opts);
  CollectionsOp op(*tracer_, o, "manager_collections_update_collection", bucket_name_, &scope,
                   &collection, "PATCH",
                   MgmtPath("/pools/default/buckets/%s/scopes/%s/collections/%s",
                            {bucket_name_, scope, collection}),
                   "failed to update collection");
  if (base::Error err = op.SetForm([&] { return CollectionForm(nullptr, settings); })) return err;
  return op.Run(*mgmt_, o);
}

base::Error CollectionsManagementProviderCore::DropCollection(const std::string& scope,
                                                              const std::string& collection,
                                                              const DropCollectionOptions* opts) {
  if (base::Error err = CheckNames(&scope, &collection)) return err;
  const DropCollectionOptions& o = MgmtOptionsOrZero(opts);
  CollectionsOp op(*tracer_, o, "manager_collections_drop_collection", bucket_name_, &scope,
                   &collection, "DELETE",
                   MgmtPath("/pools/default/buckets/%s/scopes/%s/collections/%s",
                            {bucket_name_, scope, collection}),
                   "failed to drop collection");
  return op.Run(*mgmt_, o);
}

base::Error CollectionsManagementProviderCore::CreateScope(const std::string& scope,
                                                           const CreateScopeOptions* opts) {
  if (base::Error err = CheckNames(&scope, nullptr)) return err;
  const CreateScopeOptions& o = MgmtOptionsOrZero(opts);
  CollectionsOp op(*tracer_, o, "manager_collections_create_scope", bucket_name_, &scope, nullptr,
                   "POST", MgmtPath("/pools/default/buckets/%s/scopes", {bucket_name_}),
                   "failed to create scope");
  if (base::Error err = op.SetForm([&]() -> base::Result<std::string> {
        return base::EncodeQuery({{"name", {scope}}});
      })) {
    return err;
  }
  return op.Run(*mgmt_, o);
}

base::Error CollectionsManagementProviderCore::DropScope(const std::string& scope,
                                                         const DropScopeOptions* opts) {
  if (base::Error err = CheckNames(&scope, nullptr)) return err;
  const DropScopeOptions& o = MgmtOptionsOrZero(opts);
  CollectionsOp op(*tracer_, o, "manager_collections_drop_scope", bucket_name_, &scope, nullptr,
                   "DELETE", MgmtPath("/pools/default/buckets/%s/scopes/%s", {bucket_name_, scope}),
                   "failed to drop scope");
  return op.Run(*mgmt_, o);
}

base::Result<std::vector<ScopeSpec>> CollectionManagerV2::GetAllScopes(
    const GetAllScopesOptions* opts) const {
  return ControlledValue<std::vector<ScopeSpec>>(
      controller_, "manager_collections_get_all_scopes",
      [&](CollectionsManagementProvider& p) { return p.GetAllScopes(MgmtOptionsOrZero(opts)); });
}

base::Error CollectionManagerV2::CreateCollection(const std::string& scope,
                                                  const std::string& collection,
                                                  const CreateCollectionSettings* settings,
                                                  const CreateCollectionOptions* opts) const {
  return ControlledError(
      controller_, "manager_collections_create_collection", [&](CollectionsManagementProvider& p) {
        if (base::Error err = CheckNames(&scope, &collection)) return err;
        return p.CreateCollection(scope, collection, settings, &MgmtOptionsOrZero(opts));
      });
}

base::Error CollectionManagerV2::UpdateCollection(const std::string& scope,
                                                  const std::string& collection,
                                                  UpdateCollectionSettings settings,
                                                  const UpdateCollectionOptions* opts) const {
  return ControlledError(
      controller_, "manager_collections_update_collection", [&](CollectionsManagementProvider& p) {
        if (base::Error err = CheckNames(&scope, &collection)) return err;
        return p.UpdateCollection(scope, collection, settings, &MgmtOptionsOrZero(opts));
      });
}

base::Error CollectionManagerV2::DropCollection(const std::string& scope,
                                                const std::string& collection,
                                                const DropCollectionOptions* opts) const {
  return ControlledError(controller_, "manager_collections_drop_collection",
                         [&](CollectionsManagementProvider& p) {
                           if (base::Error err = CheckNames(&scope, &collection)) return err;
                           return p.DropCollection(scope, collection, &MgmtOptionsOrZero(opts));
                         });
}

base::Error CollectionManagerV2::CreateScope(const std::string& scope,
                                             const CreateScopeOptions* opts) const {
  return ControlledError(controller_, "manager_collections_create_scope",
                         [&](CollectionsManagementProvider& p) {
                           if (base::Error err = CheckNames(&scope, nullptr)) return err;
                           return p.CreateScope(scope, &MgmtOptionsOrZero(opts));
                         });
}

base::Error CollectionManagerV2::DropScope(const std::string& scope,
                                           const DropScopeOptions* opts) const {
  return ControlledError(controller_, "manager_collections_drop_scope",
                         [&](CollectionsManagementProvider& p) {
                           if (base::Error err = CheckNames(&scope, nullptr)) return err;
                           return p.DropScope(scope, &MgmtOptionsOrZero(opts));
                         });
}

base::Error CollectionManager::CreateCollection(const CollectionSpec& spec,
                                                const CreateCollectionOptions* opts) const {
  CreateCollectionSettings settings{spec.MaxExpiry, spec.History};
  return v2_.CreateCollection(spec.ScopeName, spec.Name, &settings, opts);
}

base::Error CollectionManager::UpdateCollection(const CollectionSpec& spec,
                                                const UpdateCollectionOptions* opts) const {
  return v2_.UpdateCollection(spec.ScopeName, spec.Name,
                              UpdateCollectionSettings{spec.MaxExpiry, spec.History}, opts);
}

CollectionManagerV2 Bucket::CollectionsV2() const {
  auto bucket = std::make_shared<const Bucket>(*this);
  return CollectionManagerV2(MgmtController<CollectionsManagementProvider>(
      mgr_, mgr_->getMeter(), keyspace_,
      [bucket] { return bucket->getCollectionsManagementProvider(); }));
}

CollectionManager Bucket::Collections() const { return CollectionManager(CollectionsV2()); }

base::Result<std::shared_ptr<CollectionsManagementProvider>>
Bucket::getCollectionsManagementProvider() const {
  if (bootstrap_error_) return bootstrap_error_;
  return mgr_->getCollectionsManagementProvider(name_);
}

}  // namespace hdsdk
