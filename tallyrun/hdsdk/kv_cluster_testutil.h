#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hdsdk/bucket.h"
#include "hdsdk/cluster.h"
#include "hdsdk/collection.h"
#include "testing/fake_cluster.h"

namespace hdsdk {

// Counts the values recorded per operation name. Thread-safe.
class OpCountingMeter : public Meter {
 public:
  base::Result<std::shared_ptr<hdcore::Counter>> Counter(const std::string&,
                                                         const MetricAttributes&) override {
    return base::New("no counters");
  }
  base::Result<std::shared_ptr<hdcore::ValueRecorder>> ValueRecorder(
      const std::string&, const MetricAttributes& attrs) override {
    auto it = attrs.find("db.operation");
    return std::shared_ptr<hdcore::ValueRecorder>(
        std::make_shared<Recorder>(this, it == attrs.end() ? "" : it->second));
  }
  int Count(const std::string& op) {
    std::lock_guard<std::mutex> lock(mu_);
    return counts_[op];
  }

 private:
  class Recorder : public hdcore::ValueRecorder {
   public:
    Recorder(OpCountingMeter* m, std::string op) : m_(m), op_(std::move(op)) {}
    void RecordValue(uint64_t) override {
      std::lock_guard<std::mutex> lock(m_->mu_);
      ++m_->counts_[op_];
    }

   private:
    OpCountingMeter* m_;
    std::string op_;
  };
  std::mutex mu_;  // guards counts_
  std::map<std::string, int> counts_;
};

// Names of the spans opened, in order. Thread-safe.
class NamingTracer : public RequestTracer {
 public:
  std::shared_ptr<hdsdk::RequestSpan> RequestSpan(const RequestSpanContext&,
                                                  const std::string& name) override {
    std::lock_guard<std::mutex> lock(mu_);
    names_.push_back(name);
    return std::make_shared<Span>();
  }
  int Count(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& s : names_) n += s == name;
    return n;
  }

 private:
  class Span : public hdsdk::RequestSpan {
   public:
    void AddEvent(const std::string&, std::chrono::system_clock::time_point) override {}
    RequestSpanContext Context() const override { return RequestSpanContext(); }
    void End() override {}
    void SetAttribute(const std::string&, const SpanAttributeValue&) override {}
  };
  std::mutex mu_;  // guards names_
  std::vector<std::string> names_;
};

// The options of a client of the fake: its user, plain SASL, no telemetry,
// orphan reports or circuit breakers.
inline ClusterOptions FakeClientOptions() {
  ClusterOptions opts;
  opts.Username = "user";
  opts.Password = "pa55word";
  opts.SecurityConfig.AllowedSaslMechanisms = {"PLAIN"};
  opts.AppTelemetryConfig.Disabled = true;
  opts.OrphanReporterConfig.Disabled = true;
  opts.CircuitBreakerConfig.Disabled = true;
  return opts;
}

// A cluster connected through Connect to the fake, reached through one
// collection; its meter and tracer record what the operations report.
class KvClusterTest : public ::testing::Test {
 protected:
  static nlohmann::json Description(int nodes = 1, int vbuckets = 16) {
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < nodes; ++i) list.push_back({{"host", "127.0.0." + std::to_string(i + 1)}});
    return {{"bucket", "default"},
            {"nodes", list},
            {"numVBuckets", vbuckets},
            {"users", {{"user", "pa55word"}}},
            {"collections", {{"app.users", 8}}}};
  }

  void TearDown() override {
    coll_.reset();
    if (cluster_) {
      EXPECT_FALSE(cluster_->Close());
    }
  }

  void Start(const nlohmann::json& kv,
             std::chrono::nanoseconds kv_timeout = std::chrono::seconds(2),
             std::chrono::nanoseconds scan_timeout = std::chrono::seconds(10),
             const TransactionsConfig& txns = {}) {
    hd_testing::FakeCluster::Options o;
    o.config_json = nlohmann::json{{"kv", kv}}.dump();
    ASSERT_TRUE(fc_.Start(o)) << fc_.error();
    ClusterOptions opts = FakeClientOptions();
    opts.TimeoutsConfig.KVTimeout = kv_timeout;
    opts.TimeoutsConfig.KVScanTimeout = scan_timeout;
    opts.TransactionsConfig = txns;
    opts.Meter = meter_;
    opts.Tracer = tracer_;
    auto c = Connect("halden://127.0.0.1:" + std::to_string(fc_.kv_ports()[0]), opts);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    cluster_ = std::move(*c);
    bucket_ = cluster_->Bucket("default");
    coll_ = bucket_->DefaultCollection();
  }

  void Faults(const nlohmann::json& faults) {
    ASSERT_EQ(fc_.Control("/_fake/kv/faults", nlohmann::json{{"faults", faults}}.dump()), 200);
  }
  // The requests of `opcode` the fake saw.
  std::vector<nlohmann::json> Sent(int opcode) {
    std::vector<nlohmann::json> out;
    for (auto& r : nlohmann::json::parse(fc_.Get("/_fake/kv/log"))) {
      if (r["opcode"] == opcode) out.push_back(r);
    }
    return out;
  }

  std::shared_ptr<OpCountingMeter> meter_ = std::make_shared<OpCountingMeter>();
  std::shared_ptr<NamingTracer> tracer_ = std::make_shared<NamingTracer>();
  hd_testing::FakeCluster fc_;
  std::unique_ptr<Cluster> cluster_;
  std::unique_ptr<Bucket> bucket_;
  std::unique_ptr<Collection> coll_;
};

}  // namespace hdsdk
