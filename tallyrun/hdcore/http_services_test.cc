#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/text.h"
#include "hdcore/analytics_query_component.h"
#include "hdcore/error_records.h"
#include "hdcore/errors.h"
#include "hdcore/http_test_support.h"
#include "hdcore/search_query_component.h"
#include "hdcore/service_http.h"
#include "hdcore/view_query_component.h"
#include "testing/fake_cluster.h"

namespace hdcore {
namespace {

using nlohmann::json;
using namespace testsupport;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

class NoWatchers : public ConfigManager {
 public:
  void AddConfigWatcher(RouteConfigWatcher*) override {}
  void RemoveConfigWatcher(RouteConfigWatcher*) override {}
};

struct Outcome {
  base::Error err;
  std::vector<std::string> rows;
  std::string meta;
  base::Error reader_err;
};

// Collects what a component's callback hands over: the error or every row,
// then the metadata and the reader's own error.
template <typename Reader>
struct Collect {
  std::promise<Outcome> done;
  void operator()(std::shared_ptr<Reader> r, base::Error e) {
    Outcome o{e, {}, {}, {}};
    if (r) {
      while (auto row = r->NextRow()) o.rows.push_back(*row);
      base::Result<std::string> meta = r->MetaData();
      if (meta.ok()) o.meta = *meta;
      o.reader_err = r->Err();
    }
    done.set_value(std::move(o));
  }
};

class HTTPServicesTest : public FakeClusterSuite {
 protected:
  void SetUp() override {
    FakeClusterSuite::SetUp();
    auth_ = std::make_shared<FixedAuth>("Administrator", "password");
    mux_ = std::make_shared<HTTPMux>(nullptr, auth_, CircuitBreakerConfig{}, false);
    tracer_ = std::make_shared<TracerComponent>(nullptr, std::vector<uint8_t>{}, false, nullptr);
    http_ = HTTPComponent::New({}, mux_, tracer_, nullptr);
    analytics_ = AnalyticsQueryComponent::New(http_, tracer_);
    search_ = SearchQueryComponent::New(&watchers_, http_, tracer_);
    views_ = ViewQueryComponent::New(http_, tracer_);
    RouteConfig cfg;
    cfg.revID = 1;
    cfg.hdasEpList = Plain({Addr(cluster_->analytics_port())});
    cfg.ftsEpList = Plain({Addr(cluster_->search_port())});
    cfg.name = "default";  // views requests carry it in their path
    cfg.capiEpList = Plain({Addr(cluster_->views_port())});
    mux_->OnNewRouteConfig(cfg);
  }
  void TearDown() override { http_->Close(); }

  static std::string Addr(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }
  static void Script(const std::string& service, const json& responses) {
    ASSERT_EQ(cluster_->Control("/_fake/services/" + service + "/script",
                                json{{"responses", responses}}.dump()),
              200);
  }
  static json Sent(const std::string& service) {
    return json::parse(cluster_->Get("/_fake/services/" + service + "/requests"));
  }

  // The component's attempts: each carries a fresh client id in its user
  // agent; the transport may resend one on a fresh connection.
  static size_t Attempts(const json& sent) {
    std::set<std::string> ids;
    for (const json& r : sent) ids.insert(r["headers"]["User-Agent"].get<std::string>());
    return ids.size();
  }

  template <typename Opts>
  void Prepare(Opts& o, milliseconds timeout, milliseconds retry_after = milliseconds(1)) {
    if (timeout.count() > 0) o.Deadline = Clock::now() + timeout;
    o.RetryStrategy = std::make_shared<FixedRetry>(retry_after);
  }

  Outcome Analytics(const json& payload, int priority = 0,
                    milliseconds timeout = milliseconds(5000),
                    milliseconds retry_after = milliseconds(1)) {
    AnalyticsQueryOptions o;
    o.Payload = payload.dump();
    o.Priority = priority;
    Prepare(o, timeout, retry_after);
    Collect<AnalyticsRowReader> c;
    auto res = analytics_->AnalyticsQuery(o, std::ref(c));
    if (!res.ok()) return Outcome{res.error(), {}, {}, {}};
    return c.done.get_future().get();
  }

