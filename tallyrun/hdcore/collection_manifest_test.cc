#include "hdcore/collection_manifest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hdcore/errors.h"
#include "hdcore/kv_ops_cluster_testutil.h"

namespace hdcore {
namespace {

TEST(Manifest, ReadsHexUidsAndOptionalMembers) {
  Manifest m;
  ASSERT_FALSE(m.UnmarshalJSON(R"({"uid": "1a", "extra": 1, "scopes": [
      {"uid": "8", "name": "app", "collections": [
        {"uid": "FF", "name": "users", "maxTTL": 3600, "history": false},
        {"uid": "c", "name": "orders"}]}]})"));
  EXPECT_EQ(m.UID, 26u);
  ASSERT_EQ(m.Scopes.size(), 1u);
  EXPECT_EQ(m.Scopes[0].UID, 8u);
  EXPECT_EQ(m.Scopes[0].Name, "app");
  ASSERT_EQ(m.Scopes[0].Collections.size(), 2u);
  const auto& users = m.Scopes[0].Collections[0];
  EXPECT_EQ(users.UID, 255u);
  EXPECT_EQ(users.MaxTTL, 3600);
  ASSERT_TRUE(users.History.has_value());
  EXPECT_FALSE(*users.History);
  const auto& orders = m.Scopes[0].Collections[1];
  EXPECT_EQ(orders.MaxTTL, 0);
  EXPECT_FALSE(orders.History.has_value());

  Manifest wide;
  ASSERT_FALSE(wide.UnmarshalJSON(R"({"uid": "1ffffffff", "scopes": []})"));
  EXPECT_EQ(wide.UID, 0x1ffffffffu);
}

TEST(Manifest, RefusesBadInputAndKeepsTheRecord) {
  const char* bad_manifests[] = {
      R"({"uid": "0x1a"})",
      R"({"scopes": []})",  // no uid
      R"({"uid": "g"})",
      R"({"uid": "1", "scopes": [{"uid": "100000000", "name": "s"}]})",  // over 32 bits
      R"({"uid": "1", "scopes": {}})",
      R"({"uid": 1})",
      "not json",
  };
  for (const char* doc : bad_manifests) {
    Manifest m;
    m.UID = 7;
    EXPECT_TRUE(m.UnmarshalJSON(doc)) << doc;
    EXPECT_EQ(m.UID, 7u) << doc;
    EXPECT_TRUE(m.Scopes.empty());
  }
  ManifestCollection c;
  c.Name = "kept";
  EXPECT_TRUE(c.UnmarshalJSON(R"({"uid": "1", "maxTTL": 4294967296})"));
  EXPECT_TRUE(c.UnmarshalJSON(R"({"uid": "1", "history": "yes"})"));
  EXPECT_EQ(c.Name, "kept");
  ASSERT_FALSE(c.UnmarshalJSON(R"({"uid": "1", "name": "n", "history": null})"));
  EXPECT_FALSE(c.History.has_value());
}

class ManifestClusterTest : public KvOpsClusterTest {};

TEST_F(ManifestClusterTest, OneAndAllServers) {
  Start();
  Connect();
  base::Channel<std::string> one(1);
  ASSERT_TRUE(cids_
                  ->GetCollectionManifest(
                      [&](const GetCollectionManifestResult* res, const base::Error& err) {
                        one.Send(err ? "error: " + err.Message() : res->Manifest.str());
                      },
                      {}, nullptr, {}, "")
                  .ok());
  auto got = one.RecvFor(10s);
  ASSERT_TRUE(got.has_value());
  Manifest m;
  ASSERT_FALSE(m.UnmarshalJSON(*got)) << *got;
  EXPECT_EQ(m.UID, 1u);
  ASSERT_EQ(m.Scopes.size(), 2u);
  EXPECT_EQ(m.Scopes[1].Name, "app");
  ASSERT_EQ(m.Scopes[1].Collections.size(), 2u);
  EXPECT_EQ(m.Scopes[1].Collections[0].UID, 8u);

  Fault(R"({"opcode": 186, "action": "status", "status": 131})");  // one server refuses
  base::Channel<GetAllCollectionManifestsResult> all(2);
  ASSERT_TRUE(cids_
                  ->GetAllCollectionManifests(
                      [&](const GetAllCollectionManifestsResult* res, const base::Error& err) {
                        EXPECT_FALSE(err);
                        all.Send(*res);
                      },
                      {}, nullptr, std::chrono::steady_clock::now() + 5s, "")
                  .ok());
  auto res = all.RecvFor(10s);
  ASSERT_TRUE(res.has_value());
  ASSERT_EQ(res->Manifests.size(), 3u);
  int ok = 0, failed = 0;
  for (int node = 0; node < 3; ++node) {
    auto it = res->Manifests.find(Addr(node));
    ASSERT_NE(it, res->Manifests.end()) << node;
    if (it->second.Error) {
      ++failed;
      EXPECT_TRUE(it->second.Manifest.empty());
    } else {
      ++ok;
      EXPECT_FALSE(Manifest().UnmarshalJSON(it->second.Manifest.view()));
    }
  }
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(failed, 1);
  EXPECT_FALSE(all.RecvFor(20ms).has_value());  // once
}

TEST_F(ManifestClusterTest, NoRoutingStateIsRefused) {
  Start();
  ASSERT_FALSE(mux_->Close());
  auto op = cids_->GetAllCollectionManifests(
      [](const GetAllCollectionManifestsResult*, const base::Error&) { ADD_FAILURE(); }, {},
      nullptr, {}, "");
  ASSERT_FALSE(op.ok());
  EXPECT_TRUE(base::Is(op.error(), ErrConnectionShutDown));
  mux_.reset();
}

}  // namespace
}  // namespace hdcore
