#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>

#include "hdsdk/analytics.h"
#include "hdsdk/analytics_index_manager.h"
#include "hdsdk/bucket.h"
#include "hdsdk/bucket_manager.h"
#include "hdsdk/cluster.h"
#include "hdsdk/collection_manager.h"
#include "hdsdk/connection_manager.h"
#include "hdsdk/data_structures.h"
#include "hdsdk/error_records.h"
#include "hdsdk/errors.h"
#include "hdsdk/eventing_function_manager.h"
#include "hdsdk/internal_cluster.h"
#include "hdsdk/mgmt_cluster_fixture.h"
#include "hdsdk/query.h"
#include "hdsdk/query_index_manager.h"
#include "hdsdk/search_index_manager.h"
#include "hdsdk/search.h"
#include "hdsdk/search_kinds.h"
#include "hdsdk/search_options.h"
#include "hdsdk/user_manager.h"
#include "hdsdk/view_index_manager.h"
#include "testing/fake_cluster.h"

namespace hdsdk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using MgmtAreasClusterTest = MgmtClusterTest;

TEST_F(MgmtAreasClusterTest, UsersGroupsAndPassword) {
  Start();
  UserManager m = cluster_->Users();
  ASSERT_FALSE(m.UpsertGroup(Group{"ops", "On call", {{"data_reader", "default", "", ""}}, ""}));
  User alice{"alice", "Alice", {{"admin", "", "", ""}}, {"ops"}, "alice-pass"};
  ASSERT_FALSE(m.UpsertUser(alice));

  auto got = m.GetUser("alice");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->User.Roles.size(), 1u);
  EXPECT_EQ(got->User.Roles[0].Name, "admin");
  ASSERT_EQ(got->EffectiveRoles.size(), 2u);
  EXPECT_EQ(got->EffectiveRoles[1].Role.Name, "data_reader");
  EXPECT_EQ(got->EffectiveRoles[1].Role.Bucket, "default");
  EXPECT_EQ(got->EffectiveRoles[1].Role.Scope, "") << "the fake's \"*\" reads as empty";
  ASSERT_EQ(got->EffectiveRoles[1].Origins.size(), 1u);
  EXPECT_EQ(got->EffectiveRoles[1].Origins[0].Type, "group");
  EXPECT_EQ(got->User.Groups, std::vector<std::string>{"ops"});
  EXPECT_NE(got->PasswordChanged.time_since_epoch().count(), 0);

  auto all = m.GetAllUsers();
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_EQ(all->size(), 1u);
  auto group = m.GetGroup("ops");
  ASSERT_TRUE(group.ok()) << group.error().Message();
  EXPECT_EQ(group->Description, "On call");
  ASSERT_EQ(group->Roles.size(), 1u);
  EXPECT_EQ(group->Roles[0].Bucket, "default");
  EXPECT_EQ(m.GetAllGroups()->size(), 1u);
  auto roles = m.GetRoles();
  ASSERT_TRUE(roles.ok()) << roles.error().Message();
  EXPECT_FALSE(roles->empty());

  ASSERT_FALSE(m.DropUser("alice"));
  EXPECT_TRUE(base::Is(m.GetUser("alice").error(), ErrUserNotFound));
  EXPECT_TRUE(base::Is(m.DropUser("alice"), ErrUserNotFound));
  ASSERT_FALSE(m.DropGroup("ops"));
  EXPECT_TRUE(base::Is(m.GetGroup("ops").error(), ErrGroupNotFound));

  // The bucket name would close the role and grant "admin" as well.
  User sneaky{"eve", "", {{"ro", "x],admin", "", ""}}, {}, ""};
  EXPECT_TRUE(base::Is(m.UpsertUser(sneaky), ErrInvalidArgument));
  EXPECT_TRUE(Sent("PUT", "/settings/rbac/users/local/eve").empty());

  ASSERT_FALSE(m.ChangePassword("n3w-pa55"));
  EXPECT_TRUE(m.GetRoles().error()) << "the old password is no longer accepted";
  auto again = ConnectAs("n3w-pa55");
  ASSERT_TRUE(again.ok()) << again.error().Message();
  ASSERT_FALSE((*again)->Bucket("default")->WaitUntilReady(10s, nullptr));
  GetRolesOptions quick;
  quick.Timeout = 5s;
  auto roles_again = (*again)->Users().GetRoles(&quick);
  EXPECT_TRUE(roles_again.ok()) << roles_again.error().Message();
  EXPECT_FALSE((*again)->Close());
}

