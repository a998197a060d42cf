#include "hdcore/dql_query_component.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/text.h"
#include "hdcore/error_records.h"
#include "hdcore/errors.h"
#include "hdcore/http_test_support.h"
#include "hdcore/service_http.h"
#include "testing/fake_cluster.h"

namespace hdcore {
namespace {

using nlohmann::json;
using namespace testsupport;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

struct Outcome {
  std::shared_ptr<DQLRowReader> reader;
  base::Error err;
  std::vector<std::string> rows;
};

class DQLQueryTest : public FakeClusterSuite {
 protected:
  void SetUp() override {
    FakeClusterSuite::SetUp();
    auth_ = std::make_shared<FixedAuth>("Administrator", "password");
    mux_ = std::make_shared<HTTPMux>(nullptr, auth_, CircuitBreakerConfig{}, false);
    tracer_ = std::make_shared<TracerComponent>(nullptr, std::vector<uint8_t>{}, false, nullptr);
    http_ = HTTPComponent::New({}, mux_, tracer_, nullptr);
    dql_ = DQLQueryComponent::New(http_, tracer_, 2);
    Apply({});
  }
  void TearDown() override { http_->Close(); }

  // A configuration with the query service and the given capabilities.
  void Apply(std::vector<std::string> caps) {
    RouteConfig cfg;
    cfg.revID = ++rev_;
    cfg.dqlEpList = Plain({QueryAddr()});
    cfg.clusterCapabilitiesVer = {1};
    cfg.clusterCapabilities["dql"] = std::move(caps);
    mux_->OnNewRouteConfig(cfg);
    dql_->OnNewRouteConfig(cfg);
  }

  static void Canned(const std::string& contains, const json& rows) {
    ASSERT_EQ(cluster_->Control("/_fake/query/results",
                                json{{"contains", contains}, {"rows", rows}}.dump()),
              200);
  }
  static json Sent() { return json::parse(cluster_->Get("/_fake/query/requests")); }

  DQLQueryOptions Opts(const json& payload, milliseconds timeout = milliseconds(5000)) {
    DQLQueryOptions o;
    o.Payload = payload.dump();
    if (timeout.count() > 0) o.Deadline = Clock::now() + timeout;
    o.RetryStrategy = retry_;
    return o;
  }

  static void Finish(std::promise<Outcome>& p, std::shared_ptr<DQLRowReader> r, base::Error e) {
    Outcome o{r, e, {}};
    if (r) {
      while (auto row = r->NextRow()) o.rows.push_back(*row);
    }
    p.set_value(std::move(o));
  }

  Outcome Run(const DQLQueryOptions& opts, std::shared_ptr<PendingOp>* op = nullptr) {
    std::promise<Outcome> p;
    auto res = dql_->DQLQuery(opts, [&](auto r, auto e) { Finish(p, r, e); });
    if (!res.ok()) return Outcome{nullptr, res.error(), {}};
    if (op) *op = *res;
    return p.get_future().get();
  }

  Outcome RunPrepared(const DQLQueryOptions& opts) {
    std::promise<Outcome> p;
    dql_->PreparedDQLQuery(opts, [&](auto r, auto e) { Finish(p, r, e); });
    return p.get_future().get();
  }

  int64_t rev_ = 0;
  std::shared_ptr<const RetryStrategy> retry_ = std::make_shared<FixedRetry>(milliseconds(1));
  std::shared_ptr<FixedAuth> auth_;
  std::shared_ptr<HTTPMux> mux_;
  std::shared_ptr<TracerComponent> tracer_;
  std::shared_ptr<HTTPComponent> http_;
  std::shared_ptr<DQLQueryComponent> dql_;
};

TEST_F(DQLQueryTest, RowsThenMetadataAndTheTimeoutMember) {
  Canned("FROM awr", json::array({{{"n", 1}}, {{"n", 2}}}));
  Outcome o = Run(Opts({{"statement", "SELECT n FROM awr"},
                        {"client_context_id", "cc"},
                        {"big", 9007199254740993}}));
  ASSERT_FALSE(o.err) << o.err.Message();
  EXPECT_EQ(o.rows, (std::vector<std::string>{R"({"n": 1})", R"({"n": 2})"}));
  EXPECT_FALSE(o.reader->Err());
  json meta = json::parse(*o.reader->MetaData());
  EXPECT_EQ(meta["status"], "success");
  EXPECT_EQ(meta["clientContextID"], "cc");
  EXPECT_EQ(o.reader->Endpoint(), QueryAddr());
  json sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].contains("timeout"));
  EXPECT_TRUE(base::ParseDuration(sent[0]["timeout"].get<std::string>()).ok());
  EXPECT_EQ(sent[0]["big"].get<uint64_t>(), 9007199254740993u) << "integers stay exact";

