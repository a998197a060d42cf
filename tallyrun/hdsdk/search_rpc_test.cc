#include <gtest/gtest.h>

#include <thread>

#include <google/protobuf/util/time_util.h>

#include <nlohmann/json.hpp>

#include "halden/search/v1/search.pb.h"
#include "hdcorerpc/status_error.h"
#include "hdsdk/error_records.h"
#include "hdsdk/errors.h"
#include "hdsdk/mutation_state.h"
#include "hdsdk/search.h"
#include "hdsdk/stream_rpc_testutil.h"

// Full-text searches over "halden2" against the fake gateway's streaming
// search service, over a real socket.
namespace hdsdk {
namespace {

using namespace std::chrono_literals;
namespace rpc = halden::search::v1;
using hd_testing::FakeStreamServices;
using hd_testing::SearchStreamScript;
using nlohmann::json;

const std::string kSearch = FakeStreamServices::kSearchMethod;

class SearchRpcTest : public StreamRpcTest {
 protected:
  std::shared_ptr<const search::Query> Match() const {
    return std::make_shared<search::MatchQuery>(search::MatchQuery("anna").Field("name"));
  }
  static std::vector<SearchRow> Hits(SearchResult& r) {
    std::vector<SearchRow> out;
    while (r.Next()) out.push_back(r.Row());
    return out;
  }

