#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/context.h"
#include "base/text.h"
#include "hdsdk/analytics.h"
#include "hdsdk/bucket.h"
#include "hdsdk/cluster.h"
#include "hdsdk/errors.h"
#include "hdsdk/query.h"
#include "hdsdk/search.h"
#include "hdsdk/service_errors.h"
#include "hdsdk/views.h"
#include "testing/fake_cluster.h"

namespace hdsdk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A cluster connected through Connect to a one-node fake whose node
// announces its analytics, search and views listeners; the tests reach them
// only through the SDK's entry points.
class ServicesClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hd_testing::FakeCluster::Options o;
    o.config_json = R"({"users": {"user": {"password": "pa55word"}},
        "kv": {"bucket": "default", "nodes": [{"host": "127.0.0.1"}], "numVBuckets": 16,
        "users": {"user": "pa55word"}, "collections": {"inventory.items": 8},
        "announceServices": true, "clusterCapabilitiesVer": [1, 0],
        "clusterCapabilities": {"search": ["vectorSearch", "scopedSearchIndex"]}}})";
    ASSERT_TRUE(fc_.Start(o)) << fc_.error();
    ClusterOptions opts;
    opts.Username = "user";
    opts.Password = "pa55word";
    opts.SecurityConfig.AllowedSaslMechanisms = {"PLAIN"};
    opts.AppTelemetryConfig.Disabled = true;
    opts.OrphanReporterConfig.Disabled = true;
    auto c = Connect("halden://127.0.0.1:" + std::to_string(fc_.kv_ports()[0]), opts);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    cluster_ = std::move(*c);
    bucket_ = cluster_->Bucket("default");
    ASSERT_FALSE(bucket_->WaitUntilReady(10s, nullptr));
    scope_ = bucket_->Scope("inventory");
  }
  void TearDown() override {
    scope_.reset();
    bucket_.reset();
    if (cluster_) {
      EXPECT_FALSE(cluster_->Close());
    }
  }

  void Script(const std::string& service, const json& responses) {
    ASSERT_EQ(fc_.Control("/_fake/services/" + service + "/script",
                          json{{"responses", responses}}.dump()),
              200);
  }
  json Sent(const std::string& service) {
    return json::parse(fc_.Get("/_fake/services/" + service + "/requests"));
  }
  void Reset() { ASSERT_EQ(fc_.Control("/_fake/reset", "{}"), 200); }

  hd_testing::FakeCluster fc_;
  std::unique_ptr<Cluster> cluster_;
  std::unique_ptr<Bucket> bucket_;
  std::unique_ptr<Scope> scope_;
};

TEST_F(ServicesClusterTest, AnalyticsStreamsRowsAndMetadata) {
  Script("analytics", json::array({{{"rows", {{{"n", 1}}, {{"n", 2}}, {{"n", 3}}}}}}));
  AnalyticsOptions o;
  o.ClientContextID = "ctx-1";
  o.Priority = true;
  o.NamedParameters = std::map<std::string, std::string>{{"n", "1"}, {"$m", R"("x")"}};
  o.Readonly = true;
  auto res = cluster_->AnalyticsQuery("SELECT n FROM ds", &o);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  AnalyticsResult& r = **res;
  std::string raw;
  EXPECT_TRUE(base::Is(r.Row(&raw), ErrNoResult)) << "no row before Next";
  std::vector<int> seen;
  while (r.Next()) {
    json row;
    ASSERT_FALSE(r.Row(&row));
    seen.push_back(row["n"].get<int>());
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  ASSERT_FALSE(r.Row(&raw));
  EXPECT_EQ(raw, R"({"n": 3})") << "the last row stays current";
  EXPECT_FALSE(r.Err());
  auto md = r.MetaData();
  ASSERT_TRUE(md.ok()) << md.error().Message();
  EXPECT_FALSE(md->RequestID.empty());
  EXPECT_EQ(md->Metrics.ElapsedTime, 1500us);
  EXPECT_EQ(md->Metrics.ResultCount, 3u);
  EXPECT_EQ(md->Metrics.ProcessedObjects, 3u);
  EXPECT_EQ(md->Signature, R"({"*":"*"})");

  // A scope's query carries its query context; without priority 0 is sent.
  auto scoped = scope_->AnalyticsQuery("SELECT 1", nullptr);
  ASSERT_TRUE(scoped.ok()) << scoped.error().Message();
  EXPECT_FALSE((*scoped)->Next());
  EXPECT_FALSE((*scoped)->Err());

  const json sent = Sent("analytics");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["path"], "/query/service");
  EXPECT_EQ(sent[0]["headers"]["Analytics-Priority"], "-1");
  const json& body = sent[0]["body"];
  EXPECT_EQ(body["statement"], "SELECT n FROM ds");
  EXPECT_EQ(body["client_context_id"], "ctx-1");
  EXPECT_EQ(body["$n"], 1);
  EXPECT_EQ(body["$m"], "x");
  EXPECT_EQ(body["readonly"], true);
  EXPECT_FALSE(body.contains("metrics"));
  ASSERT_TRUE(body["timeout"].is_string());
  EXPECT_TRUE(base::ParseDuration(body["timeout"].get<std::string>()).ok());
  EXPECT_EQ(sent[1]["headers"]["Analytics-Priority"], "0");
  EXPECT_EQ(sent[1]["body"]["query_context"], "default:`default`.`inventory`");
  EXPECT_EQ(sent[1]["body"]["client_context_id"].get<std::string>().size(), 36u);
}

