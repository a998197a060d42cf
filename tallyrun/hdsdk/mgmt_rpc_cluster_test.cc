#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "halden/admin/bucket/v1/bucket.pb.h"
#include "halden/admin/collection/v1/collection.pb.h"
#include "halden/admin/query/v1/query.pb.h"
#include "halden/admin/search/v1/search.pb.h"
#include "hdcore/capture_logger_testutil.h"
#include "hdsdk/analytics_index_manager.h"
#include "hdsdk/bucket.h"
#include "hdsdk/bucket_manager.h"
#include "hdsdk/cluster.h"
#include "hdsdk/collection_manager.h"
#include "hdsdk/error_records.h"
#include "hdsdk/errors.h"
#include "hdsdk/eventing_function_manager.h"
#include "hdsdk/logging.h"
#include "hdsdk/mgmt_testutil.h"
#include "hdsdk/query_index_manager.h"
#include "hdsdk/search_index_manager.h"
#include "hdsdk/user_manager.h"
#include "hdsdk/view_index_manager.h"
#include "testing/fake_admin_services.h"
#include "testing/tls_material.h"

// The management APIs over "halden2", through the gRPC routing client,
// against the fake gateway's admin services.
namespace hdsdk {
namespace {

using namespace std::chrono_literals;
namespace bk = halden::admin::bucket::v1;
namespace cl = halden::admin::collection::v1;
namespace qa = halden::admin::query::v1;
namespace sa = halden::admin::search::v1;

const std::string kBucketSvc = "/halden.admin.bucket.v1.BucketAdminService/";
const std::string kCollectionSvc = "/halden.admin.collection.v1.CollectionAdminService/";
const std::string kQuerySvc = "/halden.admin.query.v1.QueryAdminService/";
const std::string kSearchSvc = "/halden.admin.search.v1.SearchAdminService/";

class MgmtRpcTest : public ::testing::Test {
 protected:
  // Made once: generating certificates is the slow part of a test.
  static void SetUpTestSuite() { tls_ = new hd_testing::TLSMaterial(); }
  static void TearDownTestSuite() {
    delete tls_;
    tls_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(tls_->ok()) << tls_->error();
    ASSERT_TRUE(gateway_.ok());
    ClusterOptions opts;
    opts.Username = "user";
    opts.Password = "pa55word";
    opts.Tracer = tracer_;
    opts.TimeoutsConfig.QueryTimeout = 20s;
    auto roots = std::make_shared<hdcore::CertPool>();
    ASSERT_TRUE(roots->AppendCertsFromPEM(tls_->Read("ca.pem")));
    opts.SecurityConfig.TLSRootCAs = roots;
    auto cluster = Connect("halden2://" + gateway_.address(), opts);
    ASSERT_TRUE(cluster.ok()) << cluster.error().Message();
    cluster_ = std::move(*cluster);
  }

  void TearDown() override {
    if (cluster_) {
      EXPECT_FALSE(cluster_->Close());
    }
  }

  // The requests of `method`, decoded.
  template <typename Req>
  std::vector<Req> Sent(const std::string& method) {
    std::vector<Req> out;
    for (const auto& call : gateway_.Calls(method)) {
      Req req;
      EXPECT_TRUE(req.ParseFromString(call.request)) << method;
      out.push_back(std::move(req));
    }
    return out;
  }

  // The last request of `method`; a default one when none was sent.
  template <typename Req>
  Req Last(const std::string& method) {
    auto all = Sent<Req>(method);
    EXPECT_FALSE(all.empty()) << method;
    return all.empty() ? Req() : all.back();
  }

  void PutBucket(const bk::ListBucketsResponse::Bucket& b) {
    admin_.PutBucket(b.SerializeAsString());
  }

