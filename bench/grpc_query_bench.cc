// A million small rows of one SQL++ statement through QueryResult over
// "halden2" (the gRPC routing client, loopback TLS) from the fake gateway's
// query service, beside the same stream read on the bare generated stub of
// the same routing client. Prints rows/s of both and their ratio, measured
// in the same run and interleaved round by round (medians over the rounds),
// and the process CPU time per row of each (the gateway's threads included:
// it serves both alike). Both sides sum every row's bytes and must agree. Target: the SDK at least
// 70% of the stub's rows/s. "grpc_query_bench sdk|stub|both [ROUNDS]" runs one side only, or ROUNDS
// rounds, for a profiler.
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gateway_connection.h"
#include "halden/query/v1/query.grpc.pb.h"
#include "hdsdk/ps_connection_manager.h"
#include "hdsdk/query.h"
#include "testing/fake_gateway.h"
#include "testing/tls_material.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace q = halden::query::v1;

constexpr int kMessages = 1000;
constexpr int kRowsPerMessage = 1000;
constexpr int kDefaultRounds = 5;

struct Tally {
  int64_t rows = 0;
  uint64_t sum = 0;  // of every byte of every row
  void Add(const std::string& row) {
    ++rows;
    for (unsigned char c : row) sum += c;
  }
};

double ProcessCPUSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const bool run_sdk = argc < 2 || std::strcmp(argv[1], "stub") != 0;
  const bool run_stub = argc < 2 || std::strcmp(argv[1], "sdk") != 0;
  const int rounds = argc < 3 ? kDefaultRounds : std::max(1, std::atoi(argv[2]));
  hd_testing::TLSMaterial tls;
  if (!tls.ok()) {
    std::fprintf(stderr, "tls material: %s\n", tls.error().c_str());
    return 1;
  }
  hd_testing::FakeGateway gateway(&tls);
  hd_testing::GatewayReply stream;
  for (int m = 0; m < kMessages; ++m) {
    q::QueryResponse msg;
    for (int r = 0; r < kRowsPerMessage; ++r) msg.add_rows("{\"n\":" + std::to_string(r) + "}");
    if (m == kMessages - 1) {
      msg.mutable_meta_data()->set_status(q::QueryResponse::MetaData::STATUS_SUCCESS);
    }
    stream.messages.push_back(msg.SerializeAsString());
  }
  gateway.SetDefault("/halden.query.v1.QueryService/Query", stream);

  hdsdk::TimeoutsConfig timeouts;
  timeouts.QueryTimeout = 75s;
  GatewayConnection conn = ConnectToGateway(gateway.address(), tls, timeouts);
  if (!conn.mgr) return 1;
  auto mgr = conn.mgr;
  auto routing = conn.routing;
  auto provider = mgr->getQueryProvider();
  if (!provider.ok()) {
    std::fprintf(stderr, "query provider: %s\n", provider.error().Message().c_str());
    return 1;
  }
  std::shared_ptr<q::QueryService::StubInterface> stub = routing->QueryV1();

  // Each returns the rows read and their bytes' sum; no rows on failure.
  auto sdk = [&]() -> Tally {
    auto r = (*provider)->Query("SELECT n FROM t", nullptr, hdsdk::QueryOptions{});
    if (!r.ok()) return Tally{};
    Tally t;
    std::string row;
    while ((*r)->Next()) {
      if ((*r)->Row(&row)) return Tally{};
      t.Add(row);
    }
    if ((*r)->Err() || (*r)->Close()) return Tally{};
    return t;
  };
  auto bare = [&]() -> Tally {
    q::QueryRequest req;
    req.set_statement("SELECT n FROM t");
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 75s);
    auto reader = stub->Query(&ctx, req);
    Tally t;
    q::QueryResponse msg;
    while (reader->Read(&msg)) {
      for (const std::string& row : msg.rows()) t.Add(row);
    }
    return reader->Finish().ok() ? t : Tally{};
  };

  // Per round: each side's rows/s and CPU ns per row, and their ratio. The
  // medians are printed: a burst of load from elsewhere moves the mean.
  std::vector<double> rates[2], cpu_ns[2], ratios, cpu_ratios;
  uint64_t sums[2] = {0, 0};
  int failures = 0;
  // One unmeasured stream each first (connections, first allocations), then
  // the sides take turns at going first.
  if (run_sdk && sdk().rows == 0) ++failures;
  if (run_stub && bare().rows == 0) ++failures;
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      const int which = (round + turn) % 2;  // 0: the SDK
      if (!(which == 0 ? run_sdk : run_stub)) continue;
      const double cpu_start = ProcessCPUSeconds();
      const auto start = Clock::now();
      const Tally t = which == 0 ? sdk() : bare();
      const double secs = std::chrono::duration<double>(Clock::now() - start).count();
      const double cpu = ProcessCPUSeconds() - cpu_start;
      if (t.rows != int64_t{kMessages} * kRowsPerMessage) ++failures;
      if (sums[which] != 0 && sums[which] != t.sum) ++failures;
      sums[which] = t.sum;
      rates[which].push_back(static_cast<double>(t.rows) / secs);
      cpu_ns[which].push_back(cpu * 1e9 / static_cast<double>(kMessages * kRowsPerMessage));
    }
    if (run_sdk && run_stub) {
      ratios.push_back(rates[0].back() / rates[1].back());
      cpu_ratios.push_back(cpu_ns[1].back() / cpu_ns[0].back());
      std::fprintf(stderr, "round %d: %12.0f %12.0f %8.2f %14.1f %15.1f %9.2f\n", round,
                   rates[0].back(), rates[1].back(), ratios.back(), cpu_ns[0].back(),
                   cpu_ns[1].back(), cpu_ratios.back());
    }
  }
  if (run_sdk && run_stub && sums[0] != sums[1]) ++failures;
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  std::printf("%12s %12s %8s %14s %15s %9s   (medians of %d rounds)\n", "sdk rows/s", "stub rows/s",
              "ratio", "sdk cpu ns/row", "stub cpu ns/row", "cpu ratio", rounds);
  std::printf("%12.0f %12.0f %8.2f %14.1f %15.1f %9.2f\n", median(rates[0]), median(rates[1]),
              median(ratios), median(cpu_ns[0]), median(cpu_ns[1]), median(cpu_ratios));
  std::printf("failures: %d\n", failures);
  (void)mgr->close();
  return failures == 0 ? 0 : 1;
}
