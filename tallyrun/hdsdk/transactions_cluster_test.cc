#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "hdcore/error_records.h"
#include "hdcore/transaction_atr.h"
#include "hdsdk/cluster.h"
#include "hdsdk/collection.h"
#include "hdsdk/connection_manager.h"
#include "hdsdk/errors.h"
#include "hdsdk/transaction_attempt_context.h"
#include "hdsdk/transaction_errors.h"
#include "hdsdk/transactions_cluster_testutil.h"
#include "hdsdk/transactions_provider_core.h"

namespace hdsdk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class TransactionsClusterTest : public TxnClusterTest {
 protected:
  void Connect(const TransactionsConfig& txns = {}) { Start(Description(), 2s, 10s, txns); }
};

// The threads of this process.
int Threads() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST_F(TransactionsClusterTest, ConnectMakesTheManagerWithClientCleanupOnAndNothingWatched) {
  Connect();
  const Transactions* txns = cluster_->Transactions();
  ASSERT_NE(txns, nullptr);
  EXPECT_TRUE(txns->Internal().ClientCleanupEnabled());
  EXPECT_TRUE(txns->Internal().CleanupLocations().empty());
  EXPECT_EQ(txns->Internal().CleanupQueueLength(), 0);
  // With nothing to watch the manager sends nothing.
  std::this_thread::sleep_for(300ms);
  for (const auto& r : json::parse(fc_.Get("/_fake/kv/log"))) {
    EXPECT_NE(r.value("key", "").rfind("_txn", 0), 0u) << r.dump();
  }
  ASSERT_FALSE(cluster_->Close());
  // A second cluster's tasks, the manager's included, all end with Close
  // (the first one made what the process keeps).
  const int before = Threads();
  {
    auto again = hdsdk::Connect("halden://127.0.0.1:" + std::to_string(fc_.kv_ports()[0]),
                                FakeClientOptions());
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_GT(Threads(), before);
    ASSERT_FALSE((*again)->Close());
  }
  for (int i = 0; i < 100 && Threads() > before; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_LE(Threads(), before);
  // A closed cluster hides the controller's error behind empty answers.
  EXPECT_FALSE(txns->Internal().ClientCleanupEnabled());
  EXPECT_TRUE(
      base::Is(txns->Run([](TransactionAttemptContext&) { return base::Error(); }, nullptr).error(),
               ErrClusterClosed));
  cluster_.reset();
}

TEST_F(TransactionsClusterTest, ConfigurationDefaultsReachTheCore) {
  Connect();
  TransactionsConfig cfg;
  cfg.CleanupConfig.DisableClientAttemptCleanup = true;
  cfg.CleanupConfig.DisableLostAttemptCleanup = true;
  cfg.CleanupConfig.CleanupCollections = {{"default", "app", "users"}};
  cfg.MetadataCollection =
      std::make_shared<TransactionKeyspace>(TransactionKeyspace{"default", "_default", "_default"});
  TransactionsAgentSource agents;
  ConnectionManager& mgr = cluster_->connectionManager();
  agents.OpenBucket = [&mgr](const std::string& b) { return mgr.openBucket(b); };
  agents.GetAgent = [&mgr](const std::string& b) { return mgr.connection(b).value(); };
  auto p = TransactionsProviderCore::Init(cfg, agents, 3s, "", nullptr);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ((*p)->config().DurabilityLevel, hdcore::TransactionDurabilityLevel::Majority);
  EXPECT_EQ((*p)->config().QueryConfig.ScanConsistency, 2);
  EXPECT_EQ((*p)->config().Timeout, 0ns);
  EXPECT_FALSE((*p)->coreConfig().CleanupClientAttempts);
  EXPECT_EQ((*p)->coreConfig().KeyValueTimeout, 3s);
  // The metadata collection joins the watched ones, once.
  ASSERT_EQ((*p)->config().CleanupConfig.CleanupCollections.size(), 2u);
  EXPECT_EQ((*p)->config().CleanupConfig.CleanupCollections[1].CollectionName, "_default");
  cfg.CleanupConfig.CleanupCollections.push_back(*cfg.MetadataCollection);
  auto again = TransactionsProviderCore::Init(cfg, agents, 3s, "", nullptr);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->config().CleanupConfig.CleanupCollections.size(), 2u);
  EXPECT_FALSE((*p)->close());
  EXPECT_FALSE((*again)->close());
}