  static hd_testing::TLSMaterial* tls_;
  hd_testing::FakeGateway gateway_{tls_};
  hd_testing::FakeAdminServices admin_{gateway_};
  std::shared_ptr<RecordingTracer> tracer_ = std::make_shared<RecordingTracer>();
  std::unique_ptr<Cluster> cluster_;
};

hd_testing::TLSMaterial* MgmtRpcTest::tls_ = nullptr;

// The refusal inside the operation's GenericError, or why there is none.
std::string Refusal(const base::Error& err) {
  const auto* g = base::As<GenericError>(err);
  if (g == nullptr) return "no GenericError: " + err.Message();
  if (!g->Context.empty()) return "context not empty: " + err.Message();
  if (!base::Is(err, ErrInvalidArgument)) return "not invalid arguments: " + err.Message();
  return g->InnerError.Message();
}

CreateBucketSettings Valid() {
  CreateBucketSettings s;
  s.Settings.Name = "travel";
  s.Settings.RAMQuotaMB = 100;
  s.Settings.BucketType = BucketTypeTessary;
  return s;
}

TEST_F(MgmtRpcTest, BucketSettingsTheServiceCannotCarryAreRefusedBeforeSending) {
  struct Case {
    const char* what;
    std::function<void(CreateBucketSettings&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"no name", [](auto& s) { s.Settings.Name.clear(); }, "Name invalid, must be set."},
      {"99 MB", [](auto& s) { s.Settings.RAMQuotaMB = 99; },
       "Memory quota invalid, must be greater than 100MB"},
      {"no type", [](auto& s) { s.Settings.BucketType.clear(); }, "unrecognized bucket type "},
      {"memcached replicas",
       [](auto& s) {
         s.Settings.BucketType = BucketTypeMemcached;
         s.Settings.NumReplicas = 1;
       },
       "replicas cannot be used with memcached buckets"},
      {"memcached expiry",
       [](auto& s) {
         s.Settings.BucketType = BucketTypeMemcached;
         s.Settings.MaxTTL = 5s;
       },
       "maxExpiry is not supported for memcached buckets"},
      {"memcached", [](auto& s) { s.Settings.BucketType = BucketTypeMemcached; },
       "memcached bucket type is not supported by the halden2 protocol"},
      {"halden nru", [](auto& s) { s.Settings.EvictionPolicy = "nruEviction"; },
       "eviction policy is not valid for halden buckets"},
      {"ephemeral value-only",
       [](auto& s) {
         s.Settings.BucketType = BucketTypeEphemeral;
         s.Settings.EvictionPolicy = "valueOnly";
       },
       "eviction policy is not valid for ephemeral buckets"},
      {"unknown policy", [](auto& s) { s.Settings.EvictionPolicy = "sometimes"; },
       "unrecognized eviction policy sometimes"},
      {"zstd", [](auto& s) { s.Settings.CompressionMode = "zstd"; },
       "unrecognized compression mode zstd"},
      {"durability 5", [](auto& s) { s.Settings.MinimumDurabilityLevel = 5; },
       "unrecognized durability level 5"},
      {"backend", [](auto& s) { s.Settings.StorageBackend = "flatfile"; },
       "unrecognized storage backend flatfile"},
      {"conflicts", [](auto& s) { s.ConflictResolutionType = "newest"; },
       "unrecognized conflict resolution type newest"},
      {"history default", [](auto& s) { s.Settings.HistoryRetentionCollectionDefault = 3; },
       "unrecognized history retention collection default value"},
      // More seconds than the 32-bit field holds are refused, not cut.
      {"expiry beyond 32 bits", [](auto& s) { s.Settings.MaxExpiry = 4294967296s; },
       "maxExpiry must be at most 4294967295 seconds"},
      {"history beyond 32 bits", [](auto& s) { s.Settings.HistoryRetentionDuration = 4294967296s; },
       "history retention duration must be at most 4294967295 seconds"},
  };
  for (const Case& c : cases) {
    CreateBucketSettings s = Valid();
    c.change(s);
    EXPECT_EQ(Refusal(cluster_->Buckets().CreateBucket(s)), "invalid arguments: " + c.message)
        << c.what;
    if (std::string(c.what) == "99 MB" || std::string(c.what) == "no name") {
      // The update runs the same checks.
      EXPECT_EQ(Refusal(cluster_->Buckets().UpdateBucket(s.Settings)),
                "invalid arguments: " + c.message)
          << c.what;
    }
  }
  EXPECT_TRUE(gateway_.Calls().empty());
}

TEST_F(MgmtRpcTest, CreateBucketSendsWhatIsSetAndReadsBack) {
  CreateBucketSettings s = Valid();
  s.Settings.BucketType = BucketTypeEphemeral;
  s.Settings.EvictionPolicy = "nruEviction";
  s.Settings.MaxTTL = 90s;
  s.Settings.MaxExpiry = 2500ms;  // replaces the TTL
  s.Settings.ReplicaIndexDisabled = true;
  s.Settings.NumReplicas = 2;
  s.Settings.MinimumDurabilityLevel = 1;
  s.Settings.StorageBackend = "larch";
  s.Settings.HistoryRetentionCollectionDefault = HistoryRetentionCollectionDefaultDisabled;
  s.Settings.HistoryRetentionDuration = 1500ms;
  s.Settings.HistoryRetentionBytes = 1 << 20;
  s.ConflictResolutionType = "seqno";
  ASSERT_FALSE(cluster_->Buckets().CreateBucket(s));

  const auto req = Last<bk::CreateBucketRequest>(kBucketSvc + "CreateBucket");
  EXPECT_EQ(req.bucket_name(), "travel");
  EXPECT_EQ(req.bucket_type(), bk::BUCKET_TYPE_EPHEMERAL);
  EXPECT_EQ(req.eviction_mode(), bk::EVICTION_MODE_NOT_RECENTLY_USED);
  EXPECT_EQ(req.max_expiry_secs(), 2u);
  EXPECT_TRUE(req.has_replica_indexes());
  EXPECT_FALSE(req.replica_indexes());
  EXPECT_FALSE(req.has_flush_enabled());
  EXPECT_FALSE(req.has_minimum_durability_level());
  EXPECT_FALSE(req.has_compression_mode());
  EXPECT_TRUE(req.has_ram_quota_mb());
  EXPECT_EQ(req.num_replicas(), 2u);
  EXPECT_EQ(req.storage_backend(), bk::STORAGE_BACKEND_LARCH);
  EXPECT_EQ(req.conflict_resolution_type(), bk::CONFLICT_RESOLUTION_TYPE_SEQUENCE_NUMBER);
  EXPECT_TRUE(req.has_history_retention_collection_default());
  EXPECT_FALSE(req.history_retention_collection_default());
  EXPECT_EQ(req.history_retention_duration_secs(), 1u);
  EXPECT_EQ(req.history_retention_bytes(), 1u << 20);

  RecordedSpan span = tracer_->Find("manager_bucket_create_bucket");
  EXPECT_EQ(span.attributes["db.name"], "travel");
  EXPECT_EQ(span.attributes["db.operation"], "CreateBucket");
  EXPECT_TRUE(span.ended);

  auto got = cluster_->Buckets().GetBucket("travel");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->BucketType, BucketTypeEphemeral);
  EXPECT_EQ(got->EvictionPolicy, "nruEviction");
  EXPECT_EQ(got->MaxExpiry, 2s);
  EXPECT_TRUE(got->ReplicaIndexDisabled);
  EXPECT_EQ(got->NumReplicas, 2u);
  EXPECT_EQ(got->MinimumDurabilityLevel, 1);  // unset on the wire
  EXPECT_EQ(got->StorageBackend, "larch");
  EXPECT_EQ(got->HistoryRetentionCollectionDefault, HistoryRetentionCollectionDefaultDisabled);
  EXPECT_EQ(got->HistoryRetentionDuration, 1s);
  EXPECT_EQ(got->HistoryRetentionBytes, 1u << 20);
  EXPECT_EQ(tracer_->Find("manager_bucket_get_bucket").attributes["db.operation"], "ListBuckets");

