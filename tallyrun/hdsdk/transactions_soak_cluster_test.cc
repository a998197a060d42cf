// Several client processes against one fake cluster: transactions of
// concurrent processes lose no update and never read a failed one's writes;
// a process killed inside its commit is finished by a survivor.
//
// The children are this test program again, run with
// --gtest_also_run_disabled_tests on one of the DISABLED_ tests below,
// which act only when the parent's environment variables are set.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hdsdk/cluster.h"
#include "hdsdk/collection.h"
#include "hdsdk/errors.h"
#include "hdsdk/transaction_attempt_context.h"
#include "hdsdk/transaction_errors.h"
#include "hdsdk/transaction_hooks.h"
#include "hdsdk/transactions_cluster_testutil.h"

extern char** environ;

namespace hdsdk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kAccounts = 4;
constexpr int kStartBalance = 1000;
constexpr int kPoison = -999999;
const char* const kModes[] = {"k", "q"};  // key-value mode, query mode

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::unique_ptr<Cluster> ConnectTo(const std::string& kv_port, const TransactionsConfig& txns) {
  ClusterOptions opts = FakeClientOptions();
  opts.TransactionsConfig = txns;
  auto c = Connect("halden://127.0.0.1:" + kv_port, opts);
  if (!c.ok()) {
    ADD_FAILURE() << c.error().Message();
    return nullptr;
  }
  return std::move(*c);
}

// Runs this program as a child on `test`, with `env` added; returns its pid.
pid_t Spawn(const std::string& test, const std::vector<std::string>& env) {
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=" + test};
  std::vector<std::string> envs = env;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()), 0);
  return pid;
}

// Removes the files it names when it goes, however the test ends: the
// results and markers of the children were left in the temp directory.
struct RemovedAtEnd {
  std::vector<std::string> paths;
  ~RemovedAtEnd() {
    for (const std::string& path : paths) std::remove(path.c_str());
  }
};

