#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "hdcore/agent.h"
#include "hdcore/agent_group.h"
#include "hdcore/memd/codec.h"
#include "hdcore/memd/codes.h"
#include "hdcore/memd/conn.h"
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

// An application's strategy: runs `on_call` and then retries after 1 ms.
class CallbackStrategy : public RetryStrategy {
 public:
  explicit CallbackStrategy(std::function<void()> on_call) : on_call_(std::move(on_call)) {}
  std::shared_ptr<const RetryAction> RetryAfter(const RetryRequest&,
                                                const RetryReason&) const override {
    on_call_();
    return std::make_shared<WithDurationRetryAction>(1ms);
  }

 private:
  std::function<void()> on_call_;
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

  GetOutcome Get(const std::string& key, std::chrono::milliseconds timeout,
                 std::shared_ptr<const RetryStrategy> strategy = nullptr) {
    auto done = StartGet(key, timeout, std::move(strategy));
    auto got = done->RecvFor(20s);
    return got ? *got : GetOutcome{base::New("no answer"), ""};
  }
  // The outcome arrives on the channel returned.
  std::shared_ptr<base::Channel<GetOutcome>> StartGet(
      const std::string& key, std::chrono::milliseconds timeout,
      std::shared_ptr<const RetryStrategy> strategy = nullptr,
      std::function<void()> on_done = nullptr) {
    auto done = std::make_shared<base::Channel<GetOutcome>>(1);
    hdcore::GetOptions opts;
    opts.Key = hdcore::memd::Bytes(key);
    opts.Deadline = std::chrono::steady_clock::now() + timeout;
    if (!strategy) strategy = NewBestEffortRetryStrategy();
    opts.RetryStrategy = std::make_shared<CoreRetryStrategyWrapper>(std::move(strategy));
    auto op =
        agent_->Get(opts, [done, on_done](const hdcore::GetResult* res, const base::Error& err) {
          if (on_done) on_done();
          done->Send(GetOutcome{err, res ? std::string(res->Value.view()) : ""});
        });
    if (!op.ok()) done->Send(GetOutcome{op.error(), ""});
    return done;
  }
  void Store(const std::string& key, const std::string& value) {
    hdcore::SetOptions set;
    set.Key = hdcore::memd::Bytes(key);
    set.Value = hdcore::memd::Bytes(value);
    set.Deadline = std::chrono::steady_clock::now() + 10s;
    auto stored = std::make_shared<base::Channel<base::Error>>(1);
    ASSERT_TRUE(agent_
                    ->Set(set, [stored](const hdcore::StoreResult*,
                                        const base::Error& err) { stored->Send(err); })
                    .ok());
    auto set_err = stored->RecvFor(20s);
    ASSERT_TRUE(set_err.has_value());
    ASSERT_FALSE(*set_err) << set_err->Message();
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
  Store("doc", "v1");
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

// A strategy is the application's code: while one blocks, the connection
// its operation used goes on serving every other operation.
TEST_F(SdkRetryClusterTest, ABlockingStrategyDoesNotStallAnotherKeysGet) {
  Store("slow", "s");
  Store("other", "o");
  ASSERT_EQ(fc_.Control("/_fake/kv/faults",
                        R"({"faults": [{"opcode": 0, "key": "slow", "action": "status", )"
                        R"("status": 134}]})"),
            200);
  base::Channel<bool> entered(1);
  base::Channel<bool> release(1);
  auto blocking = std::make_shared<CallbackStrategy>([&entered, &release] {
    entered.Send(true);
    release.RecvFor(20s);
  });
  auto slow = StartGet("slow", 30000ms, blocking);
  ASSERT_TRUE(entered.RecvFor(20s).has_value());

  GetOutcome other = Get("other", 5000ms);
  EXPECT_FALSE(other.err) << other.err.Message();
  EXPECT_EQ(other.value, "o");

  release.Send(true);
  auto got = slow->RecvFor(20s);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->err) << got->err.Message();
  EXPECT_EQ(got->value, "s");
}

// A strategy may itself call the SDK: its own call's reply is not held up
// behind it.
TEST_F(SdkRetryClusterTest, AStrategyThatCallsTheSdkIsAnswered) {
  Store("doc", "d");
  Store("other", "o");
  TemporaryFailures(1);
  GetOutcome inner;
  auto calling = std::make_shared<CallbackStrategy>([&] { inner = Get("other", 5000ms); });
  GetOutcome got = Get("doc", 20000ms, calling);
  EXPECT_FALSE(inner.err) << inner.err.Message();
  EXPECT_EQ(inner.value, "o");
  EXPECT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.value, "d");
}