  base::Error again = cluster_->Buckets().CreateBucket(s);
  EXPECT_TRUE(base::Is(again, ErrBucketExists)) << again.Message();
}

TEST_F(MgmtRpcTest, UpdateCanSwitchFlushingOff) {
  bk::ListBucketsResponse::Bucket b;
  b.set_bucket_name("travel");
  b.set_ram_quota_mb(256);
  b.set_flush_enabled(true);
  PutBucket(b);
  ASSERT_FALSE(cluster_->Buckets().FlushBucket("travel"));
  EXPECT_EQ(admin_.Flushes("travel"), 1);

  BucketSettings s;
  s.Name = "travel";
  s.RAMQuotaMB = 256;
  s.EvictionPolicy = "valueOnly";  // not judged without a bucket type
  s.MaxExpiry = 1900ms;
  ASSERT_FALSE(cluster_->Buckets().UpdateBucket(s));
  const auto req = Last<bk::UpdateBucketRequest>(kBucketSvc + "UpdateBucket");
  EXPECT_TRUE(req.has_flush_enabled());
  EXPECT_FALSE(req.flush_enabled());
  EXPECT_EQ(req.eviction_mode(), bk::EVICTION_MODE_FULL);
  EXPECT_EQ(req.max_expiry_secs(), 1u);
  EXPECT_FALSE(req.has_minimum_durability_level());

  auto got = cluster_->Buckets().GetBucket("travel");
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->FlushEnabled);
  EXPECT_TRUE(cluster_->Buckets().FlushBucket("travel"));  // flushing is off now
  EXPECT_EQ(admin_.Flushes("travel"), 1);

  s.Name = "hotels";
  base::Error missing = cluster_->Buckets().UpdateBucket(s);
  EXPECT_TRUE(base::Is(missing, ErrBucketNotFound)) << missing.Message();
}

TEST_F(MgmtRpcTest, GetBucketMatchesTheNameExactlyAndReadsTheEnums) {
  auto none = cluster_->Buckets().GetAllBuckets();
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_TRUE(none->empty());

  bk::ListBucketsResponse::Bucket b;
  b.set_bucket_name("Travel");
  b.set_ram_quota_mb(100);
  b.set_storage_backend(bk::STORAGE_BACKEND_LARCH);
  b.set_minimum_durability_level(halden::kv::v1::DURABILITY_LEVEL_PERSIST_TO_MAJORITY);
  b.set_compression_mode(bk::COMPRESSION_MODE_ACTIVE);
  b.set_replica_indexes(true);
  PutBucket(b);

  auto lower = cluster_->Buckets().GetBucket("travel");
  ASSERT_FALSE(lower.ok());
  EXPECT_TRUE(base::Is(lower.error(), ErrBucketNotFound));
  const auto* g = base::As<GenericError>(lower.error());
  ASSERT_NE(g, nullptr);
  EXPECT_TRUE(g->Context.empty());

  auto got = cluster_->Buckets().GetBucket("Travel");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->BucketType, BucketTypeTessary);
  EXPECT_EQ(got->EvictionPolicy, "fullEviction");
  EXPECT_EQ(got->CompressionMode, "active");
  EXPECT_EQ(got->MinimumDurabilityLevel, 4);
  EXPECT_EQ(got->StorageBackend, "larch");
  EXPECT_FALSE(got->ReplicaIndexDisabled);
  EXPECT_EQ(got->HistoryRetentionCollectionDefault, HistoryRetentionCollectionDefaultUnset);

  // A type outside the table fails the listing, and the read of that bucket.
  bk::ListBucketsResponse::Bucket odd;
  odd.set_bucket_name("odd");
  odd.set_bucket_type(static_cast<bk::BucketType>(7));
  PutBucket(odd);
  auto all = cluster_->Buckets().GetAllBuckets();
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(base::As<GenericError>(all.error())->InnerError.Message(),
            "unrecognized bucket type 7");
  EXPECT_FALSE(cluster_->Buckets().GetBucket("odd").ok());
  EXPECT_TRUE(cluster_->Buckets().GetBucket("Travel").ok());
}

TEST_F(MgmtRpcTest, DropAndFlushAnswerTheBucketErrors) {
  ASSERT_FALSE(cluster_->Buckets().CreateBucket(Valid()));
  EXPECT_TRUE(admin_.HasBucket("travel"));
  ASSERT_FALSE(cluster_->Buckets().DropBucket("travel"));
  EXPECT_FALSE(admin_.HasBucket("travel"));
  EXPECT_EQ(Last<bk::DeleteBucketRequest>(kBucketSvc + "DeleteBucket").bucket_name(), "travel");
  EXPECT_TRUE(base::Is(cluster_->Buckets().DropBucket("travel"), ErrBucketNotFound));
  EXPECT_TRUE(base::Is(cluster_->Buckets().FlushBucket("travel"), ErrBucketNotFound));
  RecordedSpan span = tracer_->Find("manager_bucket_flush_bucket");
  EXPECT_EQ(span.attributes["db.operation"], "FlushBucket");
}

