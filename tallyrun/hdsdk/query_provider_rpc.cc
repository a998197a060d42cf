#include "hdsdk/query_provider_rpc.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "halden/query/v1/query.grpc.pb.h"
#include "hdcore/ids.h"
#include "hdsdk/bucket.h"
#include "hdsdk/error_records.h"
#include "hdsdk/json_text.h"
#include "hdsdk/kv_rpc_common.h"
#include "hdsdk/ps_stream_open.h"
#include "hdsdk/rpc_error_mapping.h"
#include "hdsdk/service_common.h"

namespace hdsdk {

namespace {

namespace q = halden::query::v1;
using nlohmann::json;
using QueryStub = q::QueryService::StubInterface;
using Stream = hdcorerpc::ServerStream<q::QueryResponse>;

const char* StatusText(int status) {
  static const char* const kNames[] = {"running", "success", "errors", "completed", "stopped",
                                       "timeout", "closed",  "fatal",  "aborted"};
  if (status < 0 || status >= static_cast<int>(std::size(kNames))) return "unknown";
  return kNames[status];
}

std::string DurationText(const google::protobuf::Duration& d) {
  return base::FormatDuration(std::chrono::seconds(d.seconds()) +
                              std::chrono::nanoseconds(d.nanos()));
}

// Raw JSON bytes of the server embedded as they are; null when empty.
base::Result<json> Embedded(const std::string& bytes) {
  if (bytes.empty()) return json(nullptr);
  return ParseJSONText(bytes);
}

// The metadata in the form QueryMetaData reads.
base::Result<std::string> MetaDataJSON(const q::QueryResponse::MetaData& meta) {
  json m = json::object();
  m["requestID"] = meta.request_id();
  m["clientContextID"] = meta.client_context_id();
  m["status"] = StatusText(meta.status());
  json warnings(nullptr);
  for (const auto& w : meta.warnings()) {
    warnings.push_back({{"code", w.code()}, {"msg", w.message()}});
  }
  m["warnings"] = std::move(warnings);
  if (meta.has_metrics()) {
    const auto& mt = meta.metrics();
    json metrics = {{"elapsedTime", DurationText(mt.elapsed_time())},
                    {"executionTime", DurationText(mt.execution_time())},
                    {"resultCount", mt.result_count()},
                    {"resultSize", mt.result_size()}};
    if (mt.mutation_count() != 0) metrics["mutationCount"] = mt.mutation_count();
    if (mt.sort_count() != 0) metrics["sortCount"] = mt.sort_count();
    if (mt.error_count() != 0) metrics["errorCount"] = mt.error_count();
    if (mt.warning_count() != 0) metrics["warningCount"] = mt.warning_count();
    m["metrics"] = std::move(metrics);
  }
  auto profile = Embedded(meta.has_profile() ? meta.profile() : std::string());
  if (!profile.ok()) return profile.error();
  m["profile"] = std::move(*profile);
  auto signature = Embedded(meta.signature());
  if (!signature.ok()) return signature.error();
  m["signature"] = std::move(*signature);
  m["prepared"] = "";
  return m.dump();
}

// The rows of one query as they stream in. Used by the one reader of its
// QueryResult; only Close may come from another thread, to end a wait for
// the next message. Messages are received into two QueryResponses in turn and
// rows are handed out where they were parsed: a long stream reuses the same
// row buffers and copies a row only when its reader asks for one.
class QueryRowReaderRpc : public QueryRowReader {
 public:
  QueryRowReaderRpc(std::shared_ptr<Stream> stream, base::CancelFunc cancel, std::string statement,
                    bool read_only, q::QueryResponse first,
                    std::unique_ptr<PsOpManagerDefault> manager)
      : stream_(std::move(stream)),
        cancel_(cancel),
        statement_(std::move(statement)),
        readOnly_(read_only),
        manager_(std::move(manager)),
        waits_(std::move(cancel), manager_->Timeout()) {
    msgs_[0] = std::move(first);
    Received(msgs_[0]);
    Take(msgs_[0]);
  }
  ~QueryRowReaderRpc() override { (void)Close(); }

  std::optional<std::string> NextRow() override {
    std::string* row = Advance();
    if (row == nullptr) return std::nullopt;
    return std::move(*row);
  }

  const std::string* NextRowView() override { return Advance(); }

  base::Error Err() override {
    if (!err_) return base::Error();
    if (base::As<TimeoutError>(err_) != nullptr) return err_;
    return WithGenericContext(MapRpcErrorToHdsdkError(err_, readOnly_), "statement",
                              DumpJSON(json(statement_), false));
  }

  base::Result<std::string> MetaData() override {
    if (base::Error err = Err()) return err;
    if (stream_) return base::New("the result must be fully read before accessing the meta-data");
    if (!meta_) {
      return base::New(
          "an error occurred during querying which has made the meta-data unavailable");
    }
    return MetaDataJSON(*meta_);
  }

