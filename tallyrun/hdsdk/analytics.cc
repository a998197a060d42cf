#include "hdsdk/analytics.h"

#include <nlohmann/json.hpp>

#include "hdcore/ids.h"
#include "hdsdk/bucket.h"
#include "hdsdk/error_records.h"
#include "hdsdk/errors.h"
#include "hdsdk/service_common.h"
#include "hdsdk/service_errors.h"

namespace hdsdk {

namespace {

using nlohmann::json;

base::Error AnalyticsErrorFor(base::Error inner, std::string statement, std::string context_id) {
  AnalyticsError e;
  e.InnerError = std::move(inner);
  e.Statement = std::move(statement);
  e.ClientContextID = std::move(context_id);
  return base::Make<AnalyticsError>(std::move(e));
}

}  // namespace

base::Result<json> AnalyticsOptions::toMap() const {
  if (static_cast<uint32_t>(ScanConsistency) > 2) {
    return MakeInvalidArgumentsError("unexpected consistency option");
  }
  if (PositionalParameters && NamedParameters) {
    return MakeInvalidArgumentsError("positional and named parameters must be used exclusively");
  }
  json m = json::object();
  if (ClientContextID.empty()) {
    base::Result<std::string> id = hdcore::TryRandomUUIDString();
    if (!id.ok()) return id.error();
    m["client_context_id"] = std::move(*id);
  } else {
    m["client_context_id"] = ClientContextID;
  }
  if (ScanConsistency == AnalyticsScanConsistency::NotBounded) {
    m["scan_consistency"] = "not_bounded";
  }
  if (ScanConsistency == AnalyticsScanConsistency::RequestPlus) {
    m["scan_consistency"] = "request_plus";
  }
  if (PositionalParameters) {
    json args = json::array();
    for (const auto& p : *PositionalParameters) {
      auto v = ParseJSONText(p);
      if (!v.ok()) return v.error();
      args.push_back(std::move(*v));
    }
    m["args"] = std::move(args);
  }
  if (NamedParameters) {
    for (const auto& [name, value] : *NamedParameters) {
      auto v = ParseJSONText(value);
      if (!v.ok()) return v.error();
      m[name.rfind('$', 0) == 0 ? name : "$" + name] = std::move(*v);
    }
  }
  if (Readonly) m["readonly"] = true;
  for (const auto& [key, value] : Raw) {
    auto v = ParseJSONText(value);
    if (!v.ok()) return v.error();
    m[key] = std::move(*v);
  }
  return m;
}

base::Error AnalyticsMetaData::fromData(const std::string& metadata_json) {
  base::Result<json> decoded = DecodeMetaData(metadata_json, "analytics");
  if (!decoded.ok()) return decoded.error();
  const json& d = *decoded;
  RequestID = TextMember(d, "requestID");
  ClientContextID = TextMember(d, "clientContextID");
  if (auto it = d.find("signature"); it != d.end()) Signature = it->dump();
  if (auto it = d.find("warnings"); it != d.end() && it->is_array()) {
    for (const auto& w : *it) {
      AnalyticsWarning aw;
      if (w.contains("code") && w["code"].is_number_unsigned()) aw.Code = w["code"].get<uint32_t>();
      aw.Message = TextMember(w, "msg");
      Warnings.push_back(std::move(aw));
    }
  }
  const json none = json::object();
  auto it = d.find("metrics");
  const json& m = it != d.end() && it->is_object() ? *it : none;
  Metrics.ElapsedTime = ParseMetricDuration(TextMember(m, "elapsedTime"), "elapsed");
  Metrics.ExecutionTime = ParseMetricDuration(TextMember(m, "executionTime"), "execution");
  Metrics.ResultCount = MetricCount(m, "resultCount");
  Metrics.ResultSize = MetricCount(m, "resultSize");
  Metrics.MutationCount = MetricCount(m, "mutationCount");
  Metrics.SortCount = MetricCount(m, "sortCount");
  Metrics.ErrorCount = MetricCount(m, "errorCount");
  Metrics.WarningCount = MetricCount(m, "warningCount");
  Metrics.ProcessedObjects = MetricCount(m, "processedObjects");
  return base::Error();
}

bool AnalyticsResult::Next() {
  if (!reader_) return false;
  std::optional<std::string> row = reader_->NextRow();
  if (!row) return false;
  row_ = std::move(*row);
  has_row_ = true;
  return true;
}

base::Error AnalyticsResult::Row(std::string* raw_json) const {
  return CurrentRow(reader_ != nullptr, has_row_ ? &row_ : nullptr, raw_json);
}

base::Error AnalyticsResult::Row(json* value) const {
  return CurrentRow(reader_ != nullptr, has_row_ ? &row_ : nullptr, "analytics", value);
}

base::Error AnalyticsResult::One(json* value) {
  if (!reader_) return ResultNoLongerValid();
  std::optional<std::string> first = reader_->NextRow();
  if (!first) return ErrNoResult;
  while (reader_->NextRow()) {
  }
  return DecodeRow(*first, "analytics", value);
}

base::Error AnalyticsResult::Err() { return ReaderErr(reader_); }

base::Error AnalyticsResult::Close() { return ReaderClose(reader_); }

base::Result<AnalyticsMetaData> AnalyticsResult::MetaData() {
  base::Result<std::string> bytes = ReaderMetaData(reader_);
  if (!bytes.ok()) return bytes.error();
  AnalyticsMetaData md;
  if (base::Error err = md.fromData(*bytes)) return err;
  return md;
}

AnalyticsResultRaw AnalyticsResult::Raw() { return AnalyticsResultRaw(std::move(reader_)); }

base::Result<std::unique_ptr<AnalyticsResult>> AnalyticsProviderCore::AnalyticsQuery(
    const std::string& statement, const Scope* scope, const AnalyticsOptions& opts) {
  SpanScope span(*tracer_, opts.ParentSpan, "analytics", "analytics");
  span.SetAttribute("db.statement", statement);
  if (scope) {
    span.SetAttribute("db.name", scope->BucketName());
    span.SetAttribute("db.halden.scope", scope->Name());
  }
  const auto deadline = DeadlineAfter(opts.Timeout, analytics_timeout_);
  std::shared_ptr<const hdcore::RetryStrategy> retry =
      RetryAdapterFor(opts.RetryStrategy, retry_strategy_wrapper_);

  auto body = opts.toMap();
  if (!body.ok()) {
    return AnalyticsErrorFor(WrapError(body.error(), "failed to generate query options"), statement,
                             opts.ClientContextID);
  }
  json& m = *body;
  m["statement"] = statement;
  if (scope) m["query_context"] = QueryContextFor(*scope);
  base::Result<std::string> payload = span.Encode(m);
  if (!payload.ok()) {
    return AnalyticsErrorFor(WrapError(payload.error(), "failed to marshall query body"),
                             TextMember(m, "statement"), TextMember(m, "client_context_id"));
  }

  hdcore::AnalyticsQueryOptions core;
  core.Payload = std::move(*payload);
  core.Priority = opts.Priority ? -1 : 0;
  core.RetryStrategy = std::move(retry);
  core.Deadline = deadline;
  core.User = opts.Internal.User;
  core.TraceContext = span.Context();
  auto reader = provider_->AnalyticsQuery(opts.Context, core);
  if (!reader.ok()) return MaybeEnhanceCoreErr(reader.error());
  return std::make_unique<AnalyticsResult>(std::move(*reader));
}

}  // namespace hdsdk
