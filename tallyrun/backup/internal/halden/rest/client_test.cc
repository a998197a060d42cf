#include "backup/internal/halden/rest/client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backup/internal/utils/warnings.h"
#include "base/io.h"
#include "hdlog/hdlog.h"
#include "testing/fake_cluster.h"
#include "toolkit/rest_errors.h"

namespace backup::rest {
namespace {

using hd_testing::FakeCluster;
using nlohmann::json;

class FixedProvider : public toolkit::rest::Provider {
 public:
  FixedProvider(std::string user, std::string password) : creds_{user, password} {}
  base::Result<toolkit::rest::Credentials> GetCredentials(const std::string&) override {
    return creds_;
  }
  std::string GetUserAgent() override { return "tallyrun-test"; }

 private:
  const toolkit::rest::Credentials creds_;
};

json Cluster(const std::vector<std::string>& versions, const std::vector<int>& vbuckets) {
  json nodes = json::array();
  for (size_t i = 0; i < versions.size(); ++i) {
    nodes.push_back({{"hostname", "127.0.0.1"},
                     {"thisNode", i == 0},
                     {"version", versions[i]},
                     {"services", {{"mgmt", 0}, {"kv", 11210}}}});
  }
  json buckets = json::array();
  for (size_t i = 0; i < vbuckets.size(); ++i) {
    buckets.push_back({{"name", "b" + std::to_string(i)}, {"numVBuckets", vbuckets[i]}});
  }
  return {{"uuid", "0123456789abcdef0123456789abcdef"},
          {"rev", 1},
          {"users", {{"Administrator", {{"password", "password"}}}}},
          {"nodes", nodes},
          {"buckets", buckets}};
}

class ClusterChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<base::BufferWriter>();
    hdlog::SetOutput(log_);
    warnings_ = std::make_shared<base::BufferWriter>();
    utils::SetWarningOutput(warnings_);
  }
  void TearDown() override {
    hdlog::SetOutput(base::Stderr());
    utils::SetWarningOutput(base::Discard());
  }

  void Start(const json& config) {
    ASSERT_TRUE(cluster_.Start({.config_json = config.dump()})) << cluster_.error();
  }
  base::Result<std::unique_ptr<Client>> Connect(const std::string& user = "Administrator",
                                                const std::string& password = "password") {
    return NewClient(cluster_.rest_url(), std::make_shared<FixedProvider>(user, password),
                     std::nullopt);
  }

  FakeCluster cluster_;
  std::shared_ptr<base::BufferWriter> log_;
  std::shared_ptr<base::BufferWriter> warnings_;
};

TEST_F(ClusterChecksTest, LogsWhatItFound) {
  Start(Cluster({"7.6.2-3721-enterprise", "8.0.0-1000"}, {1024, 1024}));
  auto client = Connect();
  ASSERT_TRUE(client.ok()) << client.error().Message();
  const ClusterInfo& info = (*client)->clusterInfo();
  EXPECT_EQ(info.UUID, "0123456789abcdef0123456789abcdef");
  EXPECT_FALSE(info.DeveloperPreview);
  EXPECT_EQ(info.Version.MinVersion.String(), "7.6.2");
  EXPECT_TRUE(info.Version.Mixed);
  EXPECT_EQ(info.MaxVBuckets, 1024);
  EXPECT_TRUE(info.UniformVBuckets);
  EXPECT_NE(
      log_->str().find("(REST) Successfully connected to cluster | "
                       "{\"uuid\":\"0123456789abcdef0123456789abcdef\",\"developer_preview\":false,"
                       "\"version\":{\"min_version\":\"7.6.2\",\"is_mixed_cluster\":true},"
                       "\"max_vbuckets\":1024,\"uniform_vbuckets\":true}"),
      std::string::npos)
      << log_->str();
  EXPECT_EQ(log_->str().find("Not all buckets"), std::string::npos);
  EXPECT_EQ(warnings_->str(), "");

  // The embedded client stays usable.
  toolkit::rest::Request req;
  req.Endpoint = "/pools/default/buckets";
  req.Service = "Management";
  auto [resp, err] = (*client)->Execute(req);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(resp->StatusCode, 200);
  auto host = (*client)->ServiceHost("Management", 0);
  ASSERT_TRUE(host.ok());
  EXPECT_EQ(*host, cluster_.rest_url());
}

