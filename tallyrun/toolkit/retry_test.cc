#include "toolkit/retry.h"

#include <gtest/gtest.h>

#include <climits>

#include "toolkit/random.h"

namespace toolkit::retry {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A clock that only records the waits asked of it, and a random source that
// always gives the lowest value of the range (or fails).
struct FakeEnv {
  std::vector<Duration> sleeps;
  bool random_fails = false;
  // Called before each wait; returning true ends the wait as if the context
  // had ended.
  std::function<bool(size_t)> end_wait = [](size_t) { return false; };

  Environment env() {
    return Environment{[this](int64_t min, int64_t max) -> base::Result<int64_t> {
                         if (random_fails) return base::New("no entropy");
                         if (max < min) return base::New("empty range");
                         return min;
                       },
                       [this](const base::Context&, Duration d) {
                         sleeps.push_back(d);
                         return end_wait(sleeps.size());
                       }};
  }
};

Duration Ms(int64_t n) { return milliseconds(n); }

TEST(Backoff, Curves) {
  struct Case {
    Algorithm algorithm;
    Duration min_delay;
    std::vector<Duration> want;  // after attempts 1, 2, ...
  } cases[] = {
      {AlgorithmFibonacci, Duration(0), {Ms(50), Ms(50), Ms(100), Ms(150), Ms(250), Ms(400)}},
      {AlgorithmExponential, Ms(250), {Ms(500), Ms(1000), Ms(2000), Ms(2500), Ms(2500)}},
      {AlgorithmLinear, Duration(0), {Ms(50), Ms(100), Ms(150), Ms(200)}},
      {AlgorithmExponential, seconds(1), {Ms(2000), Ms(2500), Ms(2500)}},
      {static_cast<Algorithm>(9), Duration(0), {Ms(50), Ms(50)}},
  };
  FakeEnv fake;
  for (const Case& c : cases) {
    RetryerOptions<int> o;
    o.Algorithm = c.algorithm;
    o.MinDelay = c.min_delay;
    Retryer<int> r(o, fake.env());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(r.DelayAfter(static_cast<int>(i) + 1), c.want[i]) << c.algorithm << " " << i;
    }
  }
}

TEST(Backoff, LargeAttemptsAndOverflow) {
  FakeEnv fake;
  RetryerOptions<int> fib;
  Retryer<int> r(fib, fake.env());
  EXPECT_EQ(r.DelayAfter(100), Ms(2500));
  EXPECT_EQ(r.backoff().Step(0), Ms(50));
  EXPECT_EQ(r.backoff().Step(-3), Ms(50));

  RetryerOptions<int> exp;
  exp.Algorithm = AlgorithmExponential;
  exp.MinDelay = seconds(1);
  exp.MaxDelay = Duration(INT64_MAX);
  Retryer<int> big(exp, fake.env());
  // 2^50 seconds does not fit in 64 bits of nanoseconds.
  EXPECT_EQ(big.DelayAfter(50), Duration(INT64_MAX));
  EXPECT_EQ(big.DelayAfter(10), seconds(1024));
  EXPECT_EQ(big.backoff().Step(-1), seconds(1));
}

TEST(Backoff, Reverse) {
  FakeEnv fake;
  RetryerOptions<int> o;
  o.Reverse = true;
  Retryer<int> r(o, fake.env());
  // Fibonacci reaches 2.5s at step 10 (55 x 50ms): 10, 9, 8 ... then step 1.
  std::vector<Duration> want = {Ms(2500), Ms(1700), Ms(1050), Ms(650), Ms(400), Ms(250),
                                Ms(150),  Ms(100),  Ms(50),   Ms(50),  Ms(50)};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(r.DelayAfter(static_cast<int>(i) + 1), want[i]) << i;
  }
  EXPECT_EQ(r.DelayAfter(1000), Ms(50));
}

TEST(Backoff, RandomAlgorithm) {
  FakeEnv fake;
  RetryerOptions<int> o;
  o.Algorithm = AlgorithmRandom;
  Retryer<int> r(o, fake.env());
  EXPECT_EQ(r.DelayAfter(1), Ms(50));  // the fake gives the range's low end
  fake.random_fails = true;
  EXPECT_EQ(r.DelayAfter(1), Ms(2500));
}

TEST(Jitter, RangeWithSystemSource) {
  RetryerOptions<int> o;
  o.MinJitter = Ms(100);
  o.MaxJitter = Ms(100);
  Retryer<int> r(o);
  for (int i = 0; i < 64; ++i) {
    base::Result<Duration> j = r.Jitter();
    ASSERT_TRUE(j.ok());
    EXPECT_TRUE(*j == Ms(100) || *j == Ms(100) + Duration(1)) << j->count();
  }
}

TEST(Jitter, EmptyRangeIsAnErrorNotACrash) {
  RetryerOptions<int> o;
  o.MinJitter = Ms(300);
  o.MaxJitter = Ms(100);
  Retryer<int> r(o);
  EXPECT_FALSE(r.Jitter().ok());

  // The loop then waits no jitter at all.
  FakeEnv fake;
  Environment env = fake.env();
  env.random = [](int64_t min, int64_t max) { return random::Integer(min, max); };
  o.MaxRetries = 1;
  Retryer<int> loop(o, env);
  auto [v, err] = loop.Do([](const Context&) { return std::pair{0, base::New("x")}; });
  EXPECT_TRUE(IsRetriesExhausted(err));
  EXPECT_EQ(fake.sleeps, (std::vector<Duration>{Duration(0), Ms(50)}));
}