TEST_F(TransactionsClusterTest, RunMakesInsertReplaceAndRemoveVisible) {
  Connect();
  ASSERT_TRUE(coll_->Upsert("old", json{{"v", 1}}).ok());
  ASSERT_TRUE(coll_->Upsert("gone", json{{"v", 2}}).ok());
  auto res = cluster_->Transactions()->Run(
      [&](TransactionAttemptContext& ctx) -> base::Error {
        if (auto r = ctx.Insert(*coll_, "new", json{{"v", 3}}); !r.ok()) return r.error();
        auto old = ctx.Get(*coll_, "old");
        if (!old.ok()) return old.error();
        json v;
        if (base::Error err = old->Content(&v)) return err;
        v["v"] = v["v"].get<int>() + 10;
        if (auto r = ctx.Replace(*old, v); !r.ok()) return r.error();
        auto gone = ctx.Get(*coll_, "gone");
        if (!gone.ok()) return gone.error();
        return ctx.Remove(*gone);
      },
      nullptr);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_TRUE(res->UnstagingComplete);
  EXPECT_EQ(res->TransactionID.size(), 36u);
  EXPECT_FALSE(res->Logs.empty());
  EXPECT_EQ(Read("new"), (json{{"v", 3}}));
  EXPECT_EQ(Read("old"), (json{{"v", 11}}));
  EXPECT_TRUE(base::Is(coll_->Get("gone").error(), ErrDocumentNotFound));
}

TEST_F(TransactionsClusterTest, ALambdaErrorFailsWithItsCauseAndWritesNothing) {
  Connect();
  const base::Error boom = base::New("boom");
  int calls = 0;
  auto res = cluster_->Transactions()->Run(
      [&](TransactionAttemptContext& ctx) -> base::Error {
        ++calls;
        if (auto r = ctx.Insert(*coll_, "poison", json{{"v", -1}}); !r.ok()) return r.error();
        return boom;
      },
      nullptr);
  ASSERT_FALSE(res.ok());
  const auto* failed = base::As<TransactionFailedError>(res.error());
  ASSERT_NE(failed, nullptr) << res.error().Message();
  EXPECT_EQ(res.error().Message(), "transaction failed | boom");
  EXPECT_TRUE(base::Is(res.error(), boom));
  EXPECT_FALSE(failed->Result().UnstagingComplete);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(base::Is(coll_->Get("poison").error(), ErrDocumentNotFound));
}

// Refuses the abort of the attempt's record, after holding it until the
// attempt's time has passed when `late`.
class FailingAbortHooks : public TransactionHooks {
 public:
  explicit FailingAbortHooks(bool late) : late_(late) {}
  base::Error BeforeATRAborted(const TransactionAttemptContext&) override {
    // Time passing is the fault here, not a synchronisation.
    if (late_) std::this_thread::sleep_for(1200ms);
    return base::New("abort refused");
  }

 private:
  const bool late_;
};

// A rollback in key-value mode that fails, at once or after the attempt's
// time has passed, leaves the outcome to the application's own error.
TEST_F(TransactionsClusterTest, AFailedRollbackKeepsTheLambdasError) {
  Connect();
  for (const bool late : {false, true}) {
    SCOPED_TRACE(late ? "after the expiry" : "at once");
    const std::string key = late ? "late-poison" : "poison";
    TransactionOptions opts;
    opts.Timeout = 1s;
    opts.Internal.Hooks = std::make_shared<FailingAbortHooks>(late);
    auto res = cluster_->Transactions()->Run(
        [&](TransactionAttemptContext& ctx) -> base::Error {
          if (auto r = ctx.Insert(*coll_, key, json{{"v", -1}}); !r.ok()) return r.error();
          return base::New("boom");
        },
        &opts);
    ASSERT_FALSE(res.ok());
    EXPECT_NE(base::As<TransactionFailedError>(res.error()), nullptr) << res.error().Message();
    EXPECT_EQ(res.error().Message(), "transaction failed | boom");
    EXPECT_TRUE(base::Is(coll_->Get(key).error(), ErrDocumentNotFound));
  }
}

