#include "hdcore/view_query_component.h"

#include <nlohmann/json.hpp>

#include "base/url.h"
#include "hdcore/error_records.h"
#include "hdcore/errors.h"
#include "hdcore/service_exec.h"

namespace hdcore {

using Json = nlohmann::json;

namespace {

ViewError FromRequest(const HttpRequest& req, const std::string& ddoc, const std::string& view) {
  ViewError rec;
  rec.Endpoint = req.Endpoint;
  rec.RetryAttempts = req.RetryAttempts();
  rec.RetryReasons = req.RetryReasons();
  rec.DesignDocumentName = ddoc;
  rec.ViewName = view;
  return rec;
}

// An array of strings, or an object of strings (name = source node).
std::vector<ViewQueryErrorDesc> ReadDescriptions(const std::string& body) {
  std::vector<ViewQueryErrorDesc> out;
  Json j = Json::parse(body, nullptr, false);
  if (j.is_array()) {
    for (const Json& e : j) {
      if (!e.is_string()) return {};
      out.push_back({"", e.get<std::string>()});
    }
  } else if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!it->is_string()) return {};
      out.push_back({it.key(), it->get<std::string>()});
    }
  }
  return out;
}

ViewError ParseViewQueryError(const HttpRequest& req, const std::string& ddoc,
                              const std::string& view, HTTPResponse& resp) {
  base::Error read_err;
  const std::string body = ReadErrorBody(resp, &read_err);
  ViewError rec = FromRequest(req, ddoc, view);
  if (!read_err) rec.Errors = ReadDescriptions(body);
  base::Error value;
  if (resp.StatusCode == 401) value = Twin(ErrAuthenticationFailure);
  if (resp.StatusCode == 404) value = Twin(ErrViewNotFound);
  if (!rec.Errors.empty() && rec.Errors.front().Message.find("not_found") != std::string::npos) {
    value = Twin(ErrViewNotFound);
  }
  if (value) {
    rec.InnerError = value;
  } else {
    rec.InnerError = base::New("view error");
    rec.ErrorText = body;
  }
  rec.HTTPResponseCode = resp.StatusCode;
  return rec;
}

}  // namespace

std::string ViewQueryPath(const ViewQueryOptions& opts) {
  std::string query;
  for (const auto& [key, values] : opts.Options) {
    for (const std::string& v : values) {
      if (!query.empty()) query += '&';
      query += base::QueryEscape(key) + "=" + base::QueryEscape(v);
    }
  }
  // Names are escaped: a raw "/", "?" or ".." would reach another resource.
  return "/_design/" + base::PathEscape(opts.DesignDocumentName) + "/" +
         base::PathEscape(opts.ViewType) + "/" + base::PathEscape(opts.ViewName) + "?" + query;
}

std::shared_ptr<ViewQueryComponent> ViewQueryComponent::New(
    std::shared_ptr<HTTPComponentInterface> http, std::shared_ptr<TracerComponent> tracer) {
  return std::shared_ptr<ViewQueryComponent>(
      new ViewQueryComponent(std::move(http), std::move(tracer)));
}

std::shared_ptr<PendingOp> ViewQueryComponent::ViewQuery(const ViewQueryOptions& opts,
                                                         ViewQueryCallback cb) {
  std::shared_ptr<OpTelemetryHandler> handler =
      tracer_->StartTelemeteryHandler("capi", "ViewQuery", opts.TraceContext);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto req = std::make_shared<HttpRequest>();
  req->Service = ServiceType::CapiService;
  req->Method = "GET";
  req->Path = ViewQueryPath(opts);
  req->IsIdempotent = true;
  req->Deadline = opts.Deadline;
  req->RetryStrategy = opts.RetryStrategy;
  req->RootTraceContext = handler->RootContext();
  req->Context = ctx;
  req->CancelFunc = cancel;
  req->User = opts.User;
  tasks_.Go([self = shared_from_this(), req, handler, cb = std::move(cb),
             ddoc = opts.DesignDocumentName, view = opts.ViewName] {
    base::Result<std::shared_ptr<ViewQueryRowReader>> reader = self->Execute(req, ddoc, view);
    Deliver(*req, *handler, std::move(reader), cb);
  });
  return req;
}

base::Result<std::shared_ptr<ViewQueryRowReader>> ViewQueryComponent::Execute(
    const std::shared_ptr<HttpRequest>& req, const std::string& ddoc, const std::string& view) {
  ServiceAnswer answer =
      SendAttempt(*http_, req, "rows", [&] { return FromRequest(*req, ddoc, view); });
  if (answer.err) return answer.err;
  if (!answer.rows) return RecordError(ParseViewQueryError(*req, ddoc, view, answer.resp));
  return std::make_shared<ViewQueryRowReader>(std::move(answer.rows));
}

}  // namespace hdcore
