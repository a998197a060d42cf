#include "hdsdk/replicas_result.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "hdsdk/errors.h"
#include "hdsdk/kv_op_manager.h"

namespace hdsdk {
namespace {

using namespace std::chrono_literals;

class CountingSpan : public RequestSpan {
 public:
  void AddEvent(const std::string&, std::chrono::system_clock::time_point) override {}
  RequestSpanContext Context() const override { return {}; }
  void End() override { ++ended; }
  void SetAttribute(const std::string&, const SpanAttributeValue&) override {}
  std::atomic<int> ended{0};
};

using Stream = CoreReplicasResult<int>;

TEST(CoreReplicasResult, AllSucceed) {
  auto span = std::make_shared<CountingSpan>();
  auto s = std::make_shared<Stream>(3, span);
  s->AddResult(1);
  s->AddResult(2);
  EXPECT_EQ(span->ended, 0);
  s->AddResult(3);
  EXPECT_EQ(span->ended, 1);
  EXPECT_TRUE(s->cancelCh().Done());
  EXPECT_EQ(s->Next(), 1);
  EXPECT_EQ(s->Next(), 2);
  EXPECT_EQ(s->Next(), 3);
  EXPECT_FALSE(s->Next().has_value());
  EXPECT_FALSE(s->Close());
  EXPECT_EQ(span->ended, 1);
}

TEST(CoreReplicasResult, FailuresEndTheStreamOnceAllReported) {
  auto span = std::make_shared<CountingSpan>();
  auto s = std::make_shared<Stream>(3, span);
  s->AddResult(1);
  s->AddFailed();
  s->AddResult(3);
  EXPECT_EQ(s->Next(), 1);
  EXPECT_EQ(s->Next(), 3);
  EXPECT_FALSE(s->Next().has_value()) << "no Close needed";
  EXPECT_EQ(span->ended, 1);

  auto failed = std::make_shared<Stream>(2, nullptr);
  failed->AddFailed();
  failed->AddFailed();
  EXPECT_FALSE(failed->Next().has_value());
}

TEST(CoreReplicasResult, CloseCancelsAndWaitsForOutstanding) {
  auto span = std::make_shared<CountingSpan>();
  auto s = std::make_shared<Stream>(3, span);
  s->AddResult(1);
  EXPECT_EQ(s->Next(), 1);
  std::thread late([s] {
    s->cancelCh().Wait();
    std::this_thread::sleep_for(20ms);
    s->AddResult(2);
    s->AddFailed();
  });
  EXPECT_FALSE(s->Close());
  EXPECT_EQ(span->ended, 1) << "Close returns after every request reported";
  late.join();
  EXPECT_FALSE(s->Next().has_value()) << "answers after the close are dropped";
  EXPECT_FALSE(s->Close());
  EXPECT_EQ(span->ended, 1);
}

TEST(CoreReplicasResult, NoRequests) {
  auto span = std::make_shared<CountingSpan>();
  auto s = std::make_shared<Stream>(0, span);
  EXPECT_FALSE(s->Next().has_value());
  EXPECT_TRUE(s->cancelCh().Done());
  EXPECT_EQ(span->ended, 1);
}

TEST(CoreReplicasResult, WatcherClosesAtTheDeadline) {
  auto s = std::make_shared<Stream>(2, nullptr);
  s->AddResult(1);
  s->watch(base::Context::Background(), std::chrono::steady_clock::now() + 30ms);
  EXPECT_EQ(s->Next(), 1);
  s->cancelCh().Wait();  // the watcher's close cancels the outstanding request
  s->AddFailed();
  EXPECT_FALSE(s->Next().has_value());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto by_ctx = std::make_shared<Stream>(1, nullptr);
  by_ctx->watch(ctx, std::chrono::steady_clock::now() + 1h);
  cancel();
  EXPECT_TRUE(by_ctx->cancelCh().Done());
  by_ctx->AddResult(5);
  EXPECT_FALSE(by_ctx->Next().has_value());
}

TEST(DurationToExpiry, Table) {
  EXPECT_EQ(*durationToExpiry(0s), 0u);
  EXPECT_EQ(*durationToExpiry(500ms), 1u);
  EXPECT_EQ(*durationToExpiry(-5s), 1u);
  EXPECT_EQ(*durationToExpiry(90s), 90u);
  EXPECT_EQ(*durationToExpiry(std::chrono::seconds(2591999)), 2591999u);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const auto abs = durationToExpiry(std::chrono::seconds(2592000));
  ASSERT_TRUE(abs.ok());
  EXPECT_NEAR(static_cast<double>(*abs), static_cast<double>(now + 2592000), 2);
  // The last second 32 bits carry is the limit; the clock may tick between
  // here and the call, so the accepted case keeps a minute in hand.
  const int64_t last = std::numeric_limits<uint32_t>::max();
  EXPECT_TRUE(durationToExpiry(std::chrono::seconds(last - now - 60)).ok());
  for (auto far : {std::chrono::seconds(last - now + 1), std::chrono::seconds(last),
                   std::chrono::duration_cast<std::chrono::seconds>(Duration::max())}) {
    auto refused = durationToExpiry(far);
    ASSERT_FALSE(refused.ok()) << far.count();
    EXPECT_TRUE(base::Is(refused.error(), ErrInvalidArgument));
  }
  EXPECT_FALSE(durationToExpiry(Duration::max()).ok());
}

TEST(DurabilityLevel, ManagementNames) {
  EXPECT_EQ(*toManagementAPI(DurabilityLevelNone), "none");
  EXPECT_EQ(*toManagementAPI(DurabilityLevelMajority), "majority");
  EXPECT_EQ(*toManagementAPI(DurabilityLevelMajorityAndPersistOnMaster),
            "majorityAndPersistActive");
  EXPECT_EQ(*toManagementAPI(DurabilityLevelPersistToMajority), "persistToMajority");
  EXPECT_EQ(toManagementAPI(7).error().Message(), "invalid arguments: unknown durability level: 7");
}

}  // namespace
}  // namespace hdsdk
