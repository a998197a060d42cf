#include "hdcore/search_query_component.h"

#include <strings.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/url.h"
#include "hdcore/error_records.h"
#include "hdcore/errors.h"
#include "hdcore/service_exec.h"

namespace hdcore {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

struct SearchQueryComponent::Payload {
  Json members;
  Json ctl;
  std::string index_name;
  std::string query;  // the "query" member's text, empty for none
};

namespace {

base::Error Record(SearchError rec) { return RecordError(std::move(rec)); }

base::Error Refusal(std::string message, const base::Error& inner) {
  SearchError rec;
  rec.InnerError = base::Make<WrappedError>(std::move(message), inner);
  return Record(std::move(rec));
}

SearchError FromRequest(const HttpRequest& req, const SearchQueryComponent::Payload& p) {
  SearchError rec;
  rec.Endpoint = req.Endpoint;
  rec.RetryAttempts = req.RetryAttempts();
  rec.RetryReasons = req.RetryReasons();
  rec.IndexName = p.index_name;
  rec.Query = p.query;
  return rec;
}

base::Error TimeoutResult(const HttpRequest& req, const SearchQueryComponent::Payload& p,
                          Clock::time_point start) {
  SearchError rec = FromRequest(req, p);
  rec.InnerError =
      RequestTimeoutError(req, Twin(ErrUnambiguousTimeout), "SearchQuery", start, req.Endpoint);
  return Record(std::move(rec));
}

bool Contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// The record of a failed answer.
SearchError ParseSearchError(const HttpRequest& req, const SearchQueryComponent::Payload& p,
                             HTTPResponse& resp) {
  base::Error read_err;
  const std::string body = ReadErrorBody(resp, &read_err);
  std::string text;
  if (!read_err) {
    Json j = Json::parse(body, nullptr, false);
    if (j.is_object()) {
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (strcasecmp(it.key().c_str(), "error") == 0 && it->is_string()) {
          text = it->get<std::string>();
        }
      }
    }
  }
  const int status = resp.StatusCode;
  base::Error value;
  if (status == 500) value = Twin(ErrInternalServerFailure);
  if (status == 401 || status == 403) value = Twin(ErrAuthenticationFailure);
  if (status == 400 && Contains(text, "index not found")) value = Twin(ErrIndexNotFound);
  if (status == 429 &&
      (Contains(text, "num_concurrent_requests") || Contains(text, "num_queries_per_min") ||
       Contains(text, "ingress_mib_per_min") || Contains(text, "egress_mib_per_min"))) {
    value = Twin(ErrRateLimitedFailure);
  }
  SearchError rec = FromRequest(req, p);
  rec.InnerError = value ? value : base::New("search error");
  rec.HTTPResponseCode = status;
  rec.ErrorText = std::move(text);
  return rec;
}

}  // namespace

std::shared_ptr<SearchQueryComponent> SearchQueryComponent::New(
    ConfigManager* cfg_mgr, std::shared_ptr<HTTPComponentInterface> http,
    std::shared_ptr<TracerComponent> tracer) {
  std::shared_ptr<SearchQueryComponent> c(
      new SearchQueryComponent(std::move(http), std::move(tracer)));
  cfg_mgr->AddConfigWatcher(c.get());
  return c;
}

SearchQueryComponent::SearchQueryComponent(std::shared_ptr<HTTPComponentInterface> http,
                                           std::shared_ptr<TracerComponent> tracer)
    : http_(std::move(http)),
      tracer_(std::move(tracer)),
      caps_{{SearchCapability::ScopedSearchIndex, CapabilityStatus::Unknown},
            {SearchCapability::VectorSearch, CapabilityStatus::Unknown}} {}

void SearchQueryComponent::OnNewRouteConfig(const RouteConfig& cfg) {
  auto status = [&cfg](const char* name) {
    return cfg.ContainsClusterCapability(1, "search", name) ? CapabilityStatus::Supported
                                                            : CapabilityStatus::Unsupported;
  };
  CapabilityStatus vector = status("vectorSearch");
  CapabilityStatus scoped = status("scopedSearchIndex");
  std::unique_lock<std::shared_mutex> lock(caps_lock_);
  caps_[SearchCapability::VectorSearch] = vector;
  caps_[SearchCapability::ScopedSearchIndex] = scoped;
}

CapabilityStatus SearchQueryComponent::capabilityStatus(SearchCapability cap) const {
  std::shared_lock<std::shared_mutex> lock(caps_lock_);
  auto it = caps_.find(cap);
  return it == caps_.end() ? CapabilityStatus::Unsupported : it->second;
}

