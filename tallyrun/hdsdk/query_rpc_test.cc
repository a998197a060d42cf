#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "halden/query/v1/query.pb.h"
#include "hdcorerpc/status_error.h"
#include "hdsdk/bucket.h"
#include "hdsdk/bucket_manager.h"
#include "hdsdk/cluster.h"
#include "hdsdk/collection.h"
#include "hdsdk/error_records.h"
#include "hdsdk/errors.h"
#include "hdsdk/mutation_state.h"
#include "hdsdk/ps_stream_call.h"
#include "hdsdk/query.h"
#include "hdsdk/stream_rpc_testutil.h"
#include "testing/reset_proxy.h"
#include "testing/silent_listener.h"

// SQL++ queries over "halden2" against the fake gateway's streaming query
// service, over a real socket.
namespace hdsdk {
namespace {

using namespace std::chrono_literals;
namespace q = halden::query::v1;
using hd_testing::FakeStreamServices;
using hd_testing::QueryStreamScript;
using nlohmann::json;

const std::string kQuery = FakeStreamServices::kQueryMethod;

class QueryRpcTest : public StreamRpcTest {
 protected:
  // The last request the service saw.
  q::QueryRequest LastRequest() const {
    return StreamRpcTest::LastRequest<q::QueryRequest>(kQuery);
  }

  // A query whose stream brings two rows and then stays open without a
  // word; the first row read, the second read ahead.
  base::Result<std::unique_ptr<QueryResult>> HeldQuery(std::chrono::nanoseconds timeout,
                                                       bool readonly) {
    QueryStreamScript s;
    s.batches = {{"1", "2"}};
    s.meta = false;
    s.hold = true;
    services_.PushQuery(s);
    QueryOptions o;
    o.Timeout = timeout;
    o.Readonly = readonly;
    auto r = cluster_->Query("SELECT n", &o);
    if (r.ok() && !(*r)->Next()) return base::New("no first row");
    return r;
  }