// A row that is not JSON ends the stream with the read error; the rows
// before it are handed out as they came.
// A statement that may change data, read by the service and left without an
// answer when its connection closed, may have run: it is not sent again, and
// it fails at once with the connection's error, no timeout.
TEST_F(ServicesClusterTest, AChangingQueryLostWithItsConnectionIsSentOnceAndFailsAtOnce) {
  auto warm = cluster_->Query("SELECT 1", nullptr);
  ASSERT_TRUE(warm.ok()) << warm.error().Message();
  ASSERT_FALSE((*warm)->Close());
  ASSERT_EQ(
      fc_.Control("/_fake/query/script",
                  json{{"responses", json::array({{{"close_before_headers", true}}})}}.dump()),
      200);
  QueryOptions o;
  o.Timeout = 20s;
  o.ClientContextID = "once";
  const auto start = Clock::now();
  auto rows = cluster_->Query("UPDATE default SET n = n + 1", &o);
  EXPECT_LT(Clock::now() - start, 10s) << "not its deadline";
  ASSERT_FALSE(rows.ok());
  EXPECT_FALSE(base::Is(rows.error(), ErrTimeout)) << rows.error().Message();
  EXPECT_NE(rows.error().Message().find(": unexpected EOF"), std::string::npos)
      << rows.error().Message();
  int sent = 0;
  for (const json& r : json::parse(fc_.Get("/_fake/query/requests"))) {
    if (r.value("client_context_id", "") == "once") ++sent;
  }
  EXPECT_EQ(sent, 1);
}

TEST_F(ServicesClusterTest, AnInvalidRowEndsQueryAndAnalyticsStreamsWithAnError) {
  const std::string body = R"({"requestID":"r1","results":[{"n":0},{"n":1},{"n":}]})";
  ASSERT_EQ(fc_.Control("/_fake/query/script",
                        json{{"responses", json::array({{{"body", body}}})}}.dump()),
            200);
  Script("analytics", json::array({{{"body", body}}}));
  auto read = [](auto& result) {
    std::vector<std::string> rows;
    while (result.Next()) {
      std::string raw;
      EXPECT_FALSE(result.Row(&raw));
      rows.push_back(raw);
    }
    return rows;
  };
  const std::vector<std::string> first_two = {R"({"n":0})", R"({"n":1})"};
  QueryOptions adhoc;
  adhoc.Adhoc = true;
  auto query = cluster_->Query("SELECT n", &adhoc);
  ASSERT_TRUE(query.ok()) << query.error().Message();
  EXPECT_EQ(read(**query), first_two);
  base::Error err = (*query)->Err();
  ASSERT_TRUE(err) << "query";
  EXPECT_NE(err.Message().find("invalid character '}' looking for beginning of value"),
            std::string::npos)
      << err.Message();
  EXPECT_FALSE((*query)->MetaData().ok());

  auto analytics = cluster_->AnalyticsQuery("SELECT n", nullptr);
  ASSERT_TRUE(analytics.ok()) << analytics.error().Message();
  EXPECT_EQ(read(**analytics), first_two);
  err = (*analytics)->Err();
  ASSERT_TRUE(err) << "analytics";
  EXPECT_NE(err.Message().find("invalid character '}' looking for beginning of value"),
            std::string::npos)
      << err.Message();
}

