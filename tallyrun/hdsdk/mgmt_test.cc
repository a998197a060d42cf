#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hdcore/capture_logger_testutil.h"
#include "hdsdk/bucket_manager.h"
#include "hdsdk/collection_manager.h"
#include "hdsdk/error_records.h"
#include "hdsdk/errors.h"
#include "hdsdk/mgmt_testutil.h"
#include "hdsdk/query.h"
#include "hdsdk/query_index_manager.h"
#include "hdsdk/view_index_manager.h"

namespace hdsdk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The bucket, collection and view managers over the fixture's sender.
struct MgmtFixture : public MgmtTestBase {
  BucketManager Buckets() {
    return BucketManager(Controller<BucketManagementProvider>(
        std::make_shared<BucketManagementProviderCore>(mgmt, tracer_wrapper)));
  }
  CollectionManagerV2 Collections(hdcore::CapabilityStatus history) {
    return CollectionManagerV2(Controller<CollectionsManagementProvider>(
        std::make_shared<CollectionsManagementProviderCore>(
            mgmt, [history](hdcore::BucketCapability) { return history; }, "travel",
            tracer_wrapper)));
  }
  ViewIndexManager Views() {
    return ViewIndexManager(Controller<ViewIndexProvider>(
        std::make_shared<ViewIndexProviderCore>(mgmt, "travel", tracer_wrapper)));
  }
};

using BucketManagerTest = MgmtFixture;

TEST_F(BucketManagerTest, FrameSpansMeteringAndEscapedPath) {
  mgmt->Add(200,
            R"({"name":"travel data/2024","bucketType":"tessary","quota":{"rawRAM":157286399}})");
  auto got = Buckets().GetBucket("travel data/2024");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->RAMQuotaMB, 149u);
  ASSERT_EQ(mgmt->requests.size(), 1u);
  const MgmtRequest& req = mgmt->requests[0];
  EXPECT_EQ(req.Path, "/pools/default/buckets/travel%20data%2F2024");
  EXPECT_EQ(req.Method, "GET");
  EXPECT_TRUE(req.IsIdempotent);
  EXPECT_EQ(req.Timeout, 0ns) << "zero: the sender applies the management timeout";
  EXPECT_EQ(req.RetryStrategy, nullptr);
  EXPECT_EQ(req.UniqueID.size(), 36u);
  RecordedSpan span = tracer->Find("manager_bucket_get_bucket");
  EXPECT_TRUE(span.ended);
  EXPECT_EQ(span.parent, 0) << "no parent span given";
  EXPECT_EQ(span.attributes["db.name"], "travel data/2024");
  EXPECT_EQ(span.attributes["db.operation"], "GET /pools/default/buckets/travel%20data%2F2024");
  EXPECT_EQ(span.attributes["db.halden.service"], "management");
  EXPECT_EQ(std::any_cast<int>(req.parentSpanCtx), span.id);
  EXPECT_EQ(meter->Recorded(),
            std::vector<std::string>{"management/manager_bucket_get_bucket/Success"});
  ExpectBalanced();
}