class CollectionsRpcTest : public MgmtRpcTest {
 protected:
  void SetUp() override {
    MgmtRpcTest::SetUp();
    if (HasFatalFailure()) return;
    bk::ListBucketsResponse::Bucket b;
    b.set_bucket_name("travel");
    PutBucket(b);
    bucket_ = cluster_->Bucket("travel");
  }
  void TearDown() override {
    bucket_.reset();
    MgmtRpcTest::TearDown();
  }

  // The listed collection, or an empty spec.
  CollectionSpec Listed(const std::string& scope, const std::string& name) {
    auto scopes = bucket_->CollectionsV2().GetAllScopes();
    EXPECT_TRUE(scopes.ok()) << scopes.error().Message();
    if (!scopes.ok()) return CollectionSpec();
    for (const ScopeSpec& s : *scopes) {
      for (const CollectionSpec& c : s.Collections) {
        if (s.Name == scope && c.Name == name) return c;
      }
    }
    ADD_FAILURE() << scope << "." << name << " not listed";
    return CollectionSpec();
  }

  std::unique_ptr<Bucket> bucket_;
};

TEST_F(CollectionsRpcTest, ScopesAndCollectionsWithTheirErrors) {
  CollectionManagerV2 mgr = bucket_->CollectionsV2();
  ASSERT_FALSE(mgr.CreateScope("inventory"));
  CreateCollectionSettings settings;
  settings.MaxExpiry = 1500ms;
  settings.History = std::make_shared<CollectionHistorySettings>(CollectionHistorySettings{true});
  ASSERT_FALSE(mgr.CreateCollection("inventory", "airline", &settings));

  // The history setting travels on create too.
  const auto req = Last<cl::CreateCollectionRequest>(kCollectionSvc + "CreateCollection");
  EXPECT_EQ(req.bucket_name(), "travel");
  EXPECT_EQ(req.max_expiry_secs(), 1u);
  EXPECT_TRUE(req.has_history_retention_enabled());
  EXPECT_TRUE(req.history_retention_enabled());
  RecordedSpan span = tracer_->Find("manager_collections_create_collection");
  EXPECT_EQ(span.attributes["db.name"], "travel");
  EXPECT_EQ(span.attributes["db.halden.scope"], "inventory");
  EXPECT_EQ(span.attributes["db.halden.collection"], "airline");
  EXPECT_EQ(span.attributes["db.operation"], "CreateCollection");

  auto scopes = mgr.GetAllScopes();
  ASSERT_TRUE(scopes.ok()) << scopes.error().Message();
  ASSERT_EQ(scopes->size(), 2u);
  EXPECT_EQ((*scopes)[0].Name, "_default");
  ASSERT_EQ((*scopes)[1].Collections.size(), 1u);
  const CollectionSpec& airline = (*scopes)[1].Collections[0];
  EXPECT_EQ(airline.Name, "airline");
  EXPECT_EQ(airline.ScopeName, "inventory");
  EXPECT_EQ(airline.MaxExpiry, 1s);
  EXPECT_EQ(airline.History, nullptr);

  struct Case {
    const char* what;
    base::Error err;
    const base::Error& want;
  };
  const Case cases[] = {
      {"scope again", mgr.CreateScope("inventory"), ErrScopeExists},
      {"collection again", mgr.CreateCollection("inventory", "airline"), ErrCollectionExists},
      {"collection in no scope", mgr.CreateCollection("tenants", "a"), ErrScopeNotFound},
      {"drop missing collection", mgr.DropCollection("inventory", "hotel"), ErrCollectionNotFound},
      {"update missing collection", mgr.UpdateCollection("inventory", "hotel", {}),
       ErrCollectionNotFound},
      {"drop missing scope", mgr.DropScope("tenants"), ErrScopeNotFound},
      {"missing bucket", cluster_->Bucket("nope")->CollectionsV2().CreateScope("s"),
       ErrBucketNotFound},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(base::Is(c.err, c.want)) << c.what << ": " << c.err.Message();

  ASSERT_FALSE(mgr.DropCollection("inventory", "airline"));
  ASSERT_FALSE(mgr.DropScope("inventory"));
  for (const auto& r : Sent<cl::DeleteScopeRequest>(kCollectionSvc + "DeleteScope"))
    EXPECT_EQ(r.bucket_name(), "travel");
}

TEST_F(CollectionsRpcTest, MaxExpiryTravelsAsUnsignedSecondsAndHistoryOnlyWhenGiven) {
  CollectionManagerV2 mgr = bucket_->CollectionsV2();
  struct Case {
    const char* name;
    std::chrono::nanoseconds sent;
    bool has_field;
    uint32_t field;
    std::chrono::nanoseconds read;
  };
  const Case cases[] = {
      {"never", -1s, true, 0, -1s},
      {"unset", 0s, false, 0, 0s},
      {"hour", 3600s, true, 3600, 3600s},
      // 2^31 s and above read back positive.
      {"long", 2147483648s, true, 2147483648u, 2147483648s},
      {"longest", 4294967295s, true, 4294967295u, 4294967295s},
  };
  for (const Case& c : cases) {
    CreateCollectionSettings s;
    s.MaxExpiry = c.sent;
    ASSERT_FALSE(mgr.CreateCollection("_default", c.name, &s)) << c.name;
    const auto req = Last<cl::CreateCollectionRequest>(kCollectionSvc + "CreateCollection");
    EXPECT_EQ(req.has_max_expiry_secs(), c.has_field) << c.name;
    EXPECT_EQ(req.max_expiry_secs(), c.field) << c.name;
    EXPECT_FALSE(req.has_history_retention_enabled()) << c.name;
    EXPECT_EQ(Listed("_default", c.name).MaxExpiry, c.read) << c.name;
  }

  // More seconds than 32 bits hold are refused, nothing is sent.
  const size_t before = gateway_.Calls().size();
  CreateCollectionSettings too_long;
  too_long.MaxExpiry = 4294967296s;
  base::Error err = mgr.CreateCollection("_default", "too_long", &too_long);
  EXPECT_EQ(Refusal(err), "invalid arguments: max expiry must be at most 4294967295 seconds");
  EXPECT_TRUE(base::Is(mgr.UpdateCollection("_default", "hour", too_long), ErrInvalidArgument));
  EXPECT_EQ(gateway_.Calls().size(), before);

  UpdateCollectionSettings off;
  off.History = std::make_shared<CollectionHistorySettings>();
  ASSERT_FALSE(mgr.UpdateCollection("_default", "hour", off));
  auto update = Last<cl::UpdateCollectionRequest>(kCollectionSvc + "UpdateCollection");
  EXPECT_TRUE(update.has_history_retention_enabled());
  EXPECT_FALSE(update.history_retention_enabled());
  EXPECT_FALSE(update.has_max_expiry_secs());
  ASSERT_FALSE(mgr.UpdateCollection("_default", "hour", UpdateCollectionSettings{}));
  update = Last<cl::UpdateCollectionRequest>(kCollectionSvc + "UpdateCollection");
  EXPECT_FALSE(update.has_history_retention_enabled());
}

class QueryIndexRpcTest : public CollectionsRpcTest {
 protected:
  QueryIndexManager Indexes() const { return cluster_->QueryIndexes(); }
};

TEST_F(QueryIndexRpcTest, CreateAndListWithTheRequestShapes) {
  ASSERT_FALSE(Indexes().CreatePrimaryIndex("travel"));
  const auto primary = Last<qa::CreatePrimaryIndexRequest>(kQuerySvc + "CreatePrimaryIndex");
  EXPECT_EQ(primary.bucket_name(), "travel");
  EXPECT_FALSE(primary.has_name());
  EXPECT_TRUE(primary.has_num_replicas());
  EXPECT_EQ(primary.num_replicas(), 0);
  EXPECT_TRUE(primary.has_deferred());
  EXPECT_FALSE(primary.deferred());
  EXPECT_FALSE(primary.has_ignore_if_exists());
  EXPECT_FALSE(primary.has_scope_name());
  EXPECT_FALSE(primary.has_collection_name());
  EXPECT_EQ(tracer_->Find("manager_query_create_primary_index").attributes["db.operation"],
            "CreatePrimaryIndex");

  auto airline = bucket_->Scope("inventory")->Collection("airline");
  CreateQueryIndexOptions deferred;
  deferred.Deferred = true;
  deferred.NumReplicas = 1;
  ASSERT_FALSE(airline->QueryIndexes().CreateIndex("by_city", {"city", "country"}, &deferred));
  const auto secondary = Last<qa::CreateIndexRequest>(kQuerySvc + "CreateIndex");
  EXPECT_EQ(secondary.scope_name(), "inventory");
  EXPECT_EQ(secondary.collection_name(), "airline");
  EXPECT_EQ(secondary.num_replicas(), 1);
  EXPECT_TRUE(secondary.deferred());
  EXPECT_EQ(std::vector<std::string>(secondary.fields().begin(), secondary.fields().end()),
            (std::vector<std::string>{"city", "country"}));

  // A listed index outside the enumerations reads with empty texts.
  qa::GetAllIndexesResponse::Index odd;
  odd.set_bucket_name("travel");
  odd.set_scope_name("inventory");
  odd.set_collection_name("airline");
  odd.set_name("odd");
  odd.set_type(static_cast<qa::IndexType>(7));
  odd.set_state(static_cast<qa::IndexState>(9));
  odd.set_condition("stops > 1");
  admin_.PutQueryIndex(odd.SerializeAsString());

  hdcore::CaptureLogger log(SetLogger);
  auto listed = airline->QueryIndexes().GetAllIndexes();
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].Name, "by_city");
  EXPECT_EQ((*listed)[0].Type, "gsi");
  EXPECT_EQ((*listed)[0].State, "deferred");
  EXPECT_EQ((*listed)[0].IndexKey, (std::vector<std::string>{"city", "country"}));
  EXPECT_EQ((*listed)[0].BucketName, "travel");
  EXPECT_EQ((*listed)[0].ScopeName, "inventory");
  EXPECT_EQ((*listed)[0].CollectionName, "airline");
  EXPECT_EQ((*listed)[1].Type, "");
  EXPECT_EQ((*listed)[1].State, "");
  EXPECT_EQ((*listed)[1].Condition, "stops > 1");
  EXPECT_TRUE(log.Has(LogInfo, "Unknown query index type: 7"));

  // The cluster-level listing may name a collection alone.
  GetAllQueryIndexesOptions only_collection;
  only_collection.CollectionName = "airline";
  auto all = Indexes().GetAllIndexes("travel", &only_collection);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  const auto list_req = Last<qa::GetAllIndexesRequest>(kQuerySvc + "GetAllIndexes");
  EXPECT_TRUE(list_req.has_bucket_name());
  EXPECT_FALSE(list_req.has_scope_name());
  EXPECT_EQ(list_req.collection_name(), "airline");
}