  static std::vector<std::string> Rows(QueryResult& r) {
    std::vector<std::string> out;
    std::string row;
    while (r.Next()) {
      EXPECT_FALSE(r.Row(&row));
      out.push_back(row);
    }
    return out;
  }
};

TEST_F(QueryRpcTest, DefaultRequestAndEveryRowOfAMultiMessageStream) {
  QueryStreamScript s;
  // A rowless first message, rows over two messages with a rowless one in
  // between, and a rowless last one with the metadata.
  s.batches = {{}, {"{\"a\":1}", "{\"a\":2}"}, {}, {}, {"{\"a\":3}"}, {}};
  services_.PushQuery(s);
  auto r = cluster_->Query("SELECT a FROM t", nullptr);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(Rows(**r), (std::vector<std::string>{"{\"a\":1}", "{\"a\":2}", "{\"a\":3}"}));
  EXPECT_FALSE((*r)->Err());
  auto meta = (*r)->MetaData();
  ASSERT_TRUE(meta.ok()) << meta.error().Message();
  EXPECT_EQ(meta->RequestID, "req-1");
  EXPECT_EQ(meta->Status, "success");
  EXPECT_EQ(meta->Metrics.ResultCount, 3u);
  EXPECT_FALSE((*r)->Close());
  EXPECT_FALSE((*r)->Close()) << "a second close finishes nothing twice";

  const q::QueryRequest req = LastRequest();
  EXPECT_EQ(req.statement(), "SELECT a FROM t");
  EXPECT_TRUE(req.has_prepared() && req.prepared());
  ASSERT_TRUE(req.has_tuning_options());
  q::QueryRequest::TuningOptions only_metrics;
  only_metrics.set_disable_metrics(true);
  EXPECT_EQ(req.tuning_options().SerializeAsString(), only_metrics.SerializeAsString());
  EXPECT_EQ(req.client_context_id().size(), 36u);
  EXPECT_EQ(meta->ClientContextID, req.client_context_id());
  EXPECT_FALSE(req.has_bucket_name() || req.has_scope_name() || req.has_read_only() ||
               req.has_scan_consistency() || req.has_profile_mode() || req.has_flex_index() ||
               req.has_preserve_expiry());
  EXPECT_EQ(
      req.positional_parameters_size() + req.named_parameters_size() + req.consistent_with_size(),
      0);
}

TEST_F(QueryRpcTest, LongRowsKeepTheirBytesAcrossManyMessages) {
  // Rows past the short-string size, over messages of one, several and no
  // rows: each row is read while the next one, often in the next message, is
  // already read ahead.
  std::vector<std::string> rows;
  QueryStreamScript s;
  const int sizes[] = {1, 3, 0, 1, 0, 0, 2, 1, 1, 4, 0};
  for (int n : sizes) {
    std::vector<std::string> batch;
    for (int i = 0; i < n; ++i) {
      const int k = static_cast<int>(rows.size());
      rows.push_back("{\"k\":" + std::to_string(k) + ",\"pad\":\"" +
                     std::string(30 + k * 7, static_cast<char>('a' + k)) + "\"}");
      batch.push_back(rows.back());
    }
    s.batches.push_back(std::move(batch));
  }
  for (int pass = 0; pass < 2; ++pass) {
    services_.PushQuery(s);
    auto r = cluster_->Query("SELECT k, pad FROM t", nullptr);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(Rows(**r), rows) << "pass " << pass;
    EXPECT_FALSE((*r)->Err());
    EXPECT_TRUE((*r)->MetaData().ok());
  }

  // After two rows: One reads the rest and leaves the current row as it was.
  services_.PushQuery(s);
  auto r = cluster_->Query("SELECT k, pad FROM t", nullptr);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_TRUE((*r)->Next() && (*r)->Next());
  json third;
  ASSERT_FALSE((*r)->One(&third));
  EXPECT_EQ(third["k"], 2);
  std::string row;
  ASSERT_FALSE((*r)->Row(&row));
  EXPECT_EQ(row, rows[1]);
  EXPECT_FALSE((*r)->Next());
  EXPECT_TRUE((*r)->MetaData().ok()) << "One read to the end";

  // Raw after the first message: the row read ahead, then every other one.
  services_.PushQuery(s);
  r = cluster_->Query("SELECT k, pad FROM t", nullptr);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_TRUE((*r)->Next());
  QueryResultRaw raw = (*r)->Raw();
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(raw.NextBytes(), rows[i]) << i;
  EXPECT_EQ(raw.NextBytes(), std::nullopt);
  EXPECT_FALSE(raw.Err());
}

TEST_F(QueryRpcTest, OptionsBecomeRequestFields) {
  auto bucket = cluster_->Bucket("travel");
  auto scope = bucket->Scope("inventory");
  QueryOptions o;
  o.Adhoc = true;
  o.Metrics = true;
  o.ScanWait = 1500ms;
  o.ScanCap = 7;
  o.PipelineBatch = 8;
  o.PipelineCap = 9;
  o.MaxParallelism = 4;
  o.Readonly = true;
  o.FlexIndex = true;
  o.PreserveExpiry = true;
  o.ScanConsistency = QueryScanConsistency::RequestPlus;
  o.ClientContextID = "ctx-7";
  o.Profile = "timings";
  o.PositionalParameters = std::vector<std::string>{"1", "\"two\""};
  o.NamedParameters = {{"$dollar", "true"}, {"plain", "[1,2]"}};
  auto state = std::make_shared<MutationState>();
  state->Add({MutationToken(hdcore::MutationToken{12, 34, 56}, "travel")});
  o.ConsistentWith = state;
  auto r = scope->Query("SELECT 1", &o);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE((*r)->Close());

  const q::QueryRequest req = LastRequest();
  EXPECT_EQ(req.bucket_name(), "travel");
  EXPECT_EQ(req.scope_name(), "inventory");
  EXPECT_TRUE(req.has_prepared() && !req.prepared());
  EXPECT_TRUE(req.read_only());
  const auto& t = req.tuning_options();
  EXPECT_FALSE(t.has_disable_metrics());
  EXPECT_EQ(t.scan_wait().seconds(), 1);
  EXPECT_EQ(t.scan_wait().nanos(), 500000000);
  EXPECT_EQ(t.scan_cap(), 7u);
  EXPECT_EQ(t.pipeline_batch(), 8u);
  EXPECT_EQ(t.pipeline_cap(), 9u);
  EXPECT_EQ(t.max_parallelism(), 4u);
  EXPECT_EQ(req.client_context_id(), "ctx-7");
  EXPECT_EQ(req.scan_consistency(), q::QueryRequest::SCAN_CONSISTENCY_REQUEST_PLUS);
  EXPECT_EQ(req.profile_mode(), q::QueryRequest::PROFILE_MODE_TIMINGS);
  EXPECT_TRUE(req.flex_index() && req.preserve_expiry());
  ASSERT_EQ(req.positional_parameters_size(), 2);
  EXPECT_EQ(req.positional_parameters(1), "\"two\"");
  // Names go out as the caller wrote them: no dollar added or dropped.
  ASSERT_EQ(req.named_parameters_size(), 2);
  EXPECT_EQ(req.named_parameters().at("$dollar"), "true");
  EXPECT_EQ(req.named_parameters().at("plain"), "[1,2]");
  ASSERT_EQ(req.consistent_with_size(), 1);
  EXPECT_EQ(req.consistent_with(0).bucket_name(), "travel");
  EXPECT_EQ(req.consistent_with(0).vbucket_id(), 12u);
  EXPECT_EQ(req.consistent_with(0).vbucket_uuid(), 34u);
  EXPECT_EQ(req.consistent_with(0).seq_no(), 56u);
}

TEST_F(QueryRpcTest, RefusedOptionsSendNothing) {
  struct Case {
    const char* name;
    std::function<void(QueryOptions&)> set;
    const char* error;
  };
  const Case cases[] = {
      {"consistency 3", [](QueryOptions& o) { o.ScanConsistency = QueryScanConsistency(3); },
       "invalid arguments: unexpected consistency option"},
      {"profile verbose", [](QueryOptions& o) { o.Profile = "verbose"; },
       "invalid arguments: unexpected profile mode option"},
      {"positional not JSON",
       [](QueryOptions& o) { o.PositionalParameters = std::vector<std::string>{"{nope"}; },
       "invalid JSON value"},
      {"named not JSON",
       [](QueryOptions& o) {
         o.NamedParameters = {{"x", "'"}};
       },
       "invalid JSON value"},
      // Text the gateway's messages cannot carry.
      {"named parameter name not UTF-8",
       [](QueryOptions& o) {
         o.NamedParameters = {{"\xFF\xFE", "1"}};
       },
       "invalid arguments: halden.query.v1.QueryRequest.NamedParametersEntry.key is not valid "
       "UTF-8"},
      {"client context id not UTF-8", [](QueryOptions& o) { o.ClientContextID = "\xC3"; },
       "invalid arguments: halden.query.v1.QueryRequest.client_context_id is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    QueryOptions o;
    c.set(o);
    auto r = cluster_->Query("SELECT 1", &o);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos)
        << c.name << ": " << r.error().Message();
  }
  auto bad_statement = cluster_->Query("SELECT '\xFF\xFE\xC3'", nullptr);
  ASSERT_FALSE(bad_statement.ok());
  EXPECT_TRUE(base::Is(bad_statement.error(), ErrInvalidArgument))
      << bad_statement.error().Message();
  EXPECT_TRUE(gateway_.Calls(kQuery).empty());
}

// The metadata as the reader writes it, from a metadata of the test's own.
json RawMetaData(Cluster& cluster, FakeStreamServices& services,
                 const q::QueryResponse::MetaData& meta) {
  QueryStreamScript s;
  s.batches = {{"1"}};
  s.meta = false;
  q::QueryResponse last;
  *last.mutable_meta_data() = meta;
  s.last_extra = last.SerializeAsString();
  services.PushQuery(s);
  auto r = cluster.Query("SELECT 1", nullptr);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  if (!r.ok()) return json();
  QueryResultRaw raw = (*r)->Raw();
  EXPECT_EQ(raw.NextBytes(), "1");
  EXPECT_EQ(raw.NextBytes(), std::nullopt);
  EXPECT_EQ(raw.NextBytes(), std::nullopt) << "reading past the end stays at the end";
  auto bytes = raw.MetaData();
  EXPECT_TRUE(bytes.ok()) << bytes.error().Message();
  return bytes.ok() ? json::parse(*bytes) : json();
}

TEST_F(QueryRpcTest, MetaDataTexts) {
  q::QueryResponse::MetaData meta;
  meta.set_request_id("r");
  meta.set_client_context_id("c");
  meta.set_status(q::QueryResponse::MetaData::STATUS_UNKNOWN);
  auto* m = meta.mutable_metrics();
  m->mutable_elapsed_time()->set_seconds(1);
  m->mutable_elapsed_time()->set_nanos(500000000);
  m->mutable_execution_time()->set_nanos(12500000);
  m->set_result_count(1);
  m->set_sort_count(2);
  auto* w = meta.add_warnings();
  w->set_code(4294967295u);
  w->set_message("careful");
  json got = RawMetaData(*cluster_, services_, meta);
  EXPECT_EQ(got["status"], "unknown");
  EXPECT_EQ(got["requestID"], "r");
  EXPECT_EQ(got["clientContextID"], "c");
  EXPECT_EQ(got["metrics"]["elapsedTime"], "1.5s");
  EXPECT_EQ(got["metrics"]["executionTime"], "12.5ms");
  EXPECT_EQ(got["metrics"]["sortCount"], 2);
  EXPECT_FALSE(got["metrics"].contains("mutationCount")) << got.dump();
  EXPECT_EQ(got["warnings"], json::parse(R"([{"code":4294967295,"msg":"careful"}])"));
  EXPECT_TRUE(got["profile"].is_null());
  EXPECT_TRUE(got["signature"].is_null());
  EXPECT_EQ(got["prepared"], "");

  meta.set_status(static_cast<q::QueryResponse::MetaData::Status>(42));
  m->mutable_execution_time()->set_nanos(3500);
  m->clear_elapsed_time();
  meta.clear_warnings();
  meta.set_profile(R"({"phases":{}})");
  meta.set_signature(R"({"*":"*"})");
  got = RawMetaData(*cluster_, services_, meta);
  EXPECT_EQ(got["status"], "unknown");
  EXPECT_EQ(got["metrics"]["executionTime"], "3.5µs");
  EXPECT_EQ(got["metrics"]["elapsedTime"], "0s");
  EXPECT_TRUE(got["warnings"].is_null());
  EXPECT_EQ(got["profile"], json::parse(R"({"phases":{}})"));
  EXPECT_EQ(got["signature"], json::parse(R"({"*":"*"})"));

  meta.clear_metrics();
  got = RawMetaData(*cluster_, services_, meta);
  EXPECT_FALSE(got.contains("metrics"));
}

TEST_F(QueryRpcTest, NoRowsAndNoMessages) {
  // A statement without rows: the end comes with the metadata.
  services_.PushQuery(QueryStreamScript{});
  auto r = cluster_->Query("DELETE FROM t", nullptr);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE((*r)->Next());
  auto meta = (*r)->MetaData();
  ASSERT_TRUE(meta.ok()) << meta.error().Message();
  EXPECT_EQ(meta->Metrics.ResultCount, 0u);

  // A stream that ends cleanly before any message is a failed call.
  hd_testing::GatewayReply empty;
  gateway_.Script(kQuery, empty);
  r = cluster_->Query("SELECT 1", nullptr);
  ASSERT_FALSE(r.ok());
  const auto* generic = base::As<GenericError>(r.error());
  ASSERT_NE(generic, nullptr) << r.error().Message();
  EXPECT_EQ(generic->Context.at("statement"), "\"SELECT 1\"");
}

TEST_F(QueryRpcTest, AZeroLengthRowIsARow) {
  QueryStreamScript s;
  s.batches = {{"1", "", "2"}, {""}, {"3"}};
  services_.PushQuery(s);
  auto r = cluster_->Query("SELECT n", nullptr);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(Rows(**r), (std::vector<std::string>{"1", "", "2", "", "3"}));
  EXPECT_FALSE((*r)->Err());
  EXPECT_TRUE((*r)->MetaData().ok());

  // The raw form tells a zero-length row from the end, a read-ahead one
  // included.
  for (const bool first_row_empty : {false, true}) {
    SCOPED_TRACE(first_row_empty ? "the row read ahead is empty" : "a later row is empty");
    QueryStreamScript e;
    e.batches = first_row_empty ? std::vector<std::vector<std::string>>{{""}, {"", "4"}}
                                : std::vector<std::vector<std::string>>{{"1", ""}, {""}};
    services_.PushQuery(e);
    r = cluster_->Query("SELECT n", nullptr);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    QueryResultRaw raw = (*r)->Raw();
    std::vector<std::string> got;
    while (std::optional<std::string> row = raw.NextBytes()) got.push_back(*row);
    EXPECT_EQ(got, first_row_empty ? (std::vector<std::string>{"", "", "4"})
                                   : (std::vector<std::string>{"1", "", ""}));
    EXPECT_EQ(raw.NextBytes(), std::nullopt) << "the end stays the end";
    EXPECT_FALSE(raw.Err());
    EXPECT_TRUE(raw.MetaData().ok());
  }
}

TEST_F(QueryRpcTest, MetaDataWaitsForTheEndOfAnOpenStream) {
  // The connection is made first, so that the operation's timeout covers
  // the call alone and can be generous and still pass while the stream is
  // open.
  services_.PushQuery(QueryStreamScript{});
  auto warm = cluster_->Query("SELECT 0", nullptr);
  ASSERT_TRUE(warm.ok()) << warm.error().Message();
  EXPECT_FALSE((*warm)->Next());
  QueryStreamScript s;
  s.batches = {{"1", "2"}};
  s.hold = true;
  services_.PushQuery(s);
  QueryOptions o;
  o.Timeout = 2s;
  auto r = cluster_->Query("SELECT 1", &o);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  QueryResultRaw raw = (*r)->Raw();
  // The second row is read ahead; the stream stays open after it.
  EXPECT_EQ(raw.NextBytes(), "1");
  EXPECT_EQ(raw.MetaData().error().Message(),
            "the result must be fully read before accessing the meta-data");
  // The stream outlives the operation's timeout, which began before the
  // call returned: only Close ends it.
  std::this_thread::sleep_for(o.Timeout + 500ms);
  EXPECT_EQ(gateway_.Cancelled(kQuery), 0u);
  EXPECT_FALSE(raw.Close());
  EXPECT_TRUE(raw.MetaData().ok()) << "the kept metadata once closed";
  for (int i = 0; i < 1000 && gateway_.Cancelled(kQuery) == 0; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(gateway_.Cancelled(kQuery), 1u);
}

// A peer that goes silent after the first message ends the stream once no
// message came for the operation's timeout, with the rows before it; a
// stream whose messages keep coming runs on past that timeout.
TEST_F(QueryRpcTest, AStreamThatGoesSilentEndsAtTheTimeoutAndOneThatFlowsRunsOn) {
  for (const bool readonly : {false, true}) {
    SCOPED_TRACE(readonly ? "read-only" : "not read-only");
    auto r = HeldQuery(1s, readonly);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    BlockedNext next(**r);  // "2", then a wait for a message that never comes
    bool row = false;
    if (!Ends(next, &row)) return;
    EXPECT_TRUE(row);
    std::string got;
    EXPECT_FALSE((*r)->Row(&got));
    EXPECT_EQ(got, "2");
    EXPECT_FALSE((*r)->Next());
    base::Error err = (*r)->Err();
    const auto* t = base::As<TimeoutError>(err);
    ASSERT_NE(t, nullptr) << err.Message();
    EXPECT_TRUE(base::Is(err, readonly ? ErrUnambiguousTimeout : ErrAmbiguousTimeout))
        << err.Message();
    EXPECT_NE(err.Message().find("stream stalled: no message for 1000ms"), std::string::npos)
        << err.Message();
    EXPECT_EQ(t->OperationID, "query");
    EXPECT_EQ(t->Opaque.size(), 36u) << "the generated client context id";
    EXPECT_GE(t->TimeObserved, 1s);
    EXPECT_TRUE(base::Is((*r)->MetaData().error(), ErrTimeout));
    EXPECT_TRUE(base::Is((*r)->Close(), ErrTimeout));
  }

  // Ten messages 250 ms apart under a timeout of 2 s: 2.25 s in all.
  QueryStreamScript slow;
  for (int i = 0; i < 10; ++i) slow.batches.push_back({std::to_string(i)});
  slow.gap = 250ms;
  services_.PushQuery(slow);
  QueryOptions o;
  o.Timeout = 2s;
  const auto start = std::chrono::steady_clock::now();
  auto r = cluster_->Query("SELECT n", &o);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(Rows(**r).size(), 10u);
  EXPECT_GT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE((*r)->Err()) << (*r)->Err().Message();
  EXPECT_TRUE((*r)->MetaData().ok());
}

// Closing the result, or the cluster, from another thread ends a Next that
// waits for a message; the stream's own timeout is far off.
TEST_F(QueryRpcTest, CloseFromAnotherThreadEndsAWaitingNext) {
  for (const bool whole_cluster : {false, true}) {
    SCOPED_TRACE(whole_cluster ? "the cluster" : "the result");
    auto r = HeldQuery(60s, false);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    bool row = false;  // "2", then a wait for a message
    if (!CloseEndsAWaitingNext(**r, whole_cluster, &row)) return;
    EXPECT_TRUE(row) << "the row read ahead";
  }
}

TEST_F(QueryRpcTest, FailureBeforeTheFirstMessageFailsQuery) {
  hd_testing::GatewayReply fail;
  fail.code = 13;  // INTERNAL
  fail.message = "no such keyspace";
  gateway_.Script(kQuery, fail);
  auto r = cluster_->Query("SELECT * FROM nowhere", nullptr);
  ASSERT_FALSE(r.ok());
  const auto* generic = base::As<GenericError>(r.error());
  ASSERT_NE(generic, nullptr) << r.error().Message();
  ASSERT_EQ(generic->Context.count("statement"), 1u) << r.error().Message();
  EXPECT_EQ(generic->Context.at("statement"), "\"SELECT * FROM nowhere\"");
  EXPECT_TRUE(base::Is(r.error(), ErrInternalServerFailure)) << r.error().Message();
}

TEST_F(QueryRpcTest, MidStreamErrorKeepsTheRowsBefore) {
  QueryStreamScript s;
  s.batches = {{"1", "2"}, {"3"}};
  s.meta = false;
  s.code = 13;
  s.message = "node went away";
  services_.PushQuery(s);
  auto r = cluster_->Query("SELECT n", nullptr);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(Rows(**r), (std::vector<std::string>{"1", "2", "3"}));
  base::Error err = (*r)->Err();
  const auto* generic = base::As<GenericError>(err);
  ASSERT_NE(generic, nullptr) << err.Message();
  EXPECT_EQ(generic->Context.at("statement"), "\"SELECT n\"");
  auto meta = (*r)->MetaData();
  ASSERT_FALSE(meta.ok());
  EXPECT_NE(base::As<GenericError>(meta.error()), nullptr);
  // Close gives the error as it was received.
  base::Error closed = (*r)->Close();
  const auto* status = base::As<hdcorerpc::StatusError>(closed);
  ASSERT_NE(status, nullptr) << closed.Message();
  EXPECT_EQ(status->Msg, "node went away");
  EXPECT_EQ(base::As<GenericError>(closed), nullptr);
}

// A message that is not a query response ends the query at once with a
// decoding error naming it, first, in the middle or last of the stream; the
// rows before it are read, the held stream is cancelled, and nothing waits
// for the timeout.
TEST_F(QueryRpcTest, AnUndecodableMessageIsADecodingError) {
  // A field longer than the message.
  const std::string garbage = std::string("\x0a\x7f", 2) + "abc";
  const auto rows = [](std::vector<std::string> of) {
    q::QueryResponse msg;
    for (const std::string& row : of) msg.add_rows(row);
    return msg.SerializeAsString();
  };
  struct Case {
    const char* which;
    std::vector<std::string> messages;
    bool hold;  // the stream stays open after them
    std::vector<std::string> read;
  };
  const Case cases[] = {
      {"message 1", {garbage}, true, {}},
      {"message 2", {rows({"1"}), garbage}, true, {"1"}},
      {"message 3", {rows({"1"}), rows({"2"}), garbage}, false, {"1", "2"}},
  };
  size_t cancelled = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.which);
    hd_testing::GatewayReply reply;
    reply.messages = c.messages;
    reply.hold = c.hold;
    gateway_.Script(kQuery, reply);
    QueryOptions o;
    o.Timeout = 75s;
    const auto start = std::chrono::steady_clock::now();
    base::Error err;
    auto r = cluster_->Query("SELECT n", &o);
    if (r.ok()) {
      EXPECT_EQ(Rows(**r), c.read);
      err = (*r)->Err();
      EXPECT_FALSE((*r)->MetaData().ok());
    } else {
      err = r.error();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "well before the 75 s timeout";
    EXPECT_TRUE(base::Is(err, ErrDecodingFailure)) << err.Message();
    EXPECT_EQ(base::As<TimeoutError>(err), nullptr) << err.Message();
    const std::string named =
        std::string("failed to decode halden.query.v1.QueryResponse ") + c.which;
    EXPECT_NE(err.Message().find(named), std::string::npos) << err.Message();
    if (!c.hold) continue;
    EXPECT_TRUE(gateway_.WaitForCancelled(kQuery, ++cancelled, 5s))
        << "the held stream is cancelled";
  }
}

// A connection lost after the gateway has a query that may change data: it
// may have run, so it is not sent again and fails ambiguous, carrying why.
// A read-only query is sent again and answers.
TEST_F(QueryRpcTest, AChangingQueryWhoseConnectionResetsIsSentOnce) {
  hd_testing::ResetProxy proxy(gateway_.port());
  ASSERT_TRUE(proxy.ok());
  auto relayed = Connect("halden2://" + proxy.address(), GatewayOptions());
  ASSERT_TRUE(relayed.ok()) << relayed.error().Message();
  for (const bool readonly : {false, true}) {
    SCOPED_TRACE(readonly ? "read-only" : "changing");
    const size_t before = gateway_.Calls(kQuery).size();
    gateway_.WithholdNext(kQuery, [&proxy] { proxy.ResetAll(); });
    QueryOptions o;
    o.Readonly = readonly;
    o.Timeout = 10s;
    auto r = (*relayed)->Query("UPDATE t SET n = n + 1", &o);
    if (readonly) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(gateway_.Calls(kQuery).size(), before + 2) << "sent again";
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(gateway_.Calls(kQuery).size(), before + 1) << "received once";
    EXPECT_TRUE(base::Is(r.error(), ErrAmbiguous)) << r.error().Message();
    EXPECT_FALSE(base::Is(r.error(), ErrTimeout)) << r.error().Message();
    EXPECT_NE(r.error().Message().find("service not available"), std::string::npos)
        << r.error().Message();
    const auto* g = base::As<GenericError>(r.error());
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->Context.at("statement"), "\"UPDATE t SET n = n + 1\"");
  }
  EXPECT_FALSE((*relayed)->Close());
}

TEST_F(QueryRpcTest, DeadlineBeforeTheFirstMessageIsATimeout) {
  struct Case {
    bool readonly;
    bool caller_deadline;  // the deadline is the caller's context's
    const base::Error* inner;
  };
  const base::Error& ambiguous = ErrAmbiguousTimeout;
  const base::Error& unambiguous = ErrUnambiguousTimeout;
  const Case cases[] = {{false, false, &ambiguous},
                        {true, false, &unambiguous},
                        {false, true, &ambiguous},
                        {true, true, &unambiguous}};
  for (const Case& c : cases) {
    QueryStreamScript s;
    s.batches = {{"1"}};
    s.first_delay = 3s;
    services_.PushQuery(s);
    QueryOptions o;
    o.Readonly = c.readonly;
    std::function<void()> release = [] {};
    const auto armed = std::chrono::steady_clock::now();
    if (c.caller_deadline) {
      std::tie(o.Context, release) = base::WithTimeout(base::Context::Background(), 200ms);
    } else {
      o.Timeout = 200ms;
    }
    const auto start = std::chrono::steady_clock::now();
    // The caller's deadline runs from before the operation starts.
    const auto observed_at_least = c.caller_deadline ? 200ms - (start - armed) : 200ms;
    auto r = cluster_->Query("SELECT 1", &o);
    release();
    ASSERT_FALSE(r.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    const auto* t = base::As<TimeoutError>(r.error());
    ASSERT_NE(t, nullptr) << r.error().Message();
    EXPECT_TRUE(base::Is(t->InnerError, *c.inner)) << r.error().Message();
    EXPECT_EQ(t->OperationID, "query");
    EXPECT_EQ(t->Opaque.size(), 36u) << "the generated client context id";
    EXPECT_GE(t->TimeObserved, observed_at_least);
  }
}

TEST_F(QueryRpcTest, CallerCancellingIsARequestCancel) {
  QueryStreamScript s;
  s.batches = {{"1"}};
  s.first_delay = 3s;
  services_.PushQuery(s);
  QueryOptions o;
  base::CancelFunc cancel;
  std::tie(o.Context, cancel) = base::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    (void)gateway_.WaitForCalls(kQuery, 1, 5s);
    cancel();
  });
  auto r = cluster_->Query("SELECT 1", &o);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(base::As<TimeoutError>(r.error()), nullptr) << r.error().Message();
  EXPECT_TRUE(base::Is(r.error(), ErrRequestCanceled)) << r.error().Message();
  const auto* generic = base::As<GenericError>(r.error());
  ASSERT_NE(generic, nullptr);
  EXPECT_EQ(generic->Context.count("statement"), 1u);
}

}  // namespace
}  // namespace hdsdk