  base::Result<Outcome> Search(SearchQueryOptions o, milliseconds timeout = milliseconds(5000)) {
    Prepare(o, timeout);
    Collect<SearchRowReader> c;
    auto res = search_->SearchQuery(o, std::ref(c));
    if (!res.ok()) return res.error();
    return c.done.get_future().get();
  }

  Outcome View(ViewQueryOptions o) {
    Prepare(o, milliseconds(5000));
    Collect<ViewQueryRowReader> c;
    views_->ViewQuery(o, std::ref(c));
    return c.done.get_future().get();
  }

  NoWatchers watchers_;
  std::shared_ptr<FixedAuth> auth_;
  std::shared_ptr<HTTPMux> mux_;
  std::shared_ptr<TracerComponent> tracer_;
  std::shared_ptr<HTTPComponent> http_;
  std::shared_ptr<AnalyticsQueryComponent> analytics_;
  std::shared_ptr<SearchQueryComponent> search_;
  std::shared_ptr<ViewQueryComponent> views_;
};

TEST_F(HTTPServicesTest, AnalyticsStreamsRowsAndSendsThePriorityHeader) {
  Script("analytics", json::array({{{"rows", {{{"n", 1}}, {{"n", 2}}}}}, json::object()}));
  Outcome o = Analytics({{"statement", "SELECT n"}, {"client_context_id", "cc"}}, -1);
  ASSERT_FALSE(o.err) << o.err.Message();
  EXPECT_EQ(o.rows, (std::vector<std::string>{R"({"n": 1})", R"({"n": 2})"}));
  EXPECT_FALSE(o.reader_err);
  EXPECT_EQ(json::parse(o.meta)["status"], "success");
  Outcome no_deadline = Analytics({{"statement", "SELECT 1"}}, 0, milliseconds(0));
  ASSERT_FALSE(no_deadline.err) << no_deadline.err.Message();

  json sent = Sent("analytics");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["method"], "POST");
  EXPECT_EQ(sent[0]["path"], "/query/service");
  EXPECT_EQ(sent[0]["headers"]["Analytics-Priority"], "-1");
  EXPECT_EQ(sent[0]["body"]["statement"], "SELECT n");
  EXPECT_TRUE(base::ParseDuration(sent[0]["body"]["timeout"].get<std::string>()).ok());
  EXPECT_EQ(sent[1]["headers"]["Analytics-Priority"], "0") << "sent also for priority 0";
  EXPECT_FALSE(sent[1]["body"].contains("timeout"));

  Outcome refused = Analytics(json::array({1}));
  EXPECT_NE(refused.err.Message().find("expected a JSON payload"), std::string::npos);
  EXPECT_NE(base::As<AnalyticsError>(refused.err), nullptr);
}

TEST_F(HTTPServicesTest, AnalyticsRetriesOnlyTemporaryCodes) {
  struct Case {
    uint32_t code;
    size_t attempts;
    const base::Error* value;  // of the failure; none when retried to success
  };
  const std::vector<Case> cases = {
      {23000, 2, nullptr},
      {23003, 2, nullptr},
      {23007, 2, nullptr},
      {24000, 1, &ErrParsingFailure},
      {25000, 1, &ErrInternalServerFailure},
  };
  for (const Case& c : cases) {
    cluster_->Control("/_fake/reset", "{}");
    Script(
        "analytics",
        json::array({{{"status", 503}, {"meta", {{"errors", {{{"code", c.code}, {"msg", "x"}}}}}}},
                     {{"rows", {1}}}}));
    Outcome o = Analytics({{"statement", "SELECT 1"}});
    EXPECT_EQ(Sent("analytics").size(), c.attempts) << c.code;
    if (!c.value) {
      EXPECT_FALSE(o.err) << c.code << ": " << o.err.Message();
      continue;
    }
    ASSERT_TRUE(base::Is(o.err, *c.value)) << c.code << ": " << o.err.Message();
    const AnalyticsError* rec = base::As<AnalyticsError>(o.err);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->HTTPResponseCode, 503);
    ASSERT_EQ(rec->Errors.size(), 1u);
    EXPECT_EQ(rec->Errors[0].Code, c.code);
    EXPECT_EQ(rec->Statement, "SELECT 1");
  }
}

