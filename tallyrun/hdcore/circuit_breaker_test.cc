#include "hdcore/circuit_breaker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/channel.h"
#include "hdcore/errors.h"

namespace hdcore {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

// A breaker on a hand-driven clock whose canary only counts.
struct Fixture {
  explicit Fixture(CircuitBreakerConfig cfg = {})
      : breaker(
            cfg, [this] { canaries.fetch_add(1); }, [this] { return now.load(); }) {}
  void WaitForCanaries(int n) {
    for (int i = 0; i < 2000 && canaries.load() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::atomic<int64_t> now{1000 * kSecond};
  std::atomic<int> canaries{0};
  LazyCircuitBreaker breaker;
};

TEST(CircuitBreakerTest, OpensAtTheTwentiethFailure) {
  Fixture f;
  for (int i = 0; i < 19; ++i) f.breaker.MarkFailure();
  EXPECT_EQ(f.breaker.State(), CircuitBreakerStateClosed);
  EXPECT_TRUE(f.breaker.AllowsRequest());
  f.breaker.MarkFailure();
  EXPECT_EQ(f.breaker.State(), CircuitBreakerStateOpen);
  EXPECT_FALSE(f.breaker.AllowsRequest());
}

TEST(CircuitBreakerTest, FiftyPercentOpens) {
  Fixture f;
  for (int i = 0; i < 10; ++i) f.breaker.MarkSuccessful();
  for (int i = 0; i < 9; ++i) f.breaker.MarkFailure();
  EXPECT_EQ(f.breaker.State(), CircuitBreakerStateClosed);
  f.breaker.MarkFailure();
  EXPECT_EQ(f.breaker.State(), CircuitBreakerStateOpen);
}

TEST(CircuitBreakerTest, SleepWindowHalfOpenAndOneCanary) {
  Fixture f;
  for (int i = 0; i < 20; ++i) f.breaker.MarkFailure();
  const int64_t opened = f.now.load();
  f.now = opened + 5 * kSecond;  // not strictly past the window yet
  EXPECT_FALSE(f.breaker.AllowsRequest());
  EXPECT_EQ(f.breaker.State(), CircuitBreakerStateOpen);
  f.now = opened + 5 * kSecond + 1;
  EXPECT_FALSE(f.breaker.AllowsRequest());
  EXPECT_EQ(f.breaker.State(), CircuitBreakerStateHalfOpen);
  EXPECT_FALSE(f.breaker.AllowsRequest());
  f.WaitForCanaries(1);
  EXPECT_EQ(f.canaries.load(), 1);

  f.breaker.MarkFailure();  // the canary failed
  EXPECT_EQ(f.breaker.State(), CircuitBreakerStateOpen);
  f.now = f.now.load() + 6 * kSecond;
  EXPECT_FALSE(f.breaker.AllowsRequest());
  f.WaitForCanaries(2);
  f.breaker.MarkSuccessful();  // the canary succeeded
  EXPECT_EQ(f.breaker.State(), CircuitBreakerStateClosed);
  EXPECT_TRUE(f.breaker.AllowsRequest());
}

TEST(CircuitBreakerTest, DestroyingTheBreakerWaitsForItsCanary) {
  auto started = std::make_shared<base::Channel<bool>>(1);
  auto release = std::make_shared<base::Channel<bool>>(1);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int64_t> now{1000 * kSecond};
  auto breaker = std::make_unique<LazyCircuitBreaker>(
      CircuitBreakerConfig{},
      [started, release, finished] {
        started->Send(true);
        release->Recv();
        // Work left after the go-ahead, which the destructor must wait out.
        for (int i = 0; i < 1000; ++i) std::this_thread::yield();
        finished->store(true);
      },
      [&now] { return now.load(); });
  for (int i = 0; i < 20; ++i) breaker->MarkFailure();
  now = now.load() + 6 * kSecond;
  EXPECT_FALSE(breaker->AllowsRequest());
  ASSERT_TRUE(started->RecvFor(std::chrono::seconds(10)).has_value());
  release->Send(true);
  breaker.reset();
  EXPECT_TRUE(finished->load());
}

TEST(CircuitBreakerTest, RollingWindowForgetsOldFailures) {
  Fixture f;
  for (int i = 0; i < 19; ++i) f.breaker.MarkFailure();
  f.now = f.now.load() + 61 * kSecond;
  f.breaker.MarkSuccessful();
  f.breaker.MarkFailure();
  EXPECT_EQ(f.breaker.State(), CircuitBreakerStateClosed);
}

TEST(CircuitBreakerTest, DefaultCallbackCountsOnlyTimeouts) {
  Fixture f;
  EXPECT_FALSE(f.breaker.CompletionCallback(Twin(ErrUnambiguousTimeout)));
  EXPECT_FALSE(f.breaker.CompletionCallback(ErrTimeout));
  EXPECT_TRUE(f.breaker.CompletionCallback(Twin(ErrDocumentNotFound)));
  EXPECT_TRUE(f.breaker.CompletionCallback(base::Error()));
  EXPECT_EQ(f.breaker.CanaryTimeout(), std::chrono::seconds(5));
}

TEST(CircuitBreakerTest, TinyThresholdOpensOnOneFailure) {
  CircuitBreakerConfig cfg;
  cfg.ErrorThresholdPercentage = 0.0001;
  cfg.VolumeThreshold = 5;
  Fixture f(cfg);
  for (int i = 0; i < 4; ++i) f.breaker.MarkSuccessful();
  f.breaker.MarkFailure();
  EXPECT_EQ(f.breaker.State(), CircuitBreakerStateOpen);
}

TEST(CircuitBreakerTest, NoopNeverRefuses) {
  NoopCircuitBreaker b;
  for (int i = 0; i < 100; ++i) b.MarkFailure();
  EXPECT_TRUE(b.AllowsRequest());
  EXPECT_EQ(b.State(), CircuitBreakerStateDisabled);
}

TEST(CircuitBreakerTest, ConcurrentUseIsRaceFree) {
  CircuitBreakerConfig cfg;
  std::atomic<int> canaries{0};
  LazyCircuitBreaker b(cfg, [&canaries] { canaries.fetch_add(1); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&b, t] {
      for (int i = 0; i < 2000; ++i) {
        b.AllowsRequest();
        if ((i + t) % 2) {
          b.MarkFailure();
        } else {
          b.MarkSuccessful();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  b.Reset();
  EXPECT_EQ(b.State(), CircuitBreakerStateClosed);
}

}  // namespace
}  // namespace hdcore