namespace hdsdk {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Whatever keeps the connection to the gateway from being made, the
// operations that waited for it end in an unambiguous timeout, since nothing
// was sent, and the timeout carries the last failure to connect, which says
// what went wrong.
// Set once; Wait is bounded by 20 s and tells whether it was set.
class Latch {
 public:
  void Set() {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 20s, [this] { return set_; });
  }

 private:
  std::mutex mu_;  // guards set_
  std::condition_variable cv_;
  bool set_ = false;
};

// A stream whose Recv does what the test says.
struct ScriptedStream {
  std::function<base::Error(int*)> recv;
  base::Error Recv(int* msg) { return recv(msg); }
};

// The stream waits' timers on the process's one timer thread, with the
// first firing after Arm held on that thread until Release.
class PsStreamWaitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    held_ = this;
    PsStreamWaits::timer_fires_hook.store(&Hold);
  }
  void TearDown() override {
    Release();
    PsStreamWaits::timer_fires_hook.store(nullptr);
    EXPECT_TRUE(DrainTimerThread());
    held_ = nullptr;
  }

  void Arm() { armed_.store(true); }
  // Whether the armed firing began within the bound.
  bool WaitFired() { return fired_.Wait(); }
  void Release() { released_.Set(); }

  // Whether every timer function the timer thread has begun has ended:
  // that thread runs one at a time, in order.
  static bool DrainTimerThread() {
    auto ran = std::make_shared<Latch>();
    base::Timer t = base::Timer::AfterFunc(0ns, [ran] { ran->Set(); });
    return ran->Wait();
  }

  static base::Error Stalled() { return base::New("stalled"); }

 private:
  static void Hold() {
    PsStreamWaitsTest* t = held_.load();
    if (t == nullptr || !t->armed_.exchange(false)) return;
    t->fired_.Set();
    (void)t->released_.Wait();
  }

  static inline std::atomic<PsStreamWaitsTest*> held_{nullptr};
  std::atomic<bool> armed_{false};
  Latch fired_;
  Latch released_;
};