TEST_F(HTTPServicesTest, AnalyticsDeadlineDuringTheRetryWaitIsATimeout) {
  const json temporary = {{"status", 503}, {"meta", {{"errors", {{{"code", 23007}}}}}}};
  Script("analytics", json::array({temporary}));
  Outcome o = Analytics({{"statement", "S"}, {"client_context_id", "id-1"}}, 0, milliseconds(300),
                        milliseconds(5000));
  const TimeoutError* t = base::As<TimeoutError>(o.err);
  ASSERT_NE(t, nullptr) << o.err.Message();
  EXPECT_EQ(t->OperationID, "http");
  EXPECT_EQ(t->Opaque, "id-1");
  EXPECT_TRUE(base::Is(o.err, ErrUnambiguousTimeout));
  EXPECT_NE(base::As<AnalyticsError>(o.err), nullptr);

  // Without a deadline a granted retry has nothing to wait within.
  Script("analytics", json::array({temporary}));
  const auto start = Clock::now();
  Outcome none = Analytics({{"statement", "S"}}, 0, milliseconds(0), milliseconds(5000));
  ASSERT_NE(base::As<TimeoutError>(none.err), nullptr) << none.err.Message();
  EXPECT_EQ(base::As<TimeoutError>(none.err)->OperationID, "http");
  EXPECT_LT(Clock::now() - start, milliseconds(3000));
}

TEST_F(HTTPServicesTest, AnalyticsCancelAndMetadataErrors) {
  Script("analytics", json::array({{{"delay", 3}}}));
  AnalyticsQueryOptions o;
  o.Payload = R"({"statement": "S"})";
  Collect<AnalyticsRowReader> c;
  auto op = analytics_->AnalyticsQuery(o, std::ref(c));
  ASSERT_TRUE(op.ok());
  std::this_thread::sleep_for(milliseconds(100));
  (*op)->Cancel();
  Outcome canceled = c.done.get_future().get();
  EXPECT_TRUE(base::Is(canceled.err, ErrRequestCanceled)) << canceled.err.Message();
  EXPECT_EQ(base::As<AnalyticsError>(canceled.err), nullptr) << "not wrapped";

  Script(
      "analytics",
      json::array({{{"rows", {1}}, {"meta", {{"errors", {{{"code", 24045}, {"msg", "gone"}}}}}}}}));
  Outcome partial = Analytics({{"statement", "S"}});
  ASSERT_FALSE(partial.err);
  EXPECT_TRUE(base::Is(partial.reader_err, ErrDatasetNotFound)) << partial.reader_err.Message();
}

TEST(ParseAnalyticsErrorTest, MapsTheFirstCode) {
  struct Case {
    uint32_t code;
    const base::Error* value;
  };
  const std::vector<Case> cases = {
      {23000, &ErrTemporaryFailure},      {23003, &ErrTemporaryFailure},
      {23007, &ErrJobQueueFull},          {24000, &ErrParsingFailure},
      {24006, &ErrLinkNotFound},          {24025, &ErrDatasetNotFound},
      {24044, &ErrDatasetNotFound},       {24045, &ErrDatasetNotFound},
      {24034, &ErrDataverseNotFound},     {24039, &ErrDataverseExists},
      {24040, &ErrDatasetExists},         {24047, &ErrIndexNotFound},
      {24048, &ErrIndexExists},           {24999, &ErrCompilationFailure},
      {20001, &ErrAuthenticationFailure}, {25000, &ErrInternalServerFailure},
      {25999, &ErrInternalServerFailure}, {23001, nullptr},
  };
  for (const Case& c : cases) {
    const std::string errors =
        R"([{"code":)" + std::to_string(c.code) + R"(,"msg":"m"},{"code":1}])";
    ParsedAnalyticsError p = ParseAnalyticsError(R"({"Errors":)" + errors + "}");
    ASSERT_EQ(p.Errors.size(), 2u) << c.code;
    EXPECT_EQ(p.Errors[0].Message, "m");
    if (c.value) {
      EXPECT_TRUE(base::Is(p.Err, *c.value)) << c.code << ": " << p.Err.Message();
      EXPECT_EQ(p.ErrorText, "");
    } else {
      EXPECT_FALSE(p.Err) << c.code;
      EXPECT_EQ(p.ErrorText, errors);
    }
  }
  ParsedAnalyticsError junk = ParseAnalyticsError("not json");
  EXPECT_FALSE(junk.Err);
  EXPECT_TRUE(junk.Errors.empty());
  EXPECT_EQ(junk.ErrorText, "");
  EXPECT_TRUE(ParseAnalyticsError(R"({"status": "success"})").Errors.empty());
}

