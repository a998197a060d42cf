#include "hdsdk/query.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "hdcore/ids.h"
#include "hdsdk/bucket.h"
#include "hdsdk/error_records.h"
#include "hdsdk/error_translation.h"
#include "hdsdk/service_common.h"
#include "hdsdk/service_errors.h"
#include "hdsdk/transaction_errors.h"

namespace hdsdk {

namespace {

using nlohmann::json;

base::Error QueryErrorFor(base::Error inner, std::string statement, std::string context_id) {
  QueryError e;
  e.InnerError = std::move(inner);
  e.Statement = std::move(statement);
  e.ClientContextID = std::move(context_id);
  return base::Make<QueryError>(std::move(e));
}

class CoreRowReader : public QueryRowReader {
 public:
  explicit CoreRowReader(std::shared_ptr<hdcore::DQLRowReader> r) : r_(std::move(r)) {}
  base::Error Close() override { return MaybeEnhanceCoreErr(r_->Close()); }
  std::string Endpoint() const override { return r_->Endpoint(); }
  base::Error Err() override { return MaybeEnhanceCoreErr(r_->Err()); }
  base::Result<std::string> MetaData() override { return r_->MetaData(); }
  std::optional<std::string> NextRow() override { return r_->NextRow(); }
  base::Result<std::string> PreparedName() override { return r_->PreparedName(); }

