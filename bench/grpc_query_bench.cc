// A million small rows of one SQL++ statement through QueryResult over
// "halden2" (the gRPC routing client, loopback TLS) from the fake gateway's
// query service, beside the same stream read on the bare generated stub of
// the same routing client. Prints rows/s of both and their ratio, measured
// in the same run and interleaved. Target: the SDK at least 70% of the
// stub's rows/s.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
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
constexpr int kRounds = 3;

}  // namespace

int main() {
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

  // Each returns the rows read.
  auto sdk = [&]() -> int64_t {
    auto r = (*provider)->Query("SELECT n FROM t", nullptr, hdsdk::QueryOptions{});
    if (!r.ok()) return -1;
    int64_t n = 0;
    std::string row;
    while ((*r)->Next()) {
      if ((*r)->Row(&row)) return -1;
      n += !row.empty();
    }
    if ((*r)->Err() || (*r)->Close()) return -1;
    return n;
  };
  auto bare = [&]() -> int64_t {
    q::QueryRequest req;
    req.set_statement("SELECT n FROM t");
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 75s);
    auto reader = stub->Query(&ctx, req);
    int64_t n = 0;
    q::QueryResponse msg;
    while (reader->Read(&msg)) {
      for (const std::string& row : msg.rows()) n += !row.empty();
    }
    return reader->Finish().ok() ? n : -1;
  };

  double sdk_rate = 0, bare_rate = 0;
  int failures = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int which = 0; which < 2; ++which) {
      const auto start = Clock::now();
      const int64_t rows = which == 0 ? sdk() : bare();
      const double secs = std::chrono::duration<double>(Clock::now() - start).count();
      if (rows != int64_t{kMessages} * kRowsPerMessage) ++failures;
      (which == 0 ? sdk_rate : bare_rate) += static_cast<double>(rows) / secs / kRounds;
    }
  }
  std::printf("%12s %12s %8s\n", "sdk rows/s", "stub rows/s", "ratio");
  std::printf("%12.0f %12.0f %8.2f\n", sdk_rate, bare_rate, sdk_rate / bare_rate);
  std::printf("failures: %d\n", failures);
  (void)mgr->close();
  return failures == 0 ? 0 : 1;
}