  Outcome no_deadline = Run(Opts({{"statement", "SELECT 1"}}, milliseconds(0)));
  ASSERT_FALSE(no_deadline.err);
  EXPECT_FALSE(Sent()[1].contains("timeout"));
}

TEST_F(DQLQueryTest, AQueryOutlivesTheLastOwnerAndItsTaskEndsTheComponent) {
  Canned("FROM gone", json::array({{{"n", 1}}}));
  std::promise<Outcome> p;
  auto res = dql_->DQLQuery(Opts({{"statement", "SELECT n FROM gone"}}),
                            [&](auto r, auto e) { Finish(p, r, e); });
  ASSERT_TRUE(res.ok());
  std::weak_ptr<DQLQueryComponent> weak = dql_;
  dql_.reset();
  Outcome o = p.get_future().get();
  ASSERT_FALSE(o.err) << o.err.Message();
  EXPECT_EQ(o.rows, (std::vector<std::string>{R"({"n": 1})"}));
  for (int i = 0; i < 5000 && !weak.expired(); ++i) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_TRUE(weak.expired());
}

TEST_F(DQLQueryTest, PayloadMustBeAnObject) {
  for (const char* payload : {"[1]", "null", "not json", "\"s\""}) {
    DQLQueryOptions o;
    o.Payload = payload;
    bool called = false;
    auto res = dql_->DQLQuery(o, [&](auto, auto) { called = true; });
    ASSERT_FALSE(res.ok()) << payload;
    EXPECT_EQ(res.error().Message().rfind("expected a JSON payload: ", 0), 0u)
        << res.error().Message();
    EXPECT_NE(base::As<DQLError>(res.error()), nullptr);
    EXPECT_FALSE(called);
    Outcome prepared = RunPrepared(o);
    EXPECT_EQ(prepared.err.Message().rfind("expected a JSON payload: ", 0), 0u);
  }
  EXPECT_TRUE(Sent().empty());
}

TEST_F(DQLQueryTest, UseReplicaFollowsTheCapability) {
  const json payload = {{"statement", "SELECT 1"}, {"use_replica", "on"}};
  auto fresh = DQLQueryComponent::New(http_, tracer_);
  std::promise<Outcome> p;
  ASSERT_TRUE(fresh->DQLQuery(Opts(payload), [&](auto r, auto e) { Finish(p, r, e); }).ok())
      << "no configuration seen yet";
  EXPECT_FALSE(p.get_future().get().err);
  Apply({"readFromReplica"});
  EXPECT_FALSE(Run(Opts(payload)).err);
  Apply({});
  Outcome refused = Run(Opts(payload));
  ASSERT_TRUE(refused.err);
  EXPECT_TRUE(base::Is(refused.err, ErrFeatureNotAvailable));
  EXPECT_EQ(refused.err.Message().rfind("use replica is not supported by this cluster version", 0),
            0u);
}

