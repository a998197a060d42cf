#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "hdsdk/bucket.h"
#include "hdsdk/bucket_manager.h"
#include "hdsdk/cluster.h"
#include "hdsdk/collection_manager.h"
#include "hdsdk/connection_manager.h"
#include "hdsdk/error_records.h"
#include "hdsdk/errors.h"
#include "hdsdk/mgmt_cluster_fixture.h"
#include "hdsdk/mgmt_testutil.h"
#include "hdsdk/query_index_manager.h"
#include "hdsdk/view_index_manager.h"
#include "testing/fake_cluster.h"

namespace hdsdk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST_F(MgmtClusterTest, BucketLifecycle) {
  Start();
  BucketManager m = cluster_->Buckets();
  CreateBucketSettings c;
  c.Settings.Name = "travel data/2024";
  c.Settings.FlushEnabled = true;
  c.Settings.RAMQuotaMB = 200;
  c.Settings.BucketType = BucketTypeTessary;
  c.Settings.MaxTTL = 60s;
  c.Settings.MaxExpiry = 60s;
  c.ConflictResolutionType = "lww";
  ASSERT_FALSE(m.CreateBucket(c));
  std::vector<json> posts = Sent("POST", "/pools/default/buckets");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["body"],
            "bucketType=tessary&conflictResolutionType=lww&flushEnabled=1&maxTTL=60&maxTTL=60&"
            "name=travel+data%2F2024&ramQuotaMB=200&replicaIndex=1&replicaNumber=0");
  EXPECT_EQ(posts[0]["headers"]["Content-Type"], "application/x-www-form-urlencoded");

  auto got = m.GetBucket("travel data/2024");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Name, "travel data/2024");
  EXPECT_TRUE(got->FlushEnabled);
  EXPECT_EQ(got->RAMQuotaMB, 200u);
  EXPECT_EQ(got->MaxExpiry, 60s);
  EXPECT_EQ(Sent("GET", "/pools/default/buckets/")[0]["path"],
            "/pools/default/buckets/travel%20data%2F2024");

  BucketSettings update = *got;
  update.RAMQuotaMB = 300;
  ASSERT_FALSE(m.UpdateBucket(update));
  EXPECT_EQ(m.GetBucket("travel data/2024")->RAMQuotaMB, 300u);
  auto all = m.GetAllBuckets();
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_EQ(all->size(), 2u);
  EXPECT_EQ(all->count("default"), 1u);

  EXPECT_FALSE(m.FlushBucket("travel data/2024"));
  ASSERT_FALSE(m.DropBucket("travel data/2024"));
  base::Error gone = m.GetBucket("travel data/2024").error();
  EXPECT_TRUE(base::Is(gone, ErrBucketNotFound)) << gone.Message();
  base::Error gone_again = m.DropBucket("travel data/2024");
  EXPECT_TRUE(base::Is(gone_again, ErrBucketNotFound));
  const HTTPError* a = base::As<HTTPError>(gone);
  const HTTPError* b = base::As<HTTPError>(gone_again);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->StatusCode, 404u);
  EXPECT_EQ(a->UniqueID.size(), 36u);
  EXPECT_NE(a->UniqueID, b->UniqueID);

  // The description's bucket exists and may not be flushed.
  c.Settings.Name = "default";
  EXPECT_TRUE(base::Is(m.CreateBucket(c), ErrBucketExists));
  EXPECT_TRUE(base::Is(m.FlushBucket("default"), ErrBucketNotFlushable));
  EXPECT_TRUE(base::Is(m.DropBucket(""), ErrInvalidArgument));
  EXPECT_TRUE(Sent("DELETE", "/pools/default/buckets/").size() == 2u) << "the empty name unsent";
}

