#include "hdsdk/search_index_manager.h"

#include <gtest/gtest.h>

#include "hdsdk/bucket.h"
#include "hdsdk/error_records.h"
#include "hdsdk/errors.h"
#include "hdsdk/mgmt_testutil.h"

namespace hdsdk {
namespace {

using namespace std::chrono_literals;
using hdcore::CapabilityStatus;
using hdcore::SearchCapability;

struct SearchIndexManagerTest : public MgmtTestBase {
  std::shared_ptr<SearchIndexProvider> Provider() {
    return std::make_shared<SearchIndexProviderCore>(
        mgmt,
        [this](SearchCapability cap) {
          ++asked[static_cast<int>(cap)];
          return cap == SearchCapability::ScopedSearchIndex ? scoped : vector;
        },
        tracer_wrapper);
  }
  SearchIndexManager Indexes() {
    return SearchIndexManager(Controller<SearchIndexProvider>(Provider()));
  }
  ScopeSearchIndexManager ScopeIndexes(const Scope& scope) {
    return ScopeSearchIndexManager(Controller<SearchIndexProvider>(Provider()),
                                   std::make_shared<const Scope>(scope));
  }

  CapabilityStatus scoped = CapabilityStatus::Supported;
  CapabilityStatus vector = CapabilityStatus::Supported;
  int asked[2] = {0, 0};
};

TEST_F(SearchIndexManagerTest, UpsertSendsAllNineKeys) {
  SearchIndex index;
  index.Name = "a/b c";
  index.Type = "fulltext-index";
  index.SourceName = "travel";
  index.Params = R"({"mapping":{"default_analyzer":"standard"}})";
  ASSERT_FALSE(Indexes().UpsertIndex(index));
  ASSERT_EQ(mgmt->requests.size(), 1u);
  const MgmtRequest& req = mgmt->requests[0];
  EXPECT_EQ(req.Service, hdcore::ServiceType::FtsService);
  EXPECT_EQ(req.Method, "PUT");
  EXPECT_EQ(req.Path, "/api/index/a%2Fb%20c");
  EXPECT_EQ(req.Body, R"({"uuid":"","name":"a/b c","sourceName":"travel","type":"fulltext-index",)"
                      R"("params":{"mapping":{"default_analyzer":"standard"}},"sourceUUID":"",)"
                      R"("sourceParams":null,"sourceType":"","planParams":null})");
  EXPECT_EQ(req.Headers, (std::map<std::string, std::string>{{"cache-control", "no-cache"}}));
  EXPECT_TRUE(req.UniqueID.empty());
  EXPECT_TRUE(req.ContentType.empty());
  EXPECT_FALSE(req.IsIdempotent);
  RecordedSpan span = tracer->Find("manager_search_upsert_index");
  EXPECT_EQ(span.attributes["db.operation"], "PUT /api/index/a%2Fb%20c");
  EXPECT_EQ(span.attributes.count("db.name"), 0u);
  EXPECT_EQ(tracer->Find("request_encoding").name, "");
  EXPECT_EQ(asked[0], 0) << "the cluster handle makes no scoped check";

  SearchIndex back;
  ASSERT_FALSE(back.UnmarshalJSON(req.Body));
  EXPECT_EQ(back.Name, "a/b c");
  EXPECT_EQ(back.Params, R"({"mapping":{"default_analyzer":"standard"}})");
  EXPECT_TRUE(back.PlanParams.empty());

  index.PlanParams = "[1]";
  EXPECT_TRUE(Indexes().UpsertIndex(index)) << "a parameter list is no object";
  EXPECT_EQ(mgmt->requests.size(), 1u);
  ExpectBalanced();
}

TEST_F(SearchIndexManagerTest, ScopedPrefixAndCapability) {
  Bucket bucket("trav el", nullptr, base::Error(), CollectionSettings{});
  Scope scope(bucket, "in/ventory");
  mgmt->Add(200, R"({"status":"ok","count":42})");
  auto count = ScopeIndexes(scope).GetIndexedDocumentsCount("hotels");
  ASSERT_TRUE(count.ok()) << count.error().Message();
  EXPECT_EQ(*count, 42u);
  EXPECT_EQ(mgmt->requests[0].Path, "/api/bucket/trav%20el/scope/in%2Fventory/index/hotels/count");

  // Status 0 (no configuration seen yet) is not 2: the request goes out.
  scoped = CapabilityStatus::Unknown;
  EXPECT_FALSE(ScopeIndexes(scope).PauseIngest("hotels"));
  EXPECT_EQ(mgmt->requests[1].Path,
            "/api/bucket/trav%20el/scope/in%2Fventory/index/hotels/ingestControl/pause");

  scoped = CapabilityStatus::Unsupported;
  const size_t spans = tracer->Spans().size();
  base::Error err = ScopeIndexes(scope).GetAllIndexes().error();
  EXPECT_TRUE(base::Is(err, ErrFeatureNotAvailable));
  EXPECT_EQ(err.Message(),
            "scoped indexes cannot be used with this server version: feature is not available");
  EXPECT_TRUE(base::Is(ScopeIndexes(scope).DropIndex("hotels"), ErrFeatureNotAvailable));
  EXPECT_EQ(mgmt->requests.size(), 2u);
  EXPECT_EQ(tracer->Spans().size(), spans) << "refused before a span is opened";
  EXPECT_EQ(asked[0], 4) << "asked on every call";
}

TEST_F(SearchIndexManagerTest, ControlsPathsAndConvertedOptions) {
  AllowQueryingSearchIndexOptions five;
  five.Timeout = 5s;
  SearchIndexManager m = Indexes();
  ASSERT_FALSE(m.DisallowQuerying("i", &five));
  ASSERT_FALSE(m.FreezePlan("i", &five));
  ASSERT_FALSE(m.UnfreezePlan("i"));
  ASSERT_FALSE(m.AllowQuerying("i"));
  ASSERT_FALSE(m.ResumeIngest("i"));
  const std::vector<std::string> paths = {
      "/api/index/i/queryControl/disallow", "/api/index/i/planFreezeControl/freeze",
      "/api/index/i/planFreezeControl/unfreeze", "/api/index/i/queryControl/allow",
      "/api/index/i/ingestControl/resume"};
  ASSERT_EQ(mgmt->requests.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(mgmt->requests[i].Path, paths[i]);
    EXPECT_EQ(mgmt->requests[i].Method, "POST");
    EXPECT_TRUE(mgmt->requests[i].IsIdempotent);
    EXPECT_TRUE(mgmt->requests[i].Body.empty());
  }
  EXPECT_EQ(mgmt->requests[0].Timeout, 5s);
  EXPECT_EQ(mgmt->requests[1].Timeout, 5s);
  EXPECT_EQ(mgmt->requests[2].Timeout, 0ns);
  EXPECT_EQ(meter->Recorded()[0], "management/manager_search_disallow_querying/Success");

  mgmt->Add(200, R"({"status":"ok","analyzed":[{"name":["paris"]},"x"]})");
  auto analyzed = m.AnalyzeDocument("i", R"({"name":"Paris"})");
  ASSERT_TRUE(analyzed.ok()) << analyzed.error().Message();
  EXPECT_EQ(*analyzed, (std::vector<std::string>{R"({"name":["paris"]})", R"("x")"}));
  EXPECT_EQ(mgmt->requests.back().Path, "/api/index/i/analyzeDoc");
  EXPECT_EQ(mgmt->requests.back().Body, R"({"name":"Paris"})");
}

TEST_F(SearchIndexManagerTest, ArgumentChecksAndListings) {
  SearchIndexManager m = Indexes();
  struct Case {
    base::Error err;
    const char* message;
  };
  SearchIndex no_type;
  no_type.Name = "x";
  const std::vector<Case> cases = {
      {m.GetIndex("").error(), "indexName cannot be empty"},
      {m.DropIndex(""), "indexName cannot be empty"},
      {m.AnalyzeDocument("", "{}").error(), "indexName cannot be empty"},
      {m.PauseIngest(""), "indexName cannot be empty"},
      {m.UpsertIndex(SearchIndex{}), "index name cannot be empty"},
      {m.UpsertIndex(no_type), "index type cannot be empty"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(base::Is(c.err, ErrInvalidArgument)) << c.message;
    EXPECT_EQ(c.err.Message(), std::string("invalid arguments: ") + c.message);
  }
  EXPECT_TRUE(mgmt->requests.empty());

  for (const char* body : {R"({"status":"ok"})", R"({"status":"ok","indexDefs":null})",
                           R"({"indexDefs":{"indexDefs":{}}})"}) {
    mgmt->Add(200, body);
    auto all = m.GetAllIndexes();
    ASSERT_TRUE(all.ok()) << body;
    EXPECT_TRUE(all->empty()) << body;
  }
  mgmt->Add(200, R"({"indexDefs":{"implVersion":"5","indexDefs":{"k":{"name":"own","uuid":"u1",
    "type":"fulltext-index","params":{"n":1.5},"sourceParams":null}}}})");
  auto all = m.GetAllIndexes();
  ASSERT_TRUE(all.ok()) << all.error().Message();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Name, "own") << "the definition's own name, not the key";
  EXPECT_EQ((*all)[0].UUID, "u1");
  EXPECT_EQ((*all)[0].Params, R"({"n":1.5})");
  mgmt->Add(200, R"({"status":"ok"})");
  EXPECT_TRUE(m.GetIndex("x").error()) << "no definition to return";
}

