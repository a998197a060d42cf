// Get, Upsert and a 3-path LookupIn through Collection, 16 blocking callers,
// against the fake cluster; beside each, the same command sent straight to
// the core agent under the collection (one blocking call per caller too).
// Prints each rate and the Collection/core ratio, measured in the same run
// and interleaved so that drift of the fake's speed hits both sides.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "hdsdk/bucket.h"
#include "hdsdk/cluster.h"
#include "hdsdk/collection.h"
#include "testing/fake_cluster.h"

#include "fake_cluster_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kCallers = 16;
constexpr int kKeys = 64;
constexpr auto kRound = 2s;
constexpr int kRounds = 3;

std::string Key(int i) { return "bench-" + std::to_string(i % kKeys); }

// Operations per second of `op` run by kCallers threads for kRound; `op`
// returns false on failure, which counts as no operation.
double Rate(const std::function<bool(int)>& op, int64_t* failures) {
  std::atomic<int64_t> done{0};
  std::atomic<int64_t> failed{0};
  const auto until = Clock::now() + kRound;
  std::vector<std::thread> callers;
  const auto start = Clock::now();
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      for (int i = t; Clock::now() < until; i += kCallers) {
        if (op(i)) {
          ++done;
        } else {
          ++failed;
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  *failures += failed.load();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(done.load()) / secs;
}

// One blocking core command: dispatch, then wait for its callback.
template <typename Dispatch>
bool CoreCall(Dispatch dispatch) {
  auto done = std::make_shared<base::Channel<bool>>(1);
  auto op = dispatch([done](const auto*, const base::Error& err) { done->TrySend(!err); });
  if (!op.ok()) return false;
  return done->Recv().value_or(false);
}

}  // namespace

int main(int argc, char** argv) {
  // "--bare": no meter and no threshold tracer, to see what they cost.
  const bool bare = argc > 1 && std::string(argv[1]) == "--bare";
  hd_testing::FakeCluster fake;
  hd_testing::FakeCluster::Options o;
  o.config_json = R"({"kv": {"bucket": "default", "nodes": [{"host": "127.0.0.1"},
      {"host": "127.0.0.1"}, {"host": "127.0.0.1"}], "numVBuckets": 64,
      "users": {"user": "pa55word"}}})";
  if (!fake.Start(o)) {
    std::fprintf(stderr, "fake cluster: %s\n", fake.error().c_str());
    return 1;
  }
  hdsdk::ClusterOptions opts = FakeClusterBenchOptions();
  if (bare) opts.Meter = std::make_shared<hdsdk::NoopMeter>();
  auto cluster = hdsdk::Connect(FakeClusterBenchAddress(fake), opts);
  if (!cluster.ok()) {
    std::fprintf(stderr, "connect: %s\n", cluster.error().Message().c_str());
    return 1;
  }
  {
    auto bucket = (*cluster)->Bucket("default");
    auto coll = bucket->DefaultCollection();
    auto agent = bucket->IORouter();
    if (!agent.ok()) {
      std::fprintf(stderr, "agent: %s\n", agent.error().Message().c_str());
      return 1;
    }
    const nlohmann::json doc = {{"name", std::string(64, 'n')}, {"age", 36}, {"tags", {"a", "b"}}};
    const std::string raw = doc.dump();
    for (int i = 0; i < kKeys; ++i) (void)coll->Upsert(Key(i), doc);

    const auto deadline = [] { return Clock::now() + 10s; };
    auto core_get = [&](int i) {
      return CoreCall([&](auto cb) {
        hdcore::GetOptions g;
        g.Key = hdcore::memd::Bytes(Key(i));
        g.Deadline = deadline();
        return (*agent)->Get(g, cb);
      });
    };
    auto core_set = [&](int i) {
      return CoreCall([&](auto cb) {
        hdcore::SetOptions s;
        s.Key = hdcore::memd::Bytes(Key(i));
        s.Value = hdcore::memd::Bytes(raw);
        s.Flags = hdsdk::kJSONFormatFlags;
        s.Deadline = deadline();
        return (*agent)->Set(s, cb);
      });
    };
    auto core_lookup = [&](int i) {
      return CoreCall([&](auto cb) {
        hdcore::LookupInOptions l;
        l.Key = hdcore::memd::Bytes(Key(i));
        l.Ops = {{hdsdk::kSubdocOpGet, 0, "name", {}},
                 {hdsdk::kSubdocOpGet, 0, "age", {}},
                 {hdsdk::kSubdocOpExists, 0, "tags", {}}};
        l.Deadline = deadline();
        return (*agent)->LookupIn(l, cb);
      });
    };
    const std::vector<hdsdk::LookupInSpec> specs = {hdsdk::GetSpec("name"), hdsdk::GetSpec("age"),
                                                    hdsdk::ExistsSpec("tags")};
    auto sdk_get = [&](int i) { return coll->Get(Key(i)).ok(); };
    auto sdk_upsert = [&](int i) { return coll->Upsert(Key(i), doc).ok(); };
    auto sdk_lookup = [&](int i) { return coll->LookupIn(Key(i), specs).ok(); };

    struct Pair {
      const char* name;
      std::function<bool(int)> core;
      std::function<bool(int)> sdk;
      double core_rate = 0;
      double sdk_rate = 0;
    };
    std::vector<Pair> pairs = {{"Get", core_get, sdk_get},
                               {"Upsert (core Set)", core_set, sdk_upsert},
                               {"LookupIn 3 paths", core_lookup, sdk_lookup}};
    int64_t failures = 0;
    (void)Rate(core_get, &failures);  // warm-up
    for (int round = 0; round < kRounds; ++round) {
      for (auto& p : pairs) {
        p.core_rate += Rate(p.core, &failures) / kRounds;
        p.sdk_rate += Rate(p.sdk, &failures) / kRounds;
      }
    }
    std::printf("%d callers, %d rounds of %lld ms each side\n", kCallers, kRounds,
                static_cast<long long>(std::chrono::milliseconds(kRound).count()));
    std::printf("%-20s %14s %14s %8s\n", "operation", "core ops/s", "Collection ops/s", "ratio");
    for (const auto& p : pairs) {
      std::printf("%-20s %14.0f %14.0f %7.1f%%\n", p.name, p.core_rate, p.sdk_rate,
                  100.0 * p.sdk_rate / p.core_rate);
    }
    std::printf("LookupIn vs core Get: %.1f%%\n", 100.0 * pairs[2].sdk_rate / pairs[0].core_rate);
    std::printf("failed operations: %lld\n", static_cast<long long>(failures));
  }
  (void)(*cluster)->Close();
  return 0;
}
