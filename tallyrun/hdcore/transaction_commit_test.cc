#include <gtest/gtest.h>

#include "hdcore/transaction_cluster_testutil.h"

namespace hdcore {
namespace {

constexpr int kATRs = 0;  // the ATRs' collection: the default one
constexpr int kUsers = 8;

bool HasAttempt(const Json& atr, const std::string& attempt) {
  return atr.contains("xattrs") && atr["xattrs"].contains("attempts") &&
         atr["xattrs"]["attempts"].contains(attempt);
}

// Hooks that count the unstagings in flight and fail the ones named; a
// rollback of those fails too, with a CAS mismatch, which it does not
// retry.
class CountingHooks : public TransactionDefaultHooks {
 public:
  std::atomic<int> inFlight{0}, maxInFlight{0}, committed{0};
  std::set<std::string> failing;  // set before the commit or rollback starts
  void BeforeDocRolledBack(const std::string& key, HookCallback cb) override {
    if (failing.count(key)) return cb(base::Wrap(ErrCasMismatch, "rollback cut by the test"));
    cb(base::Error());
  }
  void BeforeDocCommitted(const std::string& key, HookCallback cb) override {
    if (failing.count(key)) return cb(base::New("unstaging cut by the test"));
    const int now = ++inFlight;
    int seen = maxInFlight.load();
    while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
    }
    cb(base::Error());
  }
  void AfterDocCommitted(const std::string&, HookCallback cb) override {
    --inFlight;
    ++committed;
    cb(base::Error());
  }
};

class TransactionCommitTest : public TransactionCapsTest {};

TEST_P(TransactionCommitTest, CommitUnstagesEveryKindThenRemovesTheEntry) {
  auto& c = NewClient();
  Store(c, "rep", R"({"v":0})");
  Store(c, "rem", R"({"v":0})");
  auto t = Begin(c);
  ASSERT_TRUE(Insert(*t, c, "ins", R"({"v":1})").ok());
  auto rep = Get(*t, c, "rep");
  ASSERT_TRUE(rep.ok());
  ASSERT_TRUE(Replace(*t, *rep, R"({"v":2})").ok());
  auto rem = Get(*t, c, "rem");
  ASSERT_TRUE(rem.ok());
  ASSERT_TRUE(Remove(*t, *rem).ok());
  if (BinaryXattr()) {
    TransactionInsertOptions bin{
        c.agent, "", "app", "users", "bin", std::string("\x00\x01", 2), kBinaryCommonFlags};
    ASSERT_TRUE(Wait([&](auto cb) { return t->Insert(bin, cb); }).ok());
  }
  const auto atr = t->Attempt().AtrID;
  const auto err = Commit(*t);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(t->Attempt().State, TransactionAttemptState::Completed);

  auto ins = Plain(c, "ins");
  ASSERT_TRUE(ins.ok()) << ins.error().Message();
  EXPECT_EQ(ins->first, R"({"v":1})");
  EXPECT_EQ(ins->second, BinaryXattr() ? kJSONCommonFlags : 0u);
  auto rep2 = Plain(c, "rep");
  ASSERT_TRUE(rep2.ok());
  EXPECT_EQ(rep2->first, R"({"v":2})");
  EXPECT_TRUE(base::Is(Plain(c, "rem").error(), ErrDocumentNotFound));
  if (BinaryXattr()) {
    auto bin = Plain(c, "bin");
    ASSERT_TRUE(bin.ok());
    EXPECT_EQ(bin->first, std::string("\x00\x01", 2));
    EXPECT_EQ(bin->second, kBinaryCommonFlags);
  }
  for (const char* key : {"ins", "rep"}) {
    EXPECT_FALSE(Doc(kUsers, key)["xattrs"].contains("txn")) << key;
  }
  EXPECT_FALSE(HasAttempt(Doc(kATRs, atr), t->Attempt().ID));
  // The server moved the staged content where it could; else the client
  // wrote it, creating the insert with an add.
  const auto ins_writes = Requests(memd::CmdSubDocMultiMutation, "ins");
  if (Revive()) {
    EXPECT_EQ(ins_writes.back()["docflags"], 0x14);
    EXPECT_EQ(ins_writes.back()["specs"][0]["op"], memd::CmdSubDocReplaceBodyWithXattr);
    EXPECT_TRUE(Requests(memd::CmdAdd, "ins").empty());
  } else {
    EXPECT_EQ(Requests(memd::CmdAdd, "ins").size(), 1u);
  }
}

TEST_P(TransactionCommitTest, RollbackStripsTheStagingsUnderTheirCasAndNeverWritesABody) {
  auto& c = NewClient();
  Store(c, "rep", R"({"v":0})");
  auto t = Begin(c);
  ASSERT_TRUE(Insert(*t, c, "ins", R"({"v":1})").ok());
  auto rep = Get(*t, c, "rep");
  ASSERT_TRUE(rep.ok());
  ASSERT_TRUE(Replace(*t, *rep, R"({"v":2})").ok());
  std::map<std::string, uint64_t> staged_cas;
  for (const auto& m : t->GetMutations()) staged_cas[m.Key] = m.Cas;
  const auto a = t->Attempt();
  const auto err = Rollback(*t);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(t->Attempt().State, TransactionAttemptState::RolledBack);

  bool aborted = false;
  for (const auto& m : Requests(memd::CmdSubDocMultiMutation, a.AtrID)) {
    for (const auto& spec : m["specs"]) {
      if (spec["path"] == "attempts." + a.ID + ".st" && spec["value"] == "\"ABORTED\"") {
        aborted = true;
      }
    }
  }
  EXPECT_TRUE(aborted);
  EXPECT_FALSE(HasAttempt(Doc(kATRs, a.AtrID), a.ID));
  for (const char* key : {"ins", "rep"}) {
    const auto last = Requests(memd::CmdSubDocMultiMutation, key).back();
    EXPECT_EQ(last["cas"], staged_cas[key]) << key;
    EXPECT_EQ(last["docflags"], std::string(key) == "ins" ? 0x04 : 0) << key;
    ASSERT_EQ(last["specs"].size(), 2u);
    for (const auto& spec : last["specs"]) EXPECT_EQ(spec["path"], "txn") << key;
    EXPECT_FALSE(Doc(kUsers, key)["xattrs"].contains("txn")) << key;
  }
  EXPECT_TRUE(Requests(memd::CmdSet, "rep").size() == 1u);  // only the test's own store
  EXPECT_EQ(Plain(c, "rep")->first, R"({"v":0})");
  EXPECT_TRUE(base::Is(Plain(c, "ins").error(), ErrDocumentNotFound));
}

TEST_P(TransactionCommitTest, ParallelUnstagingStaysWithinItsLimit) {
  auto hooks = std::make_shared<CountingHooks>();
  auto& c = NewClient(TransactionDurabilityLevel::None, hooks, [](TransactionsConfig& tc) {
    tc.Internal.EnableParallelUnstaging = true;
    tc.Internal.UnstagingParallelismLimit = 1000;
    tc.ExpirationTime = 60s;
    // A thousand requests at once may queue at the fake for seconds.
    tc.KeyValueTimeout = 20s;
  });
  constexpr int kDocs = 2500;
  auto t = Begin(c);
  ASSERT_TRUE(Insert(*t, c, "many-0", "{}").ok());  // the first write picks the ATR
  // Staged in batches: the client's request queue is bounded.
  constexpr int kBatch = 200;
  for (int first = 1; first < kDocs; first += kBatch) {
    const int last = std::min(kDocs, first + kBatch);
    std::vector<std::promise<base::Result<TransactionGetResult>>> staged(last - first);
    for (int i = first; i < last; ++i) {
      TransactionInsertOptions o{
          c.agent, "", "app", "users", "many-" + std::to_string(i), fmt::format(R"({{"i":{}}})", i),
          0};
      ASSERT_FALSE(
          t->Insert(o, [&staged, i, first](auto r) { staged[i - first].set_value(std::move(r)); }));
    }
    for (auto& p : staged) {
      auto r = p.get_future().get();
      ASSERT_TRUE(r.ok()) << r.error().Message();
    }
  }
  const auto err = Commit(*t);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(hooks->committed.load(), kDocs);
  EXPECT_LE(hooks->maxInFlight.load(), 1000);
  EXPECT_GT(hooks->maxInFlight.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Capabilities, TransactionCommitTest, kCapabilityRuns, CapsName);

class TransactionCommitFailureTest : public TransactionClusterTest {
 protected:
  // Three staged replaces of k1..k3, the unstaging or rollback of k2 cut by
  // a hook.
  std::shared_ptr<Transaction> StageThree(Client& c, CountingHooks& hooks) {
    for (const char* k : {"k1", "k2", "k3"}) Store(c, k, R"({"v":0})");
    auto t = Begin(c);
    for (const char* k : {"k1", "k2", "k3"}) {
      auto d = Get(*t, c, k);
      EXPECT_TRUE(d.ok());
      EXPECT_TRUE(Replace(*t, *d, R"({"v":1})").ok());
    }
    hooks.failing = {"k2"};
    return t;
  }
  bool Staged(const std::string& key) { return Doc(kUsers, key)["xattrs"].contains("txn"); }
};

TEST_F(TransactionCommitFailureTest, ParallelFailureIsPostCommitAndTheQueueRollsTheRestForward) {
  auto hooks = std::make_shared<CountingHooks>();
  auto& c = NewClient(TransactionDurabilityLevel::None, hooks, [](TransactionsConfig& tc) {
    tc.Internal.EnableParallelUnstaging = true;
    tc.Internal.UnstagingParallelismLimit = 1000;
    tc.CleanupClientAttempts = true;
  });
  auto t = StageThree(c, *hooks);
  const auto a = t->Attempt();
  const auto err = Commit(*t);
  const auto* failed = AsOperationFailed(err);
  ASSERT_NE(failed, nullptr) << err.Message();
  EXPECT_EQ(failed->ToRaise(),
            static_cast<uint8_t>(TransactionErrorReason::ReasonFailedPostCommit));
  EXPECT_FALSE(failed->Rollback());
  EXPECT_EQ(t->Attempt().State, TransactionAttemptState::Committed);
  EXPECT_FALSE(Staged("k1"));
  EXPECT_FALSE(Staged("k3"));
  // The queue's worker finishes k2 from the entry and removes the entry.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (HasAttempt(Doc(kATRs, a.AtrID), a.ID) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(HasAttempt(Doc(kATRs, a.AtrID), a.ID));
  EXPECT_FALSE(Staged("k2"));
  EXPECT_EQ(Plain(c, "k2")->first, R"({"v":1})");
}

TEST_F(TransactionCommitFailureTest, SerialUnstagingStopsAtTheFirstFailure) {
  auto hooks = std::make_shared<CountingHooks>();
  auto& c = NewClient(TransactionDurabilityLevel::None, hooks);
  auto t = StageThree(c, *hooks);
  const auto err = Commit(*t);
  ASSERT_NE(AsOperationFailed(err), nullptr) << err.Message();
  EXPECT_FALSE(Staged("k1"));
  EXPECT_TRUE(Staged("k2"));
  EXPECT_TRUE(Staged("k3"));  // never reached
  EXPECT_EQ(hooks->committed.load(), 1);
}

TEST_F(TransactionCommitFailureTest, AnAmbiguousCommittedWriteIsSettledByTheReadBack) {
  auto& c = NewClient();
  Store(c, "amb", R"({"v":0})");
  auto t = Begin(c);
  auto d = Get(*t, c, "amb");
  ASSERT_TRUE(Replace(*t, *d, R"({"v":1})").ok());
  // The entry's next write (COMMITTED) is applied and its reply lost.
  Faults(Json::array({{{"key", t->Attempt().AtrID}, {"writes", true}, {"action", "dropreply"}}}));
  const auto err = Commit(*t);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(t->Attempt().State, TransactionAttemptState::Completed);
  EXPECT_EQ(Plain(c, "amb")->first, R"({"v":1})");
}

TEST_F(TransactionCommitFailureTest, ACutRollbackIsFinishedByTheQueue) {
  auto hooks = std::make_shared<CountingHooks>();
  auto& c = NewClient(TransactionDurabilityLevel::None, hooks,
                      [](TransactionsConfig& tc) { tc.CleanupClientAttempts = true; });
  auto t = StageThree(c, *hooks);
  const auto a = t->Attempt();
  const auto err = Rollback(*t);
  ASSERT_NE(AsOperationFailed(err), nullptr) << err.Message();
  EXPECT_EQ(t->Attempt().State, TransactionAttemptState::Aborted);
  EXPECT_FALSE(Staged("k1"));
  // The queue's worker strips what the rollback left and removes the entry.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (HasAttempt(Doc(kATRs, a.AtrID), a.ID) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(HasAttempt(Doc(kATRs, a.AtrID), a.ID));
  for (const char* k : {"k1", "k2", "k3"}) {
    EXPECT_FALSE(Staged(k)) << k;
    EXPECT_EQ(Plain(c, k)->first, R"({"v":0})") << k;
  }
}

TEST_F(TransactionCommitFailureTest, NothingWrittenCommitsAndRollsBackWithoutRequests) {
  auto& c = NewClient();
  auto t = Begin(c);
  const size_t before = Requests(memd::CmdSubDocMultiMutation).size();
  ASSERT_FALSE(Commit(*t));
  EXPECT_EQ(t->Attempt().State, TransactionAttemptState::NothingWritten);
  const auto again = Commit(*t);
  ASSERT_NE(AsOperationFailed(again), nullptr);
  EXPECT_NE(again.Message().find("previous operation prevents commit"), std::string::npos)
      << again.Message();
  auto r = Begin(c);
  ASSERT_FALSE(Rollback(*r));
  EXPECT_NE(AsOperationFailed(Rollback(*r)), nullptr);
  EXPECT_EQ(Requests(memd::CmdSubDocMultiMutation).size(), before);
}

// A rollback whose document write meets a silent server is bounded by the
// KV timeout and left to cleanup, not held for ever.
TEST_F(TransactionCommitFailureTest, ASilentServerCannotHoldARollbackForever) {
  auto& c = NewClient(TransactionDurabilityLevel::None, nullptr,
                      [](TransactionsConfig& tc) { tc.ExpirationTime = 4s; });
  Store(c, "quiet", R"({"v":0})");
  auto t = Begin(c);
  auto d = Get(*t, c, "quiet");
  ASSERT_TRUE(Replace(*t, *d, R"({"v":1})").ok());
  Faults(
      Json::array({{{"key", "quiet"}, {"writes", true}, {"action", "noreply"}, {"count", 1000}}}));
  const auto start = std::chrono::steady_clock::now();
  auto p = std::make_shared<std::promise<base::Error>>();
  auto f = p->get_future();
  ASSERT_FALSE(t->Rollback([p](const base::Error& e) { p->set_value(e); }));
  // Every try ends at its deadline and is retried; the attempt's expiry
  // (4 s) then ends the rollback in overtime.
  ASSERT_EQ(f.wait_for(15s), std::future_status::ready);
  const auto err = f.get();
  EXPECT_NE(AsOperationFailed(err), nullptr) << err.Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_GE(Requests(memd::CmdSubDocMultiMutation, "quiet").size(), 3u);
}

}  // namespace
}  // namespace hdcore