TEST_F(BucketManagerTest, CreateWantsAcceptedAndEachRequestHasItsOwnID) {
  CreateBucketSettings s;
  s.Settings.Name = "b";
  s.Settings.RAMQuotaMB = 100;
  s.Settings.BucketType = BucketTypeTessary;
  mgmt->Add(200, R"({"errors":{"name":"odd"}})");
  mgmt->Add(202);
  base::Error first = Buckets().CreateBucket(s);
  ASSERT_TRUE(first) << "200 is not the create's success status";
  const HTTPError* http = base::As<HTTPError>(first);
  ASSERT_NE(http, nullptr) << first.Message();
  EXPECT_EQ(http->StatusCode, 200u);
  EXPECT_EQ(http->UniqueID, mgmt->requests[0].UniqueID);
  EXPECT_EQ(http->ErrorText, R"({"errors":{"name":"odd"}})");
  EXPECT_FALSE(Buckets().CreateBucket(s));
  ASSERT_EQ(mgmt->requests.size(), 2u);
  EXPECT_NE(mgmt->requests[0].UniqueID, mgmt->requests[1].UniqueID);
  EXPECT_EQ(mgmt->requests[1].ContentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(
      mgmt->requests[1].Body,
      "bucketType=tessary&flushEnabled=0&name=b&ramQuotaMB=100&replicaIndex=1&replicaNumber=0");
  // The form is encoded under the operation's span.
  std::vector<RecordedSpan> spans = tracer->Spans();
  ASSERT_EQ(spans.size(), 4u);
  EXPECT_EQ(spans[1].name, "request_encoding");
  EXPECT_EQ(spans[1].parent, spans[0].id);
  EXPECT_TRUE(spans[1].ended);
  ExpectBalanced();
}

TEST_F(BucketManagerTest, GetterFailureOpensAndMetersNothing) {
  getter_error = ErrClusterClosed;
  EXPECT_TRUE(base::Is(Buckets().DropBucket("b"), ErrClusterClosed));
  EXPECT_TRUE(base::Is(Buckets().GetAllBuckets().error(), ErrClusterClosed));
  EXPECT_TRUE(tracer->Spans().empty());
  EXPECT_TRUE(meter->Recorded().empty());
  EXPECT_TRUE(mgmt->requests.empty());
  EXPECT_EQ(ops.begun, 2);
  ExpectBalanced();
}

TEST_F(BucketManagerTest, EmptyNamesAreRefusedBeforeSending) {
  BucketManager m = Buckets();
  EXPECT_TRUE(base::Is(m.DropBucket(""), ErrInvalidArgument));
  EXPECT_TRUE(base::Is(m.FlushBucket(""), ErrInvalidArgument));
  EXPECT_TRUE(base::Is(m.GetBucket("").error(), ErrInvalidArgument));
  EXPECT_TRUE(base::Is(m.UpdateBucket(BucketSettings{}), ErrInvalidArgument));
  EXPECT_TRUE(mgmt->requests.empty());
  ExpectBalanced();
}

TEST_F(BucketManagerTest, ErrorAnswersTranslate) {
  struct Case {
    const char* op;
    uint32_t status;
    const char* body;
    const base::Error* want;  // null: a plain error with `text`
    const char* text;
    bool http;  // wrapped in an HTTPError
  };
  const Case cases[] = {
      {"drop", 404, "Attempt to access Non Existent Bucket", &ErrBucketNotFound, "", true},
      {"drop", 404, "Requested resource not found.", &ErrBucketNotFound, "", true},
      {"drop", 404, "gone", nullptr, "gone", true},
      {"drop", 400, R"({"errors":{"name":"Bucket with given name already exists"}})",
       &ErrBucketExists, "", true},
      {"drop", 400, R"({"errors":{"ramQuota":"too small"}})", &ErrInvalidArgument, "", true},
      {"drop", 429, "Limit(s) exceeded", &ErrRateLimitedFailure, "", true},
      {"drop", 500, R"({"errors":{"x":"Boom"}})", nullptr, "boom", true},
      {"drop", 500, "not json", nullptr, "not json", true},
      {"flush", 400, R"({"_":"Flush is disabled for the bucket"})", &ErrBucketNotFlushable, "",
       true},
      {"flush", 404, "Requested resource not found.", &ErrBucketNotFound, "", true},
      {"flush", 503, "busy", nullptr, "busy", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.body);
    mgmt->Add(c.status, c.body);
    base::Error err =
        std::string(c.op) == "flush" ? Buckets().FlushBucket("b") : Buckets().DropBucket("b");
    ASSERT_TRUE(err);
    if (c.want) {
      EXPECT_TRUE(base::Is(err, *c.want)) << err.Message();
    } else {
      EXPECT_EQ(err.Message().substr(0, std::string(c.text).size()), c.text);
    }
    const HTTPError* http = base::As<HTTPError>(err);
    EXPECT_EQ(http != nullptr, c.http) << err.Message();
    if (http) {
      EXPECT_EQ(http->StatusCode, c.status);
      EXPECT_EQ(http->ErrorText, c.body);
      EXPECT_EQ(http->UniqueID, mgmt->requests.back().UniqueID);
    }
  }
  ExpectBalanced();
}

TEST_F(BucketManagerTest, SendFailureIsWrappedWithTheRequestID) {
  mgmt->answers.push_back({0, "", ErrUnambiguousTimeout});
  base::Error err = Buckets().DropBucket("b");
  EXPECT_TRUE(base::Is(err, ErrTimeout)) << err.Message();
  const HTTPError* http = base::As<HTTPError>(err);
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->UniqueID, mgmt->requests[0].UniqueID);
  EXPECT_EQ(meter->Recorded(),
            std::vector<std::string>{"management/manager_bucket_drop_bucket/UnambiguousTimeout"});
}

TEST_F(BucketManagerTest, ListingSkipsNullsAndFailsOnAnUnknownType) {
  mgmt->Add(
      200, R"([null,{"name":"a","bucketType":"ephemeral"},{"name":"b","bucketType":"memcached"}])");
  auto all = Buckets().GetAllBuckets();
  ASSERT_TRUE(all.ok()) << all.error().Message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at("a").BucketType, "ephemeral");
  mgmt->Add(200, R"([{"name":"a","bucketType":"tessary"},{"name":"c","bucketType":"membase"}])");
  all = Buckets().GetAllBuckets();
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().Message(), "unrecognized bucket type string");
  mgmt->Add(200, "null");
  all = Buckets().GetAllBuckets();
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->empty());
}