TEST_F(QueryIndexRpcTest, ExistsAndMissingInBothFormsAndTheIgnoreOptions) {
  for (bool internal : {false, true}) {
    SCOPED_TRACE(internal ? "INTERNAL with the query service's codes" : "ResourceInfo");
    admin_.SetQueryErrorsInternal(internal);
    ASSERT_FALSE(Indexes().CreateIndex("travel", "idx", {"a"}));
    base::Error exists = Indexes().CreateIndex("travel", "idx", {"a"});
    EXPECT_TRUE(base::Is(exists, ErrIndexExists)) << exists.Message();
    const auto* g = base::As<GenericError>(exists);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->Context.count("server"), 1u) << "the failed call's context is kept";
    CreateQueryIndexOptions ignore;
    ignore.IgnoreIfExists = true;
    EXPECT_FALSE(Indexes().CreateIndex("travel", "idx", {"a"}, &ignore));
    EXPECT_FALSE(Last<qa::CreateIndexRequest>(kQuerySvc + "CreateIndex").has_ignore_if_exists());

    ASSERT_FALSE(Indexes().DropIndex("travel", "idx"));
    base::Error missing = Indexes().DropIndex("travel", "idx");
    EXPECT_TRUE(base::Is(missing, ErrIndexNotFound)) << missing.Message();
    DropQueryIndexOptions ignore_missing;
    ignore_missing.IgnoreIfNotExists = true;
    EXPECT_FALSE(Indexes().DropIndex("travel", "idx", &ignore_missing));
    DropPrimaryQueryIndexOptions primary_missing;
    primary_missing.IgnoreIfNotExists = true;
    EXPECT_FALSE(Indexes().DropPrimaryIndex("travel", &primary_missing));
  }

  // The code needs its blanks on both sides.
  hd_testing::GatewayReply bare;
  bare.code = 13;
  bare.message = "query service error12016: index idx not found";
  gateway_.Script(kQuerySvc + "DropIndex", bare);
  base::Error internal = Indexes().DropIndex("travel", "idx");
  EXPECT_TRUE(base::Is(internal, ErrInternalServerFailure)) << internal.Message();
  EXPECT_FALSE(base::Is(internal, ErrIndexNotFound));
}