// A domain holding NUL travels whole, escaped as one path segment like
// every other name: "local\0x" is not the local domain.
TEST_F(MgmtAreasClusterTest, DomainWithNulIsOneEscapedSegment) {
  Start();
  UserManager m = cluster_->Users();
  const std::string domain("local\0x", 7);
  GetAllUsersOptions all;
  all.DomainName = domain;
  GetUserOptions get;
  get.DomainName = domain;
  UpsertUserOptions upsert;
  upsert.DomainName = domain;
  DropUserOptions drop;
  drop.DomainName = domain;
  m.GetAllUsers(&all);
  m.GetUser("alice", &get);
  m.UpsertUser(User{"alice", "", {{"admin", "", "", ""}}, {}, "pa55word"}, &upsert);
  m.DropUser("alice", &drop);
  std::vector<std::string> paths;
  for (const json& r : json::parse(fc_.Requests())) {
    const std::string path = r["path"].get<std::string>();
    if (path.rfind("/settings/rbac/users", 0) == 0)
      paths.push_back(r["method"].get<std::string>() + " " + path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"GET /settings/rbac/users/local%00x",
                                             "GET /settings/rbac/users/local%00x/alice",
                                             "PUT /settings/rbac/users/local%00x/alice",
                                             "DELETE /settings/rbac/users/local%00x/alice"}));
}

