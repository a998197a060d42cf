// Commits against the raw KV requests they are made of, over one agent and
// the fake cluster (a Python process, so the figures bound the client from
// below):
//  - the commit of 1000 staged replaces, unstaged in parallel on the server
//    (1000 in flight), against 1000 raw MutateIns in flight;
//  - whole 2-document transactions (two gets, two staged replaces, commit)
//    against the same nine requests sent directly, one after another.
// Prints each rate and its ratio to the raw rate of the same run.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "hdcore/agent.h"
#include "hdcore/memd/codes.h"
#include "hdcore/transactions_manager.h"
#include "testing/fake_cluster.h"

namespace {

using namespace hdcore;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kDocs = 1000;
constexpr int kRounds = 3;
constexpr auto kPairPhase = 3s;

class BenchAuth : public AuthProvider {
 public:
  base::Result<std::vector<UserPassPair>> Credentials(const AuthCredsRequest&) override {
    return std::vector<UserPassPair>{{"user", "pa55word"}};
  }
  bool SupportsNonTLS() override { return true; }
  bool SupportsTLS() override { return true; }
};

std::string Key(int i) { return "doc-" + std::to_string(i); }
const std::string kBody = R"({"n":0,"pad":"................................................"})";

template <typename R>
R Await(const std::function<void(std::function<void(R)>)>& fn) {
  std::promise<R> p;
  auto f = p.get_future();
  fn([&](R r) { p.set_value(std::move(r)); });
  return f.get();
}

bool Fail(const char* what, const base::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.Message().c_str());
  return false;
}

// One request at a time: true when it succeeded.
bool Mutate(Agent& agent, MutateInOptions m) {
  m.Deadline = Clock::now() + 10s;
  return !Await<base::Error>([&](auto cb) {
    auto op = agent.MutateIn(m, [cb](const MutateInResult*, const base::Error& e) { cb(e); });
    if (!op.ok()) cb(op.error());
  });
}

bool Lookup(Agent& agent, const std::string& key) {
  LookupInOptions l;
  l.Key = memd::Bytes(key);
  l.Flags = kSubdocDocFlagAccessDeleted;
  l.Ops = {makeSubDocOp(memd::CmdSubDocGet, kSubdocFlagXattrPath, "$document"),
           makeSubDocOp(memd::CmdSubDocGet, kSubdocFlagXattrPath, "txn"),
           makeSubDocOp(memd::CmdGet, 0, "")};
  l.Deadline = Clock::now() + 10s;
  return !Await<base::Error>([&](auto cb) {
    auto op = agent.LookupIn(l, [cb](const LookupInResult*, const base::Error& e) { cb(e); });
    if (!op.ok()) cb(op.error());
  });
}

MutateInOptions XattrWrite(const std::string& key, const std::string& path) {
  MutateInOptions m;
  m.Key = memd::Bytes(key);
  m.Ops = {makeSubDocOp(memd::CmdSubDocDictSet, kSubdocFlagXattrPath | kSubdocFlagMkDirP, path,
                        R"("x")")};
  return m;
}

}  // namespace

