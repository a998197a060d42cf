#pragma once

#include <gtest/gtest.h>

#include <any>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hdcore/string_body.h"
#include "hdsdk/meter.h"
#include "hdsdk/mgmt_errors.h"
#include "hdsdk/mgmt_frame.h"
#include "hdsdk/op_control.h"
#include "hdsdk/provider_wrappers.h"
#include "hdsdk/request_tracer.h"
#include "hdsdk/tracer_adapters.h"

// Test doubles of the management tests: a tracer that keeps every span, a
// meter that keeps every recorded operation, an operation counter and a
// management-request sender with scripted answers. Thread-safe.
namespace hdsdk {

struct RecordedSpan {
  int id = 0;
  int parent = 0;  // 0: a root span
  std::string name;
  std::map<std::string, std::string> attributes;  // texts only
  bool ended = false;
};

class RecordingTracer : public RequestTracer {
 public:
  std::shared_ptr<hdsdk::RequestSpan> RequestSpan(const RequestSpanContext& parent,
                                                  const std::string& name) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto rec = std::make_shared<RecordedSpan>();
    rec->id = static_cast<int>(spans_.size()) + 1;
    if (const int* p = std::any_cast<int>(&parent)) rec->parent = *p;
    rec->name = name;
    spans_.push_back(rec);
    return std::make_shared<Span>(this, rec);
  }
  std::vector<RecordedSpan> Spans() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<RecordedSpan> out;
    for (const auto& s : spans_) out.push_back(*s);
    return out;
  }
  // The first span of that name, or an empty record.
  RecordedSpan Find(const std::string& name) {
    for (const RecordedSpan& s : Spans()) {
      if (s.name == name) return s;
    }
    return RecordedSpan();
  }

 private:
  class Span : public hdsdk::RequestSpan {
   public:
    Span(RecordingTracer* t, std::shared_ptr<RecordedSpan> rec) : t_(t), rec_(std::move(rec)) {}
    void AddEvent(const std::string&, std::chrono::system_clock::time_point) override {}
    RequestSpanContext Context() const override { return RequestSpanContext(rec_->id); }
    void End() override {
      std::lock_guard<std::mutex> lock(t_->mu_);
      rec_->ended = true;
    }
    void SetAttribute(const std::string& key, const SpanAttributeValue& value) override {
      std::lock_guard<std::mutex> lock(t_->mu_);
      if (const auto* s = std::get_if<std::string>(&value)) rec_->attributes[key] = *s;
    }

   private:
    RecordingTracer* t_;
    std::shared_ptr<RecordedSpan> rec_;
  };
  std::mutex mu_;  // guards spans_ and their records
  std::vector<std::shared_ptr<RecordedSpan>> spans_;
};

// Keeps "service/operation/outcome" per recorded value.
class RecordingMeter : public Meter {
 public:
  base::Result<std::shared_ptr<hdcore::Counter>> Counter(const std::string&,
                                                         const MetricAttributes&) override {
    return base::New("no counters");
  }
  base::Result<std::shared_ptr<hdcore::ValueRecorder>> ValueRecorder(
      const std::string&, const MetricAttributes& attrs) override {
    auto get = [&attrs](const char* k) {
      auto it = attrs.find(k);
      return it == attrs.end() ? std::string() : it->second;
    };
    return std::shared_ptr<hdcore::ValueRecorder>(std::make_shared<Recorder>(
        this, get("db.halden.service") + "/" + get("db.operation") + "/" + get("outcome")));
  }
  std::vector<std::string> Recorded() {
    std::lock_guard<std::mutex> lock(mu_);
    return recorded_;
  }

 private:
  class Recorder : public hdcore::ValueRecorder {
   public:
    Recorder(RecordingMeter* m, std::string key) : m_(m), key_(std::move(key)) {}
    void RecordValue(uint64_t) override {
      std::lock_guard<std::mutex> lock(m_->mu_);
      m_->recorded_.push_back(key_);
    }

   private:
    RecordingMeter* m_;
    std::string key_;
  };
  std::mutex mu_;  // guards recorded_
  std::vector<std::string> recorded_;
};

class CountingOps : public OpController {
 public:
  bool MarkOpBeginning() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++begun;
    return true;
  }
  void MarkOpCompleted() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++completed;
  }
  int begun = 0, completed = 0;  // read after the operations

 private:
  std::mutex mu_;
};

// A body whose Close fails with `err`.
class BodyFailingClose : public hdcore::StringBody {
 public:
  BodyFailingClose(std::string data, base::Error err)
      : hdcore::StringBody(std::move(data)), err_(std::move(err)) {}
  base::Error Close() override { return err_; }

 private:
  base::Error err_;
};

// Answers each request with the next scripted answer (200 and an empty body
// when none is left) and keeps the requests.
class FakeMgmt : public MgmtProvider {
 public:
  struct Answer {
    uint32_t status = 200;
    std::string body;
    base::Error err;        // set: the exchange fails
    base::Error close_err;  // set: closing the body fails
  };
  base::Result<MgmtResponse> executeMgmtRequest(const base::Context&,
                                                const MgmtRequest& req) override {
    std::lock_guard<std::mutex> lock(mu_);
    requests.push_back(req);
    Answer a;
    if (!answers.empty()) {
      a = answers.front();
      answers.pop_front();
    }
    if (a.err) return a.err;
    if (a.close_err) {
      return MgmtResponse{"127.0.0.1:8091", a.status,
                          std::make_shared<BodyFailingClose>(a.body, a.close_err)};
    }
    return MgmtResponse{"127.0.0.1:8091", a.status, std::make_shared<hdcore::StringBody>(a.body)};
  }
  void Add(uint32_t status, std::string body = "", base::Error close_err = {}) {
    std::lock_guard<std::mutex> lock(mu_);
    answers.push_back(Answer{status, std::move(body), base::Error(), std::move(close_err)});
  }
  std::vector<MgmtRequest> requests;
  std::deque<Answer> answers;

 private:
  std::mutex mu_;  // guards requests and answers
};

// A manager's surroundings: the fake sender behind a core provider, the
// recording tracer and meter, and the operation counter.
struct MgmtTestBase : public ::testing::Test {
  template <typename P>
  ProviderController<std::shared_ptr<P>> Controller(std::shared_ptr<P> provider) {
    // The fixture outlives its managers: the count is borrowed, not owned.
    std::shared_ptr<OpController> borrowed(std::shared_ptr<OpController>(), &ops);
    return MgmtController<P>(borrowed, &meter_wrapper, keyspace, [this, provider] {
      if (getter_error) return base::Result<std::shared_ptr<P>>(getter_error);
      return base::Result<std::shared_ptr<P>>(provider);
    });
  }
  void ExpectBalanced() { EXPECT_EQ(ops.begun, ops.completed); }

  std::shared_ptr<FakeMgmt> mgmt = std::make_shared<FakeMgmt>();
  std::shared_ptr<RecordingTracer> tracer = std::make_shared<RecordingTracer>();
  std::shared_ptr<TracerWrapper> tracer_wrapper = std::make_shared<TracerWrapper>(tracer);
  std::shared_ptr<RecordingMeter> meter = std::make_shared<RecordingMeter>();
  MeterWrapper meter_wrapper{meter};
  CountingOps ops;
  Keyspace keyspace;
  base::Error getter_error;
};

}  // namespace hdsdk
