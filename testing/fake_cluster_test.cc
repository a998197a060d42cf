#include "testing/fake_cluster.h"

#include <gtest/gtest.h>

namespace hd_testing {
namespace {

// Checks the stand-in itself: what the client tests rely on.
class FakeClusterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cluster_.Start()) << cluster_.error(); }
  FakeCluster cluster_;
};

TEST_F(FakeClusterTest, RefusesRequestsWithoutCredentials) {
  std::string body;
  EXPECT_EQ(LoopbackHttp(cluster_.rest_port(), "GET", "/pools", "", &body), 401);
  EXPECT_NE(cluster_.Requests().find("\"/pools\""), std::string::npos);
}

TEST_F(FakeClusterTest, ScriptedAnswersComeFirstAndInOrder) {
  ASSERT_EQ(cluster_.Control("/_fake/script", R"({"path": "/pools", "responses": [)"
                                              R"({"status": 503, "headers": {"Retry-After": "1"}},)"
                                              R"({"status": 500, "body": "boom"}]})"),
            200);
  std::string body;
  EXPECT_EQ(LoopbackHttp(cluster_.rest_port(), "GET", "/pools", "", &body), 503);
  EXPECT_EQ(LoopbackHttp(cluster_.rest_port(), "GET", "/pools", "", &body), 500);
  EXPECT_EQ(body, "boom");
  EXPECT_EQ(LoopbackHttp(cluster_.rest_port(), "GET", "/pools", "", &body), 401);
}

TEST_F(FakeClusterTest, DroppedAnswerIsCutShort) {
  ASSERT_EQ(cluster_.Control(
                "/_fake/script",
                R"({"path": "/pools", "responses": [{"drop": true, "body": "0123456789"}]})"),
            200);
  std::string body;
  EXPECT_EQ(LoopbackHttp(cluster_.rest_port(), "GET", "/pools", "", &body), 200);
  EXPECT_EQ(body, "01234");
}

TEST(FakeClusterNodes, OwnListenersAndScriptsForOneOfThem) {
  FakeCluster cluster;
  ASSERT_TRUE(cluster.Start({.config_json = R"({"uuid": "u",
      "users": {"a": {"password": "b"}},
      "nodes": [{"hostname": "127.0.0.1", "listen": true}, {"hostname": "127.0.0.1"},
                {"hostname": "127.0.0.1", "listen": true}]})"}))
      << cluster.error();
  ASSERT_EQ(cluster.node_ports().size(), 3u);
  const uint16_t first = cluster.node_ports()[0], third = cluster.node_ports()[2];
  EXPECT_NE(first, 0);
  EXPECT_EQ(cluster.node_ports()[1], 0);
  ASSERT_EQ(cluster.Control("/_fake/script", R"({"path": "/x", "port": )" + std::to_string(third) +
                                                 R"(, "responses": [{"status": 418}]})"),
            200);
  std::string body;
  EXPECT_EQ(LoopbackHttp(first, "GET", "/x", "", &body), 401);
  EXPECT_EQ(LoopbackHttp(third, "GET", "/x", "", &body), 418);
  const std::string log = cluster.Requests();
  EXPECT_NE(log.find("\"port\":" + std::to_string(third)), std::string::npos) << log;
}

TEST(FakeClusterKv, ReportsOnePortPerNode) {
  FakeCluster cluster;
  ASSERT_TRUE(cluster.Start({.config_json = R"({"uuid": "u", "users": {}, "nodes": [],
      "kv": {"nodes": [{"host": "127.0.0.1"}, {"host": "127.0.0.2"}]}})"}))
      << cluster.error();
  ASSERT_EQ(cluster.kv_ports().size(), 2u);
  EXPECT_NE(cluster.kv_ports()[0], 0);
  EXPECT_NE(cluster.query_port(), 0);
  EXPECT_EQ(cluster.Get("/_fake/kv/log"), "[]");
}

}  // namespace
}  // namespace hd_testing