int main() {
  hd_testing::FakeCluster cluster;
  hd_testing::FakeCluster::Options o;
  o.config_json = R"({"kv": {"bucket": "default", "nodes": [{"host": "127.0.0.1"}],
      "numVBuckets": 64, "users": {"user": "pa55word"}}})";
  if (!cluster.Start(o)) {
    std::fprintf(stderr, "fake cluster: %s\n", cluster.error().c_str());
    return 1;
  }
  AgentConfig cfg;
  cfg.BucketName = "default";
  cfg.SeedConfig.MemdAddrs = {"127.0.0.1:" + std::to_string(cluster.kv_ports()[0])};
  cfg.SecurityConfig.Auth = std::make_shared<BenchAuth>();
  cfg.SecurityConfig.AuthMechanisms = {"PLAIN"};
  auto made = Agent::New(cfg);
  if (!made.ok()) return Fail("agent", made.error()) ? 0 : 1;
  auto agent = *made;
  TransactionsConfig tc;
  tc.DurabilityLevel = TransactionDurabilityLevel::None;
  tc.ExpirationTime = 60s;
  tc.Internal.EnableParallelUnstaging = true;
  tc.Internal.UnstagingParallelismLimit = kDocs;
  tc.BucketAgentProvider = [agent](const std::string&) -> base::Result<TransactionBucketAgent> {
    return TransactionBucketAgent{agent, ""};
  };
  auto mgr = InitTransactions(&tc).value();
  for (int i = 0; i < kDocs; ++i) {
    SetOptions s;
    s.Key = memd::Bytes(Key(i));
    s.Value = memd::Bytes(kBody);
    s.Flags = 0x02000000;
    auto err = Await<base::Error>([&](auto cb) {
      auto op = agent->Set(s, [cb](const StoreResult*, const base::Error& e) { cb(e); });
      if (!op.ok()) cb(op.error());
    });
    if (err) return Fail("seed", err) ? 0 : 1;
  }

  int errors = 0;
  // Raw: kDocs MutateIns at once, timed until the last reply.
  Clock::duration raw_time{0};
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> left{kDocs};
    std::promise<void> all;
    const auto t0 = Clock::now();
    for (int i = 0; i < kDocs; ++i) {
      auto m = XattrWrite(Key(i), "bench.raw");
      m.Deadline = Clock::now() + 30s;
      auto done = [&](const MutateInResult*, const base::Error& e) {
        if (e) ++errors;
        if (--left == 0) all.set_value();
      };
      auto op = agent->MutateIn(m, done);
      if (!op.ok()) done(nullptr, op.error());
    }
    all.get_future().wait();
    raw_time += Clock::now() - t0;
  }
  const double raw_parallel = kRounds * kDocs / std::chrono::duration<double>(raw_time).count();

  // Transactional: stage kDocs replaces (untimed, 100 at a time), then time
  // the commit.
  Clock::duration commit_time{0};
  for (int round = 0; round < kRounds; ++round) {
    auto txn = mgr->BeginTransaction(nullptr).value();
    (void)txn->NewAttempt();
    for (int first = 0; first < kDocs; first += 100) {
      std::vector<std::promise<bool>> staged(100);
      for (int i = first; i < first + 100; ++i) {
        TransactionGetOptions g;
        g.Agent = agent;
        g.Key = Key(i);
        (void)txn->Get(g, [&, i, first](base::Result<TransactionGetResult> r) {
          if (!r.ok()) return staged[i - first].set_value(false);
          TransactionReplaceOptions rep{*r, kBody, 0};
          auto err = txn->Replace(rep, [&, i, first](base::Result<TransactionGetResult> res) {
            staged[i - first].set_value(res.ok());
          });
          if (err) staged[i - first].set_value(false);
        });
      }
      for (auto& p : staged) {
        if (!p.get_future().get()) ++errors;
      }
    }
    const auto t0 = Clock::now();
    auto err = Await<base::Error>([&](auto cb) {
      auto e = txn->Commit([cb](const base::Error& ce) { cb(ce); });
      if (e) cb(e);
    });
    commit_time += Clock::now() - t0;
    if (err) {
      Fail("commit", err);
      ++errors;
    }
  }
  const double unstaged = kRounds * kDocs / std::chrono::duration<double>(commit_time).count();
  std::printf("raw MutateIn, %d in flight   %10.0f docs/s\n", kDocs, raw_parallel);
  std::printf("parallel unstaging commit    %10.0f docs/s  ratio %.2f of raw\n", unstaged,
              unstaged / raw_parallel);
  std::fflush(stdout);

  // Raw: the nine requests of a 2-document transaction, one after another.
  const std::string atr = "_txn:atr-bench";
  auto raw_pair = [&](int n) {
    const std::string a = Key(2 * (n % 50)), b = Key(2 * (n % 50) + 1);
    bool ok = Lookup(*agent, a) && Lookup(*agent, b);
    for (const auto& [key, path] :
         std::vector<std::pair<std::string, std::string>>{{atr, "attempts.x.st"},
                                                          {a, "txn"},
                                                          {b, "txn"},
                                                          {atr, "attempts.x.st"},
                                                          {a, "txn"},
                                                          {b, "txn"},
                                                          {atr, "attempts.x.st"}}) {
      if (!ok) break;
      auto m = XattrWrite(key, path);
      m.Flags = kSubdocDocFlagMkDoc;
      ok = Mutate(*agent, m);
    }
    return ok;
  };
  auto txn_pair = [&](int n) {
    const std::string keys[] = {Key(2 * (n % 50)), Key(2 * (n % 50) + 1)};
    auto txn = mgr->BeginTransaction(nullptr).value();
    (void)txn->NewAttempt();
    for (const auto& k : keys) {
      TransactionGetOptions g;
      g.Agent = agent;
      g.Key = k;
      auto doc = Await<base::Result<TransactionGetResult>>([&](auto cb) {
        if (auto e = txn->Get(g, cb)) cb(e);
      });
      if (!doc.ok()) return Fail("pair get", doc.error());
      TransactionReplaceOptions rep{*doc, kBody, 0};
      auto res = Await<base::Result<TransactionGetResult>>([&](auto cb) {
        if (auto e = txn->Replace(rep, cb)) cb(e);
      });
      if (!res.ok()) return Fail("pair replace", res.error());
    }
    auto err = Await<base::Error>([&](auto cb) {
      if (auto e = txn->Commit([cb](const base::Error& ce) { cb(ce); })) cb(e);
    });
    return err ? Fail("pair commit", err) : true;
  };
  auto rate = [&](const std::function<bool(int)>& one) {
    int n = 0;
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < kPairPhase) {
      if (!one(n++)) ++errors;
    }
    return n / std::chrono::duration<double>(Clock::now() - t0).count();
  };
  const double raw_pairs = rate(raw_pair);
  const double txn_pairs = rate(txn_pair);
  std::printf("raw 9-request sequences      %10.0f /s\n", raw_pairs);
  std::printf("2-document transactions      %10.0f /s  ratio %.2f of raw\n", txn_pairs,
              txn_pairs / raw_pairs);
  std::printf("errors                       %10d\n", errors);
  (void)mgr->Close();
  (void)agent->Close();
  return errors == 0 ? 0 : 1;
}