  base::Error Close() override {
    return waits_.CloseReader(err_, stream_, [this] { end(); });
  }

  base::Result<std::string> PreparedName() override { return std::string(); }
  std::string Endpoint() const override { return std::string(); }

 private:
  // The next row where it was parsed, or null at the end; a zero-length row
  // is a row like any other. The row handed out before stays in place: the
  // message it is in is not received into before the call after this one.
  std::string* Advance() {
    if (next_ < count_) return rows_[next_++];
    return Receive();
  }

  // Advance once the current message's rows are all handed out; kept apart
  // so that the step to the next row of a message stays short.
  std::string* Receive() {
    // Every row of the other message was handed out before the last one.
    // A message may carry no rows while more follow: keep receiving until a
    // row or the end.
    // Each wait is bounded, so a peer that goes silent after the first
    // message cannot block the reader for ever; the stream itself outlives
    // the operation's timeout so that long results keep flowing.
    for (;;) {
      q::QueryResponse& other = msgs_[1 - current_];
      if (!waits_.Receive(
              stream_, &other, [this] { return StallError(); }, [this] { finishWithoutError(); },
              [this](base::Error err) { finishWithError(std::move(err)); })) {
        return nullptr;
      }
      Received(other);
      if (other.rows_size() > 0) {
        current_ = 1 - current_;
        Take(other);
        return Advance();
      }
    }
  }

  base::Error StallError() const {
    return MakeStreamStallError(waits_.idle(), !readOnly_, manager_->ElapsedTime(),
                                manager_->RetryInfo());
  }

  // Hands out the rows of `msg` from its first on.
  void Take(q::QueryResponse& msg) {
    rows_ = msg.mutable_rows()->mutable_data();
    count_ = msg.rows_size();
    next_ = 0;
  }

  // The metadata of the last message received is the result's.
  void Received(q::QueryResponse& msg) {
    if (msg.has_meta_data()) {
      meta_ = std::move(*msg.mutable_meta_data());
    } else {
      meta_.reset();
    }
  }

  void finishWithoutError() { end(); }
  void finishWithError(base::Error err) {
    err_ = std::move(err);
    end();
  }
  // The one end of the stream: the call is cancelled (a no-op after its
  // clean end) and the operation's span ends. A server stream closes its
  // sending side with its request, so no later close can fail and there is
  // no close failure to log.
  void end() {
    cancel_();
    stream_.reset();
    manager_->Finish();
  }

  std::shared_ptr<Stream> stream_;  // null once finished or closed
  base::CancelFunc cancel_;
  const std::string statement_;
  const bool readOnly_;
  q::QueryResponse msgs_[2];
  int current_ = 0;               // the message whose rows are being handed out
  std::string** rows_ = nullptr;  // its rows
  int count_ = 0;
  int next_ = 0;  // the next of them
  base::Error err_;
  std::optional<q::QueryResponse::MetaData> meta_;
  std::unique_ptr<PsOpManagerDefault> manager_;
  PsStreamWaits waits_;
};

// The request as the options ask for it, or the refusal.
base::Result<q::QueryRequest> BuildRequest(const std::string& statement, const Scope* scope,
                                           const QueryOptions& opts, PsOpManagerDefault& m) {
  q::QueryRequest req;
  req.set_prepared(!opts.Adhoc);
  req.set_statement(statement);
  if (scope != nullptr) {
    req.set_bucket_name(scope->BucketName());
    req.set_scope_name(scope->Name());
  }
  if (opts.Readonly) req.set_read_only(true);
  auto* tuning = req.mutable_tuning_options();
  if (opts.MaxParallelism != 0) tuning->set_max_parallelism(opts.MaxParallelism);
  if (opts.PipelineBatch != 0) tuning->set_pipeline_batch(opts.PipelineBatch);
  if (opts.PipelineCap != 0) tuning->set_pipeline_cap(opts.PipelineCap);
  if (opts.ScanWait.count() > 0) {
    const int64_t ns = opts.ScanWait.count();
    tuning->mutable_scan_wait()->set_seconds(ns / 1000000000);
    tuning->mutable_scan_wait()->set_nanos(static_cast<int32_t>(ns % 1000000000));
  }
  if (opts.ScanCap != 0) tuning->set_scan_cap(opts.ScanCap);
  if (!opts.Metrics) tuning->set_disable_metrics(true);
  if (!opts.ClientContextID.empty()) {
    req.set_client_context_id(opts.ClientContextID);
  } else {
    base::Result<std::string> id = hdcore::TryRandomUUIDString();
    if (!id.ok()) return id.error();
    req.set_client_context_id(std::move(*id));
  }
  m.SetOperationID(req.client_context_id());
  switch (opts.ScanConsistency) {
    case QueryScanConsistency::Unset:
      break;
    case QueryScanConsistency::NotBounded:
      req.set_scan_consistency(q::QueryRequest::SCAN_CONSISTENCY_NOT_BOUNDED);
      break;
    case QueryScanConsistency::RequestPlus:
      req.set_scan_consistency(q::QueryRequest::SCAN_CONSISTENCY_REQUEST_PLUS);
      break;
    default:
      return MakeInvalidArgumentsError("unexpected consistency option");
  }
  // Parameters are the caller's JSON texts; one that does not parse cannot
  // be sent.
  if (opts.PositionalParameters) {
    for (const std::string& p : *opts.PositionalParameters) {
      if (auto v = ParseJSONText(p); !v.ok()) return v.error();
      req.add_positional_parameters(p);
    }
  }
  for (const auto& [name, value] : opts.NamedParameters) {
    if (auto v = ParseJSONText(value); !v.ok()) return v.error();
    if (base::Error bad = hdcorerpc::InvalidUTF8MapEntry(*q::QueryRequest::descriptor(),
                                                         "named_parameters", name, nullptr)) {
      return MakeInvalidArgumentsError(bad.Message());
    }
    (*req.mutable_named_parameters())[name] = value;
  }
  if (opts.FlexIndex) req.set_flex_index(true);
  if (opts.PreserveExpiry) req.set_preserve_expiry(true);
  if (opts.ConsistentWith) {
    for (const MutationToken& t : opts.ConsistentWith->Tokens()) {
      auto* token = req.add_consistent_with();
      token->set_bucket_name(t.BucketName());
      token->set_vbucket_id(static_cast<uint32_t>(t.PartitionID()));
      token->set_vbucket_uuid(t.PartitionUUID());
      token->set_seq_no(t.SequenceNumber());
    }
  }
  if (!opts.Profile.empty()) {
    if (opts.Profile == "off") {
      req.set_profile_mode(q::QueryRequest::PROFILE_MODE_OFF);
    } else if (opts.Profile == "phases") {
      req.set_profile_mode(q::QueryRequest::PROFILE_MODE_PHASES);
    } else if (opts.Profile == "timings") {
      req.set_profile_mode(q::QueryRequest::PROFILE_MODE_TIMINGS);
    } else {
      return MakeInvalidArgumentsError("unexpected profile mode option");
    }
  }
  return req;
}

class QueryProviderRpc : public QueryProvider {
 public:
  QueryProviderRpc(std::shared_ptr<QueryStub> provider, PsOpManagerProvider managers)
      : provider_(std::move(provider)), managerProvider_(std::move(managers)) {}