TEST_F(ClusterChecksTest, NewerClusterWarnsOnceOnStandardOutput) {
  Start(Cluster({"10.0.0-1", "9.0.0-1"}, {}));
  for (int i = 0; i < 2; ++i) {
    auto client = Connect();
    ASSERT_TRUE(client.ok()) << client.error().Message();
    // Plain-text order: "10.0.0" sorts before "9.0.0".
    EXPECT_EQ((*client)->clusterInfo().Version.MinVersion.String(), "10.0.0");
    EXPECT_TRUE((*client)->clusterInfo().Version.Mixed);
    EXPECT_EQ((*client)->clusterInfo().MaxVBuckets, 0);
    EXPECT_TRUE((*client)->clusterInfo().UniformVBuckets);
  }
  EXPECT_EQ(warnings_->str(),
            "Warning: Cluster is on a later version than the tool, this is NOT supported and may "
            "cause issues\n");
}

TEST_F(ClusterChecksTest, SameVersionAsTheToolDoesNotWarn) {
  Start(Cluster({"8.0.3-5933"}, {64}));
  auto client = Connect();
  ASSERT_TRUE(client.ok()) << client.error().Message();
  EXPECT_FALSE((*client)->clusterInfo().Version.Mixed);
  EXPECT_EQ(warnings_->str(), "");
}

TEST_F(ClusterChecksTest, MixedVBucketCountsAreOnlyLogged) {
  Start(Cluster({"7.6.2"}, {1024, 128}));
  auto client = Connect();
  ASSERT_TRUE(client.ok()) << client.error().Message();
  EXPECT_EQ((*client)->clusterInfo().MaxVBuckets, 1024);
  EXPECT_FALSE((*client)->clusterInfo().UniformVBuckets);
  EXPECT_NE(log_->str().find("Not all buckets have the same number of vBuckets"),
            std::string::npos);
}

TEST_F(ClusterChecksTest, MoreThan1024VBucketsIsRefused) {
  Start(Cluster({"7.6.2"}, {128, 2048}));
  auto client = Connect();
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().Message(),
            "could not validate client: cluster contains buckets with an unsupported number of "
            "vBuckets (>1024)");
  EXPECT_TRUE(base::Is(client.error(), kErrUnsupportedVBuckets));
}

TEST_F(ClusterChecksTest, WrongCredentialsGetTheReminder) {
  Start(Cluster({"7.6.2"}, {}));
  auto client = Connect("Administrator", "wrong");
  ASSERT_FALSE(client.ok());
  const std::string text = client.error().Message();
  const std::string reminder =
      " (CLI user reminder – if the password includes special characters, the password should be "
      "enclosed in quotes to prevent issues due to interaction with the shell). If using with a "
      "Halden Meridian database, the database may be off or hibernated";
  ASSERT_GT(text.size(), reminder.size());
  EXPECT_EQ(text.substr(text.size() - reminder.size()), reminder);
  // Only the text is kept.
  EXPECT_EQ(base::As<toolkit::rest::BootstrapFailureError>(client.error()), nullptr);
}

TEST_F(ClusterChecksTest, OtherBootstrapFailuresKeepTheirText) {
  const base::Error plain = base::New("connection refused");
  EXPECT_EQ(handleBootstrapError(plain), plain);
  const base::Error authz =
      base::Make<toolkit::rest::BootstrapFailureError>(base::Error(), base::New("forbidden"));
  EXPECT_EQ(handleBootstrapError(authz), authz);
}