TEST(BucketSettingsTest, ServerRecordsDecode) {
  auto s = DecodeBucketSettings(R"({"name":"b","bucketType":"tessary","controllers":{"flush":"/x"},
      "replicaIndex":false,"quota":{"ram":1,"rawRAM":157286399},"replicaNumber":2,
      "evictionPolicy":"fullEviction","maxTTL":3600,"compressionMode":"active",
      "durabilityMinLevel":"none","storageBackend":"larch","numVBuckets":128,
      "historyRetentionBytes":10,"historyRetentionSeconds":60} trailing)");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_TRUE(s->FlushEnabled);
  EXPECT_TRUE(s->ReplicaIndexDisabled);
  EXPECT_EQ(s->RAMQuotaMB, 149u);
  EXPECT_EQ(s->NumReplicas, 2u);
  EXPECT_EQ(s->MaxTTL, 1h);
  EXPECT_EQ(s->MaxExpiry, 1h);
  EXPECT_EQ(s->MinimumDurabilityLevel, DurabilityLevelNone);
  EXPECT_EQ(s->HistoryRetentionCollectionDefault, HistoryRetentionCollectionDefaultUnset);
  EXPECT_EQ(s->HistoryRetentionDuration, 60s);
  EXPECT_EQ(s->NumVBuckets, 128);
  s = DecodeBucketSettings(R"({"bucketType":"tessary","durabilityMinLevel":"persistToMajority",
      "historyRetentionCollectionDefault":false})");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->MinimumDurabilityLevel, DurabilityLevelPersistToMajority);
  EXPECT_EQ(s->HistoryRetentionCollectionDefault, HistoryRetentionCollectionDefaultDisabled);
  EXPECT_FALSE(DecodeBucketSettings(R"({"bucketType":"tessary","replicaNumber":"2"})").ok());
  EXPECT_FALSE(DecodeBucketSettings(R"({"bucketType":"tessary","numVBuckets":70000})").ok());
  EXPECT_FALSE(DecodeBucketSettings("{").ok());
}