base::Result<std::shared_ptr<PendingOp>> SearchQueryComponent::SearchQuery(
    const SearchQueryOptions& opts, SearchQueryCallback cb) {
  std::shared_ptr<OpTelemetryHandler> handler =
      tracer_->StartTelemeteryHandler("fts", "SearchQuery", opts.TraceContext);
  auto refuse = [&](base::Error err) -> base::Result<std::shared_ptr<PendingOp>> {
    handler->Finish();
    return err;
  };
  Payload p;
  p.members = Json::parse(opts.Payload, nullptr, false);
  if (p.members.is_discarded() || !p.members.is_object()) {
    return refuse(Refusal("expected a JSON payload",
                          base::New(p.members.is_discarded() ? "payload is not valid JSON"
                                                             : "payload is not a JSON object")));
  }
  if (auto ctl = p.members.find("ctl"); ctl != p.members.end()) {
    if (!ctl->is_object()) {
      return refuse(Refusal("expected ctl to be a map", Twin(ErrInvalidArgument)));
    }
    p.ctl = *ctl;
  } else {
    p.ctl = Json::object();
  }
  const bool scoped = !opts.BucketName.empty() && !opts.ScopeName.empty();
  if (scoped &&
      capabilityStatus(SearchCapability::ScopedSearchIndex) == CapabilityStatus::Unsupported) {
    return refuse(Refusal("scoped search indexes are not supported by this cluster version",
                          Twin(ErrFeatureNotAvailable)));
  }
  if (p.members.contains("knn") &&
      capabilityStatus(SearchCapability::VectorSearch) == CapabilityStatus::Unsupported) {
    return refuse(Refusal("vector search is not supported by this cluster version",
                          Twin(ErrFeatureNotAvailable)));
  }
  if (auto q = p.members.find("query"); q != p.members.end()) p.query = q->dump();
  p.index_name = opts.IndexName;

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto req = std::make_shared<HttpRequest>();
  req->Service = ServiceType::FtsService;
  req->Method = "POST";
  req->Path = scoped ? "/api/bucket/" + base::PathEscape(opts.BucketName) + "/scope/" +
                           base::PathEscape(opts.ScopeName) + "/index/" +
                           base::PathEscape(opts.IndexName) + "/query"
                     : "/api/index/" + base::PathEscape(opts.IndexName) + "/query";
  req->IsIdempotent = true;
  req->Deadline = opts.Deadline;
  req->RetryStrategy = opts.RetryStrategy;
  req->RootTraceContext = handler->RootContext();
  req->Context = ctx;
  req->CancelFunc = cancel;
  req->User = opts.User;
  tasks_.Go(
      [self = shared_from_this(), req, handler, cb = std::move(cb), p = std::move(p)]() mutable {
        base::Result<std::shared_ptr<SearchRowReader>> reader =
            self->Execute(req, p, handler->StartTime());
        Deliver(*req, *handler, std::move(reader), cb);
      });
  return std::shared_ptr<PendingOp>(req);
}

base::Result<std::shared_ptr<SearchRowReader>> SearchQueryComponent::Execute(
    const std::shared_ptr<HttpRequest>& req, Payload& p, Clock::time_point start) {
  for (;;) {
    if (req->HasDeadline()) {
      const auto left = req->Deadline - Clock::now();
      if (left <= Clock::duration::zero()) return TimeoutResult(*req, p, start);
      p.ctl["timeout"] = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
      p.members["ctl"] = p.ctl;
    }
    auto from_request = [&] { return FromRequest(*req, p); };
    if (base::Error err = EncodeBody(
            *req, [&] { return p.members.dump(); }, from_request)) {
      return err;
    }
    ServiceAnswer answer = SendAttempt(*http_, req, "hits", from_request);
    if (answer.err) return answer.err;
    if (answer.rows) return std::make_shared<SearchRowReader>(std::move(answer.rows));
    SearchError rec = ParseSearchError(*req, p, answer.resp);
    if (answer.resp.StatusCode != 429 || base::Is(rec.InnerError, ErrRateLimitedFailure)) {
      return Record(std::move(rec));
    }
    if (base::Error end = RetryOrEnd(*req, SearchTooManyRequestsRetryReason, Record(std::move(rec)),
                                     [&] { return TimeoutResult(*req, p, start); })) {
      return end;
    }
  }
}

}  // namespace hdcore