TEST_F(DQLQueryTest, OnlyRetryableQueryErrorsAreRetried) {
  struct Case {
    json error;
    bool retried;
    const char* reason;
  } cases[] = {
      {{{"code", 12016}, {"msg", "index gone"}, {"retry", true}}, false, nullptr},
      {{{"code", 5000}, {"msg", "busy"}, {"retry", true}}, true, "QUERY_ERROR_RETRYABLE"},
      {{{"code", 5000}, {"msg", "queryport.indexNotFound"}, {"retry", false}},
       true,
       "QUERY_INDEX_NOT_FOUND"},
      {{{"code", 4000}, {"msg", "plain"}}, false, nullptr},
  };
  for (const Case& c : cases) {
    cluster_->Control("/_fake/reset", "{}");
    Script(json::array(
        {{{"status", 500}, {"errors", json::array({c.error})}}, {{"rows", json::array({1})}}}));
    std::shared_ptr<PendingOp> op;
    Outcome o = Run(Opts({{"statement", "SELECT 1"}}), &op);
    auto* req = dynamic_cast<HttpRequest*>(op.get());
    ASSERT_NE(req, nullptr);
    if (c.retried) {
      EXPECT_FALSE(o.err) << o.err.Message();
      EXPECT_EQ(Sent().size(), 2u);
      ASSERT_EQ(req->RetryReasons().size(), 1u);
      EXPECT_EQ(req->RetryReasons()[0].Description(), c.reason);
    } else {
      ASSERT_TRUE(o.err);
      const DQLError* rec = base::As<DQLError>(o.err);
      ASSERT_NE(rec, nullptr);
      EXPECT_EQ(rec->HTTPResponseCode, 500);
      EXPECT_EQ(rec->Statement, "SELECT 1");
      EXPECT_EQ(Sent().size(), 1u);
    }
  }
}

TEST_F(DQLQueryTest, UnreadableErrorBodyIsAQueryError) {
  ASSERT_EQ(cluster_->Control("/_fake/script", R"({"path": "/query/service", "method": "POST",
      "responses": [{"status": 503, "body": "<html>oops</html>"}]})"),
            200);
  Outcome o = Run(Opts({{"statement", "SELECT 1"}, {"client_context_id", "x"}}));
  const DQLError* rec = base::As<DQLError>(o.err);
  ASSERT_NE(rec, nullptr) << o.err.Message();
  EXPECT_EQ(rec->InnerError.Message(), "query error");
  EXPECT_TRUE(rec->Errors.empty());
  EXPECT_EQ(rec->HTTPResponseCode, 503);
  EXPECT_EQ(rec->ClientContextID, "x");
}

TEST_F(DQLQueryTest, DeadlineWhileRetryingGivesTheQueryTimeout) {
  retry_ = std::make_shared<FixedRetry>(milliseconds(200));
  Script(json::array(
      {{{"status", 500}, {"errors", json::array({{{"code", 5000}, {"retry", true}}})}}}));
  Outcome o = Run(Opts({{"statement", "SELECT 1"}}, milliseconds(50)));
  const DQLError* rec = base::As<DQLError>(o.err);
  ASSERT_NE(rec, nullptr) << o.err.Message();
  const TimeoutError* t = base::As<TimeoutError>(o.err);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->OperationID, "DQLQuery");
  EXPECT_EQ(t->RetryAttempts, 1u);
  EXPECT_TRUE(base::Is(o.err, ErrUnambiguousTimeout));
}

TEST_F(DQLQueryTest, TransportFailureIsWrappedAndCancelIsNot) {
  Script(json::array({{{"stall", 2}}}));
  std::promise<Outcome> p;
  auto op =
      dql_->DQLQuery(Opts({{"statement", "SELECT 1"}}), [&](auto r, auto e) { Finish(p, r, e); });
  ASSERT_TRUE(op.ok());
  std::this_thread::sleep_for(milliseconds(50));
  (*op)->Cancel();
  Outcome o = p.get_future().get();
  EXPECT_TRUE(base::Is(o.err, ErrRequestCanceled)) << o.err.Message();
  EXPECT_EQ(base::As<DQLError>(o.err), nullptr);

  Script(json::array({{{"stall", 2}}}));
  Outcome timed = Run(Opts({{"statement", "SELECT 1"}}, milliseconds(100)));
  const DQLError* rec = base::As<DQLError>(timed.err);
  ASSERT_NE(rec, nullptr) << timed.err.Message();
  EXPECT_EQ(base::As<TimeoutError>(timed.err)->OperationID, "http");
}