TEST(BucketSettingsTest, FormIsByteExactAndChecked) {
  auto base = [] {
    BucketSettings s;
    s.Name = "b";
    s.RAMQuotaMB = 100;
    s.BucketType = BucketTypeTessary;
    return s;
  };
  struct Case {
    const char* name;
    std::function<void(BucketSettings&)> change;
    const char* want;  // the form, or the refusal's message
  };
  const Case cases[] = {
      {"every field",
       [](BucketSettings& s) {
         s.Name = "travel data";
         s.FlushEnabled = true;
         s.ReplicaIndexDisabled = true;
         s.NumReplicas = 2;
         s.EvictionPolicy = "fullEviction";
         s.MaxTTL = 1500ms;
         s.MaxExpiry = 60s;
         s.CompressionMode = "active";
         s.MinimumDurabilityLevel = DurabilityLevelMajority;
         s.StorageBackend = "larch";
         s.NumVBuckets = 128;
         s.HistoryRetentionCollectionDefault = HistoryRetentionCollectionDefaultEnabled;
         s.HistoryRetentionBytes = 2048;
         s.HistoryRetentionDuration = 90s;
       },
       "bucketType=tessary&compressionMode=active&durabilityMinLevel=majority&"
       "evictionPolicy=fullEviction&flushEnabled=1&historyRetentionBytes=2048&"
       "historyRetentionCollectionDefault=true&historyRetentionSeconds=90&maxTTL=1&maxTTL=60&"
       "name=travel+data&numVBuckets=128&ramQuotaMB=100&replicaIndex=0&replicaNumber=2&"
       "storageBackend=larch"},
      {"ephemeral", [](BucketSettings& s) { s.BucketType = BucketTypeEphemeral; },
       "bucketType=ephemeral&flushEnabled=0&name=b&ramQuotaMB=100&replicaNumber=0"},
      {"memcached", [](BucketSettings& s) { s.BucketType = BucketTypeMemcached; },
       "bucketType=memcached&flushEnabled=0&name=b&ramQuotaMB=100&replicaIndex=1"},
      {"durability none", [](BucketSettings& s) { s.MinimumDurabilityLevel = DurabilityLevelNone; },
       "bucketType=tessary&flushEnabled=0&name=b&ramQuotaMB=100&replicaIndex=1&replicaNumber=0"},
      {"no name", [](BucketSettings& s) { s.Name.clear(); },
       "invalid arguments: Name invalid, must be set."},
      {"quota 99", [](BucketSettings& s) { s.RAMQuotaMB = 99; },
       "invalid arguments: Memory quota invalid, must be greater than 100MB"},
      {"memcached expiry",
       [](BucketSettings& s) {
         s.BucketType = BucketTypeMemcached;
         s.MaxExpiry = 1s;
       },
       "invalid arguments: maxExpiry is not supported for memcached buckets"},
      {"memcached replicas",
       [](BucketSettings& s) {
         s.BucketType = BucketTypeMemcached;
         s.NumReplicas = 1;
       },
       "invalid arguments: replicas cannot be used with memcached buckets"},
      {"empty type", [](BucketSettings& s) { s.BucketType.clear(); },
       "invalid arguments: unrecognized bucket type"},
      {"tessary eviction", [](BucketSettings& s) { s.EvictionPolicy = "nruEviction"; },
       "invalid arguments: eviction policy is not valid for halden buckets"},
      {"durability 5", [](BucketSettings& s) { s.MinimumDurabilityLevel = 5; },
       "invalid arguments: unknown durability level: 5"},
      {"history default 3", [](BucketSettings& s) { s.HistoryRetentionCollectionDefault = 3; },
       "invalid arguments: unrecognized history retention collection default value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BucketSettings s = base();
    c.change(s);
    auto form = EncodeBucketForm(s, nullptr);
    EXPECT_EQ(form.ok() ? *form : form.error().Message(), c.want);
  }
  const ConflictResolutionType lww = "lww";
  EXPECT_EQ(*EncodeBucketForm(base(), &lww),
            "bucketType=tessary&conflictResolutionType=lww&flushEnabled=0&name=b&ramQuotaMB=100&"
            "replicaIndex=1&replicaNumber=0");
}

using CollectionManagerTest = MgmtFixture;

TEST_F(CollectionManagerTest, FormsPathsSpansAndHistoryCheck) {
  CollectionManagerV2 m = Collections(hdcore::CapabilityStatus::Unknown);
  CreateCollectionSettings s{1h, std::make_shared<CollectionHistorySettings>()};
  s.History->Enabled = true;
  EXPECT_FALSE(m.CreateCollection("a/b", "orders", &s));
  struct Case {
    std::chrono::nanoseconds expiry;
    const char* body;
  };
  for (const Case& c :
       {Case{-1s, "maxTTL=-1"}, Case{1900ms, "maxTTL=1"}, Case{500ms, "maxTTL=0"}, Case{0s, ""}}) {
    EXPECT_FALSE(m.UpdateCollection("s", "c", UpdateCollectionSettings{c.expiry, nullptr}));
    EXPECT_EQ(mgmt->requests.back().Body, c.body);
  }
  ASSERT_EQ(mgmt->requests.size(), 5u);
  const MgmtRequest& create = mgmt->requests[0];
  EXPECT_EQ(create.Path, "/pools/default/buckets/travel/scopes/a%2Fb/collections");
  EXPECT_EQ(create.Body, "history=true&maxTTL=3600&name=orders");
  EXPECT_EQ(mgmt->requests[1].Method, "PATCH");
  RecordedSpan span = tracer->Find("manager_collections_create_collection");
  EXPECT_EQ(span.attributes["db.halden.scope"], "a/b");
  EXPECT_EQ(span.attributes["db.halden.collection"], "orders");
  EXPECT_EQ(span.attributes["db.name"], "travel");
  EXPECT_EQ(span.attributes["db.operation"],
            "POST /pools/default/buckets/travel/scopes/a%2Fb/collections");

  // History on a bucket that cannot keep it: refused before sending.
  CollectionManagerV2 old = Collections(hdcore::CapabilityStatus::Unsupported);
  base::Error err = old.CreateCollection("s", "c", &s);
  EXPECT_TRUE(base::Is(err, ErrFeatureNotAvailable));
  EXPECT_EQ(err.Message(),
            "history retention is not supported - note that both server 7.2+ and Larch storage "
            "engine must be used: feature is not available");
  EXPECT_EQ(mgmt->requests.size(), 5u);
  // Without history the capability does not matter.
  s.History.reset();
  EXPECT_FALSE(old.CreateCollection("s", "c", &s));
  EXPECT_EQ(mgmt->requests.back().Body, "maxTTL=3600&name=c");
  ExpectBalanced();
}

TEST_F(CollectionManagerTest, NamesAreCheckedCollectionFirst) {
  CollectionManagerV2 m = Collections(hdcore::CapabilityStatus::Supported);
  EXPECT_EQ(m.CreateCollection("", "").Message(),
            "invalid arguments: collection name cannot be empty");
  EXPECT_EQ(m.DropCollection("", "c").Message(), "invalid arguments: scope name cannot be empty");
  EXPECT_EQ(m.DropScope("").Message(), "invalid arguments: scope name cannot be empty");
  CollectionManager older(m);
  CollectionSpec spec;
  spec.Name = "c";
  EXPECT_EQ(older.CreateCollection(spec).Message(),
            "invalid arguments: scope name cannot be empty");
  EXPECT_TRUE(mgmt->requests.empty());
  ExpectBalanced();
}

TEST_F(CollectionManagerTest, ErrorAnswersTranslate) {
  struct Case {
    uint32_t status;
    const char* body;
    const base::Error* want;
  };
  const Case cases[] = {
      {404, R"({"errors":{"_":"Scope with name \"s\" is NOT FOUND"}})", &ErrScopeNotFound},
      {404, "Scope and collection not found", &ErrCollectionNotFound},
      {400, "Collection with name c already exists", &ErrCollectionExists},
      {400, "Scope with name s already exists", &ErrScopeExists},
      {400, "bad", &ErrInvalidArgument},
      {429, "Limit(s) exceeded", &ErrRateLimitedFailure},
  };
  CollectionManagerV2 m = Collections(hdcore::CapabilityStatus::Supported);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    mgmt->Add(c.status, c.body);
    base::Error err = m.DropScope("s");
    EXPECT_TRUE(base::Is(err, *c.want)) << err.Message();
    const HTTPError* http = base::As<HTTPError>(err);
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->ErrorText, c.body);
  }
  mgmt->Add(500, "Internal Trouble");
  EXPECT_EQ(m.DropScope("s").Message().substr(0, 16), "internal trouble");
}