TEST_F(ServicesClusterTest, AnalyticsOneRawAndMissingMetrics) {
  Script("analytics", json::array({{{"rows", {1, 2, 3}}, {"meta", {{"status", "success"}}}},
                                   {{"rows", {"a", "b"}}}}));
  auto one = cluster_->AnalyticsQuery("SELECT 1", nullptr);
  ASSERT_TRUE(one.ok()) << one.error().Message();
  json first;
  ASSERT_FALSE((*one)->One(&first));
  EXPECT_EQ(first, 1);
  EXPECT_FALSE((*one)->Next()) << "One consumed the rest";
  auto md = (*one)->MetaData();
  ASSERT_TRUE(md.ok()) << md.error().Message();
  EXPECT_EQ(md->Metrics.ElapsedTime, 0ns);
  EXPECT_EQ(md->Metrics.ResultCount, 0u);

  auto res = cluster_->AnalyticsQuery("SELECT 2", nullptr);
  ASSERT_TRUE(res.ok());
  AnalyticsResultRaw raw = (*res)->Raw();
  EXPECT_FALSE((*res)->Next());
  EXPECT_EQ((*res)->Err().Message(), "result object is no longer valid");
  EXPECT_EQ(raw.NextBytes(), R"("a")");
  EXPECT_EQ(raw.NextBytes(), R"("b")");
  EXPECT_EQ(raw.NextBytes(), std::nullopt);
  EXPECT_FALSE(raw.Err());
  auto meta = raw.MetaData();
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(json::parse(*meta)["status"], "success");
}

TEST_F(ServicesClusterTest, AnalyticsErrorsAreTheSdksRecords) {
  // Refused before anything is sent.
  AnalyticsOptions both;
  both.PositionalParameters = std::vector<std::string>{"1"};
  both.NamedParameters = std::map<std::string, std::string>{};
  auto refused = cluster_->AnalyticsQuery("SELECT 1", &both);
  ASSERT_FALSE(refused.ok());
  const AnalyticsError* rec = base::As<AnalyticsError>(refused.error());
  ASSERT_NE(rec, nullptr) << refused.error().Message();
  EXPECT_EQ(rec->InnerError.Message(),
            "failed to generate query options: invalid arguments: positional and named "
            "parameters must be used exclusively");
  EXPECT_TRUE(base::Is(refused.error(), ErrInvalidArgument));
  AnalyticsOptions bad;
  bad.ScanConsistency = static_cast<AnalyticsScanConsistency>(7);
  auto refused2 = cluster_->AnalyticsQuery("SELECT 1", &bad);
  ASSERT_FALSE(refused2.ok());
  EXPECT_NE(refused2.error().Message().find("unexpected consistency option"), std::string::npos);
  EXPECT_EQ(Sent("analytics").size(), 0u);

  // A server failure: the core's record becomes the SDK's; a temporary code
  // is retried first.
  const json temporary = {{"status", 503}, {"meta", {{"errors", {{{"code", 23000}}}}}}};
  const json parse = {{"status", 400},
                      {"meta", {{"errors", {{{"code", 24000}, {"msg", "syntax error"}}}}}}};
  Script("analytics", json::array({temporary, parse}));
  AnalyticsOptions o;
  o.ClientContextID = "ctx-2";
  auto failed = cluster_->AnalyticsQuery("SELEC", &o);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(base::Is(failed.error(), ErrParsingFailure)) << failed.error().Message();
  rec = base::As<AnalyticsError>(failed.error());
  ASSERT_NE(rec, nullptr) << failed.error().Message();
  EXPECT_EQ(rec->Statement, "SELEC");
  EXPECT_EQ(rec->ClientContextID, "ctx-2");
  EXPECT_EQ(rec->HTTPStatusCode, 400);
  ASSERT_EQ(rec->Errors.size(), 1u);
  EXPECT_EQ(rec->Errors[0].Code, 24000u);
  EXPECT_EQ(rec->Errors[0].Message, "syntax error");
  EXPECT_EQ(rec->RetryAttempts, 1u);
  ASSERT_EQ(rec->RetryReasons.size(), 1u);
  EXPECT_EQ(Sent("analytics").size(), 2u);
  const std::string text = failed.error().Message();
  EXPECT_NE(text.find(R"("statement":"SELEC")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"Code":24000,"Message":"syntax error"})"), std::string::npos) << text;
}

