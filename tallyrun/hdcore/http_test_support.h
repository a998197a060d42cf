#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <any>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hdcore/http_component.h"
#include "hdcore/http_mux.h"
#include "hdcore/sasl.h"
#include "testing/fake_cluster.h"

#include <nlohmann/json.hpp>

namespace hdcore::testsupport {

// Answers every credentials request with one fixed pair, or with `fail`.
class FixedAuth : public AuthProvider {
 public:
  FixedAuth(std::string user, std::string password) : user_(user), password_(password) {}
  base::Result<std::vector<UserPassPair>> Credentials(const AuthCredsRequest& req) override {
    std::lock_guard<std::mutex> lock(mu_);
    asked_.push_back(req.Endpoint);
    if (fail_) return base::New("no credentials for you");
    if (pairs_ >= 0) return std::vector<UserPassPair>(pairs_, UserPassPair{user_, password_});
    return std::vector<UserPassPair>{{user_, password_}};
  }
  bool SupportsNonTLS() override { return true; }
  bool SupportsTLS() override { return true; }

  void SetFail(bool fail) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_ = fail;
  }
  void SetPairs(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    pairs_ = n;
  }
  std::vector<std::string> Asked() {
    std::lock_guard<std::mutex> lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;  // guards everything below
  std::string user_, password_;
  bool fail_ = false;
  int pairs_ = -1;
  std::vector<std::string> asked_;
};

// Retries every reason after a fixed wait.
class FixedRetry : public RetryStrategy {
 public:
  explicit FixedRetry(std::chrono::nanoseconds d) : d_(d) {}
  std::shared_ptr<const RetryAction> RetryAfter(const RetryRequest&,
                                                const RetryReason&) const override {
    return std::make_shared<WithDurationRetryAction>(d_);
  }

 private:
  std::chrono::nanoseconds d_;
};

// A loopback port with nothing listening on it.
inline int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

inline RouteEndpoints Plain(std::vector<std::string> addrs) {
  RouteEndpoints eps;
  for (auto& a : addrs) eps.NonSSLEndpoints.push_back(RouteEndpoint{a, false, "", "", ""});
  return eps;
}

// A configuration whose query and management services are the given
// addresses.
inline RouteConfig QueryConfig(std::vector<std::string> dql, int64_t rev = 1) {
  RouteConfig cfg;
  cfg.revID = rev;
  cfg.name = "default";
  cfg.dqlEpList = Plain(dql);
  cfg.mgmtEpList = Plain(dql);
  return cfg;
}

}  // namespace hdcore::testsupport

namespace hdcore::testsupport {

// Keeps every telemetry record.
class RecordingTelemetry : public HTTPTelemetryRecorder {
 public:
  void RecordOp(const HTTPTelemetryRecord& r) override {
    std::lock_guard<std::mutex> lock(mu_);
    records_.push_back(r);
  }
  std::vector<int> Outcomes() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<int> out;
    for (const auto& r : records_) out.push_back(r.Outcome);
    return out;
  }

 private:
  std::mutex mu_;  // guards records_
  std::vector<HTTPTelemetryRecord> records_;
};

// Spans that remember their name, parent and attributes. Span contexts are
// the span's number.
class RecordingTracer : public RequestTracer {
 public:
  struct Span : public RequestSpan {
    int id = 0;
    int parent = -1;  // -1 for none
    std::string name;
    std::map<std::string, SpanAttributeValue> attrs;
    bool ended = false;
    int ends = 0;  // End calls
    std::mutex* mu = nullptr;
    void AddEvent(const std::string&, std::chrono::system_clock::time_point) override {}
    RequestSpanContext Context() const override { return id; }
    void End() override {
      std::lock_guard<std::mutex> lock(*mu);
      ended = true;
      ++ends;
    }
    void SetAttribute(const std::string& k, const SpanAttributeValue& v) override {
      std::lock_guard<std::mutex> lock(*mu);
      attrs[k] = v;
    }
  };

  std::shared_ptr<hdcore::RequestSpan> RequestSpan(const RequestSpanContext& parent,
                                                   const std::string& name) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto s = std::make_shared<Span>();
    s->id = static_cast<int>(spans_.size()) + 1;
    s->name = name;
    s->mu = &mu_;
    if (const int* p = std::any_cast<int>(&parent)) s->parent = *p;
    spans_.push_back(s);
    return s;
  }
  std::vector<std::shared_ptr<Span>> Spans() {
    std::lock_guard<std::mutex> lock(mu_);
    return spans_;
  }

 private:
  std::mutex mu_;  // guards spans_ and every span's fields
  std::vector<std::shared_ptr<Span>> spans_;
};

}  // namespace hdcore::testsupport

namespace hdcore::testsupport {

// One fake cluster per test suite, its logs cleared before every test.
class FakeClusterSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = new hd_testing::FakeCluster();
    ASSERT_TRUE(cluster_->Start()) << cluster_->error();
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override { cluster_->Control("/_fake/reset", "{}"); }

  static std::string QueryAddr() {
    return "http://127.0.0.1:" + std::to_string(cluster_->query_port());
  }
  // Queues answers of the query service.
  static void Script(const nlohmann::json& responses) {
    ASSERT_EQ(
        cluster_->Control("/_fake/query/script", nlohmann::json{{"responses", responses}}.dump()),
        200);
  }
  // The requests both listeners saw, in order.
  static nlohmann::json Requests() { return nlohmann::json::parse(cluster_->Requests()); }

  static inline hd_testing::FakeCluster* cluster_ = nullptr;
};

}  // namespace hdcore::testsupport
