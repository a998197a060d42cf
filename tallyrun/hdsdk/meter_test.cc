#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "hdcore/capture_logger_testutil.h"
#include "hdsdk/error_records.h"
#include "hdsdk/errors.h"
#include "hdsdk/logging.h"
#include "hdsdk/logging_meter.h"
#include "hdsdk/meter.h"

namespace hdsdk {
namespace {

using namespace std::chrono_literals;

// The bin a value lands in.
size_t BinOf(uint64_t value) {
  LatencyHistogram h(2000000, 1000, 1.5);
  h.RecordValue(value);
  CumulativeLatencyHistogram c = h.AggregateAndReset();
  for (size_t i = 0; i < c.bins.size(); ++i) {
    if (c.bins[i] == 1) return i;
  }
  return SIZE_MAX;
}

TEST(LatencyHistogram, BinEdges) {
  EXPECT_EQ(LatencyHistogram(2000000, 1000, 1.5).BinCount(), 21u);
  const std::pair<uint64_t, size_t> cases[] = {{0, 0},    {1000, 0},     {1001, 1},    {1500, 1},
                                               {1501, 2}, {2000000, 19}, {2000001, 20}};
  for (const auto& [value, bin] : cases) EXPECT_EQ(BinOf(value), bin) << value;
}

TEST(LatencyHistogram, PercentileBounds) {
  CumulativeLatencyHistogram c;
  c.commonRatio = 1.5;
  c.startValue = 1000;
  EXPECT_EQ(c.BinAtPercentile(50), "0.0") << "no bins";
  c.bins.assign(21, 0);
  c.bins[19] = 1;  // running sums: one value in bin 19, one above 2 s
  c.bins[20] = 2;
  EXPECT_EQ(c.BinAtPercentile(50), "<= 2216837.82");
  EXPECT_EQ(c.BinAtPercentile(100), "> 2216837.82");
}

TEST(AggregatingValueRecorder, OneValueGivesTheSameBoundEverywhere) {
  AggregatingValueRecorder r("get");
  r.RecordValue(1200);
  LatencySummary s = r.GetAndResetValues();
  EXPECT_EQ(s.total_count, 1u);
  const std::map<std::string, std::string> want = {{"50.0", "<= 1500.00"},
                                                   {"90.0", "<= 1500.00"},
                                                   {"99.0", "<= 1500.00"},
                                                   {"99.9", "<= 1500.00"},
                                                   {"100.0", "<= 1500.00"}};
  EXPECT_EQ(s.percentiles_us, want);
  EXPECT_EQ(r.GetAndResetValues().total_count, 0u) << "drained";
}

std::shared_ptr<ValueRecorder> RecorderOf(LoggingMeter& m, const std::string& name,
                                          const MetricAttributes& attrs) {
  auto r = m.ValueRecorder(name, attrs);
  EXPECT_TRUE(r.ok());
  return *r;
}

TEST(LoggingMeter, ReportsKnownServicesOnly) {
  LoggingMeterOptions o{90s};
  LoggingMeter m(&o);
  EXPECT_EQ(m.GenerateOutput(), "") << "nothing recorded";
  RecorderOf(m, "db.halden.operations", {{"db.halden.service", "kv"}, {"db.operation", "get"}})
      ->RecordValue(1200);
  for (int i = 0; i < 99; ++i) {
    RecorderOf(m, "db.halden.operations",
               {{"db.halden.service", "query"}, {"db.operation", "query"}})
        ->RecordValue(500);
  }
  RecorderOf(m, "db.halden.operations", {{"db.halden.service", "query"}, {"db.operation", "query"}})
      ->RecordValue(3000000);
  RecorderOf(m, "db.halden.operations",
             {{"db.halden.service", "eventing"}, {"db.operation", "deploy"}})
      ->RecordValue(1200);
  RecorderOf(m, "other.metric", {{"db.halden.service", "kv"}, {"db.operation", "set"}})
      ->RecordValue(1200);
  RecorderOf(m, "db.halden.operations", {{"db.halden.service", "kv"}})->RecordValue(1200);
  EXPECT_EQ(m.GenerateOutput(),
            R"({"kv":{"get":{"percentiles_us":{"100.0":"<= 1500.00","50.0":"<= 1500.00",)"
            R"("90.0":"<= 1500.00","99.0":"<= 1500.00","99.9":"<= 1500.00"},"total_count":1}},)"
            R"("meta":{"emit_interval_s":90},"query":{"query":{"percentiles_us":{"100.0":)"
            R"("> 2216837.82","50.0":"<= 1000.00","90.0":"<= 1000.00","99.0":"<= 1000.00",)"
            R"("99.9":"> 2216837.82"},"total_count":100}}})"
            "\n");
  EXPECT_EQ(m.GenerateOutput(), "") << "a second report without new values is empty";
  auto counter = m.Counter("c", {});
  ASSERT_TRUE(counter.ok());
  EXPECT_NE(dynamic_cast<NoopCounter*>(counter->get()), nullptr);
}

TEST(LoggingMeter, IntervalIsWholeSecondsAndDefaultsToTenMinutes) {
  const std::pair<std::chrono::nanoseconds, int> cases[] = {{1900ms, 1}, {0s, 600}};
  for (const auto& [interval, seconds] : cases) {
    LoggingMeterOptions o{interval};
    LoggingMeter m(&o);
    RecorderOf(m, "db.halden.operations", {{"db.halden.service", "kv"}, {"db.operation", "get"}})
        ->RecordValue(1);
    auto j = nlohmann::json::parse(m.GenerateOutput());
    EXPECT_EQ(j["meta"]["emit_interval_s"], seconds);
    m.Close();
  }
  LoggingMeter defaults(nullptr);
  defaults.Close();
}

TEST(LoggingMeter, TaskLogsEachIntervalWithValuesAndStopsOnClose) {
  hdcore::CaptureLogger log(SetLogger);
  LoggingMeterOptions o{20ms};
  auto m = std::make_unique<LoggingMeter>(&o);
  std::this_thread::sleep_for(80ms);
  EXPECT_TRUE(log.Lines().empty()) << "intervals without values log nothing";
  RecorderOf(*m, "db.halden.operations", {{"db.halden.service", "kv"}, {"db.operation", "get"}})
      ->RecordValue(1200);
  for (int i = 0; i < 500 && !log.Contains("Aggregate metrics: "); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(log.Has(LogInfo, R"(Aggregate metrics: {"kv":{"get":)"));
  m->Close();
  m->Close();
  const size_t lines = log.Lines().size();
  m.reset();
  EXPECT_EQ(log.Lines().size(), lines);
}

TEST(LoggingMeter, ConcurrentRecordingLosesNoValue) {
  LoggingMeterOptions o{1h};
  LoggingMeter m(&o);
  std::atomic<uint64_t> reported{0};
  std::atomic<bool> done{false};
  std::thread reporter([&] {
    auto drain = [&] {
      const std::string out = m.GenerateOutput();
      if (!out.empty())
        reported += nlohmann::json::parse(out)["kv"]["get"]["total_count"].get<uint64_t>();
    };
    while (!done) drain();
    drain();
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&m] {
      for (int i = 0; i < 1000; ++i) {
        RecorderOf(m, "db.halden.operations",
                   {{"db.halden.service", "kv"}, {"db.operation", "get"}})
            ->RecordValue(static_cast<uint64_t>(i) * 1000);
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reporter.join();
  EXPECT_EQ(reported, 4000u);
}

TEST(StandardizedOutcome, FirstMatchingValueNamesTheOutcome) {
  KeyValueError kv;
  kv.InnerError = ErrDocumentNotFound;
  const std::pair<base::Error, const char*> cases[] = {
      {base::Error(), "Success"},
      {ErrUnambiguousTimeout, "UnambiguousTimeout"},
      {ErrAmbiguousTimeout, "AmbiguousTimeout"},
      {ErrTimeout, "Timeout"},
      {base::Make<KeyValueError>(kv), "DocumentNotFound"},
      {ErrDurableWriteRecommitInProgress, "DurableWriteReCommitInProgress"},
      {ErrRateLimitedFailure, "RateLimited"},
      {ErrXattrInvalidKeyCombination, "XattrInvalidKeyCombo"},
      {ErrDocumentTooDeep, "DocumentTooDeep"},
      {ErrBucketNotFlushable, "BucketNotFlushable"},
      {ErrValueNotJSON, "HaldenError"},
      {ErrMutationLost, "HaldenError"},
      {ErrEventingFunctionNotFound, "HaldenError"},
      {base::New("other"), "HaldenError"},
  };
  for (const auto& [err, outcome] : cases) EXPECT_EQ(GetStandardizedOutcome(err), outcome);
}

// Keeps the attributes of every recorder asked for and its values.
class RecordingMeter : public Meter {
 public:
  base::Result<std::shared_ptr<hdcore::Counter>> Counter(const std::string&,
                                                         const MetricAttributes&) override {
    return base::New("no counters");
  }
  base::Result<std::shared_ptr<hdcore::ValueRecorder>> ValueRecorder(
      const std::string& name, const MetricAttributes& attrs) override {
    if (fail) return base::New("refused");
    names.push_back(name);
    attributes.push_back(attrs);
    return std::shared_ptr<hdcore::ValueRecorder>(std::make_shared<Recorder>(this));
  }
  class Recorder : public hdcore::ValueRecorder {
   public:
    explicit Recorder(RecordingMeter* m) : m_(m) {}
    void RecordValue(uint64_t v) override { m_->values.push_back(v); }

   private:
    RecordingMeter* m_;
  };
  bool fail = false;
  std::vector<std::string> names;
  std::vector<MetricAttributes> attributes;
  std::vector<uint64_t> values;
};

TEST(MeterWrapper, AttributesOutcomeAndElapsedMicroseconds) {
  auto meter = std::make_shared<RecordingMeter>();
  MeterWrapper w(meter, [] { return ClusterLabels{"", "prod"}; });
  w.ValueRecord("kv", "get", std::chrono::steady_clock::now() - 2500us, {"b", "s", "c"},
                ErrDocumentNotFound);
  ASSERT_EQ(meter->values.size(), 1u);
  EXPECT_GE(meter->values[0], 2500u);
  EXPECT_LT(meter->values[0], 2000000u);
  EXPECT_EQ(meter->names[0], "db.halden.operations");
  const MetricAttributes want = {
      {"db.halden.service", "kv"},        {"db.operation", "get"}, {"outcome", "DocumentNotFound"},
      {"db.halden.cluster_name", "prod"}, {"db.name", "b"},        {"db.halden.scope", "s"},
      {"db.halden.collection", "c"}};
  EXPECT_EQ(meter->attributes[0], want);

  // A start in the future stands for no elapsed time.
  w.ValueRecord("query", "query", std::chrono::steady_clock::now() + 1h, {}, base::Error());
  EXPECT_EQ(meter->values.back(), 1000u);
  EXPECT_EQ(meter->attributes.back(), (MetricAttributes{{"db.halden.service", "query"},
                                                        {"db.operation", "query"},
                                                        {"outcome", "Success"},
                                                        {"db.halden.cluster_name", "prod"}}));

  hdcore::CaptureLogger log(SetLogger);
  meter->fail = true;
  w.ValueRecord("kv", "get", std::chrono::steady_clock::now(), {}, base::Error());
  EXPECT_EQ(meter->values.size(), 2u);
  EXPECT_TRUE(log.Has(LogDebug, "Failed to create value recorder: refused"));
}

TEST(MeterWrapper, NoopMeterRecordsNothing) {
  MeterWrapper w(std::make_shared<NoopMeter>());
  auto r = w.ValueRecorder("kv", "get", {}, base::Error());
  ASSERT_TRUE(r.ok());
  EXPECT_NE(dynamic_cast<NoopValueRecorder*>(r->get()), nullptr);
}

}  // namespace
}  // namespace hdsdk