TEST_F(QueryIndexRpcTest, BuildDeferredNamesTheIndexes) {
  CreateQueryIndexOptions deferred;
  deferred.Deferred = true;
  ASSERT_FALSE(bucket_->Scope("inventory")
                   ->Collection("airline")
                   ->QueryIndexes()
                   .CreateIndex("idx1", {"a"}, &deferred));
  auto built = Indexes().BuildDeferredIndexes("travel");
  ASSERT_TRUE(built.ok()) << built.error().Message();
  EXPECT_EQ(*built, (std::vector<std::string>{"travel.inventory.airline.idx1"}));
  EXPECT_EQ(admin_.QueryIndexState("travel", "inventory", "airline", "idx1"),
            qa::INDEX_STATE_BUILDING);

  qa::BuildDeferredIndexesResponse scripted;
  auto* with_scope = scripted.add_indexes();
  with_scope->set_bucket_name("travel");
  with_scope->set_scope_name("inventory");
  with_scope->set_name("idx1");
  auto* bare = scripted.add_indexes();
  bare->set_bucket_name("travel");
  bare->set_name("idx1");
  hd_testing::GatewayReply reply;
  reply.messages.push_back(scripted.SerializeAsString());
  gateway_.Script(kQuerySvc + "BuildDeferredIndexes", reply);
  built = Indexes().BuildDeferredIndexes("travel");
  ASSERT_TRUE(built.ok()) << built.error().Message();
  EXPECT_EQ(*built, (std::vector<std::string>{"travel.inventory._default.idx1", "travel.idx1"}));
}

TEST_F(QueryIndexRpcTest, WatchWaitsForEveryIndexAtOnce) {
  CreateQueryIndexOptions deferred;
  deferred.Deferred = true;
  auto coll = bucket_->Scope("inventory")->Collection("airline");
  CreatePrimaryQueryIndexOptions primary;
  primary.Deferred = true;
  ASSERT_FALSE(coll->QueryIndexes().CreatePrimaryIndex(&primary));
  ASSERT_FALSE(coll->QueryIndexes().CreateIndex("a", {"x"}, &deferred));
  ASSERT_FALSE(coll->QueryIndexes().CreateIndex("b", {"y"}, &deferred));
  ASSERT_TRUE(coll->QueryIndexes().BuildDeferredIndexes().ok());

  WatchQueryIndexOptions opts;
  opts.WatchPrimary = true;
  base::Error watched = base::New("not returned");
  std::thread watcher([&] { watched = coll->QueryIndexes().WatchIndexes({"a", "b"}, 20s, &opts); });
  const std::string wait = kQuerySvc + "WaitForIndexOnline";
  EXPECT_TRUE(gateway_.WaitForCalls(wait, 3, 10s));
  std::vector<std::string> names;
  for (const auto& req : Sent<qa::WaitForIndexOnlineRequest>(wait)) {
    names.push_back(req.name());
    EXPECT_EQ(req.bucket_name(), "travel");
    EXPECT_EQ(req.scope_name(), "inventory");
    EXPECT_EQ(req.collection_name(), "airline");
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"#primary", "a", "b"}));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gateway_.Calls(wait).size(), 3u) << "the gateway waits, the provider does not poll";
  admin_.BringIndexesOnline();
  watcher.join();
  EXPECT_FALSE(watched) << watched.Message();

  const RecordedSpan watch = tracer_->Find("manager_query_watch_indexes");
  int children = 0;
  for (const RecordedSpan& s : tracer_->Spans()) {
    if (s.name != "manager_query_wait_for_index_online") continue;
    ++children;
    EXPECT_EQ(s.parent, watch.id);
    EXPECT_EQ(s.attributes.at("db.operation"), "WaitForIndexOnline");
    EXPECT_TRUE(s.ended);
  }
  EXPECT_EQ(children, 3);
  EXPECT_TRUE(watch.ended);

  // Nothing to watch sends nothing.
  const size_t before = gateway_.Calls(wait).size();
  EXPECT_FALSE(Indexes().WatchIndexes("travel", {}, 1s));
  EXPECT_EQ(gateway_.Calls(wait).size(), before);
}