// A message that came just as the idle limit passed, while the wait's timer
// was firing: that timer, however late it runs, leaves the next wait alone
// and the stream flows on.
TEST_F(PsStreamWaitsTest, ALateTimerLeavesTheNextWaitAlone) {
  std::atomic<int> cancels{0};
  PsStreamWaits waits([&] { ++cancels; }, 1s);
  auto stream = std::make_shared<ScriptedStream>();
  int recvs = 0;
  stream->recv = [&](int* msg) -> base::Error {
    if (++recvs == 1) {
      EXPECT_TRUE(WaitFired()) << "the first wait's timer did not fire";
    } else {
      // The next wait is under way: the late timer runs to its end now.
      Release();
      EXPECT_TRUE(DrainTimerThread());
    }
    if (cancels.load() > 0) return base::New("cancelled");
    *msg = recvs;
    return base::Error();
  };
  Arm();
  for (int i = 1; i <= 2; ++i) {
    int msg = 0;
    base::Error ended;
    EXPECT_TRUE(waits.Receive(
        stream, &msg, &Stalled, [] {}, [&](base::Error err) { ended = std::move(err); }))
        << "wait " << i << ": " << ended.Message();
    EXPECT_EQ(msg, i);
  }
  EXPECT_EQ(cancels.load(), 0) << "a flowing stream was cancelled as stalled";
}