TEST_F(TransactionsClusterTest, InsertOfAnExistingDocumentAndGetOfAMissingOneAnswerPlainly) {
  Connect();
  ASSERT_TRUE(coll_->Upsert("there", json{{"v", 1}}).ok());
  auto res = cluster_->Transactions()->Run(
      [&](TransactionAttemptContext& ctx) -> base::Error {
        EXPECT_TRUE(base::Is(ctx.Get(*coll_, "missing").error(), ErrDocumentNotFound));
        auto ins = ctx.Insert(*coll_, "there", json{{"v", 2}});
        EXPECT_FALSE(ins.ok());
        if (!ins.ok()) {
          EXPECT_TRUE(base::Is(ins.error(), ErrDocumentExists));
        }
        return base::Error();
      },
      nullptr);
  EXPECT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(Read("there"), (json{{"v", 1}}));
}

TEST_F(TransactionsClusterTest, AnAttemptPastItsTimeoutEndsExpired) {
  Connect();
  TransactionOptions opts;
  opts.Timeout = 50ms;
  auto res = cluster_->Transactions()->Run(
      [&](TransactionAttemptContext& ctx) -> base::Error {
        std::this_thread::sleep_for(80ms);
        auto r = ctx.Insert(*coll_, "late", json{{"v", 1}});
        return r.ok() ? base::Error() : r.error();
      },
      &opts);
  ASSERT_FALSE(res.ok());
  EXPECT_NE(base::As<TransactionExpiredError>(res.error()), nullptr) << res.error().Message();
  EXPECT_EQ(res.error().Message(), "attempt expired");
  EXPECT_TRUE(base::Is(res.error(), ErrAttemptExpired));
  EXPECT_TRUE(base::Is(coll_->Get("late").error(), ErrDocumentNotFound));
}

// The attempt's state as the context reports it, and its internal view of
// the has-expired bit.
TEST_F(TransactionsClusterTest, TheContextReportsItsAttempt) {
  Connect();
  TransactionOptions opts;
  opts.Timeout = 300ms;
  int calls = 0;
  auto res = cluster_->Transactions()->Run(
      [&](TransactionAttemptContext& ctx) -> base::Error {
        ++calls;
        TransactionAttemptStatus st = ctx.attempt();
        EXPECT_EQ(st.State, hdcore::TransactionAttemptState::NothingWritten);
        EXPECT_FALSE(st.Expired);
        EXPECT_FALSE(st.PreExpiryAutoRollback);
        EXPECT_FALSE(ctx.Internal().IsExpired());
        if (auto r = ctx.Insert(*coll_, "first", json{{"v", 1}}); !r.ok()) return r.error();
        EXPECT_EQ(ctx.attempt().State, hdcore::TransactionAttemptState::Pending);
        std::this_thread::sleep_for(400ms);
        // No time left: expired, though no step has seen it yet.
        EXPECT_TRUE(ctx.attempt().Expired);
        EXPECT_FALSE(ctx.Internal().IsExpired());
        auto r = ctx.Insert(*coll_, "late", json{{"v", 1}});
        EXPECT_FALSE(r.ok());
        EXPECT_TRUE(ctx.Internal().IsExpired());
        return r.ok() ? base::Error() : r.error();
      },
      &opts);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(calls, 1);
  EXPECT_NE(base::As<TransactionExpiredError>(res.error()), nullptr) << res.error().Message();
  // An empty context has no attempt.
  TransactionAttemptContext none;
  EXPECT_EQ(none.attempt().State, static_cast<hdcore::TransactionAttemptState>(0));
  EXPECT_FALSE(none.attempt().Expired);
  EXPECT_FALSE(none.Internal().IsExpired());
}

// Write-write conflicts retry until each increment lands exactly once.
TEST_F(TransactionsClusterTest, ConcurrentIncrementsLoseNoUpdate) {
  Connect();
  ASSERT_TRUE(coll_->Upsert("counter", json{{"n", 0}}).ok());
  constexpr int kThreads = 4, kEach = 5;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto res = cluster_->Transactions()->Run(
            [&](TransactionAttemptContext& ctx) { return Increment(ctx, *coll_, "counter"); },
            nullptr);
        if (!res.ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Read("counter"), (json{{"n", kThreads * kEach}}));
}