// A role, role origin, user or group that is no JSON object fails the
// answer with the decoder's error, in a list as in a single record.
TEST_F(MgmtAreasClusterTest, AnswersOfTheWrongShapeAreErrors) {
  Start();
  UserManager m = cluster_->Users();
  auto script = [this](const std::string& path, const std::string& body) {
    ASSERT_EQ(fc_.Control("/_fake/script", json{{"path", path},
                                                {"method", "GET"},
                                                {"responses", {{{"status", 200}, {"body", body}}}}}
                                               .dump()),
              200);
  };
  auto no_object = [](const char* what) {
    return std::string("failed to decode user manager response: ") + what + " is no JSON object";
  };
  const struct {
    const char* path;
    const char* body;
    std::function<base::Error()> call;
    std::string want;
  } cases[] = {
      {"/settings/rbac/roles", "[1,2,3]", [&] { return m.GetRoles().error(); },
       no_object("a role")},
      {"/settings/rbac/roles", "[null,{},null]", [&] { return m.GetRoles().error(); },
       no_object("a role")},
      {"/settings/rbac/roles", "[{},1]", [&] { return m.GetRoles().error(); }, no_object("a role")},
      {"/settings/rbac/groups", R"([{"id":"g","roles":[1,2,3]}])",
       [&] { return m.GetAllGroups().error(); }, no_object("a role")},
      {"/settings/rbac/groups/g", R"({"id":"g","roles":[null]})",
       [&] { return m.GetGroup("g").error(); }, no_object("a role")},
      {"/settings/rbac/users/local/u", R"({"id":"u","roles":[7]})",
       [&] { return m.GetUser("u").error(); }, no_object("a role")},
      {"/settings/rbac/users/local", R"([{"id":"u","roles":[{"role":"admin","origins":[1]}]}])",
       [&] { return m.GetAllUsers().error(); }, no_object("an origin")},
      {"/settings/rbac/users/local", "[1]", [&] { return m.GetAllUsers().error(); },
       no_object("a user")},
      {"/settings/rbac/groups", "[null]", [&] { return m.GetAllGroups().error(); },
       no_object("a group")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    script(c.path, c.body);
    const base::Error err = c.call();
    EXPECT_EQ(err.Message(), c.want);
  }
  // An empty object is a role whose texts are all empty.
  script("/settings/rbac/roles", R"([{},{"role":"ro"}])");
  auto roles = m.GetRoles();
  ASSERT_TRUE(roles.ok()) << roles.error().Message();
  ASSERT_EQ(roles->size(), 2u);
  EXPECT_EQ((*roles)[1].Role.Name, "ro");
}

// The list answers of the other managers: an element, or a record inside
// one, that is no JSON object fails the call with the decoder's error and
// yields no empty entries.
TEST_F(MgmtAreasClusterTest, ListsOfTheWrongShapeInOtherManagersAreErrors) {
  Start();
  auto script = [this](const std::string& path, const std::string& body) {
    json answer = {{"status", 200}, {"body", body}};
    json req = {{"path", path}, {"method", "GET"}, {"responses", {answer}}};
    ASSERT_EQ(fc_.Control("/_fake/script", req.dump()), 200);
  };
  EventingFunctionManager eventing = cluster_->EventingFunctions();
  const auto inventory = bucket_->Scope("inventory");
  ScopeEventingFunctionManager scoped = inventory->EventingFunctions();
  ViewIndexManager views = bucket_->ViewIndexes();
  const auto dev = DesignDocumentNamespace::Development;
  const char* functions = "/api/v1/functions";
  const char* status = "/api/v1/status";
  const char* function = "/api/v1/functions/f";
  const char* ddocs = "/pools/default/buckets/default/ddocs";
  const struct {
    const char* path;
    const char* body;
    std::function<base::Error()> call;
    const char* want;
  } cases[] = {
      {functions, "[1,2,3]", [&] { return eventing.GetAllFunctions().error(); },
       "failed to decode eventing function: no JSON object"},
      {functions, "[1,2,3]", [&] { return scoped.GetAllFunctions().error(); },
       "failed to decode eventing function: no JSON object"},
      {status, R"({"num_eventing_nodes":1,"apps":[1,2,3]})",
       [&] { return eventing.FunctionsStatus().error(); },
       "failed to decode eventing answer: apps is no list of objects"},
      {status, R"({"apps":[null,{}]})", [&] { return scoped.FunctionsStatus().error(); },
       "failed to decode eventing answer: apps is no list of objects"},
      {function, R"({"appname":"f","depcfg":{"buckets":[1]}})",
       [&] { return eventing.GetFunction("f").error(); },
       "failed to decode eventing answer: buckets is no list of objects"},
      {function, R"({"appname":"f","depcfg":{"curl":[null]}})",
       [&] { return eventing.GetFunction("f").error(); },
       "failed to decode eventing answer: curl is no list of objects"},
      {functions, R"([{"appname":"f","depcfg":{"constants":["c"]}}])",
       [&] { return eventing.GetAllFunctions().error(); },
       "failed to decode eventing answer: constants is no list of objects"},
      {function, R"({"appname":"f","settings":5})",
       [&] { return eventing.GetFunction("f").error(); },
       "failed to decode eventing answer: settings is no JSON object"},
      {function, R"({"appname":"f","depcfg":[]})",
       [&] { return eventing.GetFunction("f").error(); },
       "failed to decode eventing answer: depcfg is no JSON object"},
      {ddocs, R"({"rows":[1,2,3]})", [&] { return views.GetAllDesignDocuments(dev).error(); },
       "failed to decode design documents: a row is no object"},
      {ddocs, R"({"rows":[{"doc":1}]})", [&] { return views.GetAllDesignDocuments(dev).error(); },
       "failed to decode design documents: doc is no object"},
      {ddocs, R"({"rows":[{"doc":{"meta":"_design/dev_d"}}]})",
       [&] { return views.GetAllDesignDocuments(dev).error(); },
       "failed to decode design documents: meta is no object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    script(c.path, c.body);
    const base::Error err = c.call();
    EXPECT_EQ(err.Message(), c.want);
  }
  // A list of objects is read whole.
  script(status, R"({"num_eventing_nodes":2,"apps":[{"name":"a"},{}]})");
  auto listed = eventing.FunctionsStatus();
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  ASSERT_EQ(listed->Functions.size(), 2u);
  EXPECT_EQ(listed->Functions[0].Name, "a");
}

// Without the search capabilities in the cluster configuration the scoped
// prefix and vector fields are refused before sending; the cluster's own
// indexes are served.
// "." and ".." would be resolved away as path segments and name the parent
// resource (DELETE /pools/default/ for DropBucket("..")): every manager
// refuses them as invalid arguments and sends nothing.
TEST_F(MgmtAreasClusterTest, DotNamesAreRefusedUnsent) {
  Start();
  auto sent = [this] {
    size_t n = json::parse(fc_.Requests()).size();
    for (const char* log : {"/_fake/services/search/requests", "/_fake/services/views/requests",
                            "/_fake/eventing/requests"}) {
      n += json::parse(fc_.Get(log)).size();
    }
    return n;
  };
  const size_t before = sent();
  BucketManager buckets = cluster_->Buckets();
  UserManager users = cluster_->Users();
  SearchIndexManager search = cluster_->SearchIndexes();
  EventingFunctionManager eventing = cluster_->EventingFunctions();
  CollectionManagerV2 collections = bucket_->CollectionsV2();
  ViewIndexManager views = bucket_->ViewIndexes();
  for (const std::string name : {".", ".."}) {
    SCOPED_TRACE(name);
    BucketSettings bucket;
    bucket.Name = name;
    bucket.RAMQuotaMB = 100;
    bucket.BucketType = "tessary";
    SearchIndex index;
    index.Name = name;
    index.Type = "fulltext-index";
    index.SourceName = "default";
    EventingFunction function;
    function.Name = name;
    const std::vector<std::pair<const char*, base::Error>> refusals = {
        {"GetBucket", buckets.GetBucket(name).error()},
        {"CreateBucket", buckets.CreateBucket(CreateBucketSettings{bucket, ""})},
        {"UpdateBucket", buckets.UpdateBucket(bucket)},
        {"DropBucket", buckets.DropBucket(name)},
        {"FlushBucket", buckets.FlushBucket(name)},
        {"GetUser", users.GetUser(name).error()},
        {"UpsertUser", users.UpsertUser(User{name, "", {{"admin", "", "", ""}}, {}, "pa55word"})},
        {"DropUser", users.DropUser(name)},
        {"GetGroup", users.GetGroup(name).error()},
        {"UpsertGroup", users.UpsertGroup(Group{name, "", {{"admin", "", "", ""}}, ""})},
        {"DropGroup", users.DropGroup(name)},
        {"GetIndex", search.GetIndex(name).error()},
        {"UpsertIndex", search.UpsertIndex(index)},
        {"DropIndex", search.DropIndex(name)},
        {"GetFunction", eventing.GetFunction(name).error()},
        {"UpsertFunction", eventing.UpsertFunction(function)},
        {"DropFunction", eventing.DropFunction(name)},
        {"CreateScope", collections.CreateScope(name)},
        {"DropScope", collections.DropScope(name)},
        {"CreateCollection", collections.CreateCollection("inventory", name)},
        {"DropCollection", collections.DropCollection("inventory", name)},
        {"DropCollection in a dot scope", collections.DropCollection(name, "items")},
        {"GetDesignDocument",
         views.GetDesignDocument(name, DesignDocumentNamespace::Production).error()},
        {"DropDesignDocument", views.DropDesignDocument(name, DesignDocumentNamespace::Production)},
    };
    for (const auto& [op, err] : refusals) {
      EXPECT_TRUE(base::Is(err, ErrInvalidArgument)) << op << ": " << err.Message();
      EXPECT_NE(err.Message().find(R"(a name cannot be "." or "..")"), std::string::npos) << op;
    }
  }
  EXPECT_EQ(sent(), before);
  // A dot inside a name is an ordinary byte.
  EXPECT_TRUE(base::Is(buckets.GetBucket("..x").error(), ErrBucketNotFound));
}

// Text that is not valid UTF-8 cannot be written as JSON: every call that
// would carry it in a JSON body or statement parameter answers an error
// value, throws nothing and sends nothing.
TEST_F(MgmtAreasClusterTest, InvalidUtf8IsRefusedUnsent) {
  Start();
  const std::string bad = "\xFF\xFE\xC3";
  auto sent = [this] {
    size_t n = json::parse(fc_.Requests()).size();
    for (const char* log :
         {"/_fake/services/search/requests", "/_fake/services/analytics/requests",
          "/_fake/services/views/requests", "/_fake/eventing/requests", "/_fake/query/requests"}) {
      n += json::parse(fc_.Get(log)).size();
    }
    return n;
  };
  const size_t before = sent();
  SearchIndexManager search = cluster_->SearchIndexes();
  QueryIndexManager indexes = cluster_->QueryIndexes();
  SearchIndex named{"", bad, "default", "fulltext-index", "", "", "", "couchstore", ""};
  SearchIndex sourced{"", "hotels", bad, "fulltext-index", "", "", "", "couchstore", ""};
  GetAllQueryIndexesOptions in_scope;
  in_scope.ScopeName = bad;
  GetAllQueryIndexesOptions in_collection;
  in_collection.ScopeName = "inventory";
  in_collection.CollectionName = bad;
  BuildDeferredQueryIndexOptions build_in_collection;
  build_in_collection.ScopeName = "inventory";
  build_in_collection.CollectionName = bad;
  WatchQueryIndexOptions watch_in_scope;
  watch_in_scope.ScopeName = bad;
  watch_in_scope.CollectionName = "items";
  const auto match = std::make_shared<search::MatchQuery>("x");
  SearchOptions sorted;
  sorted.Sort = {std::make_shared<search::SearchSortField>(bad)};
  SearchOptions faceted;
  faceted.Facets = {{"f", std::make_shared<search::TermFacet>(bad, 3)}};
  SearchOptions facet_named;
  facet_named.Facets = {{bad, std::make_shared<search::TermFacet>("f", 3)}};
  SearchIndex typed{"", "hotels", "default", bad, "", "", "", "couchstore", ""};
  QueryOptions named_param;
  named_param.NamedParameters[bad] = "1";
  QueryOptions context_id;
  context_id.ClientContextID = bad;
  EventingFunction function;
  function.Name = "f";
  function.Code = "function OnUpdate(doc, meta) { log('" + bad + "'); }";
  function.MetadataKeyspace = {"default", "_default", "_default"};
  function.SourceKeyspace = {"default", "inventory", "items"};
  DesignDocument ddoc{"d", {{"v", View{"function (doc) { emit('" + bad + "'); }", ""}}}};
  const std::vector<std::pair<const char*, std::function<base::Error()>>> calls = {
      {"UpsertIndex name", [&] { return search.UpsertIndex(named); }},
      {"UpsertIndex source name", [&] { return search.UpsertIndex(sourced); }},
      {"GetAllIndexes bucket", [&] { return indexes.GetAllIndexes(bad).error(); }},
      {"GetAllIndexes scope", [&] { return indexes.GetAllIndexes("default", &in_scope).error(); }},
      {"GetAllIndexes collection",
       [&] { return indexes.GetAllIndexes("default", &in_collection).error(); }},
      {"GetAllIndexes of a collection handle",
       [&] {
         return bucket_->Scope(bad)->Collection("items")->QueryIndexes().GetAllIndexes().error();
       }},
      {"BuildDeferredIndexes bucket", [&] { return indexes.BuildDeferredIndexes(bad).error(); }},
      {"BuildDeferredIndexes collection",
       [&] { return indexes.BuildDeferredIndexes("default", &build_in_collection).error(); }},
      {"WatchIndexes bucket", [&] { return indexes.WatchIndexes(bad, {"i"}, 10s); }},
      {"WatchIndexes scope",
       [&] { return indexes.WatchIndexes("default", {"i"}, 10s, &watch_in_scope); }},
      {"SearchQuery",
       [&] {
         return cluster_->SearchQuery("hotels", std::make_shared<search::MatchQuery>(bad), nullptr)
             .error();
       }},
      {"SearchQuery sort field",
       [&] { return cluster_->SearchQuery("hotels", match, &sorted).error(); }},
      {"SearchQuery facet field",
       [&] { return cluster_->SearchQuery("hotels", match, &faceted).error(); }},
      {"SearchQuery facet name",
       [&] { return cluster_->SearchQuery("hotels", match, &facet_named).error(); }},
      {"UpsertIndex type", [&] { return search.UpsertIndex(typed); }},
      {"Query statement", [&] { return cluster_->Query("SELECT " + bad, nullptr).error(); }},
      {"Query parameter name", [&] { return cluster_->Query("SELECT 1", &named_param).error(); }},
      {"Query client context id", [&] { return cluster_->Query("SELECT 1", &context_id).error(); }},
      {"AnalyticsQuery statement",
       [&] { return cluster_->AnalyticsQuery("SELECT " + bad, nullptr).error(); }},
      {"CreateIndex", [&] { return indexes.CreateIndex("default", bad, {"a"}); }},
      {"DropIndex", [&] { return indexes.DropIndex("default", bad); }},
      {"CreateDataverse", [&] { return cluster_->AnalyticsIndexes().CreateDataverse(bad); }},
      {"UpsertFunction", [&] { return cluster_->EventingFunctions().UpsertFunction(function); }},
      {"UpsertDesignDocument",
       [&] {
         return bucket_->ViewIndexes().UpsertDesignDocument(ddoc,
                                                            DesignDocumentNamespace::Development);
       }},
  };
  for (const auto& [op, call] : calls) {
    base::Error err;
    EXPECT_NO_THROW(err = call()) << op;
    ASSERT_TRUE(err) << op;
    EXPECT_NE(err.Message().find("invalid UTF-8 byte"), std::string::npos)
        << op << ": " << err.Message();
  }
  EXPECT_EQ(sent(), before);
}

// The server's refusals of the credentials: 401 (no body) and 403 are the
// authentication failure, with the endpoint, the status and the body.
// A 401 refuses the credentials: the authentication failure. A 403 refuses
// a permission the credentials lack: the area's own error, which holds the
// body naming the permission and the status, never the authentication
// failure (an application would ask for a password again).
TEST_F(MgmtAreasClusterTest, A401IsAnAuthenticationFailureAndA403TheAreasRefusal) {
  Start();
  const json forbidden = {{"message", "Forbidden. User needs one of the following permissions"},
                          {"permissions", {"cluster.pools!read"}}};
  BucketManager buckets = cluster_->Buckets();
  UserManager users = cluster_->Users();
  SearchIndexManager search = cluster_->SearchIndexes();
  CollectionManagerV2 collections = bucket_->CollectionsV2();
  EventingFunctionManager eventing = cluster_->EventingFunctions();
  ViewIndexManager views = bucket_->ViewIndexes();
  const struct {
    const char* method;
    const char* path;
    std::function<base::Error()> call;
  } cases[] = {
      {"GET", "/pools/default/buckets/default",
       [&] { return buckets.GetBucket("default").error(); }},
      {"DELETE", "/pools/default/buckets/gone", [&] { return buckets.DropBucket("gone"); }},
      {"DELETE", "/settings/rbac/users/local/alice", [&] { return users.DropUser("alice"); }},
      {"GET", "/pools/default/buckets/default/scopes",
       [&] { return collections.GetAllScopes().error(); }},
      {"DELETE", "/api/index/idx", [&] { return search.DropIndex("idx"); }},
      {"GET", "/api/v1/functions", [&] { return eventing.GetAllFunctions().error(); }},
      {"GET", "/pools/default/buckets/default/ddocs",
       [&] { return views.GetAllDesignDocuments(DesignDocumentNamespace::Production).error(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_EQ(
        fc_.Control("/_fake/script",
                    json{{"path", c.path},
                         {"method", c.method},
                         {"responses", {{{"status", 401}}, {{"status", 403}, {"body", forbidden}}}}}
                        .dump()),
        200);
    for (uint32_t status : {401u, 403u}) {
      const base::Error err = c.call();
      ASSERT_TRUE(err) << status;
      EXPECT_EQ(base::Is(err, ErrAuthenticationFailure), status == 401)
          << status << ": " << err.Message();
      const HTTPError* http = base::As<HTTPError>(err);
      ASSERT_NE(http, nullptr) << err.Message();
      EXPECT_EQ(http->StatusCode, status);
      EXPECT_FALSE(http->Endpoint.empty());
      EXPECT_EQ(http->ErrorText, status == 401 ? "" : forbidden.dump());
      EXPECT_NE(err.Message().find("\"status_code\":" + std::to_string(status)), std::string::npos)
          << err.Message();
      if (status == 403) {
        EXPECT_NE(err.Message().find("cluster.pools!read"), std::string::npos) << err.Message();
      }
    }
  }
}

// Every manager and handle keeps what it uses: each handle below dies at the
// end of the statement that made its manager, and the managers still work
// (under ASan a borrowed handle reads freed memory). Once their cluster is
// closed and dropped, the cluster's managers answer "cluster closed".
TEST_F(MgmtAreasClusterTest, ManagersOutliveTheHandlesTheyCameFrom) {
  Start({{"clusterCapabilitiesVer", {1, 0}},
         {"clusterCapabilities", {{"search", {"scopedSearchIndex", "vectorSearch"}}}}});
  ScopeSearchIndexManager search = cluster_->Bucket("default")->Scope("inventory")->SearchIndexes();
  ScopeEventingFunctionManager eventing =
      cluster_->Bucket("default")->Scope("inventory")->EventingFunctions();
  CollectionManagerV2 collections = cluster_->Bucket("default")->CollectionsV2();
  ViewIndexManager views = cluster_->Bucket("default")->ViewIndexes();
  CollectionQueryIndexManager indexes =
      cluster_->Bucket("default")->Scope("inventory")->Collection("items")->QueryIndexes();
  HaldenList list = cluster_->Bucket("default")->DefaultCollection()->List("kept");

  SearchIndex index{"", "hotels", "default", "fulltext-index", "", "", "", "couchstore", ""};
  index.Params = R"({"mapping":{"default_analyzer":"standard"}})";
  ASSERT_FALSE(search.UpsertIndex(index));
  EXPECT_EQ(json::parse(fc_.Get("/_fake/services/search/requests")).back()["path"],
            "/api/bucket/default/scope/inventory/index/hotels");
  auto found = search.GetAllIndexes();
  ASSERT_TRUE(found.ok()) << found.error().Message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].Name, "hotels");

  EventingFunction f;
  f.Name = "audit";
  f.Code = "function OnUpdate(doc, meta) {}";
  f.SourceKeyspace = {"default", "inventory", "items"};
  f.MetadataKeyspace = {"default", "_default", "_default"};
  ASSERT_FALSE(eventing.UpsertFunction(f));
  EXPECT_EQ(json::parse(fc_.Get("/_fake/eventing/requests")).back()["path"],
            "/api/v1/functions/audit?bucket=default&scope=inventory");
  auto functions = eventing.GetAllFunctions();
  ASSERT_TRUE(functions.ok()) << functions.error().Message();
  EXPECT_EQ(functions->size(), 1u);

  auto scopes = collections.GetAllScopes();
  ASSERT_TRUE(scopes.ok()) << scopes.error().Message();
  EXPECT_FALSE(scopes->empty());
  auto ddocs = views.GetAllDesignDocuments(DesignDocumentNamespace::Production);
  EXPECT_TRUE(ddocs.ok()) << ddocs.error().Message();
  auto listed = indexes.GetAllIndexes();
  EXPECT_TRUE(listed.ok()) << listed.error().Message();
  ASSERT_FALSE(list.Append(json(7)));
  auto size = list.Size();
  ASSERT_TRUE(size.ok()) << size.error().Message();
  EXPECT_EQ(*size, 1);

  auto other = ConnectAs("pa55word");
  ASSERT_TRUE(other.ok()) << other.error().Message();
  BucketManager buckets = (*other)->Buckets();
  UserManager users = (*other)->Users();
  InternalCluster internal = (*other)->Internal();
  ASSERT_FALSE((*other)->Close());
  other->reset();
  EXPECT_TRUE(base::Is(buckets.GetAllBuckets().error(), ErrClusterClosed));
  EXPECT_TRUE(base::Is(users.GetAllUsers().error(), ErrClusterClosed));
  EXPECT_TRUE(base::Is(internal.GetNodesMetadata(nullptr).error(), ErrClusterClosed));
}

TEST_F(MgmtAreasClusterTest, SearchIndexesWithoutCapabilities) {
  Start();
  SearchIndexManager m = cluster_->SearchIndexes();
  SearchIndex index{"", "hotels", "default", "fulltext-index", "", "", "", "couchstore", ""};
  index.Params =
      R"({"mapping":{"types":{"t":{"properties":{"v":{"fields":[{"type":"vector"}]}}}}}})";
  EXPECT_TRUE(base::Is(m.UpsertIndex(index), ErrFeatureNotAvailable));
  index.Params = R"({"mapping":{"default_analyzer":"standard"}})";
  ASSERT_FALSE(m.UpsertIndex(index));
  auto got = m.GetIndex("hotels");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Params, index.Params);
  EXPECT_FALSE(got->UUID.empty()) << "the fake stores definitions with UUIDs";
  EXPECT_TRUE(base::Is(m.UpsertIndex(index), ErrIndexExists)) << "no UUID: a second index";
  got->Type = "fulltext-index";
  EXPECT_FALSE(m.UpsertIndex(*got)) << "with its UUID: a replacement";

  auto scope = bucket_->Scope("inventory");
  EXPECT_TRUE(base::Is(scope->SearchIndexes().GetAllIndexes().error(), ErrFeatureNotAvailable));
  ASSERT_FALSE(m.DropIndex("hotels"));
  EXPECT_TRUE(base::Is(m.GetIndex("hotels").error(), ErrIndexNotFound));
  json sent = json::parse(fc_.Get("/_fake/services/search/requests"));
  for (const json& r : sent) {
    EXPECT_EQ(r["path"].get<std::string>().find("/api/bucket/"), std::string::npos);
  }
  ASSERT_EQ(fc_.Control("/_fake/services/search/quota", R"({"maxIndexes": 0})"), 200);
  EXPECT_TRUE(base::Is(m.UpsertIndex(index), ErrQuotaLimitedFailure));
}

TEST_F(MgmtAreasClusterTest, ScopedSearchIndexLifecycle) {
  Start({{"clusterCapabilitiesVer", {1, 0}},
         {"clusterCapabilities", {{"search", {"scopedSearchIndex", "vectorSearch"}}}}});
  auto scope = bucket_->Scope("inventory");
  ScopeSearchIndexManager m = scope->SearchIndexes();
  SearchIndex index{"", "a/b c", "default", "fulltext-index", "", "", "", "couchstore", ""};
  index.Params =
      R"({"mapping":{"types":{"t":{"properties":{"v":{"fields":[{"type":"vector"}]}}}}}})";
  ASSERT_FALSE(m.UpsertIndex(index));
  json stored = json::parse(fc_.Get("/_fake/services/search/indexes"));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["bucket"], "default");
  EXPECT_EQ(stored[0]["scope"], "inventory");
  json put = json::parse(fc_.Get("/_fake/services/search/requests")).back();
  EXPECT_EQ(put["path"], "/api/bucket/default/scope/inventory/index/a%2Fb%20c");
  EXPECT_EQ(put["headers"]["Cache-Control"], "no-cache");
  EXPECT_EQ(put["body"].size(), 9u) << put["body"].dump();

  auto all = m.GetAllIndexes();
  ASSERT_TRUE(all.ok()) << all.error().Message();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Name, "a/b c");
  EXPECT_TRUE(cluster_->SearchIndexes().GetAllIndexes()->empty()) << "scoped indexes stay apart";
  auto count = m.GetIndexedDocumentsCount("a/b c");
  ASSERT_TRUE(count.ok()) << count.error().Message();
  EXPECT_EQ(*count, 0u);
  auto analyzed = m.AnalyzeDocument("a/b c", R"({"name":"Grand Hotel"})");
  ASSERT_TRUE(analyzed.ok()) << analyzed.error().Message();
  EXPECT_EQ(*analyzed, (std::vector<std::string>{R"("grand")", R"("hotel")"}));
  EXPECT_FALSE(m.PauseIngest("a/b c"));
  EXPECT_FALSE(m.DisallowQuerying("a/b c"));
  EXPECT_FALSE(m.FreezePlan("a/b c"));
  stored = json::parse(fc_.Get("/_fake/services/search/indexes"));
  EXPECT_EQ(stored[0]["controls"], json({{"ingestControl", "pause"},
                                         {"queryControl", "disallow"},
                                         {"planFreezeControl", "freeze"}}));
  EXPECT_FALSE(m.ResumeIngest("a/b c"));
  EXPECT_FALSE(m.AllowQuerying("a/b c"));
  EXPECT_FALSE(m.UnfreezePlan("a/b c"));
  ASSERT_FALSE(m.DropIndex("a/b c"));
  EXPECT_TRUE(base::Is(m.DropIndex("a/b c"), ErrIndexNotFound));
}

