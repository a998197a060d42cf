#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "hdsdk/cluster.h"
#include "hdsdk/request_tracer.h"
#include "testing/fake_stream_services.h"
#include "testing/tls_material.h"

// A cluster over "halden2" and TLS against the fake gateway's streaming
// services, for the tests of the query and search providers.
namespace hdsdk {

// Counts the spans opened, by name.
class SpanCounter : public RequestTracer {
 public:
  std::shared_ptr<hdsdk::RequestSpan> RequestSpan(const RequestSpanContext&,
                                                  const std::string& name) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++counts_[name];
    return std::make_shared<Span>();
  }
  int Count(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    return counts_[name];
  }

 private:
  struct Span : hdsdk::RequestSpan {
    void AddEvent(const std::string&, std::chrono::system_clock::time_point) override {}
    RequestSpanContext Context() const override { return RequestSpanContext(); }
    void End() override {}
    void SetAttribute(const std::string&, const SpanAttributeValue&) override {}
  };
  std::mutex mu_;  // guards counts_
  std::map<std::string, int> counts_;
};

// A Next of a query or search result that must end: waits for it (bounded)
// and reports whether it gave a row. When it does not end in time the
// cluster is closed, which cancels the call, so that the thread can be
// joined.
template <typename Result>
class BlockedNext {
 public:
  explicit BlockedNext(Result& r)
      : next_(std::async(std::launch::async, [&r] { return r.Next(); })) {}
  // Whether it ended within `bound`; *row tells whether it gave a row.
  bool Ended(std::chrono::seconds bound, bool* row) {
    const bool ended = next_.wait_for(bound) == std::future_status::ready;
    if (ended) *row = next_.get();
    return ended;
  }
  void Abandon(Cluster& cluster) {
    (void)cluster.Close();
    next_.wait();
  }

 private:
  std::future<bool> next_;
};

class StreamRpcTest : public ::testing::Test {
 protected:
  // Made once: generating certificates is the slow part of a test.
  static void SetUpTestSuite() { tls_ = new hd_testing::TLSMaterial(); }
  static void TearDownTestSuite() {
    delete tls_;
    tls_ = nullptr;
  }

  // The fixture's credentials and the test authority's roots.
  static ClusterOptions GatewayOptions() {
    ClusterOptions opts;
    opts.Username = "user";
    opts.Password = "pass";
    auto roots = std::make_shared<hdcore::CertPool>();
    EXPECT_TRUE(roots->AppendCertsFromPEM(tls_->Read("ca.pem")));
    opts.SecurityConfig.TLSRootCAs = roots;
    return opts;
  }

  void SetUp() override {
    ASSERT_TRUE(tls_->ok()) << tls_->error();
    ASSERT_TRUE(gateway_.ok());
    ClusterOptions opts = GatewayOptions();
    opts.TimeoutsConfig.QueryTimeout = std::chrono::seconds(20);
    opts.Tracer = spans_;
    auto c = Connect("halden2://" + gateway_.address(), opts);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    cluster_ = std::move(*c);
  }
  void TearDown() override {
    if (cluster_) {
      EXPECT_FALSE(cluster_->Close());
    }
  }

  // Whether `next` ended within 20 s, *row telling whether it gave a row.
  // When it did not, the test fails, and the cluster is closed to free the
  // waiting thread and dropped.
  template <typename Result>
  bool Ends(BlockedNext<Result>& next, bool* row) {
    if (next.Ended(std::chrono::seconds(20), row)) return true;
    ADD_FAILURE() << "Next was still blocked after 20 s";
    next.Abandon(*cluster_);
    cluster_.reset();
    return false;
  }

  // Closes `r`, or the whole cluster (then dropped), while a Next of `r`
  // waits for a message on another thread; whether that Next ended, as Ends
  // says. Once it has, `r` gives no more rows, and after its own close no
  // error either.
  template <typename Result>
  bool CloseEndsAWaitingNext(Result& r, bool whole_cluster, bool* row) {
    BlockedNext next(r);
    // Whether the wait has begun or not, the close ends it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(whole_cluster ? cluster_->Close() : r.Close());
    if (!Ends(next, row)) return false;
    EXPECT_FALSE(r.Next());
    if (whole_cluster) {
      cluster_.reset();
    } else {
      EXPECT_FALSE(r.Err()) << r.Err().Message();
      EXPECT_FALSE(r.Close()) << "closed once";
    }
    return true;
  }

  // The last request of `method`, decoded.
  template <typename Req>
  Req LastRequest(const std::string& method) const {
    auto calls = gateway_.Calls(method);
    Req req;
    if (!calls.empty()) {
      EXPECT_TRUE(req.ParseFromString(calls.back().request));
    }
    return req;
  }

  static inline hd_testing::TLSMaterial* tls_ = nullptr;
  std::shared_ptr<SpanCounter> spans_ = std::make_shared<SpanCounter>();
  hd_testing::FakeGateway gateway_{tls_};
  hd_testing::FakeStreamServices services_{gateway_};
  std::unique_ptr<Cluster> cluster_;
};

}  // namespace hdsdk