TEST_F(DQLQueryTest, CancelMidStreamEndsTheRows) {
  json rows = json::array();
  for (int i = 0; i < 10; ++i) rows.push_back({{"i", i}});
  Script(json::array({{{"rows", rows}, {"pause", 0.2}}}));
  std::promise<std::shared_ptr<DQLRowReader>> p;
  auto op = dql_->DQLQuery(Opts({{"statement", "SELECT 1"}}, milliseconds(0)),
                           [&](auto r, auto) { p.set_value(r); });
  ASSERT_TRUE(op.ok());
  std::shared_ptr<DQLRowReader> reader = p.get_future().get();
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->NextRow());
  (*op)->Cancel();
  int more = 0;
  while (reader->NextRow()) ++more;
  EXPECT_LT(more, 9);
  EXPECT_TRUE(base::Is(reader->Err(), base::kCanceled)) << reader->Err().Message();
  EXPECT_FALSE(reader->MetaData().ok());
}

// A service that stops in the middle of a row and keeps the connection open:
// the deadline covers the whole stream, and without one the idle limit ends
// it, each as a timeout.
TEST_F(DQLQueryTest, AStreamThatStallsMidRowEndsAsATimeout) {
  auto bounded = DQLQueryComponent::New(std::make_shared<ServiceHTTP>(http_, mux_), tracer_, 2);
  auto idle_dql = DQLQueryComponent::New(
      std::make_shared<ServiceHTTP>(http_, mux_, milliseconds(300)), tracer_, 2);
  struct Case {
    const char* name;
    std::shared_ptr<DQLQueryComponent> dql;
    milliseconds timeout;
    const char* says;
  };
  const Case cases[] = {
      {"deadline", bounded, milliseconds(500), "deadline passed while reading the stream"},
      {"idle limit", idle_dql, milliseconds(0), "stream stalled: no data for 300ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script(json::array({{{"rows", json::array({{{"i", 1}}, {{"i", 2}}})}, {"pause", 20}}}));
    const Clock::time_point start = Clock::now();
    std::promise<Outcome> p;
    auto op = c.dql->DQLQuery(Opts({{"statement", "SELECT i"}}, c.timeout),
                              [&](auto r, auto e) { Finish(p, r, e); });
    ASSERT_TRUE(op.ok());
    Outcome o = p.get_future().get();
    ASSERT_FALSE(o.err) << o.err.Message();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(o.rows.empty());
    base::Error err = o.reader->Err();
    EXPECT_TRUE(base::Is(err, ErrTimeout)) << err.Message();
    EXPECT_NE(err.Message().find(c.says), std::string::npos) << err.Message();
    ASSERT_NE(base::As<TimeoutError>(err), nullptr) << err.Message();
    EXPECT_EQ(base::As<TimeoutError>(err)->OperationID, "http");
    EXPECT_FALSE(o.reader->MetaData().ok());
  }
}

TEST_F(DQLQueryTest, ErrorsAfterTheRowsOfASuccessfulAnswer) {
  Script(json::array({{{"rows", json::array()},
                       {"errors", json::array({{{"code", 12004}, {"msg", "no index"}}})}}}));
  Outcome o = Run(Opts({{"statement", "SELECT 1"}}));
  ASSERT_FALSE(o.err);
  base::Error err = o.reader->Err();
  EXPECT_TRUE(base::Is(err, ErrIndexNotFound)) << err.Message();
}

TEST_F(DQLQueryTest, AStatusOtherThanSuccessWithoutErrorsIsAQueryError) {
  for (const char* status : {"fatal", "timeout", "stopped", "errors"}) {
    SCOPED_TRACE(status);
    Script(json::array({{{"rows", json::array({{{"n", 1}}})}, {"meta", {{"status", status}}}}}));
    Outcome o = Run(Opts({{"statement", "SELECT n"}}));
    ASSERT_FALSE(o.err) << o.err.Message();
    EXPECT_EQ(o.rows.size(), 1u);
    base::Error err = o.reader->Err();
    const DQLError* rec = base::As<DQLError>(err);
    ASSERT_NE(rec, nullptr) << err.Message();
    EXPECT_EQ(rec->Statement, "SELECT n");
    EXPECT_NE(err.Message().find(std::string("\"") + status + "\""), std::string::npos)
        << err.Message();
  }
  Script(json::array({{{"rows", json::array()}, {"meta", {{"status", "success"}}}}}));
  Outcome ok = Run(Opts({{"statement", "SELECT n"}}));
  ASSERT_FALSE(ok.err);
  EXPECT_FALSE(ok.reader->Err()) << ok.reader->Err().Message();
}

TEST_F(DQLQueryTest, OlderPreparedFormPreparesThenExecutesByName) {
  Canned("FROM t", json::array({{{"v", 1}}}));
  const json payload = {{"statement", "SELECT v FROM t"}, {"query_context", "default:b.s"}};
  Outcome first = RunPrepared(Opts(payload));
  ASSERT_FALSE(first.err) << first.err.Message();
  EXPECT_EQ(first.rows, std::vector<std::string>{R"({"v": 1})"});
  json sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["statement"], "PREPARE SELECT v FROM t");
  EXPECT_FALSE(sent[0].contains("auto_execute"));
  EXPECT_FALSE(sent[1].contains("statement"));
  ASSERT_TRUE(sent[1].contains("prepared"));
  EXPECT_EQ(sent[1]["encoded_plan"], "plan-" + sent[1]["prepared"].get<std::string>());

  Outcome second = RunPrepared(Opts(payload));
  ASSERT_FALSE(second.err);
  EXPECT_EQ(second.rows, first.rows);
  sent = Sent();
  ASSERT_EQ(sent.size(), 3u) << "from the cache";
  EXPECT_EQ(sent[2]["prepared"], sent[1]["prepared"]);
  EXPECT_TRUE(sent[2].contains("encoded_plan"));

  json other = payload;
  other["query_context"] = "default:b.other";
  ASSERT_FALSE(RunPrepared(Opts(other)).err);
  EXPECT_EQ(Sent()[3]["statement"], "PREPARE SELECT v FROM t");
}