TEST_F(QueryIndexRpcTest, OneFailedWaitCancelsTheOthers) {
  CreateQueryIndexOptions deferred;
  deferred.Deferred = true;
  for (const char* name : {"a", "b", "c"})
    ASSERT_FALSE(Indexes().CreateIndex("travel", name, {"x"}, &deferred));
  ASSERT_TRUE(Indexes().BuildDeferredIndexes("travel").ok());
  const std::string wait = kQuerySvc + "WaitForIndexOnline";
  const auto start = std::chrono::steady_clock::now();
  std::thread failer([&] {
    if (gateway_.WaitForCalls(wait, 3, 10s)) {
      admin_.FailWaitFor("b", 13, "query service error 12016 (index b is gone)");
    }
  });
  base::Error err = Indexes().WatchIndexes("travel", {"a", "b", "c"}, 20s);
  failer.join();
  EXPECT_TRUE(base::Is(err, ErrIndexNotFound)) << err.Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The two other calls were cancelled, not left to their deadline.
  for (int i = 0; i < 200 && gateway_.Cancelled(wait) < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(gateway_.Cancelled(wait), 2u);
}

TEST_F(QueryIndexRpcTest, AWatchThatOutlastsItsTimeoutIsATimeout) {
  CreateQueryIndexOptions deferred;
  deferred.Deferred = true;
  ASSERT_FALSE(Indexes().CreateIndex("travel", "slow", {"x"}, &deferred));
  base::Error err = Indexes().WatchIndexes("travel", {"slow"}, 300ms);
  EXPECT_NE(base::As<TimeoutError>(err), nullptr) << err.Message();
  EXPECT_TRUE(base::Is(err, ErrUnambiguousTimeout)) << err.Message();
  EXPECT_TRUE(base::Is(Indexes().WatchIndexes("travel", {"none"}, 1s), ErrIndexNotFound));
}

class SearchIndexRpcTest : public CollectionsRpcTest {};

TEST_F(SearchIndexRpcTest, CreateUpdateReadAndDrop) {
  SearchIndexManager mgr = cluster_->SearchIndexes();
  SearchIndex def;
  def.Name = "hotels";
  def.Type = "fulltext-index";
  def.SourceName = "travel";
  def.SourceUUID = "src-1";
  def.Params = R"({"a":[1,2],"mapping":{"default_analyzer":"standard"}})";
  ASSERT_FALSE(mgr.UpsertIndex(def));
  const auto create = Last<sa::CreateIndexRequest>(kSearchSvc + "CreateIndex");
  EXPECT_EQ(create.name(), "hotels");
  EXPECT_EQ(create.source_name(), "travel");
  EXPECT_EQ(create.source_uuid(), "src-1");
  EXPECT_FALSE(create.has_source_type());
  EXPECT_FALSE(create.has_prev_index_uuid());
  EXPECT_FALSE(create.has_bucket_name());
  EXPECT_FALSE(create.has_scope_name());
  EXPECT_EQ(create.params().at("a"), "[1,2]");
  EXPECT_TRUE(create.plan_params().empty());
  EXPECT_EQ(tracer_->Find("manager_search_upsert_index").attributes["db.operation"], "CreateIndex");

  auto got = mgr.GetIndex("hotels");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_FALSE(got->UUID.empty());
  EXPECT_EQ(nlohmann::json::parse(got->Params), nlohmann::json::parse(def.Params));
  EXPECT_EQ(got->PlanParams, "{}");
  EXPECT_EQ(got->SourceParams, "{}");
  EXPECT_EQ(got->SourceType, "");

  // A read definition carries its UUID: the upsert updates.
  SearchIndex changed = *got;
  changed.SourceParams = R"({"feed":"dcp"})";
  ASSERT_FALSE(mgr.UpsertIndex(changed));
  const auto update = Last<sa::UpdateIndexRequest>(kSearchSvc + "UpdateIndex");
  EXPECT_EQ(update.index().uuid(), got->UUID);
  EXPECT_EQ(update.index().source_params().at("feed"), "\"dcp\"");
  auto all = mgr.GetAllIndexes();
  ASSERT_TRUE(all.ok()) << all.error().Message();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(nlohmann::json::parse((*all)[0].SourceParams),
            nlohmann::json::parse(changed.SourceParams));
  EXPECT_NE((*all)[0].SourceParams, (*all)[0].Params);
  // A stale UUID is the service's to refuse.
  EXPECT_TRUE(mgr.UpsertIndex(changed));

  base::Error exists = mgr.UpsertIndex(def);
  EXPECT_TRUE(base::Is(exists, ErrIndexExists)) << exists.Message();
  ASSERT_FALSE(mgr.DropIndex("hotels"));
  EXPECT_TRUE(base::Is(mgr.DropIndex("hotels"), ErrIndexNotFound));
  auto gone = mgr.GetIndex("hotels");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(base::Is(gone.error(), ErrIndexNotFound));
  EXPECT_TRUE(base::Is(mgr.PauseIngest("hotels"), ErrIndexNotFound));
}

TEST_F(SearchIndexRpcTest, AScopeNamesItsBucketAndTheRestOfTheOperations) {
  auto scope = bucket_->Scope("inventory");
  ScopeSearchIndexManager mgr = scope->SearchIndexes();
  SearchIndex def;
  def.Name = "hotels";
  def.Type = "fulltext-index";
  ASSERT_FALSE(mgr.UpsertIndex(def));
  const auto create = Last<sa::CreateIndexRequest>(kSearchSvc + "CreateIndex");
  EXPECT_EQ(create.bucket_name(), "travel");
  EXPECT_EQ(create.scope_name(), "inventory");
  EXPECT_TRUE(create.params().empty());

  admin_.SetIndexedDocuments("hotels", 0);
  auto count = mgr.GetIndexedDocumentsCount("hotels");
  ASSERT_TRUE(count.ok()) << count.error().Message();
  EXPECT_EQ(*count, 0u);
  admin_.SetIndexedDocuments("hotels", 42);
  EXPECT_EQ(*mgr.GetIndexedDocumentsCount("hotels"), 42u);
  const auto count_req =
      Last<sa::GetIndexedDocumentsCountRequest>(kSearchSvc + "GetIndexedDocumentsCount");
  EXPECT_EQ(count_req.bucket_name(), "travel");
  EXPECT_EQ(count_req.scope_name(), "inventory");

  auto analyzed = mgr.AnalyzeDocument("hotels", R"({"name":"Grand"})");
  ASSERT_TRUE(analyzed.ok()) << analyzed.error().Message();
  EXPECT_EQ(*analyzed, (std::vector<std::string>{R"({"name":"Grand"})"}));
  sa::AnalyzeDocumentResponse not_a_list;
  not_a_list.set_analyzed("{}");
  hd_testing::GatewayReply reply;
  reply.messages.push_back(not_a_list.SerializeAsString());
  gateway_.Script(kSearchSvc + "AnalyzeDocument", reply);
  EXPECT_TRUE(mgr.AnalyzeDocument("hotels", "{}").error());

  struct Control {
    const char* method;
    base::Error err;
  };
  const Control controls[] = {
      {"PauseIndexIngest", mgr.PauseIngest("hotels")},
      {"ResumeIndexIngest", mgr.ResumeIngest("hotels")},
      {"AllowIndexQuerying", mgr.AllowQuerying("hotels")},
      {"DisallowIndexQuerying", mgr.DisallowQuerying("hotels")},
      {"FreezeIndexPlan", mgr.FreezePlan("hotels")},
      {"UnfreezeIndexPlan", mgr.UnfreezePlan("hotels")},
  };
  for (const Control& c : controls) {
    EXPECT_FALSE(c.err) << c.method << ": " << c.err.Message();
    EXPECT_EQ(gateway_.Calls(kSearchSvc + c.method).size(), 1u) << c.method;
  }

  // A stored parameter that is not JSON fails the whole listing.
  sa::Index broken;
  broken.set_name("broken");
  (*broken.mutable_plan_params())["x"] = "not json";
  admin_.PutSearchIndex("travel", "inventory", broken.SerializeAsString());
  auto all = mgr.GetAllIndexes();
  ASSERT_FALSE(all.ok());
  EXPECT_NE(base::As<GenericError>(all.error()), nullptr) << all.error().Message();
}

// What the gateway does not carry is refused before anything is sent.
TEST_F(MgmtRpcTest, ManagersTheGatewayDoesNotCarryAreNotAvailable) {
  auto bucket = cluster_->Bucket("travel");
  const base::Error errors[] = {
      bucket->ViewIndexes().GetAllDesignDocuments(DesignDocumentNamespace::Production).error(),
      cluster_->Users().GetAllUsers().error(),
      cluster_->EventingFunctions().GetAllFunctions().error(),
      cluster_->AnalyticsIndexes().GetAllDatasets().error(),
  };
  for (const base::Error& err : errors) {
    EXPECT_TRUE(base::Is(err, ErrFeatureNotAvailable)) << err.Message();
    EXPECT_NE(err.Message().find("feature is not available"), std::string::npos);
  }
  EXPECT_TRUE(gateway_.Calls().empty());
}

// A name that is not valid UTF-8 cannot travel in the gateway's messages:
// each management call refuses it as an invalid argument and sends nothing.
TEST_F(SearchIndexRpcTest, TextThatIsNotValidUtf8IsRefusedUnsent) {
  const std::string bad = "\xFF\xFE\xC3";
  SearchIndexManager search = cluster_->SearchIndexes();
  QueryIndexManager indexes = cluster_->QueryIndexes();
  BucketManager buckets = cluster_->Buckets();
  auto travel = cluster_->Bucket("travel");
  CollectionManager collections = travel->Collections();
  SearchIndex named;
  named.Name = bad;
  named.Type = "fulltext-index";
  named.SourceName = "travel";
  SearchIndex sourced = named;
  sourced.Name = "hotels";
  sourced.SourceName = bad;
  const std::vector<std::pair<const char*, std::function<base::Error()>>> calls = {
      {"UpsertIndex name", [&] { return search.UpsertIndex(named); }},
      {"UpsertIndex source name", [&] { return search.UpsertIndex(sourced); }},
      {"GetIndex", [&] { return search.GetIndex(bad).error(); }},
      {"GetAllIndexes bucket", [&] { return indexes.GetAllIndexes(bad).error(); }},
      {"CreateIndex", [&] { return indexes.CreateIndex("travel", bad, {"a"}); }},
      {"DropBucket", [&] { return buckets.DropBucket(bad); }},
      {"CreateScope", [&] { return collections.CreateScope(bad); }},
  };
  for (const auto& [op, call] : calls) {
    SCOPED_TRACE(op);
    base::Error err;
    EXPECT_NO_THROW(err = call());
    EXPECT_TRUE(base::Is(err, ErrInvalidArgument)) << err.Message();
    EXPECT_NE(err.Message().find("is not valid UTF-8"), std::string::npos) << err.Message();
  }
  EXPECT_TRUE(gateway_.Calls().empty());
}

}  // namespace
}  // namespace hdsdk