TEST_F(ServicesClusterTest, AnalyticsTimeoutAndCancel) {
  Script("analytics", json::array({{{"delay", 3}}, {{"delay", 3}}}));
  AnalyticsOptions o;
  o.Timeout = 300ms;
  auto start = Clock::now();
  auto timed_out = cluster_->AnalyticsQuery("SELECT 1", &o);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_TRUE(base::Is(timed_out.error(), ErrTimeout)) << timed_out.error().Message();
  EXPECT_LT(Clock::now() - start, 2500ms);

  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread canceller([&cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  AnalyticsOptions c;
  c.Context = ctx;
  start = Clock::now();
  auto canceled = cluster_->AnalyticsQuery("SELECT 2", &c);
  canceller.join();
  ASSERT_FALSE(canceled.ok());
  EXPECT_TRUE(base::Is(canceled.error(), ErrRequestCanceled)) << canceled.error().Message();
  EXPECT_LT(Clock::now() - start, 2500ms);
}

TEST_F(ServicesClusterTest, RowsArriveBeforeTheAnswerEnds) {
  // Each row takes 0.6 s to send: the result is handed over after the
  // header, and rows are read as they come.
  Script("analytics", json::array({{{"rows", {1, 2, 3, 4}}, {"pause", 0.6}}}));
  const auto start = Clock::now();
  auto res = cluster_->AnalyticsQuery("SELECT slow", nullptr);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_LT(Clock::now() - start, 1500ms);
  ASSERT_TRUE((*res)->Next());
  EXPECT_LT(Clock::now() - start, 1800ms) << "the first row alone";
  int rows = 1;
  while ((*res)->Next()) ++rows;
  EXPECT_EQ(rows, 4);
  EXPECT_GE(Clock::now() - start, 2000ms);
  EXPECT_FALSE((*res)->Err());
}

const json kHits = json::array({{{"index", "idx_1"},
                                 {"id", "doc-1"},
                                 {"score", 1.25},
                                 {"explanation", {{"value", 1}}},
                                 {"locations",
                                  {{"name",
                                    {{"anna",
                                      {{{"field", "name"},
                                        {"term", "anna"},
                                        {"position", 2},
                                        {"start", 5},
                                        {"end", 9},
                                        {"array_positions", {0}}}}}}}}},
                                 {"fragments", {{"name", {"<mark>anna</mark>"}}}},
                                 {"fields", {{"name", "anna"}}}},
                                5,
                                {{"index", "idx_1"}, {"id", "doc-2"}, {"score", 0.5}}});

TEST_F(ServicesClusterTest, SearchQueryRowsMetadataAndFacets) {
  const json meta = {
      {"total_hits", 3},
      {"max_score", 1.25},
      {"took", 1500},
      {"facets",
       {{"types",
         {{"name", "types"},
          {"field", "type"},
          {"total", 3},
          {"missing", 1},
          {"other", 0},
          {"terms", {{{"term", "hotel"}, {"count", 2}}}},
          {"numeric_ranges", {{{"name", "cheap"}, {"min", 0}, {"max", 10.5}, {"count", 1}}}},
          {"date_ranges",
           {{{"name", "old"}, {"start", "2001"}, {"end", "2002"}, {"count", 4}}}}}}}}};
  const json head = {
      {"status",
       {{"total", 2}, {"failed", 1}, {"successful", 1}, {"errors", {{"pindex_1", "went away"}}}}}};
  Script("search", json::array({{{"rows", kHits}, {"head", head}, {"meta", meta}}}));
  SearchOptions o;
  o.Limit = 10;
  o.Raw = std::map<std::string, std::string>{{"showrequest", "true"}};
  auto res =
      cluster_->SearchQuery("my idx", std::make_shared<search::QueryStringQuery>("anna"), &o);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  SearchResult& r = **res;

  ASSERT_TRUE(r.Next());
  SearchRow row = r.Row();
  EXPECT_EQ(row.Index, "idx_1");
  EXPECT_EQ(row.ID, "doc-1");
  EXPECT_EQ(row.Score, 1.25);
  EXPECT_EQ(row.Explanation, R"({"value":1})");
  ASSERT_EQ(row.Locations["name"]["anna"].size(), 1u);
  const SearchRowLocation& loc = row.Locations["name"]["anna"][0];
  EXPECT_EQ(loc.Position, 2u);
  EXPECT_EQ(loc.Start, 5u);
  EXPECT_EQ(loc.End, 9u);
  EXPECT_EQ(loc.ArrayPositions, (std::vector<uint32_t>{0}));
  EXPECT_EQ(row.Fragments["name"], (std::vector<std::string>{"<mark>anna</mark>"}));
  json fields;
  ASSERT_FALSE(row.Fields(&fields));
  EXPECT_EQ(fields["name"], "anna");
  // A row that does not decode leaves an empty row; the stream goes on.
  ASSERT_TRUE(r.Next());
  EXPECT_EQ(r.Row().ID, "");
  ASSERT_TRUE(r.Next());
  EXPECT_EQ(r.Row().ID, "doc-2");
  EXPECT_FALSE(r.Next());
  base::Error err = r.Err();
  EXPECT_NE(err.Message().find("failed to decode search row"), std::string::npos) << err.Message();

  auto md = r.MetaData();
  ASSERT_TRUE(md.ok()) << md.error().Message();
  EXPECT_EQ(md->Metrics.Took, 1500ns);
  EXPECT_EQ(md->Metrics.TotalRows, 3u);
  EXPECT_EQ(md->Metrics.MaxScore, 1.25);
  EXPECT_EQ(md->Metrics.SuccessPartitionCount, 1u);
  EXPECT_EQ(md->Metrics.ErrorPartitionCount, 1u);
  EXPECT_EQ(md->Metrics.TotalPartitionCount, 2u);
  EXPECT_EQ(md->Errors["pindex_1"], "went away");
  auto facets = r.Facets();
  ASSERT_TRUE(facets.ok()) << facets.error().Message();
  const SearchFacetResult& f = facets->at("types");
  EXPECT_EQ(f.Field, "type");
  EXPECT_EQ(f.Total, 3u);
  EXPECT_EQ(f.Missing, 1u);
  ASSERT_EQ(f.Terms.size(), 1u);
  EXPECT_EQ(f.Terms[0].Term, "hotel");
  EXPECT_EQ(f.Terms[0].Count, 2);
  ASSERT_EQ(f.NumericRanges.size(), 1u);
  EXPECT_EQ(f.NumericRanges[0].Max, 10.5);
  ASSERT_EQ(f.DateRanges.size(), 1u);
  EXPECT_EQ(f.DateRanges[0].End, "2002");
  EXPECT_EQ(f.DateRanges[0].Count, 4);

  SearchResultRaw raw = r.Raw();
  EXPECT_EQ(r.Facets().error().Message(), "result object is no longer valid");
  EXPECT_EQ(r.Row().ID, "");
  EXPECT_FALSE(raw.Err());

  const json sent = Sent("search");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["path"], "/api/index/my%20idx/query");
  EXPECT_EQ(sent[0]["names"]["index"], "my idx");
  const json& body = sent[0]["body"];
  EXPECT_EQ(body["query"], json({{"query", "anna"}}));
  EXPECT_EQ(body["size"], 10);
  EXPECT_EQ(body["showrequest"], true) << "SearchQuery leaves the caller's raw entry";
  EXPECT_TRUE(body["ctl"]["timeout"].is_number());
}

TEST_F(ServicesClusterTest, ScopedVectorSearch) {
  auto q = std::make_shared<vector::Query>("vec", std::vector<float>{0.5f, 1.5f});
  auto q2 = std::make_shared<vector::Query>(vector::Query::FromBase64("vec", "AAA="));
  q2->NumCandidates(7).Boost(2);
  SearchRequest req;
  req.VectorSearch = std::make_shared<vector::Search>(
      std::vector<std::shared_ptr<const vector::Query>>{q, q2}, vector::VectorQueryCombinationOr);
  auto res = scope_->Search("idx", req, nullptr);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_FALSE((*res)->Next());
  EXPECT_FALSE((*res)->Err());

  const json sent = Sent("search");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["path"], "/api/bucket/default/scope/inventory/index/idx/query");
  const json& body = sent[0]["body"];
  EXPECT_EQ(body["query"], json::parse(R"({"match_none":null})"));
  EXPECT_EQ(body["showrequest"], false);
  EXPECT_EQ(body["knn_operator"], "or");
  ASSERT_EQ(body["knn"].size(), 2u);
  EXPECT_EQ(body["knn"][0], json::parse(R"({"field":"vec","vector":[0.5,1.5],"k":3})"));
  EXPECT_EQ(body["knn"][1],
            json::parse(R"({"field":"vec","vector_base64":"AAA=","k":7,"boost":2.0})"));
}