TEST_F(DQLQueryTest, EnhancedFormPreparesAndExecutesInOneRequest) {
  Apply({"enhancedPreparedStatements"});
  Canned("FROM t", json::array({{{"v", 2}}}));
  const json payload = {{"statement", "SELECT v FROM t"}};
  Outcome first = RunPrepared(Opts(payload));
  ASSERT_FALSE(first.err) << first.err.Message();
  EXPECT_EQ(first.rows, std::vector<std::string>{R"({"v": 2})"});
  json sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["statement"], "PREPARE SELECT v FROM t");
  EXPECT_EQ(sent[0]["auto_execute"], true);
  EXPECT_EQ(dql_->plan_cache().Size(), 1u);

  Outcome second = RunPrepared(Opts(payload));
  ASSERT_FALSE(second.err);
  EXPECT_EQ(second.rows, first.rows);
  sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[1].contains("prepared"));
  EXPECT_FALSE(sent[1].contains("encoded_plan"));
  EXPECT_FALSE(sent[1].contains("statement"));
}

TEST_F(DQLQueryTest, EnhancedAnswerWithoutANameStillDeliversRows) {
  Apply({"enhancedPreparedStatements"});
  Script(json::array({{{"rows", json::array({{{"x", 1}}})}}}));
  Outcome o = RunPrepared(Opts({{"statement", "SELECT x"}}));
  ASSERT_FALSE(o.err);
  EXPECT_EQ(o.rows.size(), 1u);
  EXPECT_EQ(dql_->plan_cache().Size(), 0u);
}

TEST_F(DQLQueryTest, AGonePlanIsEvictedAndPreparedAgain) {
  Canned("FROM t", json::array({{{"v", 3}}}));
  const json payload = {{"statement", "SELECT v FROM t"}};
  ASSERT_FALSE(RunPrepared(Opts(payload)).err);
  ASSERT_EQ(dql_->plan_cache().Size(), 1u);
  const json gone = {{"status", 404},
                     {"errors", json::array({{{"code", 4050}, {"msg", "plan gone"}}})}};
  Script(json::array({gone}));
  Outcome again = RunPrepared(Opts(payload));
  ASSERT_FALSE(again.err) << again.err.Message();
  EXPECT_EQ(again.rows, std::vector<std::string>{R"({"v": 3})"});
  json sent = Sent();
  ASSERT_EQ(sent.size(), 5u);  // by name (gone), PREPARE, by name
  EXPECT_EQ(sent[3]["statement"], "PREPARE SELECT v FROM t");

  // A strategy that grants nothing: the failure itself, and no plan kept.
  retry_ = std::make_shared<FailFastRetryStrategy>();
  Script(json::array({gone}));
  Outcome refused = RunPrepared(Opts(payload));
  ASSERT_TRUE(refused.err);
  EXPECT_TRUE(base::Is(refused.err, ErrPreparedStatementFailure)) << refused.err.Message();
  EXPECT_EQ(dql_->plan_cache().Size(), 0u);
}