 private:
  std::shared_ptr<hdcore::DQLRowReader> r_;
};

}  // namespace

base::Result<json> QueryOptions::toMap() const {
  if (ScanConsistency != QueryScanConsistency::Unset && ConsistentWith) {
    return MakeInvalidArgumentsError("ScanConsistency and ConsistentWith must be used exclusively");
  }
  if (static_cast<uint32_t>(ScanConsistency) > 2) {
    return MakeInvalidArgumentsError("Unexpected consistency option");
  }
  if (static_cast<uint32_t>(UseReplica) > 2) {
    return MakeInvalidArgumentsError("Unexpected replica level option");
  }
  // JSON texts of the caller: a text that does not parse cannot be sent.
  const auto parse = ParseJSONText;
  json m = json::object();
  if (ScanConsistency == QueryScanConsistency::NotBounded) m["scan_consistency"] = "not_bounded";
  if (ScanConsistency == QueryScanConsistency::RequestPlus) m["scan_consistency"] = "request_plus";
  if (ConsistentWith) {
    m["scan_consistency"] = "at_plus";
    auto vectors = parse(ConsistentWith->MarshalJSON());
    if (!vectors.ok()) return vectors.error();
    m["scan_vectors"] = std::move(*vectors);
  }
  if (!Profile.empty()) m["profile"] = Profile;
  if (Readonly) m["readonly"] = true;
  if (PositionalParameters) {
    json args = json::array();
    for (const auto& p : *PositionalParameters) {
      auto v = parse(p);
      if (!v.ok()) return v.error();
      args.push_back(std::move(*v));
    }
    m["args"] = std::move(args);
  }
  for (const auto& [name, value] : NamedParameters) {
    auto v = parse(value);
    if (!v.ok()) return v.error();
    m[name.rfind('$', 0) == 0 ? name : "$" + name] = std::move(*v);
  }
  if (ScanCap != 0) m["scan_cap"] = std::to_string(ScanCap);
  if (PipelineBatch != 0) m["pipeline_batch"] = std::to_string(PipelineBatch);
  if (PipelineCap != 0) m["pipeline_cap"] = std::to_string(PipelineCap);
  if (ScanWait.count() > 0) m["scan_wait"] = base::FormatDuration(ScanWait);
  for (const auto& [key, value] : Raw) {
    auto v = parse(value);
    if (!v.ok()) return v.error();
    m[key] = std::move(*v);
  }
  if (MaxParallelism != 0) m["max_parallelism"] = std::to_string(MaxParallelism);
  if (!Metrics) m["metrics"] = false;
  if (ClientContextID.empty()) {
    base::Result<std::string> id = hdcore::TryRandomUUIDString();
    if (!id.ok()) return id.error();
    m["client_context_id"] = std::move(*id);
  } else {
    m["client_context_id"] = ClientContextID;
  }
  if (FlexIndex) m["use_fts"] = true;
  if (PreserveExpiry) m["preserve_expiry"] = true;
  if (UseReplica == QueryUseReplicaLevel::Off) m["use_replica"] = "off";
  if (UseReplica == QueryUseReplicaLevel::On) m["use_replica"] = "on";
  return m;
}

base::Error QueryMetaData::fromData(const std::string& metadata_json) {
  json d = json::parse(metadata_json, nullptr, false);
  if (d.is_discarded() || !d.is_object()) return base::New("failed to decode query metadata");
  RequestID = TextMember(d, "requestID");
  ClientContextID = TextMember(d, "clientContextID");
  Status = TextMember(d, "status");
  preparedName = TextMember(d, "prepared");
  if (auto it = d.find("signature"); it != d.end()) Signature = it->dump();
  if (auto it = d.find("profile"); it != d.end()) Profile = it->dump();
  if (auto it = d.find("warnings"); it != d.end() && it->is_array()) {
    for (const auto& w : *it) {
      QueryWarning qw;
      if (w.contains("code") && w["code"].is_number()) qw.Code = w["code"].get<uint32_t>();
      if (w.contains("msg") && w["msg"].is_string()) qw.Message = w["msg"].get<std::string>();
      Warnings.push_back(std::move(qw));
    }
  }
  if (auto it = d.find("metrics"); it != d.end() && it->is_object()) {
    const json& m = *it;
    // Only texts are parsed: the query service leaves unknown ones out.
    if (m.contains("elapsedTime") && m["elapsedTime"].is_string()) {
      Metrics.ElapsedTime = ParseMetricDuration(m["elapsedTime"].get<std::string>(), "elapsed");
    }
    if (m.contains("executionTime") && m["executionTime"].is_string()) {
      Metrics.ExecutionTime =
          ParseMetricDuration(m["executionTime"].get<std::string>(), "execution");
    }
    Metrics.ResultCount = MetricCount(m, "resultCount");
    Metrics.ResultSize = MetricCount(m, "resultSize");
    Metrics.MutationCount = MetricCount(m, "mutationCount");
    Metrics.SortCount = MetricCount(m, "sortCount");
    Metrics.ErrorCount = MetricCount(m, "errorCount");
    Metrics.WarningCount = MetricCount(m, "warningCount");
  }
  return base::Error();
}

const std::string* QueryRowReader::NextRowView() {
  flip_ = !flip_;
  std::string& row = kept_[flip_ ? 1 : 0];
  std::optional<std::string> next = NextRow();
  if (!next) return nullptr;
  row = std::move(*next);
  return &row;
}

QueryResult::QueryResult(std::unique_ptr<QueryRowReader> reader) : reader_(std::move(reader)) {
  endpoint_ = reader_->Endpoint();
  next_row_ = reader_->NextRowView();
}

bool QueryResult::Next() {
  if (!reader_ || next_row_ == nullptr) return false;
  row_ = next_row_;
  next_row_ = reader_->NextRowView();
  return true;
}

base::Error QueryResult::Row(std::string* raw_json) const {
  return CurrentRow(reader_ != nullptr, row_, raw_json);
}

base::Error QueryResult::Row(json* value) const {
  return CurrentRow(reader_ != nullptr, row_, "query", value);
}

base::Error QueryResult::One(json* value) {
  if (!reader_) return ResultNoLongerValid();
  if (next_row_ == nullptr) return ErrNoResult;
  // Reading on lets the reader reuse what the current and the first row
  // are in: both are kept here.
  if (row_ != nullptr) {
    held_ = *row_;
    row_ = &held_;
  }
  std::string first = *next_row_;
  while (reader_->NextRowView() != nullptr) {
  }
  next_row_ = nullptr;
  return DecodeRow(first, "query", value);
}

// A single-statement transaction's stream reports transaction errors. One
// that may write and broke without the service's answer may have run: its
// outcome is unknown (ambiguous), never a failure.
static base::Error QueryStreamErrForTransaction(base::Error err, const std::string& transaction_id,
                                                bool may_write) {
  if (!err || transaction_id.empty()) return err;
  if (may_write && queryOutcomeUnknown(err)) {
    TransactionResult result;
    result.TransactionID = transaction_id;
    return base::Make<TransactionCommitAmbiguousError>(err, std::move(result));
  }
  return singleQueryErrToTransactionError(err, transaction_id);
}

base::Error QueryResult::Err() {
  if (!reader_) return ResultNoLongerValid();
  return QueryStreamErrForTransaction(reader_->Err(), transaction_id_, transaction_may_write_);
}

base::Error QueryResult::Close() {
  if (!reader_) return ResultNoLongerValid();
  return QueryStreamErrForTransaction(reader_->Close(), transaction_id_, transaction_may_write_);
}

base::Result<QueryMetaData> QueryResult::MetaData() {
  if (!reader_) return ResultNoLongerValid();
  auto bytes = reader_->MetaData();
  if (!bytes.ok()) return bytes.error();
  QueryMetaData md;
  if (base::Error err = md.fromData(*bytes)) return err;
  return md;
}

QueryResultRaw QueryResult::Raw() {
  std::optional<std::string> next;
  if (next_row_ != nullptr) next = *next_row_;
  QueryResultRaw raw(std::move(reader_), std::move(next), std::move(transaction_id_),
                     transaction_may_write_);
  reader_.reset();
  transaction_id_.clear();
  row_ = next_row_ = nullptr;
  return raw;
}

std::optional<std::string> QueryResultRaw::NextBytes() {
  if (!reader_ || !next_row_) return std::nullopt;
  std::optional<std::string> out = std::move(next_row_);
  next_row_ = reader_->NextRow();
  return out;
}

base::Error QueryResultRaw::Err() {
  if (!reader_) return ResultNoLongerValid();
  return QueryStreamErrForTransaction(reader_->Err(), transaction_id_, transaction_may_write_);
}

base::Error QueryResultRaw::Close() {
  if (!reader_) return ResultNoLongerValid();
  return QueryStreamErrForTransaction(reader_->Close(), transaction_id_, transaction_may_write_);
}

base::Result<std::string> QueryResultRaw::MetaData() {
  if (!reader_) return ResultNoLongerValid();
  return reader_->MetaData();
}

std::unique_ptr<QueryRowReader> WrapCoreRowReader(std::shared_ptr<hdcore::DQLRowReader> reader) {
  return std::make_unique<CoreRowReader>(std::move(reader));
}

base::Result<std::unique_ptr<QueryResult>> QueryProviderCore::Query(const std::string& statement,
                                                                    const Scope* scope,
                                                                    const QueryOptions& opts) {
  SpanScope span(*tracer_, opts.ParentSpan, "query", "query");
  span.SetAttribute("db.statement", statement);
  if (scope) {
    span.SetAttribute("db.name", scope->BucketName());
    span.SetAttribute("db.halden.scope", scope->Name());
  }
  std::shared_ptr<const hdcore::RetryStrategy> retry =
      RetryAdapterFor(opts.RetryStrategy, retry_strategy_wrapper_);

  auto body = opts.toMap();
  if (!body.ok()) {
    return QueryErrorFor(WrapError(body.error(), "failed to generate query options"), statement,
                         opts.ClientContextID);
  }
  const auto deadline = DeadlineAfter(opts.Timeout, query_timeout_);
  json& m = *body;
  m["statement"] = statement;
  if (scope) m["query_context"] = QueryContextFor(*scope);

  base::Result<std::string> payload = span.Encode(m);
  if (!payload.ok()) {
    return QueryErrorFor(WrapError(payload.error(), "failed to marshall query body"), statement,
                         TextMember(m, "client_context_id"));
  }

  hdcore::DQLQueryOptions core;
  core.Payload = std::move(*payload);
  core.RetryStrategy = std::move(retry);
  core.Deadline = deadline;
  core.User = opts.Internal.User;
  core.Endpoint = opts.Internal.Endpoint;
  core.TraceContext = span.Context();
  auto reader = opts.Adhoc ? provider_->DQLQuery(opts.Context, core)
                           : provider_->PreparedDQLQuery(opts.Context, core);
  if (!reader.ok()) return MaybeEnhanceCoreErr(reader.error());
  return std::make_unique<QueryResult>(WrapCoreRowReader(std::move(*reader)));
}

}  // namespace hdsdk