TEST_F(MgmtClusterTest, ScopesAndCollections) {
  Start();
  CollectionManagerV2 m = bucket_->CollectionsV2();
  ASSERT_FALSE(m.CreateScope("app"));
  CreateCollectionSettings s{1h, std::make_shared<CollectionHistorySettings>()};
  s.History->Enabled = true;
  ASSERT_FALSE(m.CreateCollection("app", "orders", &s));
  EXPECT_EQ(Sent("POST", "/pools/default/buckets/default/scopes/app/collections")[0]["body"],
            "history=true&maxTTL=3600&name=orders");
  ASSERT_FALSE(m.CreateScope("empty"));

  auto scopes = m.GetAllScopes();
  ASSERT_TRUE(scopes.ok()) << scopes.error().Message();
  std::map<std::string, const ScopeSpec*> by_name;
  for (const ScopeSpec& sc : *scopes) by_name[sc.Name] = &sc;
  ASSERT_EQ(by_name.count("app"), 1u);
  ASSERT_EQ(by_name["app"]->Collections.size(), 1u);
  const CollectionSpec& orders = by_name["app"]->Collections[0];
  EXPECT_EQ(orders.Name, "orders");
  EXPECT_EQ(orders.ScopeName, "app");
  EXPECT_EQ(orders.MaxExpiry, 1h);
  ASSERT_NE(orders.History, nullptr);
  EXPECT_TRUE(orders.History->Enabled);
  ASSERT_EQ(by_name.count("empty"), 1u);
  EXPECT_TRUE(by_name["empty"]->Collections.empty());
  EXPECT_EQ(by_name["inventory"]->Collections[0].History, nullptr);

  // The new collection serves key-value operations.
  auto scope = bucket_->Scope("app");
  auto coll = scope->Collection("orders");
  ASSERT_TRUE(coll->Upsert("o1", json{{"total", 5}}).ok());
  auto read = coll->Get("o1");
  ASSERT_TRUE(read.ok()) << read.error().Message();

  ASSERT_FALSE(m.UpdateCollection("app", "orders", UpdateCollectionSettings{-1s, nullptr}));
  EXPECT_EQ(
      Sent("PATCH", "/pools/default/buckets/default/scopes/app/collections/orders")[0]["body"],
      "maxTTL=-1");
  EXPECT_TRUE(base::Is(m.CreateScope("app"), ErrScopeExists));
  EXPECT_TRUE(base::Is(m.CreateCollection("app", "orders"), ErrCollectionExists));
  EXPECT_TRUE(base::Is(m.DropCollection("app", "nope"), ErrCollectionNotFound));
  EXPECT_TRUE(base::Is(m.DropScope("nope"), ErrScopeNotFound));

  ASSERT_EQ(fc_.Control("/_fake/mgmt", R"({"olderManifest": true})"), 200);
  auto older = bucket_->Collections().GetAllScopes();
  ASSERT_TRUE(older.ok()) << older.error().Message();
  bool found = false;
  for (const ScopeSpec& sc : *older) {
    for (const CollectionSpec& cs : sc.Collections) {
      if (cs.Name == "orders") {
        found = true;
        EXPECT_EQ(cs.MaxExpiry, 0s) << "the older form has names only";
      }
    }
  }
  EXPECT_TRUE(found);

  ASSERT_FALSE(m.DropCollection("app", "orders"));
  ASSERT_FALSE(m.DropScope("app"));
  ASSERT_EQ(fc_.Control("/_fake/mgmt", R"({"olderManifest": false})"), 200);
  auto after = m.GetAllScopes();
  ASSERT_TRUE(after.ok());
  for (const ScopeSpec& sc : *after) EXPECT_NE(sc.Name, "app");
}

TEST_F(MgmtClusterTest, HistoryOnABucketWithoutItIsRefusedUnsent) {
  Start({{"removeCapabilities", {"nonDedupedHistory"}}});
  CreateCollectionSettings s{0s, std::make_shared<CollectionHistorySettings>()};
  base::Error err = bucket_->CollectionsV2().CreateCollection("inventory", "c", &s);
  EXPECT_TRUE(base::Is(err, ErrFeatureNotAvailable)) << err.Message();
  EXPECT_NE(base::As<WrappedError>(err), nullptr);
  EXPECT_TRUE(Sent("POST", "/pools/default/buckets/default/scopes").empty());
}