TEST_F(DQLQueryTest, OlderPrepareAnswerWithoutRows) {
  Script(json::array(
      {{{"rows", json::array()}, {"errors", json::array({{{"code", 3000}, {"msg", "syntax"}}})}},
       {{"rows", json::array()}}}));
  Outcome o = RunPrepared(Opts({{"statement", "SELEC 1"}}));
  EXPECT_TRUE(base::Is(o.err, ErrParsingFailure)) << o.err.Message();
  Outcome empty = RunPrepared(Opts({{"statement", "SELEC 1"}}));
  EXPECT_TRUE(base::Is(empty.err, ErrClientInternal)) << empty.err.Message();
  EXPECT_EQ(base::As<DQLError>(empty.err)->Statement, "SELEC 1");
}

TEST_F(DQLQueryTest, FirstEnhancedAnnouncementEmptiesTheCache) {
  Canned("FROM t", json::array({1}));
  ASSERT_FALSE(RunPrepared(Opts({{"statement", "SELECT 1 FROM t"}})).err);
  ASSERT_EQ(dql_->plan_cache().Size(), 1u);
  Apply({"enhancedPreparedStatements"});
  EXPECT_EQ(dql_->plan_cache().Size(), 0u);
  ASSERT_FALSE(RunPrepared(Opts({{"statement", "SELECT 1 FROM t"}})).err);
  Apply({});
  EXPECT_EQ(dql_->plan_cache().Size(), 1u) << "a later configuration changes nothing";
}

TEST_F(DQLQueryTest, OlderPrepareAnswerIsClosedBeforeTheExecution) {
  // One connection per host: an unclosed PREPARE answer would hold it and
  // the execution would wait until its deadline.
  HTTPComponent::Options one;
  one.Client.MaxConnsPerHost = 1;
  http_ = HTTPComponent::New(one, mux_, tracer_, nullptr);
  dql_ = DQLQueryComponent::New(http_, tracer_);
  Apply({});
  json prepare_rows = json::array({{{"name", "p1"}, {"encoded_plan", "e1"}}});
  for (int i = 0; i < 5; ++i) prepare_rows.push_back({{"more", i}});
  Script(json::array({{{"rows", prepare_rows}, {"pause", 0.05}}, {{"rows", json::array({7})}}}));
  Outcome o = RunPrepared(Opts({{"statement", "SELECT 7"}}, milliseconds(3000)));
  ASSERT_FALSE(o.err) << o.err.Message();
  EXPECT_EQ(o.rows, std::vector<std::string>{"7"});
  json sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["prepared"], "p1");
  EXPECT_EQ(sent[1]["encoded_plan"], "e1");
}

TEST(DQLQueryCacheTest, BoundedAndOldestGoesFirst) {
  DQLQueryCache cache(2);
  cache.Put("a", "", {"na", ""});
  cache.Put("b", "", {"nb", ""});
  cache.Put("a", "", {"na2", ""});  // a replacement keeps its place
  cache.Put("c", "", {"nc", ""});
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_FALSE(cache.Get("a", ""));
  EXPECT_EQ(cache.Get("b", "")->name, "nb");
  cache.Delete("b", "");
  cache.Put("b", "", {"nb2", ""});
  cache.Put("d", "", {"nd", ""});
  EXPECT_FALSE(cache.Get("c", "")) << "c was stored before the new b";
  EXPECT_EQ(cache.Get("b", "")->name, "nb2");
  EXPECT_EQ(cache.Get("d", "")->name, "nd");
  EXPECT_FALSE(cache.Get("d", "ctx")) << "the query context is part of the key";
  for (int i = 0; i < 100; ++i) {
    cache.Put("x", "", {"x", ""});
    cache.Delete("x", "");
  }
  EXPECT_LE(cache.Size(), 2u);
  EXPECT_FALSE(cache.Get("x", ""));
  cache.Invalidate();
  EXPECT_EQ(cache.Size(), 0u);
}

}  // namespace
}  // namespace hdcore
