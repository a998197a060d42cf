#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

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

class StreamRpcTest : public ::testing::Test {
 protected:
  // Made once: generating certificates is the slow part of a test.
  static void SetUpTestSuite() { tls_ = new hd_testing::TLSMaterial(); }
  static void TearDownTestSuite() {
    delete tls_;
    tls_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(tls_->ok()) << tls_->error();
    ASSERT_TRUE(gateway_.ok());
    ClusterOptions opts;
    opts.Username = "user";
    opts.Password = "pass";
    auto roots = std::make_shared<hdcore::CertPool>();
    ASSERT_TRUE(roots->AppendCertsFromPEM(tls_->Read("ca.pem")));
    opts.SecurityConfig.TLSRootCAs = roots;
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