TEST_F(ServicesClusterTest, SearchRefusalsAndErrors) {
  struct Case {
    const char* name;
    SearchRequest request;
    const char* message;
  };
  auto zero = std::make_shared<vector::Query>("v", std::vector<float>{1});
  zero->NumCandidates(0);
  auto no_field = std::make_shared<vector::Query>("", std::vector<float>{1});
  auto no_vector = std::make_shared<vector::Query>("v", std::vector<float>{});
  no_vector->NumCandidates(2).Boost(1);
  auto search_of = [](std::vector<std::shared_ptr<const vector::Query>> qs) {
    return std::make_shared<vector::Search>(std::move(qs));
  };
  const std::vector<Case> cases = {
      {"empty", {}, "invalid arguments: the search request cannot be empty"},
      {"no queries",
       {nullptr, search_of({})},
       "invalid arguments: at least one vector query must be specified"},
      {"count 0",
       {nullptr, search_of({zero})},
       "invalid arguments: when set numCandidates must have a value >= 1"},
      {"no field",
       {nullptr, search_of({no_field})},
       "invalid arguments: vectorFieldName cannot be empty"},
      {"no vector",
       {nullptr, search_of({no_vector})},
       "invalid arguments: one of vector or base64vector must be specified"},
  };
  for (const Case& c : cases) {
    auto res = cluster_->Search("idx", c.request, nullptr);
    ASSERT_FALSE(res.ok()) << c.name;
    EXPECT_EQ(res.error().Message(), c.message) << c.name;
    EXPECT_TRUE(base::Is(res.error(), ErrInvalidArgument)) << c.name;
  }
  auto no_query = cluster_->SearchQuery("idx", nullptr, nullptr);
  ASSERT_FALSE(no_query.ok());
  EXPECT_EQ(no_query.error().Message(),
            "invalid arguments: must specify either a search query or a vector search");
  SearchOptions bad;
  bad.ScanConsistency = static_cast<SearchScanConsistency>(2);
  auto refused = cluster_->SearchQuery("idx", std::make_shared<search::MatchQuery>("x"), &bad);
  ASSERT_FALSE(refused.ok());
  const SearchError* rec = base::As<SearchError>(refused.error());
  ASSERT_NE(rec, nullptr) << refused.error().Message();
  EXPECT_EQ(rec->InnerError.Message(),
            "failed to generate query options: invalid arguments: unexpected consistency option");
  EXPECT_EQ(Sent("search").size(), 0u);

  // "too many requests" is retried; an unknown index is the SDK's record.
  Script("search", json::array({{{"status", 429}, {"body", {{"error", "busy"}}}},
                                {{"status", 400}, {"body", {{"error", "index not found"}}}}}));
  SearchRequest match;
  match.SearchQuery = std::make_shared<search::MatchQuery>(search::MatchQuery("anna").Field("n"));
  auto failed = cluster_->Search("gone", match, nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(base::Is(failed.error(), ErrIndexNotFound)) << failed.error().Message();
  rec = base::As<SearchError>(failed.error());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->IndexName, "gone");
  EXPECT_EQ(rec->Query, R"({"field":"n","match":"anna"})");
  EXPECT_EQ(rec->HTTPStatusCode, 400);
  EXPECT_EQ(rec->ErrorText, "index not found");
  EXPECT_EQ(rec->RetryAttempts, 1u);
  EXPECT_EQ(Sent("search").size(), 2u);
}