int WaitExit(pid_t pid) {
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Account(const char* mode, int i) {
  return std::string(mode) + "acct" + std::to_string(i);
}

// Whether the value of a read is a failed transaction's.
bool Poisoned(const json& v) { return v.is_object() && v.value("n", 0) == kPoison; }

class TxnSoakTest : public TxnClusterTest {};

// Four processes of four threads, ten seconds of transfers and increments in
// both modes, each mode on documents of its own.
TEST_F(TxnSoakTest, ConcurrentProcessesLoseNoUpdateAndReadNoFailedWrite) {
  json kv = Description(2);
  kv["queryNodes"] = 2;
  Start(kv);
  for (const char* mode : kModes) {
    for (int i = 0; i < kAccounts; ++i) {
      ASSERT_TRUE(coll_->Upsert(Account(mode, i), json{{"n", kStartBalance}}).ok());
    }
    ASSERT_TRUE(coll_->Upsert(std::string(mode) + "count", json{{"n", 0}}).ok());
  }
  // Named after this process too: runs of the test at the same time must
  // not read each other's results.
  auto out_file = [](int p) {
    return ::testing::TempDir() + "/soak-" + std::to_string(getpid()) + "-" + std::to_string(p) +
           ".json";
  };
  RemovedAtEnd outputs;
  for (int p = 0; p < 4; ++p) outputs.paths.push_back(out_file(p));
  std::vector<pid_t> kids;
  for (int p = 0; p < 4; ++p) {
    kids.push_back(Spawn("TxnSoakChild.DISABLED_Worker",
                         {"HD_SOAK_KV_PORT=" + std::to_string(fc_.kv_ports()[0]),
                          "HD_SOAK_OUT=" + out_file(p), "HD_SOAK_SECONDS=10"}));
  }
  json committed = {{"k", 0}, {"q", 0}};
  for (int p = 0; p < 4; ++p) {
    EXPECT_EQ(WaitExit(kids[p]), 0) << "child " << p;
    std::ifstream in(out_file(p));
    json out = json::parse(in, nullptr, false);
    // Not an assertion: every child is waited for before the files go.
    EXPECT_TRUE(out.is_object()) << "child " << p;
    if (!out.is_object()) continue;
    EXPECT_EQ(out["dirty"], 0) << "child " << p;
    EXPECT_EQ(out["ambiguous"], 0) << "child " << p;
    EXPECT_GT(out["runs"].get<int>(), 0) << "child " << p;
    for (const char* mode : kModes)
      committed[mode] = committed[mode].get<int>() + out[mode].get<int>();
  }
  for (const char* mode : kModes) {
    int total = 0;
    for (int i = 0; i < kAccounts; ++i) total += Read(Account(mode, i)).value("n", 0);
    EXPECT_EQ(total, kAccounts * kStartBalance) << mode;
    EXPECT_EQ(Read(std::string(mode) + "count"), (json{{"n", committed[mode]}})) << mode;
  }
}

// A child of the test above: its threads run transactions until the time is
// up and write what committed to HD_SOAK_OUT.
TEST(TxnSoakChild, DISABLED_Worker) {
  const std::string port = Env("HD_SOAK_KV_PORT");
  if (port.empty()) GTEST_SKIP() << "only as a child of the soak test";
  auto cluster = ConnectTo(port, {});
  ASSERT_NE(cluster, nullptr);
  auto bucket = cluster->Bucket("default");
  auto coll = bucket->DefaultCollection();
  const auto until = std::chrono::steady_clock::now() + std::stoi(Env("HD_SOAK_SECONDS")) * 1s;
  std::atomic<int> counts[2] = {0, 0}, dirty{0}, ambiguous{0}, runs{0};
  const base::Error abandon = base::New("abandoned");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const int m = t % 2;
      const char* mode = kModes[m];
      std::mt19937 rng(getpid() * 31 + t);
      while (std::chrono::steady_clock::now() < until) {
        const int kind = rng() % 4;  // 0, 1 transfer; 2 increment; 3 poison
        const int a = rng() % kAccounts, b = (a + 1 + rng() % (kAccounts - 1)) % kAccounts;
        auto res = cluster->Transactions()->Run(
            [&](TransactionAttemptContext& ctx) -> base::Error {
              if (m == 1) {
                auto q = ctx.Query("SELECT 1", nullptr);
                if (!q.ok()) return q.error();
              } else {
                auto [bulk, err] = ctx.BulkGet(
                    {{coll.get(), Account(mode, a)}, {coll.get(), Account(mode, b)}}, nullptr);
                if (err) return err;
                for (size_t i = 0; i < 2; ++i) {
                  json v;
                  if (!bulk.ContentAt(i, &v) && Poisoned(v)) ++dirty;
                }
              }
              if (kind == 2)
                return TxnClusterTest::Increment(ctx, *coll, std::string(mode) + "count");
              auto from = ctx.Get(*coll, Account(mode, a));
              if (!from.ok()) return from.error();
              auto to = ctx.Get(*coll, Account(mode, b));
              if (!to.ok()) return to.error();
              json fv, tv;
              if (base::Error err = from->Content(&fv)) return err;
              if (base::Error err = to->Content(&tv)) return err;
              if (Poisoned(fv) || Poisoned(tv)) ++dirty;
              if (kind == 3) {
                auto r = ctx.Replace(*from, json{{"n", kPoison}});
                return r.ok() ? abandon : r.error();
              }
              fv["n"] = fv["n"].get<int>() - 1;
              tv["n"] = tv["n"].get<int>() + 1;
              // Staged in account order. Transfers staging in opposite
              // orders can wait on each other in a ring; each then fails when
              // the next rolls back, all retry after the same fixed back-off
              // and form the ring again, until they expire.
              std::pair<decltype(&*from), json*> order[] = {{&*from, &fv}, {&*to, &tv}};
              if (b < a) std::swap(order[0], order[1]);
              for (auto& [doc, v] : order) {
                if (auto r = ctx.Replace(*doc, *v); !r.ok()) return r.error();
              }
              return base::Error();
            },
            nullptr);
        ++runs;
        if (res.ok() && kind == 2) ++counts[m];
        if (!res.ok() && base::As<TransactionCommitAmbiguousError>(res.error()) != nullptr) {
          ++ambiguous;
        }
        if (!res.ok() && kind != 3) {
          ADD_FAILURE() << mode << " run failed: " << res.error().Message();
        }
        // A plain read between transactions.
        auto plain = coll->Get(Account(mode, a));
        json v;
        if (plain.ok() && !plain->Content(&v) && Poisoned(v)) ++dirty;
      }
    });
  }
  for (auto& th : threads) th.join();
  std::ofstream(Env("HD_SOAK_OUT")) << json{
      {"k", counts[0].load()},
      {"q", counts[1].load()},
      {"dirty", dirty.load()},
      {"ambiguous", ambiguous.load()},
      {"runs", runs.load()}}.dump();
  EXPECT_FALSE(cluster->Close());
}

