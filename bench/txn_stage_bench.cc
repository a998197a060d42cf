// Transactional gets and staged replaces against the raw sub-document
// commands they are made of, 16 operations in flight, over one agent and
// the fake cluster (a Python process, so the figures bound the client from
// below). Prints each rate and its ratio to the raw rate of the same run.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

constexpr int kDepth = 16;
constexpr auto kPhase = 3s;

class BenchAuth : public AuthProvider {
 public:
  base::Result<std::vector<UserPassPair>> Credentials(const AuthCredsRequest&) override {
    return std::vector<UserPassPair>{{"user", "pa55word"}};
  }
  bool SupportsNonTLS() override { return true; }
  bool SupportsTLS() override { return true; }
};

std::string Key(int i) { return "doc-" + std::to_string(i); }

// Runs batches of kDepth operations for about kPhase; `batch` starts them
// (each calls done exactly once) and may prepare untimed work first through
// `prepare`. Returns operations per second of the timed part.
double Measure(const std::function<void(int)>& prepare,
               const std::function<void(int, std::function<void(bool)>)>& start, int* errors) {
  Clock::duration timed{0};
  int64_t ops = 0;
  int round = 0;
  while (timed < kPhase) {
    prepare(round);
    std::atomic<int> left{kDepth};
    std::promise<void> all;
    auto fut = all.get_future();
    const auto t0 = Clock::now();
    for (int i = 0; i < kDepth; ++i) {
      start(i, [&](bool ok) {
        if (!ok) ++*errors;
        if (--left == 0) all.set_value();
      });
    }
    fut.wait();
    timed += Clock::now() - t0;
    ops += kDepth;
    ++round;
  }
  return static_cast<double>(ops) / std::chrono::duration<double>(timed).count();
}