// The debug line of a body that fails to close, or an empty text.
std::string CloseFailureLine(hdcore::CaptureLogger& log) {
  for (const auto& [level, line] : log.Lines()) {
    if (level == LogDebug && line.rfind("Failed to close socket", 0) == 0) return line;
  }
  return "";
}

TEST_F(CollectionManagerTest, ABodyThatFailsToCloseIsLoggedAndIgnored) {
  CollectionManagerV2 m = Collections(hdcore::CapabilityStatus::Unknown);
  const base::Error boom = base::New("boom");
  struct Case {
    const char* name;
    uint32_t status;
    std::function<base::Error()> run;
    bool fails;
    const char* line;
  } cases[] = {
      {"a mutation's success", 200, [&] { return m.DropScope("s", nullptr); }, false,
       "Failed to close socket (boom)"},
      {"a mutation's failure", 500, [&] { return m.DropScope("s", nullptr); }, true,
       "Failed to close socket: boom"},
      {"another area's success", 200, [&] { return Buckets().DropBucket("b"); }, false,
       "Failed to close socket: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hdcore::CaptureLogger log(SetLogger);
    mgmt->Add(c.status, "", boom);
    EXPECT_EQ(static_cast<bool>(c.run()), c.fails);
    EXPECT_EQ(CloseFailureLine(log), c.line);
  }
  ExpectBalanced();
}

TEST(CollectionScopesTest, BothManifestFormsDecode) {
  auto scopes = DecodeScopes(R"({"uid":"1f","scopes":[{"uid":"0","name":"_default","collections":
      [{"uid":"0","name":"_default"}]},{"uid":"8","NAME":"inv","collections":[{"uid":"a",
      "name":"items","maxTTL":-1,"history":false},{"uid":"b","name":"x","history":null}]},
      {"uid":"9","name":"empty","collections":[]}]})");
  ASSERT_TRUE(scopes.ok()) << scopes.error().Message();
  ASSERT_EQ(scopes->size(), 3u);
  const ScopeSpec& inv = (*scopes)[1];
  EXPECT_EQ(inv.Name, "inv");
  ASSERT_EQ(inv.Collections.size(), 2u);
  EXPECT_EQ(inv.Collections[0].ScopeName, "inv");
  EXPECT_EQ(inv.Collections[0].MaxExpiry, -1s);
  ASSERT_NE(inv.Collections[0].History, nullptr);
  EXPECT_FALSE(inv.Collections[0].History->Enabled);
  EXPECT_EQ(inv.Collections[1].History, nullptr);
  EXPECT_TRUE((*scopes)[2].Collections.empty());

  scopes = DecodeScopes(R"({"uid":3,"scopes":{"s":{"uid":8,"collections":{"c":{"uid":9}}}}})");
  ASSERT_TRUE(scopes.ok()) << scopes.error().Message();
  ASSERT_EQ(scopes->size(), 1u);
  EXPECT_EQ((*scopes)[0].Collections[0].Name, "c");
  EXPECT_EQ((*scopes)[0].Collections[0].ScopeName, "s");

  EXPECT_TRUE(DecodeScopes(R"({"uid":"1","scopes":[]})")->empty());
  EXPECT_FALSE(DecodeScopes(R"({"uid":"zz","scopes":[]})").ok()) << "neither form";
  EXPECT_FALSE(DecodeScopes(R"({"uid":"1","scopes":[{"uid":"100000000","name":"s"}]})").ok());
}

using ViewIndexManagerTest = MgmtFixture;

TEST_F(ViewIndexManagerTest, NamespacesPathsAndAttributes) {
  mgmt->Add(200, R"({"views":{"by_name":{"map":"function(d){}"}}})");
  auto doc = Views().GetDesignDocument("orders", DesignDocumentNamespace::Development);
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  EXPECT_EQ(doc->Name, "orders");
  EXPECT_EQ(doc->Views.at("by_name").Map, "function(d){}");
  EXPECT_EQ(doc->Views.at("by_name").Reduce, "");
  EXPECT_EQ(mgmt->requests[0].Path, "/_design/dev_orders");
  EXPECT_EQ(mgmt->requests[0].Service, hdcore::ServiceType::CapiService);

  mgmt->Add(200);
  EXPECT_FALSE(Views().DropDesignDocument("a b", DesignDocumentNamespace::Development));
  EXPECT_EQ(mgmt->requests[1].Path, "/_design/dev_a%20b");
  EXPECT_EQ(tracer->Find("manager_views_drop_design_document").attributes["db.operation"],
            "DELETE /_design/a b");

  mgmt->Add(200, "{}");
  doc = Views().GetDesignDocument("dev_dev_x", DesignDocumentNamespace::Production);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(mgmt->requests[2].Path, "/_design/dev_x");
  EXPECT_EQ(doc->Name, "x");
  EXPECT_TRUE(doc->Views.empty());

  EXPECT_TRUE(base::Is(Views().DropDesignDocument("", DesignDocumentNamespace::Production),
                       ErrInvalidArgument));
  EXPECT_TRUE(
      base::Is(Views().GetDesignDocument("dev_", DesignDocumentNamespace::Production).error(),
               ErrInvalidArgument));
  EXPECT_TRUE(
      base::Is(Views().UpsertDesignDocument(DesignDocument{}, DesignDocumentNamespace::Development),
               ErrInvalidArgument));
  EXPECT_TRUE(base::Is(Views().PublishDesignDocument(""), ErrInvalidArgument));
  EXPECT_EQ(mgmt->requests.size(), 3u);
  ExpectBalanced();
}