// A stream's ending callback that takes long holds up no other stream's
// timer, even while its own late timer fires.
TEST_F(PsStreamWaitsTest, ASlowEndingCallbackHoldsUpNoOtherStreamsTimer) {
  PsStreamWaits a([] {}, 300ms);
  auto a_stream = std::make_shared<ScriptedStream>();
  a_stream->recv = [&](int*) -> base::Error {
    EXPECT_TRUE(WaitFired()) << "the timer did not fire";
    return base::New("connection reset");
  };
  Latch b_cancelled;
  PsStreamWaits b([&] { b_cancelled.Set(); }, 100ms);
  auto b_stream = std::make_shared<ScriptedStream>();
  b_stream->recv = [&](int*) -> base::Error {
    EXPECT_TRUE(b_cancelled.Wait());
    return base::New("cancelled");
  };
  std::thread b_reader;
  base::Error b_ended;
  base::Error a_ended;
  Arm();
  int msg = 0;
  EXPECT_FALSE(a.Receive(
      a_stream, &msg, &Stalled, [] {},
      [&](base::Error err) {
        a_ended = std::move(err);
        b_reader = std::thread([&] {
          int m = 0;
          EXPECT_FALSE(b.Receive(
              b_stream, &m, &Stalled, [] {}, [&](base::Error e) { b_ended = std::move(e); }));
        });
        Release();  // a's own timer goes on, on the timer thread
        EXPECT_TRUE(b_cancelled.Wait()) << "the other stream's timer was held up";
      }));
  b_reader.join();
  EXPECT_EQ(a_ended.Message(), "connection reset");
  EXPECT_EQ(b_ended.Message(), "stalled");
}