// A scope search manager of an empty scope name would send an empty path
// segment (".../scope//index"): every call is refused unsent.
TEST_F(MgmtAreasClusterTest, ScopeSearchManagerOfAnEmptyScopeIsRefusedUnsent) {
  Start({{"clusterCapabilitiesVer", {1, 0}},
         {"clusterCapabilities", {{"search", {"scopedSearchIndex", "vectorSearch"}}}}});
  auto scope = bucket_->Scope("");
  ScopeSearchIndexManager m = scope->SearchIndexes();
  const SearchIndex index{"", "hotels", "default", "fulltext-index", "", "", "", "couchstore", ""};
  const std::vector<std::pair<const char*, base::Error>> refusals = {
      {"GetAllIndexes", m.GetAllIndexes().error()},
      {"GetIndex", m.GetIndex("hotels").error()},
      {"UpsertIndex", m.UpsertIndex(index)},
      {"DropIndex", m.DropIndex("hotels")},
      {"GetIndexedDocumentsCount", m.GetIndexedDocumentsCount("hotels").error()},
      {"AnalyzeDocument", m.AnalyzeDocument("hotels", "{}").error()},
      {"PauseIngest", m.PauseIngest("hotels")},
      {"AllowQuerying", m.AllowQuerying("hotels")},
  };
  for (const auto& [op, err] : refusals) {
    EXPECT_TRUE(base::Is(err, ErrInvalidArgument)) << op << ": " << err.Message();
    EXPECT_EQ(err.Message(), "invalid arguments: scope name cannot be empty") << op;
  }
  EXPECT_TRUE(json::parse(fc_.Get("/_fake/services/search/requests")).empty());
}