TEST_F(ServicesClusterTest, ViewQueryPathRowsAndMetadata) {
  const json rows = json::array({{{"id", "a"}, {"key", {"x", 1}}, {"value", 5}},
                                 {{"id", 7}, {"key", 1}},
                                 {{"id", "b"}, {"key", "y"}, {"value", nullptr}}});
  Script(
      "views",
      json::array(
          {{{"rows", rows}, {"head", {{"total_rows", 10}}}, {"meta", {{"debug_info", {{"n", 1}}}}}},
           {{"head", json::object()}}}));
  ViewOptions o;
  o.Namespace = DesignDocumentNamespace::Development;
  o.Limit = 2;
  o.Key = R"(["x",1])";
  auto res = bucket_->ViewQuery("my/ddoc", "by name", &o);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  ViewResult& r = **res;
  ASSERT_TRUE(r.Next());
  ViewRow row = r.Row();
  EXPECT_EQ(row.ID, "a");
  json key, value;
  ASSERT_FALSE(row.Key(&key));
  EXPECT_EQ(key, json::parse(R"(["x",1])"));
  ASSERT_FALSE(row.Value(&value));
  EXPECT_EQ(value, 5);
  ASSERT_TRUE(r.Next());
  EXPECT_EQ(r.Row().ID, "") << "an id that is not a text";
  ASSERT_TRUE(r.Next());
  EXPECT_EQ(r.Row().ID, "b");
  EXPECT_FALSE(r.Next());
  EXPECT_NE(r.Err().Message().find("failed to decode view row"), std::string::npos);
  auto md = r.MetaData();
  ASSERT_TRUE(md.ok()) << md.error().Message();
  EXPECT_EQ(md->TotalRows, 10u);
  EXPECT_EQ(md->Debug, R"({"n":1})");

  // Production takes "dev_" off; an answer without "total_rows" gives 0.
  ViewOptions prod;
  auto plain = bucket_->ViewQuery("dev_ddoc", "v", &prod);
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  EXPECT_FALSE((*plain)->Next());
  EXPECT_FALSE((*plain)->Err());
  EXPECT_EQ((*plain)->MetaData()->TotalRows, 0u);

  const json sent = Sent("views");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["method"], "GET");
  EXPECT_EQ(sent[0]["names"], json({{"bucket", "default"},
                                    {"ddoc", "dev_my/ddoc"},
                                    {"type", "_view"},
                                    {"view", "by name"}}));
  EXPECT_EQ(sent[0]["path"].get<std::string>().rfind(
                "/default/_design/dev_my%2Fddoc/_view/by%20name?", 0),
            0u)
      << sent[0]["path"];
  EXPECT_EQ(sent[0]["query"], "key=%5B%22x%22%2C1%5D%0A&limit=2&reduce=false");
  EXPECT_EQ(sent[1]["names"]["ddoc"], "ddoc");
  EXPECT_EQ(sent[1]["query"], "reduce=false");
}