TEST_F(SearchIndexManagerTest, ErrorAnswersTranslate) {
  struct Case {
    uint32_t status;
    const char* body;
    base::Error want;        // null: a plain error of the body
    const char* error_text;  // null: the body
  };
  const std::vector<Case> cases = {
      {400, "create failed: NUM_FTS_INDEXES exceeded", ErrQuotaLimitedFailure, nullptr},
      {429, "num_queries_per_min", ErrRateLimitedFailure, nullptr},
      {429, "slow down", base::Error(), nullptr},
      {404, "whatever", ErrFeatureNotAvailable,
       "scoped indexes cannot be used with this server version"},
      {400, "err: Index Not Found", ErrIndexNotFound, nullptr},
      {400, "an index with the same name already exists", ErrIndexExists, nullptr},
      {400, "index not found; index with the same name already exists", ErrIndexNotFound, nullptr},
      {500, "Boom", base::Error(), nullptr},
  };
  for (const Case& c : cases) {
    mgmt->Add(c.status, c.body);
    base::Error err = Indexes().GetIndex("x").error();
    const HTTPError* h = base::As<HTTPError>(err);
    ASSERT_NE(h, nullptr) << c.body;
    EXPECT_EQ(h->StatusCode, c.status);
    EXPECT_EQ(h->ErrorText, c.error_text ? c.error_text : c.body);
    EXPECT_TRUE(h->UniqueID.empty());
    if (c.want) {
      EXPECT_TRUE(base::Is(err, c.want)) << c.body << ": " << err.Message();
    } else {
      EXPECT_EQ(h->InnerError.Message(), c.body);
    }
  }
  FakeMgmt::Answer fail;
  fail.err = base::New("refused");
  mgmt->answers.push_back(fail);
  EXPECT_EQ(Indexes().DropIndex("x").Message(), "refused") << "a send failure is not wrapped";
}

