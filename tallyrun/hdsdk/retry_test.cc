#include "hdsdk/retry.h"

#include <gtest/gtest.h>

#include "hdcore/capture_logger_testutil.h"
#include "hdsdk/error_records.h"
#include "hdsdk/errors.h"
#include "hdsdk/retriable_request.h"

namespace hdsdk {
namespace {

using namespace std::chrono_literals;

class FakeRequest : public RetryRequest {
 public:
  FakeRequest(bool idempotent, uint32_t attempts) : idempotent_(idempotent), attempts_(attempts) {}
  bool Idempotent() const override { return idempotent_; }
  std::string Identifier() const override { return "op-1"; }
  uint32_t RetryAttempts() const override { return attempts_; }
  std::vector<RetryReason> RetryReasons() const override { return {}; }

 private:
  bool idempotent_;
  uint32_t attempts_;
};

std::chrono::nanoseconds Wait(const std::shared_ptr<const RetryAction>& action) {
  return action ? action->Duration() : 0ns;
}

TEST(BestEffortRetryStrategy, DefaultBackoffDoublesUpTo500Milliseconds) {
  auto strategy = NewBestEffortRetryStrategy();
  const std::chrono::milliseconds want[] = {1ms,  2ms,   4ms,   8ms,   16ms, 32ms,
                                            64ms, 128ms, 256ms, 500ms, 500ms};
  for (uint32_t n = 0; n < std::size(want); ++n) {
    EXPECT_EQ(Wait(strategy->RetryAfter(FakeRequest(true, n), KVLockedRetryReason)), want[n]) << n;
  }
}

TEST(BestEffortRetryStrategy, NonIdempotentOnlyWhenTheReasonAllows) {
  auto strategy = NewBestEffortRetryStrategy();
  EXPECT_EQ(Wait(strategy->RetryAfter(FakeRequest(false, 0), SocketClosedWhileInFlightRetryReason)),
            0ns);
  EXPECT_EQ(Wait(strategy->RetryAfter(FakeRequest(false, 2), KVLockedRetryReason)), 4ms);
  EXPECT_EQ(Wait(strategy->RetryAfter(FakeRequest(true, 0), SocketClosedWhileInFlightRetryReason)),
            1ms);
}

TEST(BestEffortRetryStrategy, CustomCalculator) {
  auto strategy = NewBestEffortRetryStrategy([](uint32_t n) { return std::chrono::seconds(n); });
  EXPECT_EQ(Wait(strategy->RetryAfter(FakeRequest(true, 3), KVLockedRetryReason)), 3s);
}

// A core request with a fixed record, as the core's orchestration hands it.
class CoreRequest : public hdcore::RetryRequest {
 public:
  bool Idempotent() const override { return false; }
  std::string Identifier() const override { return "core-7"; }
  uint32_t RetryAttempts() const override { return 4; }
  std::vector<hdcore::RetryReason> RetryReasons() const override {
    return {hdcore::KVLockedRetryReason, hdcore::ConnectionErrorRetryReason};
  }
  void RecordRetryAttempt(const hdcore::RetryReason&) override {}
  const hdcore::RetryStrategy* retryStrategy() const override { return nullptr; }
};

class RecordingStrategy : public RetryStrategy {
 public:
  std::shared_ptr<const RetryAction> RetryAfter(const RetryRequest& req,
                                                const RetryReason& reason) const override {
    seen_id = req.Identifier();
    seen_attempts = req.RetryAttempts();
    seen_idempotent = req.Idempotent();
    seen_reasons = req.RetryReasons();
    seen_reason = reason.Description();
    return answer;
  }
  std::shared_ptr<const RetryAction> answer;
  mutable std::string seen_id, seen_reason;
  mutable uint32_t seen_attempts = 0;
  mutable bool seen_idempotent = true;
  mutable std::vector<RetryReason> seen_reasons;
};

TEST(CoreRetryStrategyWrapper, ShowsTheCoreRequestAndReturnsTheSameAction) {
  auto sdk = std::make_shared<RecordingStrategy>();
  sdk->answer = std::make_shared<WithDurationRetryAction>(7ms);
  CoreRetryStrategyWrapper wrapper(sdk);
  CoreRequest req;
  auto action = wrapper.RetryAfter(req, hdcore::KVTemporaryFailureRetryReason);
  EXPECT_EQ(action, sdk->answer);
  EXPECT_EQ(sdk->seen_id, "core-7");
  EXPECT_EQ(sdk->seen_attempts, 4u);
  EXPECT_FALSE(sdk->seen_idempotent);
  EXPECT_EQ(sdk->seen_reason, "KV_TEMPORARY_FAILURE");
  // Reasons the SDK does not name still come through.
  ASSERT_EQ(sdk->seen_reasons.size(), 2u);
  EXPECT_EQ(sdk->seen_reasons[1].Description(), "CONNECTION_ERROR");

  sdk->answer = nullptr;
  EXPECT_EQ(wrapper.RetryAfter(req, hdcore::KVLockedRetryReason), nullptr);
}

TEST(RetriableRequest, RecordsEachReasonOnce) {
  RetriableRequestPs req("get", true, nullptr, "id-1", nullptr);
  for (int i = 0; i < 3; ++i) req.RecordRetryAttempt(KVLockedRetryReason);
  req.RecordRetryAttempt(NotReadyRetryReason);
  EXPECT_EQ(req.RetryAttempts(), 4u);
  EXPECT_EQ(req.RetryReasons(),
            (std::vector<RetryReason>{KVLockedRetryReason, NotReadyRetryReason}));
  EXPECT_EQ(req.Identifier(), "id-1");
  EXPECT_EQ(req.TraceIdentifier(), "id-1");
}

TEST(RetriableRequest, EmptyOperationIdGetsASixCharacterLoggerId) {
  RetriableRequestPs a("get", true, nullptr, "", nullptr);
  RetriableRequestPs b("get", true, nullptr, "", nullptr);
  EXPECT_EQ(a.Identifier().size(), 6u);
  EXPECT_NE(a.Identifier(), b.Identifier());
  EXPECT_EQ(a.TraceIdentifier(), "");
}

TEST(RetryOrchestration, AlwaysRetryFollowsTheFixedTableWithoutAStrategy) {
  const std::chrono::milliseconds want[] = {1ms, 10ms, 50ms, 100ms, 500ms, 1000ms, 1000ms};
  // Not idempotent and no strategy: the table still applies.
  RetriableRequestPs req("upsert", false, nullptr, "x", nullptr);
  for (size_t n = 0; n < std::size(want); ++n) {
    const auto before = std::chrono::steady_clock::now();
    hdcore::RetryDecision d = RetryOrchMaybeRetry(req, KVNotMyVBucketRetryReason);
    ASSERT_TRUE(d.retry);
    EXPECT_GE(d.retry_time - before, want[n]) << n;
    EXPECT_LT(d.retry_time - before, want[n] + 200ms) << n;
  }
  EXPECT_EQ(req.RetryAttempts(), std::size(want));
}

TEST(RetryOrchestration, StrategyDecidesOtherReasonsAndLogs) {
  hdcore::CaptureLogger log;
  auto strategy = std::make_shared<RecordingStrategy>();
  RetriableRequestPs req("get", true, nullptr, "op-9", strategy);

  strategy->answer = std::make_shared<NoRetryRetryAction>();
  EXPECT_FALSE(RetryOrchMaybeRetry(req, KVLockedRetryReason).retry);
  EXPECT_TRUE(log.Has(3, "Won't retry request.  OperationID=op-9. Reason=KV_LOCKED"));
  EXPECT_EQ(req.RetryAttempts(), 0u);

  strategy->answer = std::make_shared<WithDurationRetryAction>(20ms);
  EXPECT_TRUE(RetryOrchMaybeRetry(req, KVLockedRetryReason).retry);
  EXPECT_TRUE(log.Has(3, "Will retry request. Backoff=20ms, OperationID=op-9. Reason=KV_LOCKED"));
  EXPECT_EQ(req.RetryAttempts(), 1u);

  RetriableRequestPs none("get", true, nullptr, "op-10", nullptr);
  EXPECT_FALSE(RetryOrchMaybeRetry(none, KVLockedRetryReason).retry);
  EXPECT_EQ(none.RetryAttempts(), 0u);
}

std::optional<RetryReason> Locked(const base::Error&) { return KVLockedRetryReason; }

TEST(HandleRetriableRequestError, RetriesAfterTheBackoff) {
  RetriableRequestPs req("get", true, nullptr, "id", NewBestEffortRetryStrategy());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(HandleRetriableRequestError(base::Context(), start, base::New("busy"), req, Locked));
  EXPECT_EQ(req.RetryAttempts(), 1u);
}

TEST(HandleRetriableRequestError, FinalErrorsAreGenericErrors) {
  RetriableRequestPs req("get", true, nullptr, "id", NewBestEffortRetryStrategy());
  base::Error cause = base::New("refused");
  base::Error err = HandleRetriableRequestError(base::Context(), std::chrono::steady_clock::now(),
                                                cause, req, nullptr);
  const auto* g = base::As<GenericError>(err);
  ASSERT_NE(g, nullptr);
  EXPECT_TRUE(g->InnerError == cause);

  // A transport timeout ends at once with the retry record.
  req.RecordRetryAttempt(KVLockedRetryReason);
  err = HandleRetriableRequestError(base::Context(), std::chrono::steady_clock::now() - 5ms,
                                    ErrTimeout, req, Locked);
  const auto* t = base::As<TimeoutError>(err);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->OperationID, "get");
  EXPECT_EQ(t->Opaque, "id");
  EXPECT_GE(t->TimeObserved, 5ms);
  EXPECT_EQ(t->RetryAttempts, 1u);
  EXPECT_EQ(req.RetryAttempts(), 1u) << "no retry recorded for a timeout";
}

TEST(HandleRetriableRequestError, DeadlineWhileWaitingIsAnUnambiguousTimeout) {
  // Six attempts so far: the next always-retry wait is 1 s, past the deadline.
  RetriableRequestPs req("get", true, nullptr, "id", nullptr);
  for (int i = 0; i < 6; ++i) req.RecordRetryAttempt(NotReadyRetryReason);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 30ms);
  const auto start = std::chrono::steady_clock::now();
  base::Error err = HandleRetriableRequestError(
      ctx, start, base::New("not ready"), req,
      [](const base::Error&) -> std::optional<RetryReason> { return NotReadyRetryReason; });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  const auto* t = base::As<TimeoutError>(err);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->InnerError == ErrUnambiguousTimeout);
  EXPECT_EQ(t->RetryAttempts, 7u);
  EXPECT_EQ(t->RetryReasons, std::vector<RetryReason>{NotReadyRetryReason});
  cancel();
}

TEST(HandleRetriableRequestError, CancelWhileWaitingIsRequestCanceled) {
  RetriableRequestPs req("get", true, nullptr, "id",
                         NewBestEffortRetryStrategy([](uint32_t) { return 10s; }));
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  base::Error err = HandleRetriableRequestError(ctx, std::chrono::steady_clock::now(),
                                                base::New("busy"), req, Locked);
  const auto* g = base::As<GenericError>(err);
  ASSERT_NE(g, nullptr);
  EXPECT_TRUE(g->InnerError == ErrRequestCanceled);
  EXPECT_TRUE(g->Context.empty());
  EXPECT_TRUE(base::Is(err, ErrRequestCanceled));
}

}  // namespace
}  // namespace hdsdk