// The stored document of `key` (URL-safe) as the fake keeps it ("body",
// "xattrs", ...), or null when there is none.
json StoredDoc(hd_testing::FakeCluster& fc, const std::string& key) {
  auto doc = json::parse(fc.Get("/_fake/kv/doc?cid=0&key=" + key), nullptr, false);
  return doc.is_object() && doc.contains("body") ? doc : json();
}

// The states written to the ATR entries of `atr`, in the order the fake saw
// them.
std::vector<std::string> AtrStatesWritten(hd_testing::FakeCluster& fc, const std::string& atr) {
  std::vector<std::string> out;
  for (const auto& r : json::parse(fc.Get("/_fake/kv/log"))) {
    if (r["opcode"] != 0xD1 || r["key"] != atr) continue;
    for (const auto& spec : r["specs"]) {
      const std::string path = spec["path"];
      if (path.size() > 3 && path.compare(path.size() - 3, 3, ".st") == 0) {
        out.push_back(json::parse(spec["value"].get<std::string>()));
      }
    }
  }
  return out;
}

// The COMMITTED write of the ATR is applied but its reply is lost with the
// connection while the node is down. The commit point may have passed, so
// the attempt is never rolled back: a short outage ends in a commit, one
// that outlasts the transaction answers commit-ambiguous, and cleanup then
// makes both writes visible.
TEST_F(TransactionsClusterTest, ACommitWhoseReplyIsLostWithItsConnectionIsNeverRolledBack) {
  struct Case {
    const char* name;
    double down_seconds;
    std::chrono::milliseconds timeout;
    bool ambiguous;
  };
  const Case cases[] = {
      {"short", 1.0, 15000ms, false},
      {"past-expiry", 7.0, 2000ms, true},
  };
  TransactionsConfig cfg;
  cfg.CleanupConfig.CleanupWindow = 1s;
  Connect(cfg);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string from = std::string(tc.name) + "-from", to = std::string(tc.name) + "-to";
    ASSERT_TRUE(coll_->Upsert(from, json{{"n", 1}}).ok());
    ASSERT_TRUE(coll_->Upsert(to, json{{"n", 2}}).ok());
    const std::string atr = hdcore::atrIDForIndex(hdcore::atrIndexForKey(from));
    // The first ATR write is PENDING, the second COMMITTED.
    Faults(json::array({{{"opcode", 0xD1},
                         {"key", atr},
                         {"skip", 1},
                         {"action", "dropreply"},
                         {"downSeconds", tc.down_seconds}}}));
    TransactionOptions opts;
    opts.Timeout = tc.timeout;
    auto res = cluster_->Transactions()->Run(
        [&](TransactionAttemptContext& ctx) -> base::Error {
          if (base::Error err = Increment(ctx, *coll_, from)) return err;
          return Increment(ctx, *coll_, to);
        },
        &opts);
    if (tc.ambiguous) {
      ASSERT_FALSE(res.ok());
      EXPECT_NE(base::As<TransactionCommitAmbiguousError>(res.error()), nullptr)
          << res.error().Message();
    } else {
      EXPECT_TRUE(res.ok()) << res.error().Message();
    }
    const auto until = std::chrono::steady_clock::now() + 60s;
    while ((Read(from) != json{{"n", 2}} || Read(to) != json{{"n", 3}}) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(Read(from), (json{{"n", 2}}));
    EXPECT_EQ(Read(to), (json{{"n", 3}}));
    const auto states = AtrStatesWritten(fc_, atr);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front(), "PENDING");
    for (const auto& st : states) EXPECT_NE(st, "ABORTED");
  }
}