TEST_F(ViewIndexManagerTest, UpsertWantsCreatedAndPublishCopies) {
  DesignDocument d{"orders", {{"v", View{"m", ""}}, {"w", View{"", "r"}}}};
  mgmt->Add(200);
  EXPECT_TRUE(Views().UpsertDesignDocument(d, DesignDocumentNamespace::Production))
      << "only 201 is success";
  mgmt->Add(201);
  EXPECT_FALSE(Views().UpsertDesignDocument(d, DesignDocumentNamespace::Production));
  EXPECT_EQ(mgmt->requests[1].Method, "PUT");
  EXPECT_EQ(mgmt->requests[1].Body, R"({"views":{"v":{"map":"m"},"w":{"reduce":"r"}}})");
  EXPECT_EQ(mgmt->requests[1].ContentType, "");

  mgmt->Add(200, R"({"views":{"v":{"map":"m2"}}})");
  mgmt->Add(201);
  EXPECT_FALSE(Views().PublishDesignDocument("orders"));
  ASSERT_EQ(mgmt->requests.size(), 4u);
  EXPECT_EQ(mgmt->requests[2].Method, "GET");
  EXPECT_EQ(mgmt->requests[2].Path, "/_design/dev_orders");
  EXPECT_EQ(mgmt->requests[3].Path, "/_design/orders");
  EXPECT_EQ(mgmt->requests[3].Body, R"({"views":{"v":{"map":"m2"}}})");
  RecordedSpan publish = tracer->Find("manager_views_publish_design_document");
  EXPECT_EQ(publish.attributes.count("db.operation"), 0u);
  EXPECT_EQ(std::any_cast<int>(mgmt->requests[2].parentSpanCtx) > publish.id, true);

  mgmt->Add(404, R"({"error":"not_found","reason":"missing"})");
  base::Error err = Views().PublishDesignDocument("orders");
  EXPECT_TRUE(base::Is(err, ErrDesignDocumentNotFound)) << err.Message();
  EXPECT_EQ(mgmt->requests.size(), 5u) << "nothing written";
  ExpectBalanced();
}

TEST_F(ViewIndexManagerTest, ListingFiltersByNamespace) {
  const std::string rows = R"({"rows":[{"doc":{"meta":{"id":"_design/dev_a"},"json":{"views":{}}}},
      {"doc":{"meta":{"id":"_design/b"},"json":{"views":{"v":{"map":"m"}}}}},
      {"doc":{"meta":{"id":"_design/"}}}]})";
  mgmt->Add(200, rows);
  auto prod = Views().GetAllDesignDocuments(DesignDocumentNamespace::Production);
  ASSERT_TRUE(prod.ok()) << prod.error().Message();
  ASSERT_EQ(prod->size(), 1u);
  EXPECT_EQ((*prod)[0].Name, "b");
  EXPECT_EQ((*prod)[0].Views.at("v").Map, "m");
  EXPECT_EQ(mgmt->requests[0].Path, "/pools/default/buckets/travel/ddocs");
  EXPECT_EQ(mgmt->requests[0].Service, hdcore::ServiceType::MgmtService);
  mgmt->Add(200, rows);
  auto dev = Views().GetAllDesignDocuments(DesignDocumentNamespace::Development);
  ASSERT_TRUE(dev.ok());
  ASSERT_EQ(dev->size(), 1u);
  EXPECT_EQ((*dev)[0].Name, "a");
  mgmt->Add(200, rows);
  auto odd = Views().GetAllDesignDocuments(static_cast<DesignDocumentNamespace>(2));
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().Message(), "invalid arguments: design document namespace unknown");
  mgmt->Add(200, R"({"rows":[]})");
  EXPECT_TRUE(Views().GetAllDesignDocuments(static_cast<DesignDocumentNamespace>(2)).ok());
}

TEST_F(ViewIndexManagerTest, ErrorsAndUnwrappedSendFailure) {
  mgmt->Add(404, "no such thing");
  base::Error err = Views().DropDesignDocument("x", DesignDocumentNamespace::Production);
  EXPECT_FALSE(base::Is(err, ErrDesignDocumentNotFound));
  EXPECT_EQ(err.Message().substr(0, 13), "no such thing");
  mgmt->Add(400, R"({"errors":{}})");
  err = Views().DropDesignDocument("x", DesignDocumentNamespace::Production);
  ASSERT_NE(base::As<HTTPError>(err), nullptr);
  EXPECT_EQ(base::As<HTTPError>(err)->InnerError.Message(), "");
  const base::Error sent = base::New("connection refused");
  mgmt->answers.push_back({0, "", sent});
  err = Views().DropDesignDocument("x", DesignDocumentNamespace::Production);
  EXPECT_EQ(err.Message(), "connection refused") << "the sender's error itself";
}