namespace hdcore {
namespace {

// Three clients, four threads each, move increments onto ten counters for
// ten seconds with retried transactions; a quarter of the attempts stage a
// poison value and roll back. Every read (get, multi-get, plain) must miss
// the poison, and the counters must add up to the committed increments.
TEST_F(TransactionCommitFailureTest, RetriedTransactionsLoseNoUpdateAndReadNoDirt) {
  constexpr int kCounters = 10;
  auto tweak = [](TransactionsConfig& tc) {
    tc.Internal.EnableParallelUnstaging = true;
    tc.Internal.UnstagingParallelismLimit = 1000;
    tc.CleanupClientAttempts = true;
  };
  Client* clients[] = {&NewClient(TransactionDurabilityLevel::None, nullptr, tweak),
                       &NewClient(TransactionDurabilityLevel::None, nullptr, tweak),
                       &NewClient(TransactionDurabilityLevel::None, nullptr, tweak)};
  auto key = [](int i) { return "n" + std::to_string(i); };
  for (int i = 0; i < kCounters; ++i) Store(*clients[0], key(i), R"({"n":0})");
  const auto end = std::chrono::steady_clock::now() + 10s;
  std::atomic<int> committed{0}, poisoned{0}, dirty{0};
  auto check = [&](const std::string& body) {
    if (body.find("poison") != std::string::npos) ++dirty;
  };
  auto worker = [&](Client& c, unsigned seed) {
    std::mt19937 rng(seed);
    while (std::chrono::steady_clock::now() < end) {
      const int i = static_cast<int>(rng() % kCounters);
      const bool poison = rng() % 4 == 0;
      auto txn = c.mgr->BeginTransaction(nullptr).value();
      for (int attempt = 0; attempt < 50 && std::chrono::steady_clock::now() < end; ++attempt) {
        ASSERT_FALSE(txn->NewAttempt());
        auto got = Get(*txn, c, key(i));
        bool ok = got.ok();
        if (ok) {
          check(got->Value);
          const int n = Json::parse(got->Value)["n"].get<int>();
          const Json next = poison ? Json{{"n", n}, {"poison", true}} : Json{{"n", n + 1}};
          ok = Replace(*txn, *got, next.dump()).ok();
        }
        if (ok) {
          auto many = GetMulti(*txn, c, {key((i + 1) % kCounters), key((i + 2) % kCounters)});
          if (many.ok()) {
            for (const auto& [pos, body] : many->Values) check(body);
          }
          auto plain = Plain(c, key((i + 3) % kCounters));
          if (plain.ok()) check(plain->first);
        }
        if (ok && poison) {
          EXPECT_FALSE(Rollback(*txn));
          ++poisoned;
          break;
        }
        if (ok) {
          const auto err = Commit(*txn);
          if (!err) {
            ++committed;
            break;
          }
          const auto* f = AsOperationFailed(err);
          ASSERT_NE(f, nullptr) << err.Message();
          ASSERT_NE(f->ToRaise(),
                    static_cast<uint8_t>(TransactionErrorReason::ReasonFailedPostCommit))
              << err.Message();
          continue;  // rolled back by the commit; try again
        }
        if (txn->ShouldRollback()) Rollback(*txn);
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
      }
    }
  };
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < 12; ++w) threads.emplace_back(worker, std::ref(*clients[w % 3]), w + 7);
  for (auto& t : threads) t.join();
  // Let the queues finish whatever an attempt left behind.
  for (auto* c : clients) c->mgr->Internal().ForceCleanupQueue([](auto) {});
  EXPECT_GT(committed.load(), 0);
  EXPECT_GT(poisoned.load(), 0);
  EXPECT_EQ(dirty.load(), 0);
  int total = 0;
  for (int i = 0; i < kCounters; ++i) {
    auto body = Plain(*clients[0], key(i));
    ASSERT_TRUE(body.ok());
    check(body->first);
    total += Json::parse(body->first)["n"].get<int>();
  }
  EXPECT_EQ(total, committed.load());
  EXPECT_EQ(dirty.load(), 0);
}

}  // namespace
}  // namespace hdcore
