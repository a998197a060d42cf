#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "hdcore/agent.h"
#include "hdcore/agent_group.h"
#include "hdcore/memd/codes.h"
#include "hdsdk/error_records.h"
#include "hdsdk/error_translation.h"
#include "hdsdk/errors.h"
#include "hdsdk/retry.h"
#include "testing/fake_cluster.h"

namespace hdsdk {
namespace {

using namespace std::chrono_literals;

class StaticAuth : public hdcore::AuthProvider {
 public:
  base::Result<std::vector<hdcore::UserPassPair>> Credentials(
      const hdcore::AuthCredsRequest&) override {
    return std::vector<hdcore::UserPassPair>{{"user", "pa55word"}};
  }
  bool SupportsNonTLS() override { return true; }
  bool SupportsTLS() override { return true; }
};

struct GetOutcome {
  base::Error err;
  std::string value;
};

// A KV agent group over a one-node fake cluster whose requests retry through
// the SDK's best-effort strategy.
class SdkRetryClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hd_testing::FakeCluster::Options o;
    o.config_json = R"({"kv": {"bucket": "default", "nodes": [{"host": "127.0.0.1"}],
        "numVBuckets": 16, "users": {"user": "pa55word"}, "collections": {}}})";
    ASSERT_TRUE(fc_.Start(o)) << fc_.error();
    hdcore::AgentGroupConfig cfg;
    cfg.AgentConfig.BucketName = "default";
    cfg.AgentConfig.SeedConfig.MemdAddrs = {"127.0.0.1:" + std::to_string(fc_.kv_ports()[0])};
    cfg.AgentConfig.SeedConfig.HTTPAddrs = {"127.0.0.1:" + std::to_string(fc_.rest_port())};
    cfg.AgentConfig.SecurityConfig.Auth = std::make_shared<StaticAuth>();
    cfg.AgentConfig.SecurityConfig.AuthMechanisms = {"PLAIN"};
    cfg.AgentConfig.KVConfig.ServerWaitBackoff = 1ms;
    cfg.AgentConfig.IoConfig.UseCollections = true;
    auto group = hdcore::AgentGroup::New(cfg);
    ASSERT_TRUE(group.ok()) << group.error().Message();
    group_ = std::move(group.value());
    agent_ = group_->GetAgent("default");
    ASSERT_TRUE(agent_);
  }
  void TearDown() override {
    if (group_) {
      EXPECT_FALSE(group_->Close());
    }
  }

  GetOutcome Get(const std::string& key, std::chrono::milliseconds timeout) {
    auto done = std::make_shared<base::Channel<GetOutcome>>(1);
    hdcore::GetOptions opts;
    opts.Key = hdcore::memd::Bytes(key);
    opts.Deadline = std::chrono::steady_clock::now() + timeout;
    opts.RetryStrategy = std::make_shared<CoreRetryStrategyWrapper>(NewBestEffortRetryStrategy());
    auto op = agent_->Get(opts, [done](const hdcore::GetResult* res, const base::Error& err) {
      done->Send(GetOutcome{err, res ? std::string(res->Value.view()) : ""});
    });
    if (!op.ok()) return {op.error(), ""};
    auto got = done->RecvFor(20s);
    return got ? *got : GetOutcome{base::New("no answer"), ""};
  }
  void TemporaryFailures(int count) {
    ASSERT_EQ(fc_.Control("/_fake/kv/faults",
                          R"({"faults": [{"opcode": 0, "action": "status", "status": 134, )"
                          R"("count": )" +
                              std::to_string(count) + "}]}"),
              200);
  }
  size_t GetsSent(const std::string& key) {
    size_t n = 0;
    for (const auto& e : nlohmann::json::parse(fc_.Get("/_fake/kv/log"))) {
      if (e["opcode"] == 0 && e["key"] == key) ++n;
    }
    return n;
  }

  hd_testing::FakeCluster fc_;
  std::unique_ptr<hdcore::AgentGroup> group_;
  std::shared_ptr<hdcore::Agent> agent_;
};

TEST_F(SdkRetryClusterTest, TemporaryFailuresAreRetriedUntilTheyPass) {
  hdcore::SetOptions set;
  set.Key = hdcore::memd::Bytes("doc");
  set.Value = hdcore::memd::Bytes("v1");
  set.Deadline = std::chrono::steady_clock::now() + 10s;
  auto stored = std::make_shared<base::Channel<base::Error>>(1);
  ASSERT_TRUE(agent_
                  ->Set(set, [stored](const hdcore::StoreResult*,
                                      const base::Error& err) { stored->Send(err); })
                  .ok());
  auto set_err = stored->RecvFor(20s);
  ASSERT_TRUE(set_err.has_value());
  ASSERT_FALSE(*set_err) << set_err->Message();

  TemporaryFailures(3);
  GetOutcome got = Get("doc", 10000ms);
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.value, "v1");
  EXPECT_EQ(GetsSent("doc"), 4u);
}

TEST_F(SdkRetryClusterTest, TheTimeoutRecordShowsAttemptsAndReasons) {
  TemporaryFailures(1000000);
  // Long enough for a few attempts on a loaded machine or under a sanitizer.
  GetOutcome got = Get("missing", 2000ms);
  ASSERT_TRUE(got.err);
  base::Error err = MaybeEnhanceCoreErr(got.err);
  const auto* t = base::As<TimeoutError>(err);
  ASSERT_NE(t, nullptr) << err.Message();
  EXPECT_TRUE(base::Is(err, ErrUnambiguousTimeout)) << "a get is idempotent";
  EXPECT_EQ(t->RetryReasons, std::vector<RetryReason>{KVTemporaryFailureRetryReason});
  EXPECT_GE(t->RetryAttempts, 3u);
  // The deadline may fall into the wait before the last recorded retry.
  const size_t sent = GetsSent("missing");
  EXPECT_GE(sent, t->RetryAttempts);
  EXPECT_LE(sent, t->RetryAttempts + 1);
  EXPECT_NE(err.Message().find(R"("retry_reasons":["KV_TEMPORARY_FAILURE"])"), std::string::npos)
      << err.Message();
}

}  // namespace
}  // namespace hdsdk