// Holds the commit after the ATR entry is committed and before the first
// document is unstaged, after telling the parent through a file.
class HoldBeforeUnstaging : public TransactionHooks {
 public:
  explicit HoldBeforeUnstaging(std::string marker) : marker_(std::move(marker)) {}
  base::Error BeforeDocCommitted(const TransactionAttemptContext&, const std::string&) override {
    std::ofstream(marker_) << "committed";
    for (;;) std::this_thread::sleep_for(1s);  // until the parent kills us
  }

 private:
  std::string marker_;
};

TransactionsConfig SharedMetadata() {
  TransactionsConfig cfg;
  cfg.MetadataCollection =
      std::make_shared<TransactionKeyspace>(TransactionKeyspace{"default", "_default", "_default"});
  cfg.CleanupConfig.CleanupWindow = 1s;
  return cfg;
}

TEST_F(TxnSoakTest, ACrashAfterTheCommitPointIsRolledForwardByTheSurvivor) {
  Start(Description(), 2s, 10s, SharedMetadata());
  ASSERT_TRUE(coll_->Upsert("c1", json{{"n", 1}}).ok());
  ASSERT_TRUE(coll_->Upsert("c2", json{{"n", 2}}).ok());
  const std::string marker = ::testing::TempDir() + "/crash-marker-" + std::to_string(getpid());
  std::remove(marker.c_str());
  const RemovedAtEnd marker_file{{marker}};
  const pid_t kid =
      Spawn("TxnSoakChild.DISABLED_CrashInCommit",
            {"HD_SOAK_KV_PORT=" + std::to_string(fc_.kv_ports()[0]), "HD_SOAK_MARKER=" + marker});
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!std::ifstream(marker).good() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(std::ifstream(marker).good()) << "the child never reached its commit";
  ASSERT_EQ(kill(kid, SIGKILL), 0);
  EXPECT_EQ(WaitExit(kid), 128 + SIGKILL);
  // Nothing is unstaged yet; the survivor's lost cleaner finishes the
  // commit once the attempt has expired.
  EXPECT_EQ(Read("c1"), (json{{"n", 1}}));
  const auto until = std::chrono::steady_clock::now() + 30s;
  while ((Read("c1") != json{{"n", 11}} || Read("c2") != json{{"n", 12}}) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(Read("c1"), (json{{"n", 11}}));
  EXPECT_EQ(Read("c2"), (json{{"n", 12}}));
  auto res = cluster_->Transactions()->Run(
      [&](TransactionAttemptContext& ctx) -> base::Error {
        if (base::Error err = Increment(ctx, *coll_, "c1")) return err;
        return Increment(ctx, *coll_, "c2");
      },
      nullptr);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(Read("c1"), (json{{"n", 12}}));
  EXPECT_EQ(Read("c2"), (json{{"n", 13}}));
}

// The child of the test above: adds 10 to both documents and stops inside
// the commit.
TEST(TxnSoakChild, DISABLED_CrashInCommit) {
  const std::string port = Env("HD_SOAK_KV_PORT");
  if (port.empty()) GTEST_SKIP() << "only as a child of the crash test";
  TransactionsConfig cfg = SharedMetadata();
  cfg.Timeout = 1s;
  cfg.Internal.Hooks = std::make_shared<HoldBeforeUnstaging>(Env("HD_SOAK_MARKER"));
  auto cluster = ConnectTo(port, cfg);
  ASSERT_NE(cluster, nullptr);
  auto bucket = cluster->Bucket("default");
  auto coll = bucket->DefaultCollection();
  auto add10 = [&](TransactionAttemptContext& ctx, const std::string& id) -> base::Error {
    auto doc = ctx.Get(*coll, id);
    if (!doc.ok()) return doc.error();
    json v;
    if (base::Error err = doc->Content(&v)) return err;
    v["n"] = v["n"].get<int>() + 10;
    auto r = ctx.Replace(*doc, v);
    return r.ok() ? base::Error() : r.error();
  };
  (void)cluster->Transactions()->Run(
      [&](TransactionAttemptContext& ctx) -> base::Error {
        if (base::Error err = add10(ctx, "c1")) return err;
        return add10(ctx, "c2");
      },
      nullptr);
  ADD_FAILURE() << "the hook should have held the commit";
}

}  // namespace
}  // namespace hdsdk
