#include "hdsdk/eventing_function_manager.h"

#include <gtest/gtest.h>

#include "hdsdk/bucket.h"
#include "hdsdk/error_records.h"
#include "hdsdk/errors.h"
#include "hdsdk/mgmt_testutil.h"

namespace hdsdk {
namespace {

using namespace std::chrono_literals;

struct EventingManagerTest : public MgmtTestBase {
  ProviderController<std::shared_ptr<EventingManagementProvider>> Ctl() {
    return Controller<EventingManagementProvider>(
        std::make_shared<EventingManagementProviderCore>(mgmt, tracer_wrapper));
  }
  Bucket bucket{"tr&vel", nullptr, base::Error(), CollectionSettings{}};
  Scope scope{bucket, "in ventory"};
};

TEST(EventingFunctionTest, WireFormKeysConversionsAndEscapes) {
  EventingFunction f;
  f.Name = "fn";
  f.Code = "function OnUpdate(doc) { if (a < b && c > d) {} }";
  f.MetadataKeyspace = {"meta", "", ""};
  f.SourceKeyspace = {"src", "s", "c"};
  f.BucketBindings = {{"dst", {"b", "", ""}, "rw"}};
  auto basic = std::make_shared<EventingFunctionUrlAuthBasic>();
  basic->User = "u";
  basic->Pass = "SENTINEL-pass";
  f.UrlBindings = {{"http://h", "api", basic, true, false}};
  f.ConstantBindings = {{"k", "1"}};
  f.Settings.ExecutionTimeout = 1900ms;
  f.Settings.TickDuration = 999us;
  f.Settings.QueryConsistency = QueryScanConsistency::RequestPlus;
  auto wire = f.MarshalJSON();
  ASSERT_TRUE(wire.ok()) << wire.error().Message();
  EXPECT_EQ(
      *wire,
      R"({"appname":"fn","appcode":"function OnUpdate(doc) { if (a \u003c b \u0026\u0026 c )"
      R"(\u003e d) {} }","version":"","settings":{"deployment_status":false,)"
      R"("processing_status":false,"execution_timeout":1,"dql_consistency":2},"depcfg":)"
      R"({"metadata_bucket":"meta","source_bucket":"src","source_scope":"s",)"
      R"("source_collection":"c","buckets":[{"alias":"dst","bucket_name":"b","access":"rw"}],)"
      R"("curl":[{"hostname":"http://h","value":"api","auth_type":"basic",)"
      R"("allow_cookies":true,"validate_ssl_certificate":false,"username":"u",)"
      R"("password":"SENTINEL-pass"}],"constants":[{"value":"k","literal":"1"}]}})");

  EventingFunction back;
  ASSERT_FALSE(back.UnmarshalJSON(*wire));
  EXPECT_EQ(back.Code, f.Code);
  EXPECT_EQ(back.Settings.ExecutionTimeout, 1s);
  EXPECT_EQ(back.Settings.QueryConsistency, QueryScanConsistency::RequestPlus);
  ASSERT_EQ(back.UrlBindings.size(), 1u);
  ASSERT_NE(back.UrlBindings[0].Auth, nullptr);
  EXPECT_EQ(back.UrlBindings[0].Auth->Method(), "basic");
  EXPECT_EQ(back.UrlBindings[0].Auth->Username(), "u");
  EXPECT_EQ(back.UrlBindings[0].Auth->Password(), "") << "secrets are never read back";
  ASSERT_FALSE(back.UnmarshalJSON(
      R"({"appname":"x","depcfg":{"curl":[{"auth_type":"bearer","bearer_key":"k"},
      {"auth_type":"Basic"}]}})"));
  EXPECT_EQ(back.UrlBindings[0].Auth->Key(), "");
  EXPECT_EQ(back.UrlBindings[1].Auth, nullptr) << "case matters";
}

TEST_F(EventingManagerTest, ScopedPathsBodiesAndSpans) {
  ScopeEventingFunctionManager m(Ctl(), std::make_shared<const Scope>(scope));
  EventingFunction f;
  f.Name = "a b";
  ASSERT_FALSE(m.UpsertFunction(f));
  const MgmtRequest& up = mgmt->requests[0];
  EXPECT_EQ(up.Service, hdcore::ServiceType::EventingService);
  EXPECT_EQ(up.Path, "/api/v1/functions/a%20b?bucket=tr%26vel&scope=in%20ventory");
  EXPECT_NE(up.Body.find(R"("function_scope":{"bucket":"tr\u0026vel","scope":"in ventory"})"),
            std::string::npos)
      << up.Body;
  EXPECT_FALSE(up.IsIdempotent);
  EXPECT_TRUE(up.UniqueID.empty());
  RecordedSpan span = tracer->Find("manager_eventing_upsert_function");
  EXPECT_EQ(span.attributes["db.name"], "tr&vel");
  EXPECT_EQ(span.attributes["db.halden.scope"], "in ventory");
  EXPECT_EQ(span.attributes["db.operation"], "POST " + up.Path);

  mgmt->Add(200, R"([{"appname":"mine","function_scope":{"bucket":"tr&vel","scope":"in ventory"}},
    {"appname":"global"},{"appname":"star","function_scope":{"bucket":"*","scope":"*"}},
    {"appname":"other","function_scope":{"bucket":"tr&vel","scope":"x"}}])");
  auto all = m.GetAllFunctions();
  ASSERT_TRUE(all.ok()) << all.error().Message();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Name, "mine");
  EXPECT_EQ(mgmt->requests[1].Path, "/api/v1/functions") << "no query on the listing";
  EXPECT_FALSE(m.DeployFunction("a b"));
  EXPECT_EQ(mgmt->requests[2].Path,
            "/api/v1/functions/a%20b/deploy?bucket=tr%26vel&scope=in%20ventory");

  EventingFunctionManager c(Ctl());
  mgmt->Add(200, R"([{"appname":"global"},{"appname":"star",
    "function_scope":{"bucket":"*","scope":"*"}},{"appname":"mine","function_scope":
    {"bucket":"b","scope":"s"}}])");
  auto cluster_all = c.GetAllFunctions();
  ASSERT_TRUE(cluster_all.ok());
  EXPECT_EQ(cluster_all->size(), 2u);
  EXPECT_EQ(tracer->Find("manager_eventing_get_all_functions").attributes["db.name"], "tr&vel");
  mgmt->Add(200, R"({"num_eventing_nodes":3,"apps":[{"name":"a","composite_status":"deployed",
    "deployment_status":true,"processing_status":true},{"name":"b","function_scope":
    {"bucket":"tr&vel","scope":"in ventory"}},{"name":"c","function_scope":{"bucket":"q","scope":"r"}}]})");
  auto st = m.FunctionsStatus();
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(st->NumEventingNodes, 3);
  ASSERT_EQ(st->Functions.size(), 1u);
  EXPECT_EQ(st->Functions[0].Name, "b");
  EXPECT_FALSE(c.PauseFunction("x"));
  EXPECT_EQ(mgmt->requests.back().Path, "/api/v1/functions/x/pause");
  EXPECT_EQ(tracer->Find("manager_eventing_pause_function").attributes["db.name"], "*");
  ExpectBalanced();
}