  // A search whose stream brings two hits and then stays open without a
  // word; both hits read.
  base::Result<std::unique_ptr<SearchResult>> HeldSearch(std::chrono::nanoseconds timeout) {
    SearchStreamScript s;
    s.batches = {{{"a", 1, "idx", {}}, {"b", 0.5, "idx", {}}}};
    s.hold = true;
    services_.PushSearch(s);
    SearchOptions o;
    o.Timeout = timeout;
    auto r = cluster_->SearchQuery("people", Match(), &o);
    if (r.ok() && !((*r)->Next() && (*r)->Next())) return base::New("not both hits");
    return r;
  }
};

TEST_F(SearchRpcTest, OptionsBecomeTheRequest) {
  SearchOptions o;
  o.ScanConsistency = SearchScanConsistency::NotBounded;
  o.Limit = 10;
  o.Skip = 5;
  o.Explain = true;
  auto hl = std::make_shared<SearchHighlightOptions>();
  hl->Style = "ansi";
  hl->Fields = std::vector<std::string>{"name"};
  o.Highlight = hl;
  o.Fields = {"name", "age"};
  o.Sort = {std::make_shared<search::SearchSortScore>()};
  o.DisableScoring = true;
  o.Collections = {"c1"};
  o.IncludeLocations = true;
  o.Facets = std::map<std::string, std::shared_ptr<const search::Facet>>{
      {"types", std::make_shared<search::TermFacet>("type", 3)}};
  auto r = cluster_->SearchQuery("people", Match(), &o);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE((*r)->Close());

  const auto req = LastRequest<rpc::SearchQueryRequest>(kSearch);
  EXPECT_EQ(req.index_name(), "people");
  EXPECT_EQ(req.query().match_query().value(), "anna");
  EXPECT_EQ(req.scan_consistency(), rpc::SearchQueryRequest::SCAN_CONSISTENCY_NOT_BOUNDED);
  EXPECT_EQ(req.limit(), 10u);
  EXPECT_EQ(req.skip(), 5u);
  EXPECT_TRUE(req.include_explanation() && req.disable_scoring() && req.include_locations());
  EXPECT_EQ(req.highlight_style(), rpc::SearchQueryRequest::HIGHLIGHT_STYLE_ANSI);
  ASSERT_EQ(req.highlight_fields_size(), 1);
  EXPECT_EQ(req.fields_size(), 2);
  ASSERT_EQ(req.sort_size(), 1);
  EXPECT_EQ(req.sort(0).sorting_case(), rpc::Sorting::kScoreSorting);
  EXPECT_EQ(req.collections(0), "c1");
  EXPECT_EQ(req.facets().at("types").term_facet().size(), 3u);
  EXPECT_FALSE(req.has_bucket_name() || req.has_scope_name());
  EXPECT_EQ(spans_->Count("search"), 1) << "the operation's span";

  // Highlight styles by text.
  for (const auto& [style, want] :
       std::vector<std::pair<std::string, rpc::SearchQueryRequest::HighlightStyle>>{
           {"html", rpc::SearchQueryRequest::HIGHLIGHT_STYLE_HTML},
           {"", rpc::SearchQueryRequest::HIGHLIGHT_STYLE_DEFAULT}}) {
    SearchOptions h;
    auto opts = std::make_shared<SearchHighlightOptions>();
    opts->Style = style;
    h.Highlight = opts;
    auto res = cluster_->SearchQuery("people", Match(), &h);
    ASSERT_TRUE(res.ok()) << res.error().Message();
    EXPECT_EQ(LastRequest<rpc::SearchQueryRequest>(kSearch).highlight_style(), want) << style;
  }
}

TEST_F(SearchRpcTest, RefusalsSendNothing) {
  struct Case {
    const char* name;
    std::function<void(SearchOptions&)> set;
    std::shared_ptr<const search::Query> query;
    const char* error;
    bool before_span;  // refused before the operation's span opens
  };
  auto state = std::make_shared<MutationState>();
  const Case cases[] = {
      {"consistent with", [&](SearchOptions& o) { o.ConsistentWith = state; }, Match(),
       "the ConsistentWith search option is not supported by the halden2 protocol: feature is "
       "not available",
       true},
      {"raw",
       [](SearchOptions& o) {
         o.Raw = std::map<std::string, std::string>{{"x", "1"}};
       },
       Match(),
       "the Raw search option is not supported by the halden2 protocol: feature is not available",
       true},
      {"consistency 2",
       [](SearchOptions& o) { o.ScanConsistency = static_cast<SearchScanConsistency>(2); }, Match(),
       "invalid arguments: invalid scan consistency option specified", false},
      {"highlight in capitals",
       [](SearchOptions& o) {
         auto h = std::make_shared<SearchHighlightOptions>();
         h->Style = "HTML";
         o.Highlight = h;
       },
       Match(), "invalid arguments: invalid highlight option specified", false},
      {"facet too big",
       [](SearchOptions& o) {
         o.Facets = std::map<std::string, std::shared_ptr<const search::Facet>>{
             {"big", std::make_shared<search::TermFacet>("t", 4294967296u)}};
       },
       Match(), "value: 4294967296 overflows uint32", false},
      {"facet name not UTF-8",
       [](SearchOptions& o) {
         o.Facets = std::map<std::string, std::shared_ptr<const search::Facet>>{
             {"\xFF\xFE\xC3", std::make_shared<search::TermFacet>("t", 3)}};
       },
       Match(),
       "invalid arguments: halden.search.v1.SearchQueryRequest.FacetsEntry.key is not valid UTF-8",
       false},
      {"facet field not UTF-8",
       [](SearchOptions& o) {
         o.Facets = std::map<std::string, std::shared_ptr<const search::Facet>>{
             {"f", std::make_shared<search::TermFacet>("\xFF\xFE\xC3", 3)}};
       },
       Match(), "invalid arguments: halden.search.v1.TermFacet.field is not valid UTF-8", false},
  };
  for (const Case& c : cases) {
    SearchOptions o;
    c.set(o);
    const int before = spans_->Count("search");
    auto r = cluster_->SearchQuery("people", c.query, &o);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
    if (c.before_span) {
      EXPECT_TRUE(base::Is(r.error(), ErrFeatureNotAvailable)) << c.name;
      EXPECT_EQ(spans_->Count("search"), before) << c.name << ": no span";
    }
  }
  EXPECT_TRUE(gateway_.Calls(kSearch).empty());
  // The vector form is not offered at all.
  SearchRequest vector_req;
  vector_req.SearchQuery = Match();
  auto v = cluster_->Search("people", vector_req, nullptr);
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(base::Is(v.error(), ErrFeatureNotAvailable)) << v.error().Message();
}

TEST_F(SearchRpcTest, HitsOverSeveralMessagesAndTheirJSON) {
  SearchStreamScript s;
  s.batches = {{}, {{"a", 1.5, "idx", {{"name", "\"Anna\""}}}}, {}, {{"b", 0.5, "idx", {}}}, {}};
  // The last message adds a hit with locations, fragments and an
  // explanation, the metrics and the facets.
  rpc::SearchQueryResponse extra;
  auto* hit = extra.add_hits();
  hit->set_id("c");
  hit->set_explanation("{\"value\":1}");
  for (uint32_t pos : {3u, 9u}) {
    auto* l = hit->add_locations();
    l->set_field("name");
    l->set_term("anna");
    l->set_position(pos);
    l->set_start(pos * 10);
    l->set_end(pos * 10 + 4);
    if (pos == 9) l->add_array_positions(2);
  }
  (*hit->mutable_fragments())["name"].add_content("<b>Anna</b>");
  auto* m = extra.mutable_meta_data()->mutable_metrics();
  m->mutable_execution_time()->set_seconds(2);
  m->mutable_execution_time()->set_nanos(500);
  m->set_total_rows(3);
  m->set_max_score(1.5);
  m->set_total_partition_count(6);
  m->set_success_partition_count(4);
  m->set_error_partition_count(2);
  (*extra.mutable_meta_data()->mutable_errors())["p5"] = "gone";
  auto* term = (*extra.mutable_facets())["types"].mutable_term_facet();
  term->set_field("type");
  term->set_total(5);
  auto* t = term->add_terms();
  t->set_name("hotel");
  t->set_size(5);
  auto* date = (*extra.mutable_facets())["when"].mutable_date_range_facet();
  date->set_field("at");
  auto* range = date->add_date_ranges();
  range->set_name("early");
  range->set_size(1);
  *range->mutable_start() = google::protobuf::util::TimeUtil::NanosecondsToTimestamp(
      1704164645LL * 1000000000LL + 900000000LL);  // 2024-01-02T03:04:05.9Z
  s.last_extra = extra.SerializeAsString();
  services_.PushSearch(s);

  auto r = cluster_->SearchQuery("people", Match(), nullptr);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const auto hits = Hits(**r);
  ASSERT_EQ(hits.size(), 3u) << "every hit of every message";
  EXPECT_EQ(hits[0].ID, "a");
  EXPECT_EQ(hits[0].Score, 1.5);
  EXPECT_EQ(hits[0].fieldsBytes, "{\"name\":\"IkFubmEi\"}") << "fields as base64 text";
  EXPECT_EQ(hits[1].ID, "b");
  EXPECT_EQ(hits[1].fieldsBytes, "null");
  EXPECT_EQ(hits[2].Explanation, "\"eyJ2YWx1ZSI6MX0=\"");
  const auto& places = hits[2].Locations.at("name").at("anna");
  ASSERT_EQ(places.size(), 2u);
  EXPECT_EQ(places[1].Position, 9u);
  EXPECT_EQ(places[1].ArrayPositions, std::vector<uint32_t>{2});
  EXPECT_EQ(hits[2].Fragments.at("name"), std::vector<std::string>{"<b>Anna</b>"});
  EXPECT_FALSE((*r)->Err());

  auto meta = (*r)->MetaData();
  ASSERT_TRUE(meta.ok()) << meta.error().Message();
  EXPECT_EQ(meta->Metrics.Took, 2000000500ns);
  EXPECT_EQ(meta->Metrics.TotalRows, 3u);
  EXPECT_EQ(meta->Metrics.MaxScore, 1.5);
  EXPECT_EQ(meta->Metrics.SuccessPartitionCount, 4u) << "from the partition counts";
  EXPECT_EQ(meta->Metrics.ErrorPartitionCount, 2u);
  EXPECT_EQ(meta->Errors.at("p5"), "gone");
  auto facets = (*r)->Facets();
  ASSERT_TRUE(facets.ok()) << facets.error().Message();
  const auto& types = facets->at("types");
  EXPECT_EQ(types.Field, "type");
  EXPECT_EQ(types.Total, 5u);
  ASSERT_EQ(types.Terms.size(), 1u);
  EXPECT_EQ(types.Terms[0].Term, "hotel");
  EXPECT_EQ(types.Terms[0].Count, 5);
  EXPECT_TRUE(types.DateRanges.empty() && types.NumericRanges.empty());
  const auto& when = facets->at("when");
  ASSERT_EQ(when.DateRanges.size(), 1u);
  EXPECT_EQ(when.DateRanges[0].Start, "2024-01-02T03:04:05Z");
  EXPECT_EQ(when.DateRanges[0].End, "1970-01-01T00:00:00Z") << "absent: the epoch";
  EXPECT_FALSE((*r)->Close());
}

TEST_F(SearchRpcTest, RawRowsAndMetaDataTexts) {
  SearchStreamScript s;
  s.batches = {{{"a", 1, "idx", {}}}};
  rpc::SearchQueryResponse extra;
  extra.mutable_meta_data()->mutable_metrics()->set_total_rows(1);
  s.last_extra = extra.SerializeAsString();
  services_.PushSearch(s);
  auto r = cluster_->SearchQuery("people", Match(), nullptr);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  SearchResultRaw raw = (*r)->Raw();
  json row = json::parse(raw.NextBytes().value_or(""));
  EXPECT_EQ(row["locations"], json::object());
  EXPECT_EQ(row["fragments"], json::object());
  EXPECT_TRUE(row["fields"].is_null());
  EXPECT_TRUE(row["explanation"].is_null());
  EXPECT_EQ(raw.NextBytes(), std::nullopt);
  auto meta = raw.MetaData();
  ASSERT_TRUE(meta.ok()) << meta.error().Message();
  json m = json::parse(*meta);
  EXPECT_EQ(m["status"], json::parse(R"({"errors":null,"failed":0,"successful":0})"));
  EXPECT_EQ(m["facets"], json::object());
  EXPECT_EQ(m["took"], 0);
}

TEST_F(SearchRpcTest, FailuresBeforeAndDuringTheStream) {
  // Before the first message: the mapped error with the query.
  hd_testing::GatewayReply fail;
  fail.code = 13;
  fail.message = "index gone";
  gateway_.Script(kSearch, fail);
  auto r = cluster_->SearchQuery("people", Match(), nullptr);
  ASSERT_FALSE(r.ok());
  const auto* generic = base::As<GenericError>(r.error());
  ASSERT_NE(generic, nullptr) << r.error().Message();
  EXPECT_EQ(json::parse(generic->Context.at("query")), json::parse(Match()->MarshalJSON()));

  // A stream that ends cleanly before its first message fails the same way.
  gateway_.Script(kSearch, hd_testing::GatewayReply{});
  r = cluster_->SearchQuery("people", Match(), nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(base::As<GenericError>(r.error()), nullptr) << r.error().Message();

  // During the stream: the hits before it, then the error.
  SearchStreamScript s;
  s.batches = {{{"a", 1, "idx", {}}}, {{"b", 1, "idx", {}}}};
  s.code = 14;
  s.message = "node went away";
  services_.PushSearch(s);
  r = cluster_->SearchQuery("people", Match(), nullptr);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(Hits(**r).size(), 2u);
  base::Error err = (*r)->Err();
  EXPECT_TRUE(base::Is(err, ErrServiceNotAvailable)) << err.Message();
  EXPECT_FALSE((*r)->MetaData().ok());
  base::Error closed = (*r)->Close();
  ASSERT_NE(base::As<hdcorerpc::StatusError>(closed), nullptr) << closed.Message();
}

// A message that is not a search response ends the search at once with a
// decoding error naming it, first or later in the stream, and the held
// stream is cancelled.
TEST_F(SearchRpcTest, AnUndecodableMessageIsADecodingError) {
  // A field longer than the message.
  const std::string garbage = std::string("\x0a\x7f", 2) + "abc";
  struct Case {
    std::vector<std::string> messages;
    const char* which;
  };
  const Case cases[] = {
      {{garbage}, "message 1"},
      {{std::string(), garbage}, "message 2"},  // after an empty but sound one
  };
  size_t cancelled = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.which);
    hd_testing::GatewayReply reply;
    reply.messages = c.messages;
    reply.hold = true;
    gateway_.Script(kSearch, reply);
    SearchOptions o;
    o.Timeout = 60s;
    const auto start = std::chrono::steady_clock::now();
    base::Error err;
    auto r = cluster_->SearchQuery("people", Match(), &o);
    if (r.ok()) {
      EXPECT_FALSE((*r)->Next());
      err = (*r)->Err();
    } else {
      err = r.error();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // generous: the timeout is 60 s
    EXPECT_TRUE(base::Is(err, ErrDecodingFailure)) << err.Message();
    EXPECT_EQ(base::As<TimeoutError>(err), nullptr) << err.Message();
    const std::string named =
        std::string("failed to decode halden.search.v1.SearchQueryResponse ") + c.which;
    EXPECT_NE(err.Message().find(named), std::string::npos) << err.Message();
    ++cancelled;
    for (int i = 0; i < 500 && gateway_.Cancelled(kSearch) < cancelled; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(gateway_.Cancelled(kSearch), cancelled);
  }
}

TEST_F(SearchRpcTest, DeadlineBeforeTheFirstMessage) {
  SearchStreamScript s;
  s.batches = {{{"a", 1, "idx", {}}}};
  s.first_delay = 3s;
  services_.PushSearch(s);
  SearchOptions o;
  o.Timeout = 200ms;
  auto r = cluster_->SearchQuery("people", Match(), &o);
  ASSERT_FALSE(r.ok());
  const auto* t = base::As<TimeoutError>(r.error());
  ASSERT_NE(t, nullptr) << r.error().Message();
  EXPECT_TRUE(base::Is(t->InnerError, ErrUnambiguousTimeout)) << r.error().Message();
  EXPECT_EQ(t->OperationID, "search");
  EXPECT_EQ(t->Opaque.size(), 6u);
}

// A peer that goes silent after the first message ends the stream once no
// message came for the operation's timeout, with the hits before it; a
// stream whose messages keep coming runs on past that timeout.
TEST_F(SearchRpcTest, AStreamThatGoesSilentEndsAtTheTimeoutAndOneThatFlowsRunsOn) {
  {
    auto r = HeldSearch(1s);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    BlockedNext next(**r);  // a wait for a message that never comes
    bool row = true;
    if (!Ends(next, &row)) return;
    EXPECT_FALSE(row);
    EXPECT_EQ((*r)->Row().ID, "b") << "the hit read before stays";
    EXPECT_FALSE((*r)->Next());
    base::Error err = (*r)->Err();
    const auto* t = base::As<TimeoutError>(err);
    ASSERT_NE(t, nullptr) << err.Message();
    EXPECT_TRUE(base::Is(err, ErrUnambiguousTimeout)) << err.Message();
    EXPECT_NE(err.Message().find("stream stalled: no message for 1000ms"), std::string::npos)
        << err.Message();
    EXPECT_EQ(t->OperationID, "search");
    EXPECT_EQ(t->Opaque.size(), 6u);
    EXPECT_GE(t->TimeObserved, 1s);
    EXPECT_TRUE(base::Is((*r)->MetaData().error(), ErrTimeout));
    EXPECT_TRUE(base::Is((*r)->Close(), ErrTimeout));
  }

  // Ten messages 250 ms apart under a timeout of 2 s: 2.25 s in all.
  SearchStreamScript slow;
  for (int i = 0; i < 10; ++i) slow.batches.push_back({{std::to_string(i), 1, "idx", {}}});
  slow.gap = 250ms;
  rpc::SearchQueryResponse extra;
  extra.mutable_meta_data()->mutable_metrics()->set_total_rows(10);
  slow.last_extra = extra.SerializeAsString();
  services_.PushSearch(slow);
  SearchOptions o;
  o.Timeout = 2s;
  const auto start = std::chrono::steady_clock::now();
  auto r = cluster_->SearchQuery("people", Match(), &o);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const auto hits = Hits(**r);
  ASSERT_EQ(hits.size(), 10u);
  EXPECT_EQ(hits[9].ID, "9");
  EXPECT_GT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE((*r)->Err()) << (*r)->Err().Message();
  auto meta = (*r)->MetaData();
  ASSERT_TRUE(meta.ok()) << meta.error().Message();
  EXPECT_EQ(meta->Metrics.TotalRows, 10u);
}

// Closing the result, or the cluster, from another thread ends a Next that
// waits for a message; the stream's own timeout is far off.
TEST_F(SearchRpcTest, CloseFromAnotherThreadEndsAWaitingNext) {
  for (const bool whole_cluster : {false, true}) {
    SCOPED_TRACE(whole_cluster ? "the cluster" : "the result");
    auto r = HeldSearch(60s);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    bool row = true;  // a wait for a message
    if (!CloseEndsAWaitingNext(**r, whole_cluster, &row)) return;
    EXPECT_FALSE(row);
    EXPECT_EQ((*r)->Row().ID, "b") << "the hit read before stays";
  }
}

}  // namespace
}  // namespace hdsdk