TEST_F(ClusterChecksTest, AnswersWithoutNodesAreErrors) {
  Start(Cluster({"7.6.2"}, {}));
  const std::pair<json, std::string> cases[] = {
      {{{"name", "default"}, {"nodes", json::array()}},
       "failed to get cluster info: failed to get cluster version: failed to unmarshal response: "
       "the cluster has no nodes"},
      {{{"name", "default"}},
       "failed to get cluster info: failed to get cluster version: failed to unmarshal response: "
       "the cluster has no nodes"},
      {{{"nodes", json::array({{{"version", 7}}})}},
       "failed to get cluster info: failed to get cluster version: failed to unmarshal response: "
       "\"version\" of a node has the wrong type"},
  };
  for (const auto& [body, want] : cases) {
    json script = {{"path", "/pools/default"},
                   {"method", "GET"},
                   {"responses", json::array({{{"status", 200}, {"body", body}}})}};
    ASSERT_EQ(cluster_.Control("/_fake/script", script.dump()), 200);
    auto client = Connect();
    ASSERT_FALSE(client.ok()) << body.dump();
    EXPECT_EQ(client.error().Message(), want);
  }
}

TEST(LowestVersion, Cases) {
  struct Case {
    const char* body;
    const char* min;
    bool mixed;
    const char* err;
  } cases[] = {
      {R"({"nodes":[{"version":"7.6.2-1"},{"version":"8.0.0-2"}]})", "7.6.2", true, ""},
      {R"({"nodes":[{"version":"8.0.0-2"},{"version":"7.6.2-1"}]})", "7.6.2", true, ""},
      {R"({"nodes":[{"version":"7.6.2-1"},{"version":"7.6.2-9"}]})", "7.6.2", false, ""},
      {R"({"nodes":[{"version":"1.0.3-77-vireo"}]})", "1.0.3-vireo", false, ""},
      // The same version written two ways is no mix.
      {R"({"nodes":[{"version":"7.6.0-1"},{"version":"7.6-2"}]})", "7.6", false, ""},
      {R"({"nodes":[{"hostname":"a"}]})", "", false, ""},
      {R"({"nodes":null})", "", false, "failed to unmarshal response: the cluster has no nodes"},
      {R"({"nodes":{}})", "", false,
       "failed to unmarshal response: \"nodes\" of the cluster has the wrong type"},
      {R"([1])", "", false, "failed to unmarshal response: expected an object for the cluster"},
      {R"({"nodes":[)", "", false, "failed to unmarshal response: invalid JSON"},
      {R"({"nodes":[7]})", "", false,
       "failed to unmarshal response: expected an object for a node"},
  };
  for (const Case& c : cases) {
    auto got = LowestVersion(c.body);
    if (*c.err != 0) {
      ASSERT_FALSE(got.ok()) << c.body;
      EXPECT_EQ(got.error().Message(), c.err) << c.body;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.body << ": " << got.error().Message();
    EXPECT_EQ(got->MinVersion.String(), c.min) << c.body;
    EXPECT_EQ(got->Mixed, c.mixed) << c.body;
  }
}

TEST(MaxVBuckets, Cases) {
  auto buckets = [](const std::vector<int>& counts) {
    json out = json::array();
    for (int n : counts) {
      out.push_back({{"VBucketServerMap", {{"vBucketMap", json::array()}}}});
      for (int i = 0; i < n; ++i) out.back()["VBucketServerMap"]["vBucketMap"].push_back({0});
    }
    return out.dump();
  };
  struct Case {
    std::string body;
    uint16_t max;
    bool uniform;
    const char* err;
  } cases[] = {
      {"[]", 0, true, ""},
      {buckets({64, 64}), 64, true, ""},
      {buckets({128, 1024}), 1024, false, ""},
      {buckets({1024, 128}), 1024, false, ""},
      // A memcached bucket has no map.
      {R"([{"name":"m"},{"VBucketServerMap":{"vBucketMap":[[0]]}}])", 1, false, ""},
      // Too large for 16 bits: saturated, so it is still refused.
      {buckets({70000}), 65535, true, ""},
      {R"([{"VBucketServerMap":{"vBucketMap":3}}])", 0, true,
       "failed to unmarshal response: \"vBucketMap\" of a bucket's server map has the wrong type"},
      {R"({"name":"x"})", 0, true, "failed to unmarshal response: expected a list of buckets"},
  };
  for (const Case& c : cases) {
    auto got = MaxVBuckets(c.body);
    if (*c.err != 0) {
      ASSERT_FALSE(got.ok()) << c.body;
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->first, c.max);
    EXPECT_EQ(got->second, c.uniform);
  }
}

}  // namespace
}  // namespace backup::rest
