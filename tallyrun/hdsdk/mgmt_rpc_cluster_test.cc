#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "halden/admin/bucket/v1/bucket.pb.h"
#include "halden/admin/collection/v1/collection.pb.h"
#include "hdsdk/bucket.h"
#include "hdsdk/bucket_manager.h"
#include "hdsdk/cluster.h"
#include "hdsdk/collection_manager.h"
#include "hdsdk/error_records.h"
#include "hdsdk/errors.h"
#include "hdsdk/mgmt_testutil.h"
#include "testing/fake_admin_services.h"
#include "testing/tls_material.h"

// The management APIs over "halden2", through the gRPC routing client,
// against the fake gateway's admin services.
namespace hdsdk {
namespace {

using namespace std::chrono_literals;
namespace bk = halden::admin::bucket::v1;
namespace cl = halden::admin::collection::v1;

const std::string kBucketSvc = "/halden.admin.bucket.v1.BucketAdminService/";
const std::string kCollectionSvc = "/halden.admin.collection.v1.CollectionAdminService/";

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

}  // namespace
}  // namespace hdsdk
