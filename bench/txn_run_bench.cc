// 2-replace transactions (two gets, two replaces, commit) run by 16
// blocking callers through Transactions::Run, against the same transactions
// driven straight through the core manager over the same agent. Each caller
// has its own two documents, so nothing conflicts. Prints both rates and
// the Run/core ratio, measured in the same run with the phases interleaved.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "hdcore/transactions_manager.h"
#include "hdsdk/bucket.h"
#include "hdsdk/cluster.h"
#include "hdsdk/collection.h"
#include "hdsdk/transaction_attempt_context.h"
#include "testing/fake_cluster.h"

#include "fake_cluster_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kCallers = 16;
constexpr auto kRound = 3s;
constexpr int kRounds = 3;

std::string Key(int caller, int which) {
  return "txn-" + std::to_string(caller) + "-" + std::to_string(which);
}

// Transactions per second of `txn` run by kCallers threads for kRound.
double Rate(const std::function<bool(int)>& txn, int64_t* failures) {
  std::atomic<int64_t> done{0}, failed{0};
  const auto until = Clock::now() + kRound;
  const auto start = Clock::now();
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      while (Clock::now() < until) {
        if (txn(t)) {
          ++done;
        } else {
          ++failed;
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  *failures += failed.load();
  return static_cast<double>(done.load()) /
         std::chrono::duration<double>(Clock::now() - start).count();
}

template <typename R, typename Start>
base::Result<R> Await(Start start) {
  std::promise<base::Result<R>> p;
  auto f = p.get_future();
  if (base::Error err = start([&p](base::Result<R> r) { p.set_value(std::move(r)); })) return err;
  return f.get();
}

base::Error AwaitError(
    const std::function<base::Error(std::function<void(const base::Error&)>)>& start) {
  std::promise<base::Error> p;
  auto f = p.get_future();
  if (base::Error err = start([&p](const base::Error& e) { p.set_value(e); })) return err;
  return f.get();
}

// The new value of a document {"n": N}.
std::string Bumped(const std::string& value) {
  json v = json::parse(value);
  v["n"] = v["n"].get<int>() + 1;
  return v.dump();
}

}  // namespace

int main() {
  hd_testing::FakeCluster fake;
  hd_testing::FakeCluster::Options o;
  o.config_json = R"({"kv": {"bucket": "default", "nodes": [{"host": "127.0.0.1"}],
      "numVBuckets": 64, "users": {"user": "pa55word"}}})";
  if (!fake.Start(o)) {
    std::fprintf(stderr, "fake cluster: %s\n", fake.error().c_str());
    return 1;
  }
  hdsdk::ClusterOptions opts = FakeClusterBenchOptions();
  opts.TransactionsConfig.DurabilityLevel = hdcore::TransactionDurabilityLevel::None;
  opts.TransactionsConfig.Timeout = 30s;
  auto cluster = hdsdk::Connect(FakeClusterBenchAddress(fake), opts);
  if (!cluster.ok()) {
    std::fprintf(stderr, "connect: %s\n", cluster.error().Message().c_str());
    return 1;
  }
  int code = 0;
  {
    auto bucket = (*cluster)->Bucket("default");
    auto coll = bucket->DefaultCollection();
    auto agent = bucket->IORouter();
    if (!agent.ok()) {
      std::fprintf(stderr, "agent: %s\n", agent.error().Message().c_str());
      return 1;
    }
    for (int t = 0; t < kCallers; ++t) {
      for (int w = 0; w < 2; ++w) (void)coll->Upsert(Key(t, w), json{{"n", 0}});
    }
    // The core side: a manager of its own with the settings Run gives its
    // manager, minus the clean-up tasks.
    hdcore::TransactionsConfig tc;
    tc.DurabilityLevel = hdcore::TransactionDurabilityLevel::None;
    tc.ExpirationTime = 30s;
    tc.KeyValueTimeout = 10s;
    tc.CleanupClientAttempts = true;
    tc.CleanupLostAttempts = false;
    tc.Internal.EnableParallelUnstaging = true;
    tc.Internal.UnstagingParallelismLimit = 1000;
    std::shared_ptr<hdcore::Agent> a = *agent;
    tc.BucketAgentProvider =
        [a](const std::string&) -> base::Result<hdcore::TransactionBucketAgent> {
      return hdcore::TransactionBucketAgent{a, ""};
    };
    auto mgr = hdcore::InitTransactions(&tc).value();

    auto core_txn = [&](int t) {
      auto txn = mgr->BeginTransaction(nullptr);
      if (!txn.ok() || (*txn)->NewAttempt()) return false;
      hdcore::Transaction& x = **txn;
      for (int w = 0; w < 2; ++w) {
        hdcore::TransactionGetOptions g;
        g.Agent = a;
        g.ScopeName = "_default";
        g.CollectionName = "_default";
        g.Key = Key(t, w);
        auto doc = Await<hdcore::TransactionGetResult>(
            [&](auto cb) { return x.Get(std::move(g), std::move(cb)); });
        if (!doc.ok()) return false;
        hdcore::TransactionReplaceOptions r;
        r.Document = *doc;
        r.Value = Bumped(doc->Value);
        auto rep = Await<hdcore::TransactionGetResult>(
            [&](auto cb) { return x.Replace(std::move(r), std::move(cb)); });
        if (!rep.ok()) return false;
      }
      return !AwaitError([&](auto cb) { return x.Commit(std::move(cb)); });
    };
    auto sdk_txn = [&](int t) {
      auto res = (*cluster)->Transactions()->Run(
          [&](hdsdk::TransactionAttemptContext& ctx) -> base::Error {
            for (int w = 0; w < 2; ++w) {
              auto doc = ctx.Get(*coll, Key(t, w));
              if (!doc.ok()) return doc.error();
              json v;
              if (base::Error err = doc->Content(&v)) return err;
              v["n"] = v["n"].get<int>() + 1;
              if (auto r = ctx.Replace(*doc, v); !r.ok()) return r.error();
            }
            return base::Error();
          },
          nullptr);
      return res.ok();
    };

    double core_sum = 0, sdk_sum = 0;
    int64_t failures = 0;
    (void)Rate(core_txn, &failures);  // warm both paths and the fake
    (void)Rate(sdk_txn, &failures);
    failures = 0;
    for (int round = 0; round < kRounds; ++round) {
      core_sum += Rate(core_txn, &failures);
      sdk_sum += Rate(sdk_txn, &failures);
    }
    const double core_rate = core_sum / kRounds, sdk_rate = sdk_sum / kRounds;
    std::printf("2-replace transactions, %d callers, %d rounds of %llds per side\n", kCallers,
                kRounds, static_cast<long long>(kRound.count()));
    std::printf("core    %8.1f txn/s\n", core_rate);
    std::printf("Run     %8.1f txn/s\n", sdk_rate);
    std::printf("Run/core ratio %.3f (target >= 0.90), failures %lld\n", sdk_rate / core_rate,
                static_cast<long long>(failures));
    if (failures != 0) code = 1;
    (void)mgr->Close();
  }
  (void)(*cluster)->Close();
  return code;
}