TEST_F(MgmtAreasClusterTest, ScopedEventingFunctionLifecycle) {
  Start();
  auto scope = bucket_->Scope("inventory");
  ScopeEventingFunctionManager m = scope->EventingFunctions();
  EventingFunction f;
  f.Name = "audit";
  f.Code = "function OnUpdate(doc, meta) {}";
  f.SourceKeyspace = {"default", "inventory", "items"};
  f.MetadataKeyspace = {"default", "_default", "_default"};
  ASSERT_FALSE(m.UpsertFunction(f));
  ASSERT_FALSE(cluster_->EventingFunctions().UpsertFunction(EventingFunction{"global"}));
  json sent = json::parse(fc_.Get("/_fake/eventing/requests"));
  EXPECT_EQ(sent[0]["path"], "/api/v1/functions/audit?bucket=default&scope=inventory");
  EXPECT_EQ(sent[0]["body"]["function_scope"],
            json({{"bucket", "default"}, {"scope", "inventory"}}));
  EXPECT_FALSE(sent[1]["body"].contains("function_scope"));

  auto got = m.GetFunction("audit");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->SourceKeyspace.Collection, "items");
  auto all = m.GetAllFunctions();
  ASSERT_TRUE(all.ok()) << all.error().Message();
  ASSERT_EQ(all->size(), 1u) << "the cluster's own function is not the scope's";
  EXPECT_EQ((*all)[0].Name, "audit");

  EXPECT_TRUE(base::Is(m.PauseFunction("audit"), ErrEventingFunctionNotDeployed));
  ASSERT_FALSE(m.DeployFunction("audit"));
  ASSERT_FALSE(m.PauseFunction("audit"));
  auto st = m.FunctionsStatus();
  ASSERT_TRUE(st.ok()) << st.error().Message();
  ASSERT_EQ(st->Functions.size(), 1u);
  EXPECT_EQ(st->Functions[0].Status, "paused");
  EXPECT_TRUE(st->Functions[0].DeploymentStatus);
  EXPECT_FALSE(st->Functions[0].ProcessingStatus);
  ASSERT_FALSE(m.ResumeFunction("audit"));
  EXPECT_TRUE(base::Is(m.DropFunction("audit"), ErrEventingFunctionNotUndeployed));
  ASSERT_FALSE(m.UndeployFunction("audit"));
  ASSERT_FALSE(m.DropFunction("audit"));
  EXPECT_TRUE(base::Is(m.GetFunction("audit").error(), ErrEventingFunctionNotFound));
  EXPECT_TRUE(base::Is(m.DropFunction(""), ErrInvalidArgument));
}

}  // namespace
}  // namespace hdsdk