TEST_F(MgmtClusterTest, DeferredIndexesAreBuiltAndWatched) {
  Start();
  ASSERT_EQ(fc_.Control("/_fake/query/indexes", R"({"buildListings": 2})"), 200);
  QueryIndexManager m = cluster_->QueryIndexes();
  CreateQueryIndexOptions c;
  c.Deferred = true;
  ASSERT_FALSE(m.CreateIndex("default", "by_name", {"name"}, &c));
  EXPECT_TRUE(base::Is(m.CreateIndex("default", "by_name", {"name"}, &c), ErrIndexExists));
  c.IgnoreIfExists = true;
  EXPECT_FALSE(m.CreateIndex("default", "by_name", {"name"}, &c));
  auto built = m.BuildDeferredIndexes("default");
  ASSERT_TRUE(built.ok()) << built.error().Message();
  EXPECT_EQ(*built, std::vector<std::string>{"by_name"});

  // The watch over an injected clock: no real sleeping.
  std::chrono::steady_clock::time_point now{};
  std::vector<std::chrono::nanoseconds> sleeps;
  IndexWatchClock clock{[&now] { return now; },
                        [&](std::chrono::nanoseconds d) {
                          sleeps.push_back(d);
                          now += d;
                        }};
  ConnectionManager* mgr = &cluster_->connectionManager();
  auto query = mgr->getQueryProvider();
  ASSERT_TRUE(query.ok());
  Keyspace ks;
  QueryIndexManager watcher(MgmtController<QueryIndexProvider>(
      std::shared_ptr<OpController>(std::shared_ptr<OpController>(), mgr), nullptr, ks,
      [&]() -> base::Result<std::shared_ptr<QueryIndexProvider>> {
        return std::shared_ptr<QueryIndexProvider>(std::make_shared<QueryIndexProviderCore>(
            *query, 75s, std::make_shared<TracerWrapper>(std::make_shared<RecordingTracer>()),
            clock));
      }));
  EXPECT_FALSE(watcher.WatchIndexes("default", {"by_name"}, 30s));
  EXPECT_EQ(sleeps, (std::vector<std::chrono::nanoseconds>{550ms, 1000ms}));
  EXPECT_TRUE(base::Is(watcher.WatchIndexes("default", {"nope"}, 30s), ErrIndexNotFound));
  EXPECT_EQ(sleeps.size(), 2u) << "a missing name fails at once";

  auto all = m.GetAllIndexes("default");
  ASSERT_TRUE(all.ok()) << all.error().Message();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].State, "online");
  EXPECT_EQ((*all)[0].BucketName, "default");

  json sent = json::parse(fc_.Get("/_fake/query/requests"));
  EXPECT_EQ(sent[0]["statement"],
            "CREATE INDEX `by_name` ON `default` (`name`) WITH {\"defer_build\":true}");
  EXPECT_EQ(sent[3]["statement"],
            "SELECT RAW name from system:indexes WHERE (keyspace_id = $bucketName AND bucket_id "
            "IS MISSING) AND state = \"deferred\"");
  EXPECT_EQ(sent[3]["$bucketName"], "default");
  EXPECT_EQ(sent[4]["statement"], "BUILD INDEX ON `default`(`by_name`)");

  DropQueryIndexOptions d;
  EXPECT_FALSE(m.DropIndex("default", "by_name", &d));
  EXPECT_TRUE(base::Is(m.DropIndex("default", "by_name", &d), ErrIndexNotFound));
  d.IgnoreIfNotExists = true;
  EXPECT_FALSE(m.DropIndex("default", "by_name", &d));
  EXPECT_TRUE(base::Is(m.DropPrimaryIndex("default"), ErrIndexNotFound)) << "code 12016";
  ASSERT_EQ(fc_.Control("/_fake/query/indexes", R"({"legacyCodes": true})"), 200);
  EXPECT_TRUE(base::Is(m.DropIndex("default", "by_name"), ErrIndexNotFound)) << "code 5000";
  ASSERT_FALSE(m.CreatePrimaryIndex("default"));
  EXPECT_TRUE(base::Is(m.CreatePrimaryIndex("default"), ErrIndexExists)) << "code 5000";
}

