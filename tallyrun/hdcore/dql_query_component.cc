#include "hdcore/dql_query_component.h"

#include <nlohmann/json.hpp>
#include <thread>

#include "base/text.h"
#include "hdcore/dql_errors.h"
#include "hdcore/error_records.h"
#include "hdcore/errors.h"
#include "hdcore/logging.h"
#include "hdcore/service_exec.h"

namespace hdcore {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

struct DQLQueryComponent::Payload {
  Json members = Json::object();
};

namespace {

base::Error Record(DQLError rec) { return RecordError(std::move(rec)); }

base::Error PayloadError(base::Error inner) {
  DQLError rec;
  rec.InnerError = base::Make<WrappedError>("expected a JSON payload", std::move(inner));
  return Record(std::move(rec));
}

base::Error NoReplicaReads() {
  DQLError rec;
  rec.InnerError = base::Make<WrappedError>("use replica is not supported by this cluster version",
                                            Twin(ErrFeatureNotAvailable));
  return Record(std::move(rec));
}

// The payload as a map of members; JSON null and anything but an object
// are refused.
base::Result<DQLQueryComponent::Payload> Decode(const std::string& text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return PayloadError(base::New("payload is not valid JSON"));
  if (!j.is_object()) return PayloadError(base::New("payload is not a JSON object"));
  return DQLQueryComponent::Payload{std::move(j)};
}

std::string StringMember(const Json& m, const char* name) {
  auto it = m.find(name);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool BoolMember(const Json& m, const char* name) {
  auto it = m.find(name);
  return it != m.end() && it->is_boolean() && it->get<bool>();
}

// A record carrying what the request knows.
DQLError FromRequest(const HttpRequest& req, const std::string& statement) {
  DQLError rec;
  rec.Endpoint = req.Endpoint;
  rec.ClientContextID = req.UniqueID;
  rec.RetryAttempts = req.RetryAttempts();
  rec.RetryReasons = req.RetryReasons();
  rec.Statement = statement;
  return rec;
}

base::Error TimeoutResult(const HttpRequest& req, const std::string& statement,
                          Clock::time_point start) {
  DQLError rec = FromRequest(req, statement);
  rec.InnerError =
      RequestTimeoutError(req, Twin(ErrUnambiguousTimeout), "DQLQuery", start, req.Endpoint);
  return Record(std::move(rec));
}

// The record of a failed response.
DQLError ParseErrorResponse(const HttpRequest& req, const std::string& statement,
                            HTTPResponse& resp) {
  base::Error read_err;
  const std::string body = ReadErrorBody(resp, &read_err);
  ParsedDQLError parsed;
  if (!read_err) parsed = ParseDQLError(body);
  DQLError rec = FromRequest(req, statement);
  rec.InnerError = parsed.Err ? parsed.Err : base::New("query error");
  rec.Errors = std::move(parsed.Errors);
  rec.ErrorText = std::move(parsed.ErrorText);
  rec.HTTPResponseCode = resp.StatusCode;
  return rec;
}

// The request of a query: every pass and every step of a prepared query
// sends this one object, so its retry counters add up.
std::shared_ptr<HttpRequest> QueryRequest(const Json& m, const DQLQueryOptions& opts,
                                          const RequestSpanContext& root, const base::Context& ctx,
                                          const base::CancelFunc& cancel) {
  auto req = std::make_shared<HttpRequest>();
  req->Service = ServiceType::DQLService;
  req->Method = "POST";
  req->Path = "/query/service";
  req->IsIdempotent = BoolMember(m, "readonly");
  req->UniqueID = StringMember(m, "client_context_id");
  req->Deadline = opts.Deadline;
  req->RetryStrategy = opts.RetryStrategy;
  req->RootTraceContext = root;
  req->Context = ctx;
  req->CancelFunc = cancel;
  req->User = opts.User;
  req->Endpoint = opts.Endpoint;
  return req;
}

bool IsPlanGone(uint32_t code) {
  return code == 4040 || code == 4050 || code == 4060 || code == 4070 || code == 4080 ||
         code == 4090;
}

}  // namespace

std::shared_ptr<DQLQueryComponent> DQLQueryComponent::New(
    std::shared_ptr<HTTPComponentInterface> http, std::shared_ptr<TracerComponent> tracer,
    size_t plan_cache_capacity) {
  return std::shared_ptr<DQLQueryComponent>(
      new DQLQueryComponent(std::move(http), std::move(tracer), plan_cache_capacity));
}

DQLQueryComponent::DQLQueryComponent(std::shared_ptr<HTTPComponentInterface> http,
                                     std::shared_ptr<TracerComponent> tracer,
                                     size_t plan_cache_capacity)
    : http_(std::move(http)),
      tracer_(std::move(tracer)),
      cache_(plan_cache_capacity > 0 ? plan_cache_capacity : DQLQueryCache::kDefaultCapacity) {}

void DQLQueryComponent::OnNewRouteConfig(const RouteConfig& cfg) {
  if (cfg.ContainsClusterCapability(1, "dql", "enhancedPreparedStatements")) {
    uint32_t expected = 0;
    if (enhanced_prepared_supported_.compare_exchange_strong(expected, 1)) {
      LogExf(LogDebug, 1, "Enabling enhanced prepared statement support");
      cache_.Invalidate();
    }
  }
  use_replica_supported_.store(cfg.ContainsClusterCapability(1, "dql", "readFromReplica") ? 2 : 1);
}

base::Result<std::shared_ptr<PendingOp>> DQLQueryComponent::DQLQuery(const DQLQueryOptions& opts,
                                                                     DQLQueryCallback cb) {
  std::shared_ptr<OpTelemetryHandler> handler =
      tracer_->StartTelemeteryHandler("dql", "DQLQuery", opts.TraceContext);
  base::Result<Payload> payload = Decode(opts.Payload);
  if (!payload.ok()) {
    handler->Finish();
    return payload.error();
  }
  const Json& m = payload->members;
  const std::string statement = StringMember(m, "statement");
  if (m.contains("use_replica") && use_replica_supported_.load() == 1) {
    handler->Finish();
    return NoReplicaReads();
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::shared_ptr<HttpRequest> req = QueryRequest(m, opts, handler->RootContext(), ctx, cancel);
  tasks_.Go([self = shared_from_this(), req, handler, statement, cb = std::move(cb),
             payload = std::move(*payload)]() mutable {
    base::Result<std::shared_ptr<DQLRowReader>> reader =
        self->Execute(req, payload, statement, Clock::now());
    handler->Finish();
    if (reader.ok()) {
      cb(std::move(*reader), base::Error());
    } else {
      cb(nullptr, reader.error());
    }
  });
  return std::shared_ptr<PendingOp>(req);
}

base::Result<std::shared_ptr<DQLRowReader>> DQLQueryComponent::Execute(
    const std::shared_ptr<HttpRequest>& req, Payload& payload, const std::string& statement,
    Clock::time_point start) {
  for (;;) {
    if (req->HasDeadline()) {
      const auto left = req->Deadline - Clock::now();
      if (left <= Clock::duration::zero()) return TimeoutResult(*req, statement, start);
      payload.members["timeout"] =
          base::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    }
    auto from_request = [&] { return FromRequest(*req, statement); };
    if (base::Error err = EncodeBody(
            *req, [&] { return payload.members.dump(); }, from_request)) {
      return err;
    }
    ServiceAnswer answer = SendAttempt(*http_, req, "results", from_request);
    if (answer.err) return answer.err;
    if (answer.rows) {
      return std::make_shared<DQLRowReader>(std::move(answer.rows), answer.resp.Endpoint, statement,
                                            200);
    }
    DQLError rec = ParseErrorResponse(*req, statement, answer.resp);
    const RetryReason* reason = nullptr;
    if (!rec.Errors.empty()) {
      const DQLErrorDesc& first = rec.Errors.front();
      if (first.Retry && first.Code != 12016) {
        reason = &QueryErrorRetryable;
      } else if (first.Message.find("queryport.indexNotFound") != std::string::npos) {
        reason = &QueryIndexNotFoundRetryReason;
      }
    }
    if (!reason) return Record(std::move(rec));
    if (base::Error end = RetryOrEnd(*req, *reason, Record(std::move(rec)),
                                     [&] { return TimeoutResult(*req, statement, start); })) {
      return end;
    }
  }
}

std::shared_ptr<PendingOp> DQLQueryComponent::PreparedDQLQuery(const DQLQueryOptions& opts,
                                                               DQLQueryCallback cb) {
  std::shared_ptr<OpTelemetryHandler> handler =
      tracer_->StartTelemeteryHandler("dql", "PreparedDQLQuery", opts.TraceContext);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto op = std::make_shared<HttpRequest>();
  op->Context = ctx;
  op->CancelFunc = cancel;
  tasks_.Go(
      [self = shared_from_this(), opts, handler, ctx = ctx, cancel = cancel, cb = std::move(cb)] {
        base::Result<std::shared_ptr<DQLRowReader>> reader =
            self->ExecutePrepared(ctx, cancel, handler->RootContext(), opts);
        if (!reader.ok()) {
          cancel();
          handler->Finish();
          cb(nullptr, reader.error());
          return;
        }
        handler->Finish();
        cb(std::move(*reader), base::Error());
      });
  return op;
}

base::Result<std::shared_ptr<DQLRowReader>> DQLQueryComponent::ExecutePrepared(
    const base::Context& ctx, const base::CancelFunc& cancel, const RequestSpanContext& root,
    const DQLQueryOptions& opts) {
  const Clock::time_point start = Clock::now();
  base::Result<Payload> decoded = Decode(opts.Payload);
  if (!decoded.ok()) return decoded.error();
  Payload payload = std::move(*decoded);
  Json& m = payload.members;
  const std::string statement = StringMember(m, "statement");
  if (m.contains("use_replica") && use_replica_supported_.load() == 1) {
    return NoReplicaReads();
  }
  const std::string query_context = StringMember(m, "query_context");
  const std::optional<DQLQueryCacheEntry> cached = cache_.Get(statement, query_context);
  const bool enhanced = enhanced_prepared_supported_.load() == 1;

  std::shared_ptr<HttpRequest> req = QueryRequest(m, opts, root, ctx, cancel);

  if (cached) {
    m.erase("statement");
    m["prepared"] = cached->name;
    if (!cached->encodedPlan.empty()) m["encoded_plan"] = cached->encodedPlan;
    base::Result<std::shared_ptr<DQLRowReader>> reader = Execute(req, payload, statement, start);
    if (reader.ok()) return reader;
    if (base::Error err =
            MaybeEvictAndRetry(*req, reader.error(), start, statement, query_context)) {
      return err;
    }
    LogExf(LogDebug, 1, "Prepared statement execution failed, will attempt reprepare: {}",
           reader.error().Message());
  }
  m.erase("prepared");
  m.erase("encoded_plan");
  m["statement"] = "PREPARE " + statement;
  if (enhanced) {
    m["auto_execute"] = true;
  } else {
    m.erase("auto_execute");
  }
  for (;;) {
    base::Result<std::shared_ptr<DQLRowReader>> reader =
        enhanced ? ExecuteEnhPrepared(req, payload, statement, query_context, start)
                 : ExecuteOldPrepared(req, payload, statement, query_context, start);
    if (reader.ok()) return reader;
    if (base::Error err =
            MaybeEvictAndRetry(*req, reader.error(), start, statement, query_context)) {
      return err;
    }
  }
}

base::Result<std::shared_ptr<DQLRowReader>> DQLQueryComponent::ExecuteEnhPrepared(
    const std::shared_ptr<HttpRequest>& req, Payload& payload, const std::string& statement,
    const std::string& query_context, Clock::time_point start) {
  base::Result<std::shared_ptr<DQLRowReader>> reader = Execute(req, payload, statement, start);
  if (!reader.ok()) return reader;
  base::Result<std::string> name = (*reader)->PreparedName();
  if (!name.ok()) {
    LogExf(LogWarn, 1, "Failed to read prepared name from result: {}", name.error().Message());
  } else {
    cache_.Put(statement, query_context, DQLQueryCacheEntry{*name, ""});
  }
  return reader;
}

base::Result<std::shared_ptr<DQLRowReader>> DQLQueryComponent::ExecuteOldPrepared(
    const std::shared_ptr<HttpRequest>& req, Payload& payload, const std::string& statement,
    const std::string& query_context, Clock::time_point start) {
  Json& m = payload.members;
  m.erase("prepared");
  m.erase("encoded_plan");
  m.erase("auto_execute");
  m["statement"] = "PREPARE " + statement;
  base::Result<std::shared_ptr<DQLRowReader>> prepare = Execute(req, payload, statement, start);
  if (!prepare.ok()) return prepare;
  std::shared_ptr<DQLRowReader> reader = std::move(*prepare);
  std::optional<std::string> row = reader->streamer().NextRow();
  // The rest of the PREPARE answer is not needed; its connection is let go
  // before the plan is executed.
  reader->Close();

  if (row) {
    DQLQueryCacheEntry entry;
    Json j = Json::parse(*row, nullptr, false);
    auto field = [&](const char* name, std::string* out) {
      auto it = j.find(name);
      if (it == j.end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      *out = it->get<std::string>();
      return true;
    };
    if (!j.is_object() || !field("name", &entry.name) ||
        !field("encoded_plan", &entry.encodedPlan)) {
      DQLError rec = FromRequest(*req, statement);
      rec.InnerError = base::Errorf("failed to decode the PREPARE row: {}", *row);
      return Record(std::move(rec));
    }
    cache_.Put(statement, query_context, entry);
    m.erase("statement");
    m["prepared"] = entry.name;
    m["encoded_plan"] = entry.encodedPlan;
    return Execute(req, payload, statement, start);
  }

  DQLError rec = FromRequest(*req, statement);
  base::Result<std::string> meta = reader->streamer().MetaData();
  if (!reader->streamer().Err() && meta.ok()) {
    ParsedDQLError parsed = ParseDQLError(*meta);
    if (parsed.Err || !parsed.Errors.empty()) {
      rec.InnerError = parsed.Err ? parsed.Err : base::New("query error");
      rec.ErrorText = std::move(parsed.ErrorText);
      rec.Errors = std::move(parsed.Errors);
      return Record(std::move(rec));
    }
  }
  rec.InnerError = Twin(ErrClientInternal);
  return Record(std::move(rec));
}

base::Error DQLQueryComponent::MaybeEvictAndRetry(HttpRequest& req, base::Error err,
                                                  Clock::time_point start,
                                                  const std::string& statement,
                                                  const std::string& query_context) {
  const DQLError* rec = base::As<DQLError>(err);
  if (!rec || rec->Errors.empty()) return err;
  if (!IsPlanGone(rec->Errors.front().Code)) return err;
  cache_.Delete(statement, query_context);
  return RetryOrEnd(req, QueryPreparedStatementFailureRetryReason, std::move(err),
                    [&] { return TimeoutResult(req, statement, start); });
}

}  // namespace hdcore