TEST(RandomInteger, Ranges) {
  EXPECT_EQ(*random::Integer(3, 3), 3);
  EXPECT_FALSE(random::Integer(5, 4).ok());
  EXPECT_TRUE(random::Integer(INT64_MIN, INT64_MAX).ok());
  for (int i = 0; i < 200; ++i) {
    const int64_t v = *random::Integer(-2, 2);
    EXPECT_GE(v, -2);
    EXPECT_LE(v, 2);
  }
}

TEST(Retryer, ExhaustedAfterWaitingEveryAttempt) {
  FakeEnv fake;
  RetryerOptions<int> o;
  std::vector<int> logged, cleaned;
  o.Log = [&](const Context& ctx, const int&, const base::Error&) {
    logged.push_back(ctx.Attempt());
  };
  o.Cleanup = [&](int& v) { cleaned.push_back(v); };
  Retryer<int> r(o, fake.env());
  int calls = 0;
  auto [v, err] = r.Do([&](const Context& ctx) {
    ++calls;
    return std::pair{ctx.Attempt() * 10, base::Errorf("fail {}", ctx.Attempt())};
  });
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(v, 30);  // the last result is handed back, not cleaned up
  EXPECT_EQ(err.Message(), "exhausted retry count after 3 attempts: fail 3");
  ASSERT_NE(base::As<RetriesExhaustedError>(err), nullptr);
  EXPECT_EQ(base::As<RetriesExhaustedError>(err)->err().Message(), "fail 3");
  EXPECT_EQ(logged, (std::vector<int>{1, 2}));
  EXPECT_EQ(cleaned, (std::vector<int>{10, 20}));
  EXPECT_EQ(fake.sleeps, (std::vector<Duration>{Ms(50), Ms(50), Ms(50), Ms(50), Ms(50), Ms(100)}));
}

TEST(Retryer, OneAttemptStillWaits) {
  FakeEnv fake;
  RetryerOptions<int> o;
  o.MaxRetries = 1;
  Retryer<int> r(o, fake.env());
  auto [v, err] = r.Do([](const Context&) { return std::pair{1, base::Error()}; });
  EXPECT_FALSE(err);  // success is not repeated

  o.ShouldRetry = [](const Context&, const int&, const base::Error&) { return true; };
  Retryer<int> always(o, fake.env());
  std::tie(v, err) = always.Do([](const Context&) { return std::pair{1, base::Error()}; });
  EXPECT_EQ(err.Message(), "exhausted retry count after 1 attempts");
  EXPECT_EQ(fake.sleeps.size(), 2u);
}

TEST(Retryer, AbortOnSecondAttempt) {
  FakeEnv fake;
  Retryer<int> r(RetryerOptions<int>{}, fake.env());
  const base::Error inner = base::New("forbidden");
  auto [v, err] = r.Do([&](const Context& ctx) {
    if (ctx.Attempt() == 2) return std::pair{0, AbortRetries(inner)};
    return std::pair{0, base::New("again")};
  });
  EXPECT_EQ(err.Message(), "retries aborted after 2 attempt(s): forbidden");
  EXPECT_TRUE(base::Is(err, inner));
  EXPECT_EQ(fake.sleeps.size(), 2u);  // only after the first attempt
  EXPECT_EQ(base::Make<AbortRetriesError>(inner).Message(),
            "retries aborted due to error: forbidden");
}

TEST(Retryer, ShouldRetryDecides) {
  FakeEnv fake;
  RetryerOptions<int> o;
  o.ShouldRetry = [](const Context&, const int&, const base::Error&) { return false; };
  Retryer<int> r(o, fake.env());
  const base::Error boom = base::New("boom");
  auto [v, err] = r.Do([&](const Context&) { return std::pair{7, boom}; });
  EXPECT_EQ(err, boom);
  EXPECT_EQ(v, 7);
  EXPECT_TRUE(fake.sleeps.empty());
}

TEST(Retryer, CancelledBeforeTheCall) {
  FakeEnv fake;
  Retryer<int> r(RetryerOptions<int>{}, fake.env());
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  bool called = false;
  auto [v, err] = r.DoWithContext(ctx, [&](const Context&) {
    called = true;
    return std::pair{0, base::Error()};
  });
  EXPECT_FALSE(called);
  EXPECT_EQ(err.Message(), "retries aborted after 0 attempt(s): context canceled");
  EXPECT_TRUE(base::Is(err, base::kCanceled));
}

TEST(Retryer, ContextEndsDuringAWait) {
  FakeEnv fake;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  fake.end_wait = [&cancel](size_t n) {
    if (n < 2) return false;
    cancel();
    return true;
  };
  Retryer<int> r(RetryerOptions<int>{}, fake.env());
  auto [v, err] = r.DoWithContext(ctx, [](const Context&) { return std::pair{0, base::New("x")}; });
  EXPECT_EQ(err.Message(), "retries aborted after 1 attempt(s): context canceled");
}

TEST(Retryer, FailingRandomSourceMeansNoJitter) {
  FakeEnv fake;
  fake.random_fails = true;
  RetryerOptions<int> o;
  o.MaxRetries = 2;
  Retryer<int> r(o, fake.env());
  r.Do([](const Context&) { return std::pair{0, base::New("x")}; });
  EXPECT_EQ(fake.sleeps, (std::vector<Duration>{Duration(0), Ms(50), Duration(0), Ms(50)}));
}

TEST(Retryer, RealWaitsSucceedLater) {
  RetryerOptions<std::string> o;
  o.MinDelay = Duration(1);
  o.MaxDelay = Duration(2);
  o.MinJitter = Duration(1);
  o.MaxJitter = Duration(2);
  Retryer<std::string> r(o);
  auto [v, err] = r.Do([](const Context& ctx) {
    if (ctx.Attempt() < 3) return std::pair{std::string(), base::New("not yet")};
    return std::pair{std::string("ok"), base::Error()};
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(v, "ok");
}

}  // namespace
}  // namespace toolkit::retry