TEST_F(MgmtClusterTest, CollectionIndexesCarryTheirKeyspace) {
  Start();
  auto coll = bucket_->Scope("inventory")->Collection("items");
  CollectionQueryIndexManager m = coll->QueryIndexes();
  ASSERT_FALSE(m.CreateIndex("by_sku", {"sku"}));
  ASSERT_FALSE(cluster_->QueryIndexes().CreatePrimaryIndex("default"));
  auto mine = m.GetAllIndexes();
  ASSERT_TRUE(mine.ok()) << mine.error().Message();
  ASSERT_EQ(mine->size(), 1u) << "the bucket-level primary index is not this collection's";
  EXPECT_EQ((*mine)[0].Name, "by_sku");
  EXPECT_EQ((*mine)[0].ScopeName, "inventory");
  EXPECT_EQ((*mine)[0].CollectionName, "items");
  auto every = cluster_->QueryIndexes().GetAllIndexes("default");
  ASSERT_TRUE(every.ok());
  ASSERT_EQ(every->size(), 2u);
  EXPECT_EQ((*every)[0].Name, "#primary") << "primary indexes first";
  GetAllQueryIndexesOptions own;
  own.ScopeName = "inventory";
  EXPECT_TRUE(base::Is(m.GetAllIndexes(&own).error(), ErrInvalidArgument));

  json sent = json::parse(fc_.Get("/_fake/query/requests"));
  EXPECT_EQ(sent[0]["statement"], "CREATE INDEX `by_sku` ON `default`.`inventory`.`items` (`sku`)");
  EXPECT_EQ(sent[0]["query_context"], "default:`default`.`inventory`");
}

TEST_F(MgmtClusterTest, DesignDocumentsInBothNamespaces) {
  Start();
  ViewIndexManager m = bucket_->ViewIndexes();
  DesignDocument d{"orders", {{"by_total", View{"function(doc){emit(doc.total)}", "_count"}}}};
  ASSERT_FALSE(m.UpsertDesignDocument(d, DesignDocumentNamespace::Development));
  auto dev = m.GetAllDesignDocuments(DesignDocumentNamespace::Development);
  ASSERT_TRUE(dev.ok()) << dev.error().Message();
  ASSERT_EQ(dev->size(), 1u);
  EXPECT_EQ((*dev)[0].Name, "orders");
  EXPECT_EQ((*dev)[0].Views.at("by_total").Reduce, "_count");
  EXPECT_TRUE(m.GetAllDesignDocuments(DesignDocumentNamespace::Production)->empty());

  ASSERT_FALSE(m.PublishDesignDocument("orders"));
  auto prod = m.GetDesignDocument("orders", DesignDocumentNamespace::Production);
  ASSERT_TRUE(prod.ok()) << prod.error().Message();
  EXPECT_EQ(prod->Views.at("by_total").Map, "function(doc){emit(doc.total)}");
  json sent = json::parse(fc_.Get("/_fake/services/views/requests"));
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1]["method"], "GET");
  EXPECT_EQ(sent[1]["path"], "/default/_design/dev_orders");
  EXPECT_EQ(sent[2]["method"], "PUT");
  EXPECT_EQ(sent[2]["path"], "/default/_design/orders");

  ASSERT_FALSE(m.DropDesignDocument("orders", DesignDocumentNamespace::Production));
  EXPECT_TRUE(base::Is(m.GetDesignDocument("orders", DesignDocumentNamespace::Production).error(),
                       ErrDesignDocumentNotFound));
  ASSERT_EQ(fc_.Control("/_fake/services/views/script",
                        R"({"responses": [{"status": 200, "body": {"ok": true}}]})"),
            200);
  EXPECT_TRUE(m.UpsertDesignDocument(d, DesignDocumentNamespace::Production)) << "200 is no create";
}

}  // namespace
}  // namespace hdsdk
