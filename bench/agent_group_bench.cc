// Pipelined GETs and SETs through an AgentGroup's bucket agent over loopback,
// with 1 and 16 concurrent callers, against the three-node fake cluster.
// Each caller keeps kDepth operations in flight; the fake cluster is a
// Python process, so the figures bound the client from below.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "hdcore/agent_group.h"
#include "testing/fake_cluster.h"

namespace {

using namespace hdcore;
using namespace std::chrono_literals;

constexpr int kDepth = 16;
constexpr int kKeys = 64;

class BenchAuth : public AuthProvider {
 public:
  base::Result<std::vector<UserPassPair>> Credentials(const AuthCredsRequest&) override {
    return std::vector<UserPassPair>{{"user", "pa55word"}};
  }
  bool SupportsNonTLS() override { return true; }
  bool SupportsTLS() override { return true; }
};

// One cluster and one group for the whole run; main closes them before it
// returns, since a group must not be closed from static destruction.
struct Env {
  hd_testing::FakeCluster cluster;
  std::unique_ptr<AgentGroup> group;
  std::shared_ptr<Agent> agent;
  std::string error;

  Env() {
    hd_testing::FakeCluster::Options o;
    o.config_json = R"({"kv": {"bucket": "default", "nodes": [{"host": "127.0.0.1"},
        {"host": "127.0.0.2"}, {"host": "127.0.0.3"}], "numVBuckets": 64,
        "users": {"user": "pa55word"}}})";
    if (!cluster.Start(o)) {
      error = cluster.error();
      return;
    }
    AgentGroupConfig cfg;
    cfg.AgentConfig.BucketName = "default";
    cfg.AgentConfig.SeedConfig.MemdAddrs = {"127.0.0.1:" + std::to_string(cluster.kv_ports()[0])};
    cfg.AgentConfig.SecurityConfig.Auth = std::make_shared<BenchAuth>();
    cfg.AgentConfig.SecurityConfig.AuthMechanisms = {"SCRAM-SHA256"};
    cfg.AgentConfig.KVConfig.MaxQueueSize = 4096;
    auto made = AgentGroup::New(std::move(cfg));
    if (!made.ok()) {
      error = made.error().Message();
      return;
    }
    group = std::move(made).value();
    agent = group->GetAgent("default");
  }
  ~Env() {
    if (group) (void)group->Close();
  }
};

std::unique_ptr<Env>& EnvSlot() {
  static std::unique_ptr<Env> env;
  return env;
}

Env& GetEnv() {
  if (!EnvSlot()) EnvSlot() = std::make_unique<Env>();
  return *EnvSlot();
}

// Counts the completions of one batch.
class Batch {
 public:
  void Done(const base::Error& err) {
    std::lock_guard<std::mutex> lock(mu_);
    if (err) errors_++;
    if (++done_ == kDepth) cv_.notify_all();
  }
  int Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return done_ == kDepth; });
    return errors_;
  }

 private:
  std::mutex mu_;  // guards done_, errors_
  std::condition_variable cv_;
  int done_ = 0;
  int errors_ = 0;
};

std::string Key(int i) { return "bench-" + std::to_string(i % kKeys); }

void Run(benchmark::State& state, bool set) {
  Env& env = GetEnv();
  if (!env.agent) {
    state.SkipWithError(env.error.c_str());
    return;
  }
  const std::string value(128, 'v');
  int64_t errors = 0;
  int next = static_cast<int>(state.thread_index()) * kDepth;
  for (auto _ : state) {
    Batch batch;
    for (int i = 0; i < kDepth; ++i) {
      const std::string key = Key(next++);
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      base::Result<std::shared_ptr<PendingOp>> op = std::shared_ptr<PendingOp>();
      if (set) {
        SetOptions opts;
        opts.Key = memd::Bytes(key);
        opts.Value = memd::Bytes(value);
        opts.Deadline = deadline;
        op = env.agent->Set(opts,
                            [&](const StoreResult*, const base::Error& err) { batch.Done(err); });
      } else {
        GetOptions opts;
        opts.Key = memd::Bytes(key);
        opts.Deadline = deadline;
        op = env.agent->Get(opts,
                            [&](const GetResult*, const base::Error& err) { batch.Done(err); });
      }
      if (!op.ok()) batch.Done(op.error());
    }
    errors += batch.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kDepth);
  state.counters["errors"] = static_cast<double>(errors);
}

void BM_AgentGroupSet(benchmark::State& state) { Run(state, true); }
// Runs after the SETs, so every key is there.
void BM_AgentGroupGet(benchmark::State& state) { Run(state, false); }

BENCHMARK(BM_AgentGroupSet)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_AgentGroupGet)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  EnvSlot().reset();
  return 0;
}