TEST_F(SearchIndexManagerTest, VectorFieldsNeedTheCapability) {
  struct Case {
    const char* what;
    const char* params;
    bool refused;  // when vector search is unsupported
  };
  const std::vector<Case> cases = {
      {"no mapping", R"({"x":1})", false},
      {"default mapping only", R"({"mapping":{"default_mapping":{"properties":{"v":{"fields":[
        {"type":"vector"}]}}}}})",
       false},
      {"types is a list", R"({"mapping":{"types":[]}})", false},
      {"vector field", R"({"mapping":{"types":{"t":{"properties":{"v":{"fields":[
        {"type":"text"},{"type":"vector"}]}}}}}})",
       true},
      {"base64 vector field", R"({"mapping":{"types":{"t":{"properties":{"v":{"fields":[
        {"type":"vector_base64"}]}}}}}})",
       true},
      {"capital V", R"({"mapping":{"types":{"t":{"properties":{"v":{"fields":[
        {"type":"Vector"}]}}}}}})",
       false},
      {"fields is an object", R"({"mapping":{"types":{"t":{"properties":{"v":{"fields":
        {"type":"vector"}}}}}}})",
       false},
      {"fields hide nested properties", R"({"mapping":{"types":{"t":{"properties":{"v":{
        "fields":[{"type":"text"}],"properties":{"w":{"fields":[{"type":"vector"}]}}}}}}}})",
       false},
      {"nested properties", R"({"mapping":{"types":{"t":{"properties":{"a":{"properties":{
        "b":{"properties":{"c":{"fields":[{"type":"vector"}]}}}}}}}}}})",
       true},
  };
  for (CapabilityStatus status :
       {CapabilityStatus::Unsupported, CapabilityStatus::Unknown, CapabilityStatus::Supported}) {
    vector = status;
    for (const Case& c : cases) {
      SearchIndex index{"", "i", "", "fulltext-index", c.params, "", "", "", ""};
      base::Error err = Indexes().UpsertIndex(index);
      if (c.refused && status == CapabilityStatus::Unsupported) {
        EXPECT_TRUE(base::Is(err, ErrFeatureNotAvailable)) << c.what;
        EXPECT_EQ(err.Message(),
                  "indexes with vectors cannot be used with this server version: feature is not "
                  "available");
      } else {
        EXPECT_FALSE(err) << c.what << ": " << err.Message();
      }
    }
  }
  asked[1] = 0;
  vector = CapabilityStatus::Unsupported;
  SearchIndex plain{"", "i", "", "fulltext-index", cases[0].params, "", "", "", ""};
  EXPECT_FALSE(Indexes().UpsertIndex(plain));
  EXPECT_EQ(asked[1], 0) << "no vector field: the capability is not asked";

  // A mapping nested far deeper than a recursive walk could follow.
  std::string deep = R"({"mapping":{"types":{"t":{"properties":)";
  const int depth = 100000;
  for (int i = 0; i < depth; ++i) deep += R"({"p":{"properties":)";
  deep += R"({"v":{"fields":[{"type":"vector"}]}})";
  for (int i = 0; i < depth; ++i) deep += "}}";
  deep += "}}}}";
  SearchIndex nested{"", "i", "", "fulltext-index", deep, "", "", "", ""};
  EXPECT_TRUE(base::Is(Indexes().UpsertIndex(nested), ErrFeatureNotAvailable));
}

}  // namespace
}  // namespace hdsdk