  base::Result<std::unique_ptr<QueryResult>> Query(const std::string& statement, const Scope* scope,
                                                   const QueryOptions& opts) override {
    std::map<std::string, SpanAttributeValue> attrs{{"db.statement", statement}};
    if (scope != nullptr) {
      attrs["db.name"] = scope->BucketName();
      attrs["db.halden.scope"] = scope->Name();
    }
    std::unique_ptr<PsOpManagerDefault> m =
        managerProvider_.NewManager(opts.ParentSpan, "query", attrs);
    // Every failure ends the span here; a result leaves it to its reader.
    FinishUnlessReleased finish(m.get());
    m->SetIsIdempotent(opts.Readonly);
    m->SetRetryStrategy(opts.RetryStrategy);
    m->SetTimeout(opts.Timeout);
    m->SetOperationID(opts.ClientContextID);
    if (base::Error err = m->CheckReadyForOp()) return err;
    base::Result<q::QueryRequest> req = BuildRequest(statement, scope, opts, *m);
    if (!req.ok()) return req.error();

    PsCallWatch watch(opts.Context, m->Timeout());
    QueryStub* stub = provider_.get();
    auto opened = OpenStream<q::QueryRequest, q::QueryResponse>(
        watch, *m, *req,
        [stub](grpc::ClientContext* cc, const q::QueryRequest& r) { return stub->Query(cc, r); });
    if (!opened.ok()) {
      return MakeStreamCallError(opened.error(), watch.TimedOut(), !opts.Readonly, m->ElapsedTime(),
                                 m->RetryInfo(), "statement", DumpJSON(json(statement), false));
    }
    finish.Release();
    auto reader = std::make_unique<QueryRowReaderRpc>(std::move(opened->stream), watch.CancelCall(),
                                                      statement, opts.Readonly,
                                                      std::move(opened->first), std::move(m));
    return std::make_unique<QueryResult>(std::move(reader));
  }

 private:
  const std::shared_ptr<QueryStub> provider_;
  const PsOpManagerProvider managerProvider_;
};

}  // namespace

base::Result<std::shared_ptr<QueryProvider>> NewQueryProviderRpc(
    const std::shared_ptr<hdcorerpc::RoutingClient>& client, PsOpManagerProvider managers) {
  auto grpc_client = kvrpc::GrpcClient(client);
  if (!grpc_client.ok()) return grpc_client.error();
  std::shared_ptr<QueryStub> stub = (*grpc_client)->QueryV1();
  return std::shared_ptr<QueryProvider>(
      std::make_shared<QueryProviderRpc>(std::move(stub), std::move(managers)));
}

}  // namespace hdsdk
