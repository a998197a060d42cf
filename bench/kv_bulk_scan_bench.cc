// Bulk writes, scan item decoding and range scans through Collection
// against the fake cluster. Each figure is printed beside its yardstick,
// measured in the same run:
//   - Do of 10,000 upserts against 10,000 sequential Upsert calls (the
//     target is at least 2x);
//   - decoding of 1 KiB document items of a range-scan batch on one core
//     against a plain copy of the same bytes (the target is 1 GB/s);
//   - scan items/s with Concurrency 4 against Concurrency 1.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hdcore/range_scan.h"
#include "hdsdk/bucket.h"
#include "hdsdk/bulk_ops.h"
#include "hdsdk/cluster.h"
#include "hdsdk/collection.h"
#include "hdsdk/scan_options.h"
#include "testing/fake_cluster.h"

#include "fake_cluster_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kDocs = 10000;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Upserts per second: one batch, then one call after the other.
void BulkAgainstSequential(const hdsdk::Collection& coll) {
  const nlohmann::json value = {{"field", std::string(64, 'x')}};
  std::vector<hdsdk::UpsertOp> ups(kDocs);
  std::vector<hdsdk::BulkOp*> ops;
  for (int i = 0; i < kDocs; ++i) {
    ups[i].ID = "bulk-" + std::to_string(i);
    ups[i].Value = value;
    ops.push_back(&ups[i]);
  }
  auto start = Clock::now();
  hdsdk::BulkOpOptions o;
  o.Timeout = 120s;
  if (base::Error err = coll.Do(ops, &o)) std::fprintf(stderr, "Do: %s\n", err.Message().c_str());
  const double bulk = kDocs / Seconds(start);
  int failed = 0;
  for (auto& u : ups) failed += static_cast<bool>(u.Err);

  start = Clock::now();
  for (int i = 0; i < kDocs; ++i) {
    failed += !coll.Upsert("seq-" + std::to_string(i), value).ok();
  }
  const double sequential = kDocs / Seconds(start);
  std::printf(
      "upsert: Do %.0f ops/s, sequential %.0f ops/s, ratio %.2fx (target >= 2x), %d failed\n", bulk,
      sequential, bulk / sequential, failed);
}

// One continue reply's worth of 1 KiB documents, decoded again and again.
void ItemDecoding() {
  std::string batch;
  const std::string value(1024, 'v');
  for (int i = 0; i < 1024; ++i) {
    const std::string key = "doc-" + std::to_string(i);
    char header[25] = {};
    batch.append(header, sizeof header);
    batch.push_back(static_cast<char>(key.size()));
    batch += key;
    batch.push_back(static_cast<char>(0x80 | (value.size() & 0x7f)));
    batch.push_back(static_cast<char>(value.size() >> 7));
    batch += value;
  }
  const hdcore::memd::Bytes data(batch);
  constexpr int kRounds = 400;
  size_t items = 0;
  auto start = Clock::now();
  for (int r = 0; r < kRounds; ++r) {
    auto parsed = hdcore::parseRangeScanDocs(data, false);
    if (!parsed.ok()) {
      std::fprintf(stderr, "parse: %s\n", parsed.error().Message().c_str());
      return;
    }
    items += parsed->size();
  }
  const double decode = static_cast<double>(batch.size()) * kRounds / Seconds(start);
  std::vector<char> copy(batch.size());
  start = Clock::now();
  for (int r = 0; r < kRounds; ++r) {
    std::memcpy(copy.data(), batch.data(), batch.size());
    asm volatile("" : : "r"(copy.data()) : "memory");
  }
  const double memcpy_rate = static_cast<double>(batch.size()) * kRounds / Seconds(start);
  std::printf(
      "decode: %.2f GB/s of 1 KiB items (%zu items), copy %.2f GB/s, ratio %.3f "
      "(target >= 1 GB/s)\n",
      decode / 1e9, items, memcpy_rate / 1e9, decode / memcpy_rate);
}

double ScanRate(const hdsdk::Collection& coll, uint16_t concurrency) {
  hdsdk::RangeScan all;
  hdsdk::ScanOptions o;
  o.Concurrency = concurrency;
  o.Timeout = 60s;
  const auto start = Clock::now();
  auto res = coll.Scan(&all, &o);
  if (!res.ok()) {
    std::fprintf(stderr, "scan: %s\n", res.error().Message().c_str());
    return 0;
  }
  int n = 0;
  while ((*res)->Next()) ++n;
  return n / Seconds(start);
}

}  // namespace

int main() {
  hd_testing::FakeCluster fake;
  hd_testing::FakeCluster::Options o;
  o.config_json = R"({"kv": {"bucket": "default", "nodes": [{"host": "127.0.0.1"},
      {"host": "127.0.0.2"}, {"host": "127.0.0.3"}], "numVBuckets": 1024,
      "users": {"user": "pa55word"}}})";
  if (!fake.Start(o)) {
    std::fprintf(stderr, "fake cluster: %s\n", fake.error().c_str());
    return 1;
  }
  hdsdk::ClusterOptions opts = FakeClusterBenchOptions();
  auto cluster = hdsdk::Connect(FakeClusterBenchAddress(fake), opts);
  if (!cluster.ok()) {
    std::fprintf(stderr, "connect: %s\n", cluster.error().Message().c_str());
    return 1;
  }
  {
    auto bucket = (*cluster)->Bucket("default");
    auto coll = bucket->DefaultCollection();
    BulkAgainstSequential(*coll);
    ItemDecoding();
    const double one = ScanRate(*coll, 1);
    const double four = ScanRate(*coll, 4);
    std::printf("scan: Concurrency 1 %.0f items/s, Concurrency 4 %.0f items/s, ratio %.2fx\n", one,
                four, four / one);
  }
  (void)(*cluster)->Close();
  return 0;
}