TEST_F(HTTPServicesTest, SearchPathsEscapeNamesAndTheTimeoutGoesIntoCtl) {
  SearchQueryOptions o;
  o.IndexName = "idx/a b?%";
  o.Payload = R"({"query": {"match": "x"}, "ctl": {"consistency": {"level": ""}}})";
  Script("search", json::array({{{"rows", {{{"id", "d1"}}, {{"id", "d2"}}}}}}));
  base::Result<Outcome> unscoped = Search(o);
  ASSERT_TRUE(unscoped.ok()) << unscoped.error().Message();
  ASSERT_FALSE(unscoped->err) << unscoped->err.Message();
  EXPECT_EQ(unscoped->rows, (std::vector<std::string>{R"({"id": "d1"})", R"({"id": "d2"})"}));
  EXPECT_EQ(json::parse(unscoped->meta)["total_hits"], 2);

  o.BucketName = "b/1";
  base::Result<Outcome> bucket_only = Search(o);
  ASSERT_TRUE(bucket_only.ok());
  o.ScopeName = "s 1";
  base::Result<Outcome> scoped = Search(o);
  ASSERT_TRUE(scoped.ok()) << "undetermined capabilities let a scoped request through";

  json sent = Sent("search");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["path"], "/api/index/idx%2Fa%20b%3F%25/query");
  EXPECT_EQ(sent[0]["names"], (json{{"index", "idx/a b?%"}}));
  EXPECT_EQ(sent[1]["names"], (json{{"index", "idx/a b?%"}})) << "no scope: unscoped path";
  EXPECT_EQ(sent[2]["path"], "/api/bucket/b%2F1/scope/s%201/index/idx%2Fa%20b%3F%25/query");
  EXPECT_EQ(sent[2]["names"], (json{{"bucket", "b/1"}, {"scope", "s 1"}, {"index", "idx/a b?%"}}));
  const json& ctl = sent[0]["body"]["ctl"];
  EXPECT_EQ(ctl["consistency"]["level"], "");
  ASSERT_TRUE(ctl["timeout"].is_number_integer());
  EXPECT_GT(ctl["timeout"].get<int>(), 4000);
  EXPECT_LE(ctl["timeout"].get<int>(), 5000);
}

TEST_F(HTTPServicesTest, SearchRetriesTooManyRequestsUnlessAQuotaIsNamed) {
  Script("search", json::array({{{"status", 429}, {"body", {{"error", "busy, try later"}}}}, {}}));
  SearchQueryOptions o;
  o.IndexName = "i";
  o.Payload = R"({"query": {"match_none": null}})";
  base::Result<Outcome> retried = Search(o);
  ASSERT_TRUE(retried.ok());
  EXPECT_FALSE(retried->err) << retried->err.Message();
  EXPECT_EQ(Attempts(Sent("search")), 2u);

  struct Case {
    int status;
    std::string text;
    const base::Error* value;  // none: "search error"
  };
  const std::vector<Case> cases = {
      {429, "num_queries_per_min exceeded", &ErrRateLimitedFailure},
      {429, "egress_mib_per_min", &ErrRateLimitedFailure},
      {400, "rest_index: index not found", &ErrIndexNotFound},
      {400, "bad query", nullptr},
      {500, "oops", &ErrInternalServerFailure},
      {401, "", &ErrAuthenticationFailure},
      {403, "", &ErrAuthenticationFailure},
  };
  for (const Case& c : cases) {
    cluster_->Control("/_fake/reset", "{}");
    Script("search", json::array({{{"status", c.status}, {"body", {{"error", c.text}}}}, {}}));
    base::Result<Outcome> r = Search(o);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(Attempts(Sent("search")), 1u) << c.text;
    const SearchError* rec = base::As<SearchError>(r->err);
    ASSERT_NE(rec, nullptr) << c.text;
    EXPECT_EQ(rec->HTTPResponseCode, c.status);
    EXPECT_EQ(rec->ErrorText, c.text);
    EXPECT_EQ(rec->IndexName, "i");
    EXPECT_EQ(json::parse(rec->Query), (json{{"match_none", nullptr}}));
    if (c.value) {
      EXPECT_TRUE(base::Is(r->err, *c.value)) << c.text << ": " << r->err.Message();
    } else {
      EXPECT_EQ(rec->InnerError.Message(), "search error");
    }
  }
}

