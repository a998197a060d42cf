#include "hdcore/retry.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "hdcore/logging.h"

namespace hdcore {
namespace {

using std::chrono::milliseconds;

class FakeRequest : public RetryRequest {
 public:
  bool Idempotent() const override { return false; }
  std::string Identifier() const override { return "op-1"; }
  uint32_t RetryAttempts() const override { return attempts; }
  std::vector<RetryReason> RetryReasons() const override { return reasons; }
  void RecordRetryAttempt(const RetryReason& r) override {
    ++attempts;
    reasons.push_back(r);
  }
  const RetryStrategy* retryStrategy() const override { return strategy; }

  uint32_t attempts = 0;
  std::vector<RetryReason> reasons;
  const RetryStrategy* strategy = nullptr;
};

class CapturingLogger : public CoreLogger {
 public:
  base::Error Log(LogLevel level, int, std::string_view format, fmt::format_args args) override {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(fmt::vformat(format, args));
    return base::Error();
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class RetryTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogger(&logger_); }
  void TearDown() override { SetLogger(nullptr); }
  CapturingLogger logger_;
};

TEST_F(RetryTest, AlwaysRetryIgnoresTheStrategy) {
  FailFastRetryStrategy fail_fast;
  FakeRequest req;
  req.attempts = 3;
  req.strategy = &fail_fast;
  const auto before = std::chrono::steady_clock::now();
  const RetryDecision d = RetryOrchMaybeRetry(req, KVNotMyVBucketRetryReason);
  EXPECT_TRUE(d.retry);
  EXPECT_GE(d.retry_time - before, milliseconds(100));
  EXPECT_LT(d.retry_time - before, milliseconds(1000));
  EXPECT_EQ(req.attempts, 4u);
  ASSERT_EQ(logger_.lines.size(), 1u);
  EXPECT_EQ(logger_.lines[0],
            "Will retry request. Backoff=100ms, OperationID=op-1. Reason=KV_NOT_MY_VBUCKET");
}

TEST_F(RetryTest, AlwaysRetryBackoffTable) {
  const int64_t expected_ms[] = {1, 10, 50, 100, 500, 1000, 1000};
  for (uint32_t n = 0; n < 7; ++n) {
    FakeRequest req;
    req.attempts = n;
    const auto before = std::chrono::steady_clock::now();
    const RetryDecision d = RetryOrchMaybeRetry(req, NotReadyRetryReason);
    ASSERT_TRUE(d.retry);
    const auto waited = d.retry_time - before;
    EXPECT_GE(waited, milliseconds(expected_ms[n])) << n;
    EXPECT_LT(waited, milliseconds(expected_ms[n]) + milliseconds(1)) << n;
  }
}

TEST_F(RetryTest, FailFastRefuses) {
  FailFastRetryStrategy fail_fast;
  FakeRequest req;
  req.strategy = &fail_fast;
  EXPECT_FALSE(RetryOrchMaybeRetry(req, KVLockedRetryReason).retry);
  EXPECT_EQ(req.attempts, 0u);
  ASSERT_EQ(logger_.lines.size(), 1u);
  EXPECT_EQ(logger_.lines[0], "Won't retry request.  OperationID=op-1. Reason=KV_LOCKED");
}

TEST_F(RetryTest, NoStrategyNoRetryNoLog) {
  FakeRequest req;
  EXPECT_FALSE(RetryOrchMaybeRetry(req, KVLockedRetryReason).retry);
  EXPECT_TRUE(logger_.lines.empty());
  EXPECT_EQ(req.attempts, 0u);
}

class FixedStrategy : public RetryStrategy {
 public:
  std::shared_ptr<const RetryAction> RetryAfter(const RetryRequest&,
                                                const RetryReason&) const override {
    return std::make_shared<WithDurationRetryAction>(milliseconds(25));
  }
};

TEST_F(RetryTest, StrategyDurationIsUsed) {
  FixedStrategy strategy;
  FakeRequest req;
  req.strategy = &strategy;
  const RetryDecision d = RetryOrchMaybeRetry(req, KVTemporaryFailureRetryReason);
  EXPECT_TRUE(d.retry);
  ASSERT_EQ(req.reasons.size(), 1u);
  EXPECT_EQ(req.reasons[0], KVTemporaryFailureRetryReason);
}

TEST(BackoffTest, ExponentialTables) {
  auto zero = ExponentialBackoff({}, {}, 0);
  const int64_t expected[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 500, 500};
  for (uint32_t n = 0; n < 11; ++n) EXPECT_EQ(zero(n), milliseconds(expected[n])) << n;
  auto inverted = ExponentialBackoff(milliseconds(10), milliseconds(5), 2);
  for (uint32_t n = 0; n < 5; ++n) EXPECT_EQ(inverted(n), milliseconds(10));
  auto nan = ExponentialBackoff(milliseconds(1), milliseconds(100), std::nan(""));
  EXPECT_EQ(nan(3), milliseconds(8));
}

TEST(RetryReasonTest, JsonAndEquality) {
  EXPECT_EQ(KVLockedRetryReason.MarshalJSON(), "\"KV_LOCKED\"");
  EXPECT_EQ(RetryReason(true, false, "KV_LOCKED"), KVLockedRetryReason);
  EXPECT_FALSE(RetryReason(true, true, "KV_LOCKED") == KVLockedRetryReason);
  EXPECT_FALSE(SocketCloseInFlightRetryReason.AllowsNonIdempotentRetry());
  EXPECT_TRUE(MemdWriteFailure.AlwaysRetry());
}

}  // namespace
}  // namespace hdcore
