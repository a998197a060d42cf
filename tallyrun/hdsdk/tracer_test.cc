#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "hdcore/capture_logger_testutil.h"
#include "hdsdk/logging.h"
#include "hdsdk/threshold_tracer.h"
#include "hdsdk/tracer_adapters.h"

namespace hdsdk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A clock that moves only when told; waiters poll it.
class FakeClock : public TracerClock {
 public:
  Clock::time_point Now() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 Clock::time_point) const override {
    cv.wait_for(lock, 1ms);
  }
  void Advance(Clock::duration d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += d;
  }

 private:
  mutable std::mutex mu_;  // guards now_
  Clock::time_point now_{std::chrono::hours(1)};
};

class ThresholdTracerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.Interval = 60s;
    tracer_ = ThresholdLoggingTracer::New(&options_, clock_);
  }
  // A top-level span of `service` that lasts `d` by the fake clock.
  void Span(const std::string& service, const std::string& name, Clock::duration d) {
    auto span = tracer_->RequestSpan(RequestSpanContext(), name);
    span->SetAttribute("db.halden.service", service);
    clock_->Advance(d);
    span->End();
  }
  // The JSON of the next report, after `previous` lines were logged.
  nlohmann::ordered_json NextReport(size_t previous) {
    for (int i = 0; i < 1000; ++i) {
      auto lines = log_.Lines();
      if (lines.size() > previous) {
        const std::string& line = lines[previous].second;
        EXPECT_EQ(lines[previous].first, LogInfo);
        EXPECT_EQ(line.rfind("Threshold Log: ", 0), 0u) << line;
        return nlohmann::ordered_json::parse(line.substr(15));
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no report";
    return nullptr;
  }

  hdcore::CaptureLogger log_{SetLogger};
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  ThresholdLoggingOptions options_;
  std::shared_ptr<ThresholdLoggingTracer> tracer_;
};

TEST_F(ThresholdTracerTest, DefaultsAreWrittenIntoTheOptions) {
  ThresholdLoggingOptions o;
  ThresholdLoggingTracer::New(&o);
  EXPECT_EQ(o.Interval, 10s);
  EXPECT_EQ(o.SampleSize, 10u);
  EXPECT_EQ(o.KVThreshold, 500ms);
  EXPECT_EQ(o.QueryThreshold, 1s);
  EXPECT_EQ(o.ManagementThreshold, 1s);
  EXPECT_EQ(options_.Interval, 60s) << "a set field is kept";
}

TEST_F(ThresholdTracerTest, TenSlowestPerServiceLongestFirstAtTheFixedCadence) {
  ASSERT_EQ(tracer_->AddRef(), 1);
  for (int ms = 600; ms <= 1600; ms += 100) Span("kv", "get", std::chrono::milliseconds(ms));
  Span("kv", "fast", 499ms);
  Span("kv", "edge", 500ms);
  Span("query", "slowish", 999ms);
  Span("query", "query", 1500ms);
  Span("management", "manager_bucket_get_bucket", 2s);
  Span("eventing", "deploy", 5s);
  // Spans took 19.9 s of the 60 s interval; the tick is at 60 s.
  clock_->Advance(41s);
  nlohmann::ordered_json report = NextReport(0);
  std::vector<std::string> services;
  for (const auto& [name, entry] : report.items()) services.push_back(name);
  EXPECT_EQ(services, (std::vector<std::string>{"kv", "management", "query"}));
  const auto& kv = report["kv"];
  EXPECT_EQ(kv["total_count"], 10);
  ASSERT_EQ(kv["top_requests"].size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(kv["top_requests"][i]["total_duration_us"], (1600 - 100 * i) * 1000) << i;
  }
  EXPECT_EQ(kv["top_requests"][0].dump(),
            R"({"operation_name":"get","total_duration_us":1600000})");
  EXPECT_EQ(report["query"]["total_count"], 1);
  EXPECT_EQ(report["management"]["top_requests"][0]["operation_name"], "manager_bucket_get_bucket");

  // Two ticks overdue: the first reports, the second has nothing to log.
  Span("search", "search", 3s);
  clock_->Advance(120s);
  report = NextReport(1);
  EXPECT_EQ(report.size(), 1u);
  EXPECT_EQ(report["search"]["total_count"], 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log_.Lines().size(), 2u);

  // The last DecRef reports once more and ends the task.
  Span("analytics", "analytics", 3s);
  ASSERT_EQ(tracer_->DecRef(), 0);
  EXPECT_EQ(log_.Lines().size(), 3u);
  EXPECT_EQ(NextReport(2)["analytics"]["total_count"], 1);
}

TEST_F(ThresholdTracerTest, TaskRunsFromFirstAddRefToLastDecRef) {
  Span("kv", "get", 700ms);
  clock_->Advance(120s);
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(log_.Lines().empty()) << "no task before AddRef";
  EXPECT_EQ(tracer_->AddRef(), 1);
  EXPECT_EQ(tracer_->AddRef(), 2);
  EXPECT_EQ(NextReport(0)["kv"]["total_count"], 1);
  EXPECT_EQ(tracer_->DecRef(), 1);
  Span("kv", "get", 800ms);
  clock_->Advance(60s);
  EXPECT_EQ(NextReport(1)["kv"]["total_count"], 1) << "still running after one DecRef";
  EXPECT_EQ(tracer_->DecRef(), 0);
  // Stopped: later spans wait for the next AddRef.
  Span("kv", "get", 900ms);
  clock_->Advance(600s);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(log_.Lines().size(), 2u);
  EXPECT_EQ(tracer_->AddRef(), 1);
  EXPECT_EQ(NextReport(2)["kv"]["top_requests"][0]["total_duration_us"], 900000);
  EXPECT_EQ(tracer_->DecRef(), 0);
}

TEST_F(ThresholdTracerTest, ChildSpansAddTheirTimingsToTheParent) {
  auto parent = tracer_->RequestSpan(RequestSpanContext(), "get");
  parent->SetAttribute("db.halden.service", std::string("kv"));
  auto encode = tracer_->RequestSpan(parent->Context(), "request_encoding");
  clock_->Advance(2ms);
  encode->End();
  auto dispatch = tracer_->RequestSpan(parent->Context(), "dispatch_to_server");
  dispatch->SetAttribute("net.peer.name", std::string("10.0.0.5"));
  dispatch->SetAttribute("net.peer.port", std::string("11210"));
  dispatch->SetAttribute("net.host.name", std::string("10.0.0.1"));
  dispatch->SetAttribute("net.host.port", std::string("50000"));
  dispatch->SetAttribute("db.halden.server_duration", std::chrono::nanoseconds(1ms));
  dispatch->SetAttribute("db.halden.operation_id", std::string("0x1f"));
  dispatch->SetAttribute("db.halden.local_id", std::string("client/conn"));
  clock_->Advance(3ms);
  dispatch->End();
  clock_->Advance(600ms);
  parent->End();
  ASSERT_EQ(tracer_->AddRef(), 1);
  ASSERT_EQ(tracer_->DecRef(), 0);
  EXPECT_EQ(NextReport(0)["kv"]["top_requests"][0].dump(),
            R"({"operation_name":"get","total_duration_us":605000,"encode_duration_us":2000,)"
            R"("total_dispatch_duration_us":3000,"total_server_duration_us":1000,)"
            R"("last_remote_socket":"10.0.0.5:11210","last_local_socket":"10.0.0.1:50000",)"
            R"("last_dispatch_duration_us":3000,"last_server_duration_us":1000,)"
            R"("operation_id":"0x1f","last_local_id":"client/conn"})");
}

TEST_F(ThresholdTracerTest, WrongAttributeTypesAreLoggedAndLeftEmpty) {
  auto span = tracer_->RequestSpan(RequestSpanContext(), "dispatch_to_server");
  span->SetAttribute("net.peer.port", int64_t{11210});
  EXPECT_TRUE(log_.Has(LogDebug, "Failed to cast span net.peer.port tag"));
  span->SetAttribute("unknown.key", int64_t{1});
  span->AddEvent("ev", std::chrono::system_clock::now());
  span->End();
}

TEST_F(ThresholdTracerTest, NoSpansNoReport) {
  ASSERT_EQ(tracer_->AddRef(), 1);
  clock_->Advance(200s);
  std::this_thread::sleep_for(30ms);
  ASSERT_EQ(tracer_->DecRef(), 0);
  EXPECT_TRUE(log_.Lines().empty());
}

TEST(ThresholdTracer, ConcurrentSpansWhileTheTaskReports) {
  hdcore::CaptureLogger log(SetLogger);
  ThresholdLoggingOptions o;
  o.Interval = 1ms;
  o.KVThreshold = 1ns;
  auto tracer = ThresholdLoggingTracer::New(&o);
  ASSERT_EQ(tracer->AddRef(), 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&tracer] {
      for (int i = 0; i < 200; ++i) {
        auto parent = tracer->RequestSpan(RequestSpanContext(), "get");
        parent->SetAttribute("db.halden.service", std::string("kv"));
        auto child = tracer->RequestSpan(parent->Context(), "dispatch_to_server");
        child->SetAttribute("net.peer.name", std::string("n1"));
        child->End();
        parent->End();
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(tracer->DecRef(), 0);
  size_t reported = 0;
  for (const auto& [level, line] : log.Lines()) {
    auto j = nlohmann::json::parse(line.substr(15));
    reported += j["kv"]["total_count"].get<size_t>();
  }
  EXPECT_GE(reported, 10u);
}

// Keeps what reaches an SDK span.
class RecordingSpan : public RequestSpan {
 public:
  void AddEvent(const std::string& name, std::chrono::system_clock::time_point) override {
    events.push_back(name);
  }
  RequestSpanContext Context() const override { return std::string("ctx-of-span"); }
  void End() override { ended = true; }
  void SetAttribute(const std::string& key, const SpanAttributeValue& value) override {
    attributes.emplace_back(key, value);
  }
  std::vector<std::string> events;
  std::vector<std::pair<std::string, SpanAttributeValue>> attributes;
  bool ended = false;
};

class RecordingTracer : public RequestTracer {
 public:
  std::shared_ptr<hdsdk::RequestSpan> RequestSpan(const RequestSpanContext& parent,
                                                  const std::string& name) override {
    parents.push_back(parent);
    names.push_back(name);
    spans.push_back(std::make_shared<RecordingSpan>());
    return spans.back();
  }
  std::vector<RequestSpanContext> parents;
  std::vector<std::string> names;
  std::vector<std::shared_ptr<RecordingSpan>> spans;
};

TEST(TracerAdapters, CoreSpansReachTheSdkTracer) {
  auto sdk = std::make_shared<RecordingTracer>();
  CoreRequestTracerWrapper core(sdk);
  auto span = core.RequestSpan(std::string("parent-ctx"), "dispatch_to_server");
  ASSERT_EQ(sdk->names, std::vector<std::string>{"dispatch_to_server"});
  EXPECT_EQ(std::any_cast<std::string>(sdk->parents[0]), "parent-ctx");
  span->SetAttribute("k", std::string("v"));
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  span->AddEvent("retry", at);
  EXPECT_EQ(std::any_cast<std::string>(span->Context()), "ctx-of-span");
  span->End();
  const auto& got = *sdk->spans[0];
  EXPECT_TRUE(got.ended);
  EXPECT_TRUE(got.events.empty()) << "events arrive as attributes";
  ASSERT_EQ(got.attributes.size(), 2u);
  EXPECT_EQ(got.attributes[1].first, "retry");
  EXPECT_EQ(std::get<std::chrono::nanoseconds>(got.attributes[1].second), at.time_since_epoch());
}

TEST(TracerAdapters, CreateSpanSetsTheCommonAttributes) {
  auto sdk = std::make_shared<RecordingTracer>();
  TracerWrapper bare(sdk);
  auto root = bare.CreateSpan(nullptr, "ping", "");
  EXPECT_FALSE(sdk->parents[0].has_value());
  ASSERT_EQ(sdk->spans[0]->attributes.size(), 1u);
  EXPECT_EQ(sdk->spans[0]->attributes[0].first, "db.system");
  EXPECT_EQ(std::get<std::string>(sdk->spans[0]->attributes[0].second), "halden");

  TracerWrapper labelled(sdk, [] { return hdcore::ClusterLabels{"", "prod"}; });
  labelled.CreateSpan(root, "query", "query");
  EXPECT_EQ(std::any_cast<std::string>(sdk->parents[1]), "ctx-of-span");
  std::vector<std::string> keys;
  for (const auto& [k, v] : sdk->spans[1]->attributes) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"db.system", "db.halden.service", "db.halden.cluster_name"}));
}

TEST(TracerAdapters, ThresholdTracerGroupsSpansByTheWrapperService) {
  hdcore::CaptureLogger log(SetLogger);
  auto clock = std::make_shared<FakeClock>();
  auto tracer = ThresholdLoggingTracer::New(nullptr, clock);
  TracerWrapper wrapper(tracer);
  auto span = wrapper.CreateSpan(nullptr, "manager_bucket_get_bucket", "management");
  clock->Advance(1500ms);
  span->End();
  ASSERT_EQ(tracer->AddRef(), 1);
  ASSERT_EQ(tracer->DecRef(), 0);
  EXPECT_TRUE(log.Has(LogInfo, R"(Threshold Log: {"management":{"total_count":1)"));
}

}  // namespace
}  // namespace hdsdk