TEST_F(HTTPServicesTest, SearchRefusalsBeforeDispatch) {
  SearchQueryOptions o;
  o.IndexName = "i";
  o.Payload = "[1]";
  EXPECT_NE(Search(o).error().Message().find("expected a JSON payload"), std::string::npos);
  o.Payload = R"({"ctl": 5})";
  base::Error ctl = Search(o).error();
  EXPECT_NE(ctl.Message().find("expected ctl to be a map"), std::string::npos);
  EXPECT_TRUE(base::Is(ctl, ErrInvalidArgument));

  RouteConfig none;  // no cluster capabilities: both unsupported
  search_->OnNewRouteConfig(none);
  o.Payload = R"({"knn": []})";
  base::Error knn = Search(o).error();
  EXPECT_TRUE(base::Is(knn, ErrFeatureNotAvailable));
  EXPECT_NE(knn.Message().find("vector search is not supported"), std::string::npos);
  o.Payload = "{}";
  o.BucketName = "b";
  o.ScopeName = "s";
  EXPECT_TRUE(base::Is(Search(o).error(), ErrFeatureNotAvailable));
  EXPECT_TRUE(Sent("search").empty());

  // A granted retry without a deadline ends at once.
  o.BucketName.clear();
  Script("search", json::array({{{"status", 429}, {"body", {{"error", "busy"}}}}}));
  base::Result<Outcome> timed = Search(o, milliseconds(0));
  ASSERT_TRUE(timed.ok());
  const TimeoutError* t = base::As<TimeoutError>(timed->err);
  ASSERT_NE(t, nullptr) << timed->err.Message();
  EXPECT_EQ(t->OperationID, "SearchQuery");
  EXPECT_NE(base::As<SearchError>(timed->err), nullptr);
}

TEST_F(HTTPServicesTest, ViewNamesAreEscapedAsPathSegments) {
  const std::vector<std::string> names = {"dev_ddoc", "a/b",        "what?x=1",
                                          "100%",     "with space", "../up"};
  for (const std::string& name : names) {
    cluster_->Control("/_fake/reset", "{}");
    ViewQueryOptions o;
    o.DesignDocumentName = name;
    o.ViewType = "_view";
    o.ViewName = name + "-view";
    o.Options = {{"stale", {"false"}}, {"key", {"[\"a&b\"]"}}, {"reduce", {"false"}}};
    Outcome out = View(o);
    ASSERT_FALSE(out.err) << name << ": " << out.err.Message();
    json sent = Sent("views");
    ASSERT_EQ(sent.size(), 1u) << name;
    EXPECT_EQ(sent[0]["method"], "GET");
    EXPECT_EQ(sent[0]["names"]["bucket"], "default");
    EXPECT_EQ(sent[0]["names"]["ddoc"], name);
    EXPECT_EQ(sent[0]["names"]["type"], "_view");
    EXPECT_EQ(sent[0]["names"]["view"], name + "-view");
    EXPECT_EQ(sent[0]["query"], "key=%5B%22a%26b%22%5D&reduce=false&stale=false");
  }
  ViewQueryOptions empty;
  empty.DesignDocumentName = "d";
  empty.ViewType = "_view";
  empty.ViewName = "v";
  EXPECT_EQ(ViewQueryPath(empty), "/_design/d/_view/v?");
}