// An exception from the function rolls the attempt back, as a returned
// error would, and then reaches the caller: nothing stays staged to block
// the next transaction.
TEST_F(TransactionsClusterTest, AnExceptionFromTheFunctionRollsBackAndPropagates) {
  Connect();
  ASSERT_TRUE(coll_->Upsert("held", json{{"n", 1}}).ok());
  int calls = 0;
  EXPECT_THROW(cluster_->Transactions()->Run(
                   [&](TransactionAttemptContext& ctx) -> base::Error {
                     ++calls;
                     if (base::Error err = Increment(ctx, *coll_, "held")) return err;
                     if (auto r = ctx.Insert(*coll_, "added", json{{"n", 7}}); !r.ok()) {
                       return r.error();
                     }
                     throw std::runtime_error("boom");
                   },
                   nullptr),
               std::runtime_error);
  EXPECT_EQ(calls, 1);
  const json held = StoredDoc(fc_, "held");
  ASSERT_TRUE(held.is_object());
  EXPECT_FALSE(held.value("xattrs", json::object()).contains("txn")) << held.dump();
  const json added = StoredDoc(fc_, "added");
  EXPECT_TRUE(added.is_null() || !added.value("xattrs", json::object()).contains("txn"))
      << added.dump();
  EXPECT_TRUE(base::Is(coll_->Get("added").error(), ErrDocumentNotFound));
  // The next transaction meets no staged write to wait out.
  TransactionOptions opts;
  opts.Timeout = 3s;
  auto res = cluster_->Transactions()->Run(
      [&](TransactionAttemptContext& ctx) { return Increment(ctx, *coll_, "held"); }, &opts);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(Read("held"), (json{{"n", 2}}));
}

TEST(TransactionRetryDelayTest, DoublesFromTwoMillisecondsUpToAHundred) {
  const std::pair<int, std::chrono::nanoseconds> cases[] = {{1, 2ms},  {2, 4ms},   {5, 32ms},
                                                            {6, 64ms}, {7, 100ms}, {20, 100ms}};
  for (const auto& [n, want] : cases) EXPECT_EQ(TransactionRetryDelay(n), want) << n;
}

TEST(TransactionErrorsTest, TextsAndChains) {
  const base::Error cause = base::New("cause");
  TransactionResult r;
  const struct {
    base::Error err;
    std::string text;
    bool reaches_cause;
  } cases[] = {
      {base::Make<TransactionFailedError>(cause, r), "transaction failed | cause", true},
      {base::Make<TransactionFailedError>(base::Error(), r), "transaction failed", false},
      {base::Make<TransactionCommitAmbiguousError>(cause, r),
       "transaction commit ambiguous | cause", true},
      {base::Make<TransactionCommitAmbiguousError>(base::Error(), r),
       "transaction commit ambiguous", false},
      {base::Make<TransactionExpiredError>(r), "attempt expired", false},
      {createTransactionOperationFailedError(cause), "transaction operation failed | cause", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Message(), c.text);
    EXPECT_EQ(base::Is(c.err, cause), c.reaches_cause) << c.text;
  }
  EXPECT_FALSE(createTransactionOperationFailedError(base::Error()));
}

TEST(TransactionErrorsTest, ACoreOperationFailedErrorKeepsItsDecisions) {
  hdcore::TransactionOperationFailedError core;
  core.shouldNotRetry = true;
  core.shouldNotRollback = true;
  core.errorCause = base::New("inner");
  core.shouldRaise = 3;
  core.errorClass = 9;
  base::Error sdk =
      createTransactionOperationFailedError(base::Wrap(base::Make<decltype(core)>(core), "ctx"));
  const auto* f = base::As<TransactionOperationFailedError>(sdk);
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(f->Retry());
  EXPECT_FALSE(f->Rollback());
  EXPECT_EQ(f->ToRaise(), hdcore::TransactionErrorReason::ReasonCommitAmbiguous);
  EXPECT_EQ(f->ErrorClass(), hdcore::TransactionErrorClass::ErrorClassAmbiguous);
  EXPECT_EQ(f->InternalUnwrap(), core.errorCause);
  // Its cause is reached only through InternalUnwrap.
  EXPECT_FALSE(base::Is(sdk, core.errorCause));
  // Inside a failed transaction it is still found.
  base::Error outer = base::Make<TransactionFailedError>(sdk, TransactionResult{});
  EXPECT_NE(base::As<TransactionOperationFailedError>(outer), nullptr);
}

}  // namespace
}  // namespace hdsdk