TEST(GatewayConnectionFailureTest, TheTimeoutCarriesWhyNoConnectionWasMade) {
  hd_testing::TLSMaterial tls;
  ASSERT_TRUE(tls.ok()) << tls.error();
  hd_testing::FakeGateway good(&tls);
  hd_testing::FakeGateway misnamed(&tls, 0, "misnamed-server");
  hd_testing::FakeGateway plain(nullptr);
  ASSERT_TRUE(good.ok() && misnamed.ok() && plain.ok());
  struct Case {
    const char* name;
    std::string address;
    const char* ca;
    std::vector<std::string> says;  // in the failure's text, in lower case, each
  };
  const Case cases[] = {
      {"a refused port",
       "127.0.0.1:" + std::to_string(hd_testing::FreeLoopbackPort()),
       "ca.pem",
       {"connection refused"}},
      {"a plaintext server", plain.address(), "ca.pem", {"ssl"}},
      {"another authority", good.address(), "other-ca.pem", {"certificate verify failed"}},
      {"another host name", misnamed.address(), "ca.pem", {"peer name 127.0.0.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClusterOptions opts;
    opts.Username = "user";
    opts.Password = "pass";
    auto roots = std::make_shared<hdcore::CertPool>();
    ASSERT_TRUE(roots->AppendCertsFromPEM(tls.Read(c.ca)));
    opts.SecurityConfig.TLSRootCAs = roots;
    auto cluster = Connect("halden2://" + c.address, opts);
    ASSERT_TRUE(cluster.ok()) << cluster.error().Message();
    const auto check = [&](const base::Error& err, const base::Error& inner) {
      const auto* t = base::As<TimeoutError>(err);
      ASSERT_NE(t, nullptr) << err.Message();
      EXPECT_TRUE(base::Is(err, inner)) << err.Message();
      EXPECT_EQ(err.Message().rfind(inner.Message() + " | ", 0), 0u) << err.Message();
      ASSERT_EQ(t->Context.count(TimeoutError::kLastConnectionError), 1u) << err.Message();
      const std::string why = Lower(t->Context.at(TimeoutError::kLastConnectionError));
      for (const std::string& part : c.says) {
        EXPECT_NE(why.find(part), std::string::npos) << why;
      }
    };
    // An attempt to connect may be under way when an operation times out, or
    // the runtime may hold calls while it tries again: a few more operations
    // are given the time to see an attempt fail.
    const auto first_with_cause = [](const std::function<base::Error()>& op) {
      base::Error err;
      for (int i = 0; i < 10; ++i) {
        err = op();
        const auto* t = base::As<TimeoutError>(err);
        if (t == nullptr || t->Context.count(TimeoutError::kLastConnectionError) != 0) break;
      }
      return err;
    };
    auto coll = (*cluster)->Bucket("b")->DefaultCollection();
    check(first_with_cause([&] {
            GetOptions g;
            g.Timeout = 1s;
            auto got = coll->Get("k", &g);
            return got.ok() ? base::Error() : got.error();
          }),
          ErrUnambiguousTimeout);
    check(first_with_cause([&] {
            QueryOptions q;
            q.Timeout = 1s;
            auto rows = (*cluster)->Query("SELECT 1", &q);
            return rows.ok() ? base::Error() : rows.error();
          }),
          ErrUnambiguousTimeout);
    EXPECT_FALSE((*cluster)->Close());
  }
}

// A gateway that takes the TCP connection and never answers the handshake
// never sees a request: a query that may change something and a management
// change both time out unambiguously. (Sent and unanswered, the query is
// ambiguous: DeadlineBeforeTheFirstMessageIsATimeout.)
TEST(GatewayConnectionFailureTest, NothingIsSentToAGatewayThatNeverAnswersTheHandshake) {
  hd_testing::TLSMaterial tls;
  ASSERT_TRUE(tls.ok()) << tls.error();
  hd_testing::SilentListener silent;
  ClusterOptions opts;
  opts.Username = "user";
  opts.Password = "pass";
  auto roots = std::make_shared<hdcore::CertPool>();
  ASSERT_TRUE(roots->AppendCertsFromPEM(tls.Read("ca.pem")));
  opts.SecurityConfig.TLSRootCAs = roots;
  auto cluster = Connect("halden2://127.0.0.1:" + std::to_string(silent.port()), opts);
  ASSERT_TRUE(cluster.ok()) << cluster.error().Message();
  const auto check = [](const base::Error& err) {
    ASSERT_NE(base::As<TimeoutError>(err), nullptr) << err.Message();
    EXPECT_TRUE(base::Is(err, ErrUnambiguousTimeout)) << err.Message();
  };
  QueryOptions q;
  q.Timeout = 300ms;
  auto rows = (*cluster)->Query("UPSERT INTO b VALUES ('k', {})", &q);
  ASSERT_FALSE(rows.ok());
  check(rows.error());
  DropBucketOptions drop;
  drop.Timeout = 300ms;
  check((*cluster)->Buckets().DropBucket("b", &drop));
  EXPECT_TRUE(silent.contacted()) << "the connection was made";
  EXPECT_FALSE((*cluster)->Close());
}

}  // namespace
}  // namespace hdsdk