TEST_F(EventingManagerTest, EmptyNamesAndErrorNames) {
  EventingFunctionManager m(Ctl());
  EXPECT_TRUE(base::Is(m.DropFunction(""), ErrInvalidArgument));
  EXPECT_TRUE(base::Is(m.UpsertFunction(EventingFunction{}), ErrInvalidArgument));
  EXPECT_TRUE(base::Is(m.GetFunction("").error(), ErrInvalidArgument));
  EXPECT_TRUE(mgmt->requests.empty()) << "an empty path segment is never sent";

  struct Case {
    uint32_t status;
    const char* body;
    base::Error want;  // null: a plain error of the body
  };
  const std::vector<Case> cases = {
      {404, R"({"name":"ERR_APP_NOT_FOUND_TS"})", ErrEventingFunctionNotFound},
      {406, "ERR_BUCKET_MISSING ERR_APP_NOT_DEPLOYED", ErrEventingFunctionNotDeployed},
      {400, "ERR_HANDLER_COMPILATION", ErrEventingFunctionCompilationFailure},
      {400, "ERR_SRC_MB_SAME", ErrEventingFunctionIdenticalKeyspace},
      {400, "ERR_APP_NOT_BOOTSTRAPPED", ErrEventingFunctionNotBootstrapped},
      {406, "ERR_APP_NOT_UNDEPLOYED", ErrEventingFunctionNotUndeployed},
      {404, "ERR_COLLECTION_MISSING", ErrCollectionNotFound},
      {404, "ERR_BUCKET_MISSING", ErrBucketNotFound},
      {404, "err_app_not_found_ts", base::Error()},
      {429, "limit(s) exceeded", base::Error()},
      {201, "created?", base::Error()},
  };
  for (const Case& c : cases) {
    mgmt->Add(c.status, c.body);
    base::Error err = m.DeployFunction("f");
    const HTTPError* h = base::As<HTTPError>(err);
    ASSERT_NE(h, nullptr) << c.body;
    EXPECT_EQ(h->ErrorText, c.body);
    EXPECT_EQ(h->StatusCode, c.status);
    if (c.want) {
      EXPECT_TRUE(base::Is(err, c.want)) << c.body;
    } else {
      EXPECT_EQ(h->InnerError.Message(), c.body);
    }
  }
}

}  // namespace
}  // namespace hdsdk