// Statements of the index managers, answered from a script.
class FakeQuery : public QueryProvider {
 public:
  base::Result<std::unique_ptr<QueryResult>> Query(const std::string& statement, const Scope*,
                                                   const QueryOptions& opts) override {
    statements.push_back(statement);
    options.push_back(opts);
    std::vector<std::string> rows;
    if (!answers.empty()) {
      rows = answers.front();
      answers.erase(answers.begin());
    }
    return std::make_unique<QueryResult>(std::make_unique<Rows>(std::move(rows)));
  }
  std::vector<std::string> statements;
  std::vector<QueryOptions> options;
  std::vector<std::vector<std::string>> answers;

 private:
  class Rows : public QueryRowReader {
   public:
    explicit Rows(std::vector<std::string> rows) : rows_(std::move(rows)) {}
    base::Error Close() override { return base::Error(); }
    std::string Endpoint() const override { return "q"; }
    base::Error Err() override { return base::Error(); }
    base::Result<std::string> MetaData() override { return std::string("{}"); }
    std::optional<std::string> NextRow() override {
      if (next_ >= rows_.size()) return std::nullopt;
      return rows_[next_++];
    }
    base::Result<std::string> PreparedName() override { return std::string(); }

   private:
    std::vector<std::string> rows_;
    size_t next_ = 0;
  };
};

struct QueryIndexFixture : public MgmtFixture {
  QueryIndexManager Indexes() {
    IndexWatchClock clock;
    clock.now = [this] { return now; };
    clock.sleep = [this](std::chrono::nanoseconds d) {
      sleeps.push_back(d);
      now += d;
    };
    return QueryIndexManager(Controller<QueryIndexProvider>(
        std::make_shared<QueryIndexProviderCore>(query, 75s, tracer_wrapper, clock)));
  }
  std::shared_ptr<FakeQuery> query = std::make_shared<FakeQuery>();
  std::chrono::steady_clock::time_point now{};
  std::vector<std::chrono::nanoseconds> sleeps;
};

using QueryIndexManagerTest = QueryIndexFixture;

TEST_F(QueryIndexManagerTest, StatementsAreByteExact) {
  QueryIndexManager m = Indexes();
  CreateQueryIndexOptions c;
  c.Deferred = true;
  c.NumReplicas = 2;
  EXPECT_FALSE(m.CreateIndex("travel", "ix", {"name", "age"}, &c));
  CreatePrimaryQueryIndexOptions p;
  p.ScopeName = "s";
  p.CollectionName = "c";
  EXPECT_FALSE(m.CreatePrimaryIndex("travel", &p));
  p.CustomName = "pk";
  p.NumReplicas = -1;
  EXPECT_FALSE(m.CreatePrimaryIndex("travel", &p));
  EXPECT_FALSE(m.DropIndex("travel", "ix"));
  DropQueryIndexOptions d;
  d.ScopeName = "s";
  d.CollectionName = "c";
  EXPECT_FALSE(m.DropIndex("travel", "ix", &d));
  DropPrimaryQueryIndexOptions dp;
  EXPECT_FALSE(m.DropPrimaryIndex("travel", &dp));
  dp.CustomName = "pk";
  EXPECT_FALSE(m.DropPrimaryIndex("travel", &dp));
  const std::vector<std::string> want = {
      "CREATE INDEX `ix` ON `travel` (`name`, `age`) WITH {\"defer_build\":true,\"num_replica\":2}",
      "CREATE PRIMARY INDEX ON `travel`.`s`.`c`",
      "CREATE PRIMARY INDEX `pk` ON `travel`.`s`.`c`",
      "DROP INDEX `travel`.`ix`",
      "DROP INDEX `ix` ON `travel`.`s`.`c`",
      "DROP PRIMARY INDEX ON `travel`",
      "DROP INDEX `travel`.`pk`",
  };
  EXPECT_EQ(query->statements, want);
  for (const QueryOptions& o : query->options) {
    EXPECT_TRUE(o.Adhoc);
    EXPECT_EQ(o.Timeout, 75s) << "the management timeout, not the query timeout";
  }
  std::vector<std::string> names;
  for (const RecordedSpan& s : tracer->Spans()) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "manager_query_create_index", "manager_query_create_primary_index",
                       "manager_query_create_primary_index", "manager_query_drop_index",
                       "manager_query_drop_index", "manager_query_drop_primary_index",
                       "manager_query_drop_index"}));
  EXPECT_EQ(meter->Recorded()[6], "management/manager_query_drop_primary_index/Success");
  ExpectBalanced();
}

