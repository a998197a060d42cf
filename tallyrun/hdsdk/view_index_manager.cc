#include "hdsdk/view_index_manager.h"

#include <nlohmann/json.hpp>

#include "hdsdk/bucket.h"
#include "hdsdk/connection_manager.h"
#include "hdsdk/error_records.h"
#include "hdsdk/logging.h"
#include "hdsdk/mgmt_json.h"
#include "hdsdk/service_common.h"

namespace hdsdk {

namespace {

using nlohmann::json;

constexpr char kDevPrefix[] = "dev_";

bool IsDev(const std::string& name) { return name.rfind(kDevPrefix, 0) == 0; }

std::string WithoutDev(const std::string& name) { return IsDev(name) ? name.substr(4) : name; }

// An empty name, or one that loses everything in the namespace, would
// leave an empty path segment.
base::Error EmptyName(const std::string& name, const std::string& in_namespace) {
  if (name.empty() || in_namespace.empty()) {
    return MakeInvalidArgumentsError("design document name cannot be empty");
  }
  return base::Error();
}

base::Result<std::string> TextOf(const json& obj, const char* key) {
  const json* v = JsonMember(obj, key);
  if (v == nullptr) return std::string();
  if (!v->is_string())
    return base::Errorf("failed to decode design document: {} is not a text", key);
  return v->get<std::string>();
}

// The views of a design document object; missing keys read as empty.
base::Result<std::map<std::string, View>> DecodeViews(const json& ddoc) {
  std::map<std::string, View> out;
  if (!ddoc.is_object()) return base::New("failed to decode design document: not a JSON object");
  const json* views = JsonMember(ddoc, "views");
  if (views == nullptr) return out;
  if (!views->is_object()) return base::New("failed to decode design document: views is no object");
  for (auto it = views->begin(); it != views->end(); ++it) {
    if (!it->is_object()) return base::New("failed to decode design document: a view is no object");
    base::Result<std::string> map = TextOf(*it, "map");
    if (!map.ok()) return map.error();
    base::Result<std::string> reduce = TextOf(*it, "reduce");
    if (!reduce.ok()) return reduce.error();
    out[it.key()] = View{std::move(*map), std::move(*reduce)};
  }
  return out;
}

// Empty functions and an empty "views" are left out.
json EncodeViews(const std::map<std::string, View>& views) {
  json doc = json::object();
  if (views.empty()) return doc;
  json out = json::object();
  for (const auto& [name, view] : views) {
    json v = json::object();
    if (!view.Map.empty()) v["map"] = view.Map;
    if (!view.Reduce.empty()) v["reduce"] = view.Reduce;
    out[name] = std::move(v);
  }
  doc["views"] = std::move(out);
  return doc;
}

base::Error ParseViewError(const MgmtRequest& req, const MgmtResponse& resp) {
  std::optional<std::string> body =
      ReadErrorBody(resp, "Failed to read view index manager response body");
  if (!body) return base::Error();
  if (resp.StatusCode == 404) {
    base::Error inner = LowerAscii(*body).find("not_found") != std::string::npos
                            ? ErrDesignDocumentNotFound
                            : base::New(*body);
    return MakeGenericMgmtError(inner, &req, &resp, *body);
  }
  return ErrorsAnswerError(req, resp, *body, false);
}

MgmtCall ViewCall(hdcore::ServiceType service, const char* method, std::string path,
                  bool idempotent, uint32_t success, const char* failure_text) {
  MgmtCall call;
  call.request.Service = service;
  call.request.Method = method;
  call.request.Path = std::move(path);
  call.request.IsIdempotent = idempotent;
  call.success = StatusIs(success);
  call.failure_text = failure_text;
  call.parse_error = ParseViewError;
  call.wrap_send_error = false;
  return call;
}

}  // namespace

base::Result<DesignDocument> ViewIndexProviderCore::getDesignDocument(const std::string& name,
                                                                      DesignDocumentNamespace ns,
                                                                      const MgmtOptions& opts) {
  const std::string full = DesignDocumentNameFor(ns, name);
  if (base::Error err = EmptyName(name, full)) return err;
  SpanScope span(*tracer_, opts.ParentSpan, "manager_views_get_design_document", "management");
  span.SetAttribute("db.operation", "GET /_design/" + full);
  span.SetAttribute("db.name", bucket_name_);
  MgmtCall call = ViewCall(hdcore::ServiceType::CapiService, "GET", MgmtPath("/_design/%s", {full}),
                           true, 200, "failed to get design document");
  DesignDocument out;
  base::Error err = RunMgmtCall(*mgmt_, span, opts, std::move(call), [&](const std::string& body) {
    const json doc = json::parse(body, nullptr, false);
    if (doc.is_discarded()) return base::New("failed to decode design document: not valid JSON");
    base::Result<std::map<std::string, View>> views = DecodeViews(doc);
    if (!views.ok()) return views.error();
    out.Name = WithoutDev(full);
    out.Views = std::move(*views);
    return base::Error();
  });
  if (err) return err;
  return out;
}

base::Error ViewIndexProviderCore::upsertDesignDocument(const DesignDocument& ddoc,
                                                        DesignDocumentNamespace ns,
                                                        const MgmtOptions& opts) {
  const std::string full = DesignDocumentNameFor(ns, ddoc.Name);
  if (base::Error err = EmptyName(ddoc.Name, full)) return err;
  SpanScope span(*tracer_, opts.ParentSpan, "manager_views_upsert_design_document", "management");
  span.SetAttribute("db.operation", "PUT /_design/" + full);
  span.SetAttribute("db.name", bucket_name_);
  base::Result<std::string> body = span.Encode(EncodeViews(ddoc.Views));
  if (!body.ok()) return body.error();
  MgmtCall call = ViewCall(hdcore::ServiceType::CapiService, "PUT", MgmtPath("/_design/%s", {full}),
                           false, 201, "failed to upsert design document");
  call.request.Body = std::move(*body);
  return RunMgmtCall(*mgmt_, span, opts, std::move(call), nullptr);
}

base::Result<DesignDocument> ViewIndexProviderCore::GetDesignDocument(
    const std::string& name, DesignDocumentNamespace ns, const GetDesignDocumentOptions* opts) {
  return getDesignDocument(name, ns, MgmtOptionsOrZero(opts));
}

base::Error ViewIndexProviderCore::UpsertDesignDocument(DesignDocument ddoc,
                                                        DesignDocumentNamespace ns,
                                                        const UpsertDesignDocumentOptions* opts) {
  return upsertDesignDocument(ddoc, ns, MgmtOptionsOrZero(opts));
}

base::Error ViewIndexProviderCore::DropDesignDocument(const std::string& name,
                                                      DesignDocumentNamespace ns,
                                                      const DropDesignDocumentOptions* opts) {
  const DropDesignDocumentOptions& o = MgmtOptionsOrZero(opts);
  const std::string full = DesignDocumentNameFor(ns, name);
  if (base::Error err = EmptyName(name, full)) return err;
  SpanScope span(*tracer_, o.ParentSpan, "manager_views_drop_design_document", "management");
  span.SetAttribute("db.operation", "DELETE /_design/" + name);
  span.SetAttribute("db.name", bucket_name_);
  MgmtCall call =
      ViewCall(hdcore::ServiceType::CapiService, "DELETE", MgmtPath("/_design/%s", {full}), false,
               200, "failed to drop design document");
  return RunMgmtCall(*mgmt_, span, o, std::move(call), nullptr);
}

base::Result<std::vector<DesignDocument>> ViewIndexProviderCore::GetAllDesignDocuments(
    DesignDocumentNamespace ns, const GetAllDesignDocumentsOptions* opts) {
  const GetAllDesignDocumentsOptions& o = MgmtOptionsOrZero(opts);
  SpanScope span(*tracer_, o.ParentSpan, "manager_views_get_all_design_documents", "management");
  MgmtCall call = ViewCall(hdcore::ServiceType::MgmtService, "GET",
                           MgmtPath("/pools/default/buckets/%s/ddocs", {bucket_name_}), true, 200,
                           "failed to get design documents");
  span.SetAttribute("db.operation", "GET " + call.request.Path);
  span.SetAttribute("db.name", bucket_name_);
  std::vector<DesignDocument> out;
  base::Error err = RunMgmtCall(*mgmt_, span, o, std::move(call), [&](const std::string& body) {
    const json doc = json::parse(body, nullptr, false);
    if (!doc.is_object()) return base::New("failed to decode design documents: not a JSON object");
    const json* rows = JsonMember(doc, "rows");
    if (rows == nullptr) return base::Error();
    if (!rows->is_array()) return base::New("failed to decode design documents: rows is no list");
    for (const json& row : *rows) {
      // A row, its "doc" or the doc's "meta" of another kind fails the listing.
      if (!row.is_object()) {
        return base::New("failed to decode design documents: a row is no object");
      }
      const json* d = JsonMember(row, "doc");
      if (d && !d->is_object()) {
        return base::New("failed to decode design documents: doc is no object");
      }
      const json* meta = d ? JsonMember(*d, "meta") : nullptr;
      if (meta && !meta->is_object()) {
        return base::New("failed to decode design documents: meta is no object");
      }
      base::Result<std::string> id = meta ? TextOf(*meta, "id") : std::string();
      if (!id.ok()) return id.error();
      if (id->size() <= 8) {
        LogExf(LogError, 1, "Design document name was less than 9 characters long: {}", *id);
        continue;
      }
      std::string name = id->substr(8);
      if (ns == DesignDocumentNamespace::Production) {
        if (IsDev(name)) continue;
      } else if (ns == DesignDocumentNamespace::Development) {
        if (!IsDev(name)) continue;
        name = name.substr(4);
      } else {
        return MakeInvalidArgumentsError("design document namespace unknown");
      }
      const json* body_json = d ? JsonMember(*d, "json") : nullptr;
      base::Result<std::map<std::string, View>> views =
          body_json ? DecodeViews(*body_json) : std::map<std::string, View>();
      if (!views.ok()) return views.error();
      out.push_back(DesignDocument{std::move(name), std::move(*views)});
    }
    return base::Error();
  });
  if (err) return err;
  return out;
}

base::Error ViewIndexProviderCore::PublishDesignDocument(const std::string& name,
                                                         const PublishDesignDocumentOptions* opts) {
  const PublishDesignDocumentOptions& o = MgmtOptionsOrZero(opts);
  SpanScope span(*tracer_, o.ParentSpan, "manager_views_publish_design_document", "management");
  span.SetAttribute("db.name", bucket_name_);
  MgmtOptions step;
  step.Timeout = o.Timeout;
  step.RetryStrategy = o.RetryStrategy;
  step.Context = o.Context;
  step.ParentSpan = span.span();
  base::Result<DesignDocument> dev =
      getDesignDocument(name, DesignDocumentNamespace::Development, step);
  if (!dev.ok()) return dev.error();
  return upsertDesignDocument(*dev, DesignDocumentNamespace::Production, step);
}

base::Result<DesignDocument> ViewIndexManager::GetDesignDocument(
    const std::string& name, DesignDocumentNamespace ns,
    const GetDesignDocumentOptions* opts) const {
  return ControlledValue<DesignDocument>(
      controller_, "manager_views_get_design_document", [&](ViewIndexProvider& p) {
        return p.GetDesignDocument(name, ns, &MgmtOptionsOrZero(opts));
      });
}

base::Result<std::vector<DesignDocument>> ViewIndexManager::GetAllDesignDocuments(
    DesignDocumentNamespace ns, const GetAllDesignDocumentsOptions* opts) const {
  return ControlledValue<std::vector<DesignDocument>>(
      controller_, "manager_views_get_all_design_documents",
      [&](ViewIndexProvider& p) { return p.GetAllDesignDocuments(ns, &MgmtOptionsOrZero(opts)); });
}

base::Error ViewIndexManager::UpsertDesignDocument(const DesignDocument& ddoc,
                                                   DesignDocumentNamespace ns,
                                                   const UpsertDesignDocumentOptions* opts) const {
  return ControlledError(controller_, "manager_views_upsert_design_document",
                         [&](ViewIndexProvider& p) {
                           return p.UpsertDesignDocument(ddoc, ns, &MgmtOptionsOrZero(opts));
                         });
}

base::Error ViewIndexManager::DropDesignDocument(const std::string& name,
                                                 DesignDocumentNamespace ns,
                                                 const DropDesignDocumentOptions* opts) const {
  return ControlledError(controller_, "manager_views_drop_design_document",
                         [&](ViewIndexProvider& p) {
                           return p.DropDesignDocument(name, ns, &MgmtOptionsOrZero(opts));
                         });
}

base::Error ViewIndexManager::PublishDesignDocument(
    const std::string& name, const PublishDesignDocumentOptions* opts) const {
  return ControlledError(controller_, "manager_views_publish_design_document",
                         [&](ViewIndexProvider& p) {
                           return p.PublishDesignDocument(name, &MgmtOptionsOrZero(opts));
                         });
}

ViewIndexManager Bucket::ViewIndexes() const {
  auto bucket = std::make_shared<const Bucket>(*this);
  return ViewIndexManager(MgmtController<ViewIndexProvider>(
      mgr_, mgr_->getMeter(), keyspace_, [bucket] { return bucket->getViewIndexProvider(); }));
}

base::Result<std::shared_ptr<ViewIndexProvider>> Bucket::getViewIndexProvider() const {
  if (bootstrap_error_) return bootstrap_error_;
  return mgr_->getViewIndexProvider(name_);
}

}  // namespace hdsdk