TEST_F(ServicesClusterTest, ViewErrors) {
  ViewOptions bad;
  bad.ScanConsistency = static_cast<ViewScanConsistency>(4);
  auto refused = bucket_->ViewQuery("d", "v", &bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "could not parse query options: invalid arguments: unexpected stale option");
  EXPECT_EQ(Sent("views").size(), 0u);

  Script(
      "views",
      json::array({{{"status", 404}, {"body", {{"error", "not_found"}, {"reason", "missing"}}}}}));
  auto missing = bucket_->ViewQuery("d", "v", nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::Is(missing.error(), ErrViewNotFound)) << missing.error().Message();
  const ViewError* rec = base::As<ViewError>(missing.error());
  ASSERT_NE(rec, nullptr) << missing.error().Message();
  EXPECT_EQ(rec->DesignDocumentName, "d");
  EXPECT_EQ(rec->ViewName, "v");
  EXPECT_EQ(rec->HTTPStatusCode, 404);
}

TEST_F(ServicesClusterTest, ClosedClusterRefusesEveryService) {
  ASSERT_FALSE(cluster_->Close());
  SearchRequest req;
  req.SearchQuery = std::make_shared<search::MatchNoneQuery>();
  EXPECT_TRUE(base::Is(cluster_->AnalyticsQuery("S", nullptr).error(), ErrClusterClosed));
  EXPECT_TRUE(base::Is(cluster_->Search("i", req, nullptr).error(), ErrClusterClosed));
  EXPECT_TRUE(base::Is(scope_->AnalyticsQuery("S", nullptr).error(), ErrClusterClosed));
  EXPECT_TRUE(base::Is(bucket_->ViewQuery("d", "v", nullptr).error(), ErrClusterClosed));
  cluster_.reset();
}

}  // namespace
}  // namespace hdsdk
