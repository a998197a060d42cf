// Get and Upsert through Collection over "halden2" (the gRPC routing client,
// loopback TLS) against the fake gateway's key-value service, with 1 and 16
// blocking callers; beside each, the same call made on the bare generated
// stub of the same routing client. Prints ops/s and the callers' CPU time
// per operation (their own threads' CPU clocks, so the in-process fake's
// work is not counted) and the SDK/stub ratio of both, measured in the same
// run and interleaved. Target: client CPU per operation at most 2x the
// stub's.
#include <grpcpp/grpcpp.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "gateway_connection.h"
#include "halden/kv/v1/kv.grpc.pb.h"
#include "hdsdk/bucket.h"
#include "hdsdk/ps_connection_manager.h"
#include "testing/fake_kv_service.h"
#include "testing/tls_material.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace kv = halden::kv::v1;

constexpr int kKeys = 64;
constexpr auto kRound = 2s;
constexpr int kRounds = 3;

std::string Key(int i) { return "bench-" + std::to_string(i % kKeys); }

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Measure {
  double ops_per_sec = 0;
  double cpu_us_per_op = 0;
  int64_t failures = 0;
};

// `callers` threads run `op` for kRound; a false return is a failure.
Measure Run(int callers, const std::function<bool(int)>& op) {
  std::atomic<int64_t> done{0}, failed{0};
  std::atomic<int64_t> cpu_ns{0};
  const auto until = Clock::now() + kRound;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&, t] {
      const double cpu0 = ThreadCpuSeconds();
      for (int i = t; Clock::now() < until; i += callers) {
        if (op(i)) {
          ++done;
        } else {
          ++failed;
        }
      }
      cpu_ns += static_cast<int64_t>((ThreadCpuSeconds() - cpu0) * 1e9);
    });
  }
  for (auto& th : threads) th.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  Measure m;
  m.ops_per_sec = static_cast<double>(done.load()) / secs;
  m.cpu_us_per_op =
      done.load() > 0 ? static_cast<double>(cpu_ns.load()) / 1e3 / static_cast<double>(done.load())
                      : 0;
  m.failures = failed.load();
  return m;
}

}  // namespace

int main() {
  hd_testing::TLSMaterial tls;
  if (!tls.ok()) {
    std::fprintf(stderr, "tls material: %s\n", tls.error().c_str());
    return 1;
  }
  hd_testing::FakeGateway gateway(&tls);
  hd_testing::FakeKvService service(gateway);
  const nlohmann::json doc = {{"name", "bench"}, {"n", 42}, {"tags", {"a", "b", "c"}}};
  for (int i = 0; i < kKeys; ++i) {
    hd_testing::FakeDocument d;
    d.content = doc.dump();
    d.flags = 0x02000000;
    service.Put(hd_testing::FakeKvService::Path("default", "_default", "_default", Key(i)), d);
  }

  hdsdk::TimeoutsConfig timeouts;
  timeouts.KVTimeout = 2500ms;
  timeouts.KVDurableTimeout = 10s;
  timeouts.QueryTimeout = 75s;
  GatewayConnection conn = ConnectToGateway(gateway.address(), tls, timeouts);
  if (!conn.mgr) return 1;
  auto mgr = conn.mgr;
  auto routing = conn.routing;
  hdsdk::CollectionSettings settings;
  settings.timeouts = std::make_shared<const hdsdk::TimeoutsConfig>(timeouts);
  settings.transcoder = std::make_shared<const hdsdk::JSONTranscoder>();
  settings.retryStrategyWrapper =
      std::make_shared<hdsdk::CoreRetryStrategyWrapper>(hdsdk::NewBestEffortRetryStrategy());
  hdsdk::CompressionConfig no_compression;
  no_compression.Disabled = true;
  settings.compressor = hdsdk::Compressor::FromConfig(no_compression);
  auto bucket = std::make_unique<hdsdk::Bucket>("default", mgr, base::Error(), settings);
  auto coll = bucket->DefaultCollection();
  std::shared_ptr<kv::KvService::StubInterface> stub = routing->KvV1();
  const std::string body = doc.dump();

  const std::function<bool(int)> sdk_get = [&](int i) { return coll->Get(Key(i)).ok(); };
  const std::function<bool(int)> sdk_upsert = [&](int i) { return coll->Upsert(Key(i), doc).ok(); };
  const std::function<bool(int)> stub_get = [&](int i) {
    kv::GetRequest req;
    req.set_bucket_name("default");
    req.set_scope_name("_default");
    req.set_collection_name("_default");
    req.set_key(Key(i));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 2500ms);
    kv::GetResponse resp;
    return stub->Get(&ctx, req, &resp).ok();
  };
  const std::function<bool(int)> stub_upsert = [&](int i) {
    kv::UpsertRequest req;
    req.set_bucket_name("default");
    req.set_scope_name("_default");
    req.set_collection_name("_default");
    req.set_key(Key(i));
    req.set_content_uncompressed(body);
    req.set_content_flags(0x02000000);
    req.set_expiry_secs(0);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 2500ms);
    kv::UpsertResponse resp;
    return stub->Upsert(&ctx, req, &resp).ok();
  };

  struct Pair {
    const char* name;
    const std::function<bool(int)>* sdk;
    const std::function<bool(int)>* bare;
  } pairs[] = {{"Get", &sdk_get, &stub_get}, {"Upsert", &sdk_upsert, &stub_upsert}};
  std::printf("%-7s %7s %12s %12s %10s %10s %8s %8s\n", "op", "callers", "sdk ops/s", "stub ops/s",
              "sdk us/op", "stub us/op", "ops x", "cpu x");
  int64_t failures = 0;
  for (int callers : {1, 16}) {
    for (const Pair& p : pairs) {
      Measure sdk, bare;
      for (int r = 0; r < kRounds; ++r) {
        Measure s = Run(callers, *p.sdk);
        Measure b = Run(callers, *p.bare);
        sdk.ops_per_sec += s.ops_per_sec / kRounds;
        sdk.cpu_us_per_op += s.cpu_us_per_op / kRounds;
        bare.ops_per_sec += b.ops_per_sec / kRounds;
        bare.cpu_us_per_op += b.cpu_us_per_op / kRounds;
        failures += s.failures + b.failures;
      }
      std::printf("%-7s %7d %12.0f %12.0f %10.1f %10.1f %8.2f %8.2f\n", p.name, callers,
                  sdk.ops_per_sec, bare.ops_per_sec, sdk.cpu_us_per_op, bare.cpu_us_per_op,
                  sdk.ops_per_sec / bare.ops_per_sec, sdk.cpu_us_per_op / bare.cpu_us_per_op);
    }
  }
  std::printf("failures: %lld\n", static_cast<long long>(failures));
  coll.reset();
  bucket.reset();
  (void)mgr->close();
  return failures == 0 ? 0 : 1;
}
