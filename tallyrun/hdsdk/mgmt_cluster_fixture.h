#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hdsdk/bucket.h"
#include "hdsdk/cluster.h"
#include "testing/fake_cluster.h"

// The management tests' cluster: Connect to a one-node fake.
namespace hdsdk {

// A cluster connected through Connect to a one-node fake whose node
// announces its service listeners; the managers reach the fake's management
// state only through the SDK.
class MgmtClusterTest : public ::testing::Test {
 protected:
  void Start(const nlohmann::json& kv_extra = nlohmann::json::object()) {
    nlohmann::json kv = {{"bucket", "default"},
                         {"nodes", {{{"host", "127.0.0.1"}}}},
                         {"numVBuckets", 16},
                         {"users", {{"user", "pa55word"}}},
                         {"collections", {{"inventory.items", 8}}},
                         {"announceServices", true}};
    kv.update(kv_extra);
    hd_testing::FakeCluster::Options o;
    o.config_json = nlohmann::json{
        {"users", {{"user", {{"password", "pa55word"}}}}},
        {"buckets", {{{"name", "default"}, {"numVBuckets", 16}}}},
        {"kv", kv}}.dump();
    ASSERT_TRUE(fc_.Start(o)) << fc_.error();
    auto c = ConnectAs("pa55word");
    ASSERT_TRUE(c.ok()) << c.error().Message();
    cluster_ = std::move(*c);
    bucket_ = cluster_->Bucket("default");
    ASSERT_FALSE(bucket_->WaitUntilReady(std::chrono::seconds(10), nullptr));
  }
  // Another cluster handle over the same fake, as "user"; `tracer` null
  // for the default one.
  base::Result<std::unique_ptr<Cluster>> ConnectAs(
      const std::string& password, std::shared_ptr<RequestTracer> tracer = nullptr) {
    ClusterOptions opts;
    opts.Tracer = std::move(tracer);
    opts.Username = "user";
    opts.Password = password;
    opts.SecurityConfig.AllowedSaslMechanisms = {"PLAIN"};
    opts.AppTelemetryConfig.Disabled = true;
    opts.OrphanReporterConfig.Disabled = true;
    return Connect("halden://127.0.0.1:" + std::to_string(fc_.kv_ports()[0]), opts);
  }
  void TearDown() override {
    bucket_.reset();
    if (cluster_) {
      EXPECT_FALSE(cluster_->Close());
    }
  }
  // The REST requests of `method` whose path starts with `prefix`.
  std::vector<nlohmann::json> Sent(const std::string& method, const std::string& prefix) {
    std::vector<nlohmann::json> out;
    for (nlohmann::json& r : nlohmann::json::parse(fc_.Requests())) {
      if (r["method"] == method && r["path"].get<std::string>().rfind(prefix, 0) == 0) {
        out.push_back(std::move(r));
      }
    }
    return out;
  }

  hd_testing::FakeCluster fc_;
  std::unique_ptr<Cluster> cluster_;
  std::unique_ptr<Bucket> bucket_;
};

}  // namespace hdsdk
