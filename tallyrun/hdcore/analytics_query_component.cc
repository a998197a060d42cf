#include "hdcore/analytics_query_component.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "hdcore/dql_errors.h"
#include "hdcore/errors.h"
#include "hdcore/service_exec.h"

namespace hdcore {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

struct AnalyticsQueryComponent::Payload {
  Json members = Json::object();
};

namespace {

base::Error Record(AnalyticsError rec) { return RecordError(std::move(rec)); }

std::string StringMember(const Json& m, const char* name) {
  auto it = m.find(name);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

AnalyticsError FromRequest(const HttpRequest& req, const std::string& statement) {
  AnalyticsError rec;
  rec.Endpoint = req.Endpoint;
  rec.ClientContextID = req.UniqueID;
  rec.RetryAttempts = req.RetryAttempts();
  rec.RetryReasons = req.RetryReasons();
  rec.Statement = statement;
  return rec;
}

base::Error TimeoutResult(const HttpRequest& req, const std::string& statement,
                          const char* operation, Clock::time_point start) {
  AnalyticsError rec = FromRequest(req, statement);
  rec.InnerError =
      RequestTimeoutError(req, Twin(ErrUnambiguousTimeout), operation, start, req.Endpoint);
  return Record(std::move(rec));
}

base::Error ClassifyCode(uint32_t code) {
  switch (code) {
    case 23000:
    case 23003:
      return Twin(ErrTemporaryFailure);
    case 23007:
      return Twin(ErrJobQueueFull);
    case 24000:
      return Twin(ErrParsingFailure);
    case 24006:
      return Twin(ErrLinkNotFound);
    case 24025:
    case 24044:
    case 24045:
      return Twin(ErrDatasetNotFound);
    case 24034:
      return Twin(ErrDataverseNotFound);
    case 24039:
      return Twin(ErrDataverseExists);
    case 24040:
      return Twin(ErrDatasetExists);
    case 24047:
      return Twin(ErrIndexNotFound);
    case 24048:
      return Twin(ErrIndexExists);
  }
  switch (code / 1000) {
    case 20:
      return Twin(ErrAuthenticationFailure);
    case 24:
      return Twin(ErrCompilationFailure);
    case 25:
      return Twin(ErrInternalServerFailure);
  }
  return base::Error();
}

bool IsTemporary(uint32_t code) { return code == 23000 || code == 23003 || code == 23007; }

}  // namespace

ParsedAnalyticsError ParseAnalyticsError(std::string_view body) {
  ParsedAnalyticsError out;
  std::optional<std::string> raw = RawErrorsMember(body);
  if (!raw) return out;
  Json list = Json::parse(*raw, nullptr, false);
  if (list.is_array()) {
    std::vector<AnalyticsErrorDesc> descs;
    bool ok = true;
    for (const Json& e : list) {
      if (!e.is_object()) {
        ok = false;
        break;
      }
      AnalyticsErrorDesc d;
      if (auto c = e.find("code"); c != e.end() && !c->is_null()) {
        if (!c->is_number_unsigned() || c->get<uint64_t>() > UINT32_MAX) {
          ok = false;
          break;
        }
        d.Code = c->get<uint32_t>();
      }
      if (auto m = e.find("msg"); m != e.end() && !m->is_null()) {
        if (!m->is_string()) {
          ok = false;
          break;
        }
        d.Message = m->get<std::string>();
      }
      descs.push_back(std::move(d));
    }
    if (ok) out.Errors = std::move(descs);
  }
  if (!out.Errors.empty()) out.Err = ClassifyCode(out.Errors.front().Code);
  if (!out.Err) out.ErrorText = *raw;
  return out;
}

base::Error AnalyticsRowReader::Err() const {
  if (base::Error err = streamer_->Err()) return err;
  base::Result<std::string> meta = streamer_->MetaData();
  if (!meta.ok()) return meta.error();
  ParsedAnalyticsError parsed = ParseAnalyticsError(*meta);
  if (!parsed.Err && parsed.Errors.empty()) return base::Error();
  AnalyticsError rec;
  rec.InnerError = parsed.Err ? parsed.Err : base::New("analytics error");
  rec.Errors = std::move(parsed.Errors);
  rec.ErrorText = std::move(parsed.ErrorText);
  rec.Statement = statement_;
  rec.HTTPResponseCode = status_code_;
  return Record(std::move(rec));
}

std::shared_ptr<AnalyticsQueryComponent> AnalyticsQueryComponent::New(
    std::shared_ptr<HTTPComponentInterface> http, std::shared_ptr<TracerComponent> tracer) {
  return std::shared_ptr<AnalyticsQueryComponent>(
      new AnalyticsQueryComponent(std::move(http), std::move(tracer)));
}

base::Result<std::shared_ptr<PendingOp>> AnalyticsQueryComponent::AnalyticsQuery(
    const AnalyticsQueryOptions& opts, AnalyticsQueryCallback cb) {
  std::shared_ptr<OpTelemetryHandler> handler =
      tracer_->StartTelemeteryHandler("hdas", "AnalyticsQuery", opts.TraceContext);
  Json m = Json::parse(opts.Payload, nullptr, false);
  if (m.is_discarded() || !m.is_object()) {
    handler->Finish();
    AnalyticsError rec;
    rec.InnerError = base::Make<WrappedError>(
        "expected a JSON payload",
        base::New(m.is_discarded() ? "payload is not valid JSON" : "payload is not a JSON object"));
    return Record(std::move(rec));
  }
  const std::string statement = StringMember(m, "statement");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto req = std::make_shared<HttpRequest>();
  req->Service = ServiceType::HdasService;
  req->Method = "POST";
  req->Path = "/query/service";
  req->Headers["Analytics-Priority"] = std::to_string(opts.Priority);
  auto readonly = m.find("readonly");
  req->IsIdempotent = readonly != m.end() && readonly->is_boolean() && readonly->get<bool>();
  req->UniqueID = StringMember(m, "client_context_id");
  req->Deadline = opts.Deadline;
  req->RetryStrategy = opts.RetryStrategy;
  req->RootTraceContext = handler->RootContext();
  req->Context = ctx;
  req->CancelFunc = cancel;
  req->User = opts.User;
  tasks_.Go([self = shared_from_this(), req, handler, statement, cb = std::move(cb),
             payload = Payload{std::move(m)}]() mutable {
    base::Result<std::shared_ptr<AnalyticsRowReader>> reader =
        self->Execute(req, payload, statement, handler->StartTime());
    Deliver(*req, *handler, std::move(reader), cb);
  });
  return std::shared_ptr<PendingOp>(req);
}

base::Result<std::shared_ptr<AnalyticsRowReader>> AnalyticsQueryComponent::Execute(
    const std::shared_ptr<HttpRequest>& req, Payload& payload, const std::string& statement,
    Clock::time_point start) {
  for (;;) {
    if (req->HasDeadline()) {
      const auto left = req->Deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        return TimeoutResult(*req, statement, "AnalyticsQuery", start);
      }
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
    if (answer.rows)
      return std::make_shared<AnalyticsRowReader>(std::move(answer.rows), statement, 200);
    base::Error read_err;
    const std::string body = ReadErrorBody(answer.resp, &read_err);
    ParsedAnalyticsError parsed;
    if (!read_err) parsed = ParseAnalyticsError(body);
    AnalyticsError rec = FromRequest(*req, statement);
    rec.InnerError = parsed.Err ? parsed.Err : base::New("analytics error");
    rec.Errors = std::move(parsed.Errors);
    rec.ErrorText = std::move(parsed.ErrorText);
    rec.HTTPResponseCode = answer.resp.StatusCode;
    if (rec.Errors.empty() || !IsTemporary(rec.Errors.front().Code)) return Record(std::move(rec));
    if (base::Error end =
            RetryOrEnd(*req, AnalyticsTemporaryFailureRetryReason, Record(std::move(rec)),
                       [&] { return TimeoutResult(*req, statement, "http", start); })) {
      return end;
    }
  }
}

}  // namespace hdcore