// A strategy that outlasts its operation's deadline is not asked again for
// that operation, not even by the attempt it allowed.
TEST_F(SdkRetryClusterTest, NoStrategyIsAskedAfterItsOperationEnded) {
  TemporaryFailures(1000000);
  std::atomic<bool> ended{false};
  std::atomic<int> calls{0};
  std::atomic<int> late_calls{0};
  base::Channel<bool> ended_sig(1);
  auto strategy = std::make_shared<CallbackStrategy>([&] {
    if (ended.load()) late_calls.fetch_add(1);
    if (calls.fetch_add(1) == 0) ended_sig.RecvFor(20s);  // outlast the deadline
  });
  auto done = StartGet("missing", 300ms, strategy, [&] {
    ended.store(true);
    ended_sig.Send(true);
  });
  auto got = done->RecvFor(20s);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(base::Is(got->err, hdcore::ErrTimeout)) << got->err.Message();
  // Close joins every task that could still ask.
  EXPECT_FALSE(group_->Close());
  group_.reset();
  EXPECT_EQ(late_calls.load(), 0) << "calls: " << calls.load();
}

// A document over the reader's limit: its read fails with the limit at once
// instead of retrying until the timeout, and other keys are still served.
TEST_F(SdkRetryClusterTest, AReplyOverTheLimitFailsItsReadWithTheLimit) {
  Store("other", "o");
  ASSERT_EQ(fc_.Control("/_fake/kv/faults",
                        R"({"faults": [{"opcode": 0, "key": "big", "action": "oversized", )"
                        R"("length": 22020097}]})"),
            200);
  GetOutcome got = Get("big", 20000ms);
  ASSERT_TRUE(got.err);
  EXPECT_FALSE(base::Is(got.err, hdcore::ErrTimeout)) << got.err.Message();
  EXPECT_TRUE(base::Is(got.err, hdcore::memd::ErrPacketTooLarge())) << got.err.Message();
  EXPECT_NE(got.err.Message().find(
                "body length 22020097 exceeds the limit of 22020096 bytes: packet body too large"),
            std::string::npos)
      << got.err.Message();
  EXPECT_EQ(GetsSent("big"), 1u);
  GetOutcome other = Get("other", 10000ms);
  EXPECT_FALSE(other.err) << other.err.Message();
  EXPECT_EQ(other.value, "o");
}

// A write that no reply could bring back is refused before it is sent.
TEST_F(SdkRetryClusterTest, AWriteOverTheReplyLimitIsRefusedBeforeItIsSent) {
  hdcore::SetOptions set;
  set.Key = hdcore::memd::Bytes("huge");
  set.Value = hdcore::memd::Bytes(std::string(hdcore::memd::kMaxBodyLength, 'x'));
  set.Deadline = std::chrono::steady_clock::now() + 10s;
  auto op = agent_->Set(set, [](const hdcore::StoreResult*, const base::Error&) {
    ADD_FAILURE() << "a refused write has no callback";
  });
  ASSERT_FALSE(op.ok());
  EXPECT_TRUE(base::Is(op.error(), ErrValueTooLarge)) << op.error().Message();
  EXPECT_NE(op.error().Message().find("exceeds the limit of 22020096 bytes"), std::string::npos)
      << op.error().Message();
  for (const auto& e : nlohmann::json::parse(fc_.Get("/_fake/kv/log"))) {
    EXPECT_NE(e["key"], "huge");
  }
}

}  // namespace
}  // namespace hdsdk