TEST_F(HTTPServicesTest, ViewRowsAndErrors) {
  ViewQueryOptions o;
  o.DesignDocumentName = "d";
  o.ViewType = "_view";
  o.ViewName = "v";
  Script("views", json::array({{{"rows", {{{"id", "k1"}, {"key", {1, 2}}, {"value", nullptr}}}}}}));
  Outcome ok = View(o);
  ASSERT_FALSE(ok.err) << ok.err.Message();
  ASSERT_EQ(ok.rows.size(), 1u);
  EXPECT_EQ(json::parse(ok.rows[0])["key"], json({1, 2}));
  EXPECT_EQ(json::parse(ok.meta)["total_rows"], 1);

  struct Case {
    int status;
    json body;
    const base::Error* value;  // none: "view error"
    size_t descriptions;
  };
  const std::vector<Case> cases = {
      {500, json::array({"error: not_found, missing"}), &ErrViewNotFound, 1},
      {400, "not json at all", nullptr, 0},
      {404, "", &ErrViewNotFound, 0},
      {401, "", &ErrAuthenticationFailure, 0},
      {500, {{"node1", "crashed"}, {"node2", "timeout"}}, nullptr, 2},
  };
  for (const Case& c : cases) {
    Script("views", json::array({{{"status", c.status}, {"body", c.body}}}));
    Outcome o2 = View(o);
    const ViewError* rec = base::As<ViewError>(o2.err);
    ASSERT_NE(rec, nullptr) << c.body.dump();
    EXPECT_EQ(rec->HTTPResponseCode, c.status);
    EXPECT_EQ(rec->DesignDocumentName, "d");
    EXPECT_EQ(rec->ViewName, "v");
    EXPECT_EQ(rec->Errors.size(), c.descriptions) << c.body.dump();
    if (c.value) {
      EXPECT_TRUE(base::Is(o2.err, *c.value)) << o2.err.Message();
      EXPECT_EQ(rec->ErrorText, "");
    } else {
      EXPECT_EQ(rec->InnerError.Message(), "view error");
      EXPECT_EQ(rec->ErrorText, c.body.is_string() ? c.body.get<std::string>() : c.body.dump());
    }
  }
}

// A stream that stops in the middle of a row and keeps its connection open
// ends at the idle limit as a timeout that says it stalled.
TEST_F(HTTPServicesTest, StreamsThatStallMidRowEndAtTheIdleLimit) {
  auto bounded = std::make_shared<ServiceHTTP>(http_, mux_, milliseconds(300));
  analytics_ = AnalyticsQueryComponent::New(bounded, tracer_);
  search_ = SearchQueryComponent::New(&watchers_, bounded, tracer_);
  views_ = ViewQueryComponent::New(bounded, tracer_);
  const json stalling = json::array({{{"rows", {{{"id", "a"}}, {{"id", "b"}}}}, {"pause", 20}}});
  SearchQueryOptions search;
  search.IndexName = "idx";
  search.Payload = R"({"query": {"match": "x"}})";
  ViewQueryOptions view;
  view.DesignDocumentName = "d";
  view.ViewType = "_view";
  view.ViewName = "v";
  const std::vector<std::pair<std::string, std::function<Outcome()>>> cases = {
      {"analytics",
       [&] {
         return Analytics({{"statement", "SELECT 1"}}, 0, milliseconds(30000));
       }},
      {"search",
       [&] {
         base::Result<Outcome> o = Search(search, milliseconds(30000));
         return o.ok() ? *o : Outcome{o.error(), {}, {}, {}};
       }},
      {"views", [&] { return View(view); }},
  };
  for (const auto& [service, run] : cases) {
    SCOPED_TRACE(service);
    Script(service, stalling);
    const Clock::time_point start = Clock::now();
    Outcome o = run();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    ASSERT_FALSE(o.err) << o.err.Message();
    EXPECT_TRUE(o.rows.empty());
    EXPECT_TRUE(base::Is(o.reader_err, ErrTimeout)) << o.reader_err.Message();
    EXPECT_NE(o.reader_err.Message().find("stream stalled"), std::string::npos)
        << o.reader_err.Message();
    EXPECT_TRUE(o.meta.empty());
  }
}

}  // namespace
}  // namespace hdcore