TEST_F(QueryIndexManagerTest, ChecksRefuseBeforeSending) {
  QueryIndexManager m = Indexes();
  CreateQueryIndexOptions half;
  half.ScopeName = "s";
  struct Case {
    base::Error err;
    const char* message;
  };
  const Case cases[] = {
      {m.CreateIndex("b", "", {"k"}), "an invalid index name was specified"},
      {m.CreateIndex("b", "i", {}), "you must specify at least one index-key to index"},
      {m.CreateIndex("b", "i", {"k"}, &half), "if scope is set then collection must be set"},
      {m.CreateIndex("b", "i", {"a`b"}), "a name may not contain a backtick or a backslash: a`b"},
      {m.DropIndex("b\\c", "i"), "a name may not contain a backtick or a backslash: b\\c"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(base::Is(c.err, ErrInvalidArgument)) << c.message;
    EXPECT_EQ(c.err.Message(), std::string("invalid arguments: ") + c.message);
  }
  EXPECT_TRUE(query->statements.empty());
  EXPECT_TRUE(tracer->Spans().empty()) << "refused before any span";
}

TEST_F(QueryIndexManagerTest, ListingAndDeferredBuild) {
  query->answers = {{R"({"name":"#primary","is_primary":true,"using":"gsi","state":"online",
      "keyspace_id":"travel","namespace_id":"default"})",
                     R"({"name":"ix","using":"gsi","state":"deferred","keyspace_id":"c",
      "scope_id":"s","bucket_id":"travel","index_key":["`name`"]})"}};
  GetAllQueryIndexesOptions o;
  o.ScopeName = "s";
  auto all = Indexes().GetAllIndexes("travel", &o);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].BucketName, "travel");
  EXPECT_EQ((*all)[0].CollectionName, "");
  EXPECT_EQ((*all)[1].CollectionName, "c");
  EXPECT_EQ((*all)[1].ScopeName, "s");
  EXPECT_EQ((*all)[1].IndexKey, std::vector<std::string>{"`name`"});
  EXPECT_EQ(query->statements[0],
            "SELECT `idx`.* FROM system:indexes AS idx WHERE ((bucket_id = $bucketName AND "
            "scope_id = $scopeName) OR (bucket_id IS MISSING AND keyspace_id = $bucketName)) AND "
            "`using` = \"gsi\" ORDER BY is_primary DESC, name ASC");
  EXPECT_TRUE(query->options[0].Readonly);
  EXPECT_EQ(
      query->options[0].NamedParameters,
      (std::map<std::string, std::string>{{"bucketName", "\"travel\""}, {"scopeName", "\"s\""}}));

  query->answers = {{R"("a")", R"("b")"}, {}};
  auto built = Indexes().BuildDeferredIndexes("travel");
  ASSERT_TRUE(built.ok()) << built.error().Message();
  EXPECT_EQ(*built, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(query->statements[1],
            "SELECT RAW name from system:indexes WHERE (keyspace_id = $bucketName AND bucket_id IS "
            "MISSING) AND state = \"deferred\"");
  EXPECT_FALSE(query->options[1].Readonly);
  EXPECT_EQ(query->statements[2], "BUILD INDEX ON `travel`(`a`, `b`)");
  EXPECT_TRUE(query->options[2].NamedParameters.empty());

  built = Indexes().BuildDeferredIndexes("travel");
  ASSERT_TRUE(built.ok());
  EXPECT_TRUE(built->empty());
  EXPECT_EQ(query->statements.size(), 4u) << "only the SELECT without deferred indexes";
}

TEST_F(QueryIndexManagerTest, WatchPollsUntilOnline) {
  auto row = [](const char* name, const char* state) {
    return json{{"name", name}, {"state", state}, {"keyspace_id", "travel"}}.dump();
  };
  query->answers = {{row("a", "building"), row("#primary", "online")},
                    {row("a", "building"), row("#primary", "online")},
                    {row("a", "online"), row("#primary", "online")}};
  WatchQueryIndexOptions o;
  o.WatchPrimary = true;
  EXPECT_FALSE(Indexes().WatchIndexes("travel", {"a"}, 10s, &o));
  EXPECT_EQ(sleeps, (std::vector<std::chrono::nanoseconds>{550ms, 1000ms}));
  ASSERT_EQ(query->options.size(), 3u);
  EXPECT_EQ(query->options[0].Timeout, 10s) << "each listing has the time left";
  EXPECT_EQ(query->options[2].Timeout, 10s - 1550ms);
  RecordedSpan watch = tracer->Find("manager_query_watch_indexes");
  EXPECT_EQ(tracer->Spans()[1].parent, watch.id);

  // Never online: the deadline ends it without sleeping past it.
  sleeps.clear();
  query->answers = {{row("a", "building")}, {row("a", "building")}};
  EXPECT_TRUE(base::Is(Indexes().WatchIndexes("travel", {"a"}, 1200ms), ErrUnambiguousTimeout));
  EXPECT_EQ(sleeps, (std::vector<std::chrono::nanoseconds>{550ms, 650ms}));

  const size_t sent = query->statements.size();
  base::Error err = Indexes().WatchIndexes("travel", {"a"}, 0s);
  EXPECT_TRUE(base::Is(err, ErrUnambiguousTimeout));
  EXPECT_TRUE(base::Is(err, ErrTimeout));
  EXPECT_EQ(query->statements.size(), sent) << "no listing once the deadline has passed";

  query->answers = {{row("b", "online")}};
  EXPECT_TRUE(base::Is(Indexes().WatchIndexes("travel", {"a"}, 10s), ErrIndexNotFound));
  EXPECT_EQ(query->statements.size(), sent + 1);
  ExpectBalanced();
}

}  // namespace
}  // namespace hdsdk