template <typename R>
R Await(const std::function<void(std::function<void(R)>)>& fn) {
  std::promise<R> p;
  auto f = p.get_future();
  fn([&](R r) { p.set_value(std::move(r)); });
  return f.get();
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
  if (!made.ok()) {
    std::fprintf(stderr, "agent: %s\n", made.error().Message().c_str());
    return 1;
  }
  auto agent = *made;
  TransactionsConfig tc;
  tc.DurabilityLevel = TransactionDurabilityLevel::None;
  tc.BucketAgentProvider = [agent](const std::string&) -> base::Result<TransactionBucketAgent> {
    return TransactionBucketAgent{agent, ""};
  };
  auto mgr = InitTransactions(&tc).value();

  for (int i = 0; i < kDepth; ++i) {
    SetOptions s;
    s.Key = memd::Bytes(Key(i));
    s.Value = memd::Bytes(R"({"n":0,"pad":"................................................"})");
    s.Flags = 0x02000000;
    auto err = Await<base::Error>([&](auto cb) {
      auto op = agent->Set(s, [cb](const StoreResult*, const base::Error& e) { cb(e); });
      if (!op.ok()) cb(op.error());
    });
    if (err) {
      std::fprintf(stderr, "seed: %s\n", err.Message().c_str());
      return 1;
    }
  }

  int errors = 0;
  auto no_prep = [](int) {};
  const double raw_lookup = Measure(
      no_prep,
      [&](int i, std::function<void(bool)> done) {
        LookupInOptions l;
        l.Key = memd::Bytes(Key(i));
        l.Flags = kSubdocDocFlagAccessDeleted;
        l.Ops = {makeSubDocOp(memd::CmdSubDocGet, kSubdocFlagXattrPath, "$document"),
                 makeSubDocOp(memd::CmdSubDocGet, kSubdocFlagXattrPath, "txn"),
                 makeSubDocOp(memd::CmdGet, 0, ""),
                 makeSubDocOp(memd::CmdSubDocGet, kSubdocFlagXattrPath | kSubdocFlagBinaryXattr,
                              "txn.op.bin")};
        l.Deadline = Clock::now() + 10s;
        auto op =
            agent->LookupIn(l, [done](const LookupInResult*, const base::Error& e) { done(!e); });
        if (!op.ok()) done(false);
      },
      &errors);

  std::shared_ptr<Transaction> txn;
  auto new_txn = [&](int) {
    txn = mgr->BeginTransaction(nullptr).value();
    (void)txn->NewAttempt();
  };
  const double txn_get = Measure(
      new_txn,
      [&](int i, std::function<void(bool)> done) {
        TransactionGetOptions g;
        g.Agent = agent;
        g.Key = Key(i);
        auto err = txn->Get(g, [done](base::Result<TransactionGetResult> r) { done(r.ok()); });
        if (err) done(false);
      },
      &errors);

  std::printf("raw LookupIn %.0f ops/s, transactional get %.0f ops/s\n", raw_lookup, txn_get);
  std::fflush(stdout);
  const std::string staged = R"({"n":1,"pad":"................................................"})";
  const double raw_mutate = Measure(
      no_prep,
      [&](int i, std::function<void(bool)> done) {
        MutateInOptions m;
        m.Key = memd::Bytes(Key(i));
        m.Flags = kSubdocDocFlagAccessDeleted;
        m.Ops = replaceWriteSet(R"({"id":{},"atr":{},"op":{"type":"replace","stgd":)" + staged +
                                    R"(},"aux":{},"restore":{"exptime":0}})",
                                std::nullopt);
        m.Deadline = Clock::now() + 10s;
        auto op =
            agent->MutateIn(m, [done](const MutateInResult*, const base::Error& e) { done(!e); });
        if (!op.ok()) done(false);
      },
      &errors);

  // Each round: a fresh attempt reads the documents (untimed), the timed
  // part stages their replaces; the attempt is then rolled back (untimed),
  // which strips the stagings and drops its ATR entry, so the next round
  // meets neither foreign metadata nor an ATR grown by every round.
  std::vector<TransactionGetResult> docs(kDepth);
  // The raw writes above left stagings of no attempt behind.
  for (int i = 0; i < kDepth; ++i) {
    MutateInOptions m;
    m.Key = memd::Bytes(Key(i));
    m.Flags = kSubdocDocFlagAccessDeleted;
    m.Ops = {makeSubDocOp(memd::CmdSubDocDelete, kSubdocFlagXattrPath, "txn")};
    Await<bool>([&](auto cb) {
      auto op = agent->MutateIn(m, [cb](const MutateInResult*, const base::Error&) { cb(true); });
      if (!op.ok()) cb(false);
    });
  }
  auto roll_back = [&] {
    if (!txn) return;
    const auto err = Await<base::Error>([&](auto cb) {
      if (auto e = txn->Rollback(cb)) cb(e);
    });
    if (err) {
      std::fprintf(stderr, "rollback: %s\n", err.Message().c_str());
      std::exit(1);
    }
  };
  txn.reset();
  auto read_round = [&](int round) {
    roll_back();
    new_txn(round);
    for (int i = 0; i < kDepth; ++i) {
      TransactionGetOptions g;
      g.Agent = agent;
      g.Key = Key(i);
      docs[static_cast<size_t>(i)] = Await<TransactionGetResult>([&](auto cb) {
        (void)txn->Get(g, [cb](base::Result<TransactionGetResult> r) {
          if (!r.ok()) {
            std::fprintf(stderr, "read: %s\n", r.error().Message().c_str());
            std::exit(1);
          }
          cb(*r);
        });
      });
    }
  };
  const double txn_replace = Measure(
      read_round,
      [&](int i, std::function<void(bool)> done) {
        TransactionReplaceOptions r{docs[static_cast<size_t>(i)], staged, 0};
        auto err =
            txn->Replace(r, [done](base::Result<TransactionGetResult> res) { done(res.ok()); });
        if (err) done(false);
      },
      &errors);

  std::printf("raw LookupIn        %10.0f ops/s\n", raw_lookup);
  std::printf("transactional get   %10.0f ops/s  ratio %.2f of raw LookupIn\n", txn_get,
              txn_get / raw_lookup);
  std::printf("raw MutateIn        %10.0f ops/s\n", raw_mutate);
  std::printf("staged replace      %10.0f ops/s  ratio %.2f of raw MutateIn\n", txn_replace,
              txn_replace / raw_mutate);
  std::printf("errors              %10d\n", errors);
  (void)mgr->Close();
  (void)agent->Close();
  return errors == 0 ? 0 : 1;
}
