#include "hdcore/http_component.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/io.h"
#include "hdcore/error_records.h"
#include "hdcore/errors.h"
#include "hdcore/http_test_support.h"
#include "testing/fake_cluster.h"

namespace hdcore {
namespace {

using nlohmann::json;
using namespace testsupport;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

class HTTPComponentTest : public FakeClusterSuite {
 protected:
  void SetUp() override {
    FakeClusterSuite::SetUp();
    auth_ = std::make_shared<FixedAuth>("Administrator", "password");
    Make(QueryConfig({QueryAddr()}));
  }
  void TearDown() override { http_->Close(); }

  void Make(const RouteConfig& cfg, HTTPComponent::Options opts = {}) {
    if (http_) http_->Close();
    mux_ = std::make_shared<HTTPMux>(nullptr, auth_, CircuitBreakerConfig{}, false);
    mux_->OnNewRouteConfig(cfg);
    tracer_ =
        std::make_shared<TracerComponent>(tracer_impl_, std::vector<uint8_t>{}, false, nullptr);
    telemetry_ = std::make_shared<RecordingTelemetry>();
    http_ = HTTPComponent::New(opts, mux_, tracer_, telemetry_);
  }

  static std::shared_ptr<HttpRequest> Query(std::chrono::milliseconds timeout = milliseconds(0),
                                            bool idempotent = true) {
    auto r = std::make_shared<HttpRequest>();
    r->Service = ServiceType::DQLService;
    r->Method = "POST";
    r->Path = "/query/service";
    r->Body = R"({"statement":"SELECT 1"})";
    r->IsIdempotent = idempotent;
    r->UniqueID = "req-1";
    if (timeout.count() > 0) r->Deadline = Clock::now() + timeout;
    return r;
  }

  std::shared_ptr<FixedAuth> auth_;
  std::shared_ptr<RecordingTracer> tracer_impl_ = std::make_shared<RecordingTracer>();
  std::shared_ptr<HTTPMux> mux_;
  std::shared_ptr<TracerComponent> tracer_;
  std::shared_ptr<RecordingTelemetry> telemetry_;
  std::shared_ptr<HTTPComponent> http_;
};

std::string Drain(HTTPResponse& resp) {
  std::string out;
  char buf[4096];
  for (;;) {
    base::Result<size_t> n = resp.Body->Read(buf, sizeof(buf));
    if (!n.ok() || *n == 0) break;
    out.append(buf, *n);
  }
  resp.Body->Close();
  return out;
}

TEST_F(HTTPComponentTest, KeyValueServiceIsRefused) {
  auto req = Query();
  req->Service = ServiceType::MemdService;
  auto resp = http_->DoInternalHTTPRequest(req, false);
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(base::Is(resp.error(), ErrInvalidService));
  EXPECT_TRUE(telemetry_->Outcomes().empty());
}

TEST_F(HTTPComponentTest, SeedSnapshotWaitsForAConfigurationUntilTheDeadline) {
  Make(QueryConfig({QueryAddr()}, -1));
  for (bool idempotent : {true, false}) {
    auto resp = http_->DoInternalHTTPRequest(Query(milliseconds(30), idempotent), false);
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().Message(), "unambiguous timeout") << "nothing was sent";
    EXPECT_TRUE(base::Is(resp.error(), ErrTimeout));
    EXPECT_EQ(base::As<TimeoutError>(resp.error()), nullptr) << "the bare value";
  }
  EXPECT_TRUE(Requests().empty());
  auto resp = http_->DoInternalHTTPRequest(Query(milliseconds(2000)), true);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->StatusCode, 200);
  EXPECT_EQ(resp->Endpoint, QueryAddr());
  Drain(*resp);
}

TEST_F(HTTPComponentTest, TransportFailureWithoutDeadlineTimesOutAtOnce) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(ClosedPort());
  Make(QueryConfig({dead}));
  auto req = Query();
  req->RetryStrategy = std::make_shared<FixedRetry>(milliseconds(1));
  auto resp = http_->DoInternalHTTPRequest(req, false);
  ASSERT_FALSE(resp.ok());
  const TimeoutError* t = base::As<TimeoutError>(resp.error());
  ASSERT_NE(t, nullptr) << resp.error().Message();
  EXPECT_EQ(t->OperationID, "http");
  EXPECT_EQ(t->Opaque, "req-1");
  EXPECT_EQ(t->LastDispatchedTo, dead);
  EXPECT_EQ(t->RetryAttempts, 1u);
  ASSERT_EQ(t->RetryReasons.size(), 1u);
  EXPECT_EQ(t->RetryReasons[0].Description(), "SOCKET_NOT_AVAILABLE");
  EXPECT_TRUE(base::Is(resp.error(), ErrUnambiguousTimeout));
  EXPECT_EQ(telemetry_->Outcomes(), std::vector<int>{2});
}

TEST_F(HTTPComponentTest, RetriedAttemptsThenSuccessRecordThreeThreeZero) {
  Script(json::array({{{"close_before_headers", true}}, {{"close_before_headers", true}}}));
  auto req = Query(milliseconds(5000), false);
  req->RetryStrategy = std::make_shared<FixedRetry>(milliseconds(1));
  auto resp = http_->DoInternalHTTPRequest(req, false);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  Drain(*resp);
  EXPECT_EQ(telemetry_->Outcomes(), (std::vector<int>{3, 3, 0}));
  EXPECT_EQ(req->RetryAttempts(), 2u);
  ASSERT_EQ(req->RetryReasons().size(), 1u) << "listed once";
  EXPECT_EQ(req->RetryReasons()[0].Description(), "SOCKET_CLOSED_WHILE_IN_FLIGHT");
}

// The server reads the request and closes its reused connection without an
// answer: a query that may change data (readonly false) reaches the server
// once and fails; a read-only one is sent again on a fresh connection.
TEST_F(HTTPComponentTest, ARequestThatIsNotIdempotentIsWrittenOnceWhenItsConnectionDies) {
  for (bool idempotent : {false, true}) {
    SCOPED_TRACE(idempotent ? "idempotent" : "not idempotent");
    cluster_->Control("/_fake/reset", "{}");
    // Leaves the connection in the pool for the next request.
    auto warm = http_->DoInternalHTTPRequest(Query(milliseconds(5000)), false);
    ASSERT_TRUE(warm.ok()) << warm.error().Message();
    Drain(*warm);
    Script(json::array({{{"close_before_headers", true}}}));
    auto req = Query(milliseconds(5000), idempotent);
    req->Body = R"({"statement":"UPDATE b SET n = n + 1","client_context_id":"once"})";
    auto resp = http_->DoInternalHTTPRequest(req, false);
    int sent = 0;
    for (const json& r : json::parse(cluster_->Get("/_fake/query/requests"))) {
      if (r.value("client_context_id", "") == "once") ++sent;
    }
    if (idempotent) {
      ASSERT_TRUE(resp.ok()) << resp.error().Message();
      Drain(*resp);
      EXPECT_EQ(sent, 2);
    } else {
      ASSERT_FALSE(resp.ok());
      EXPECT_TRUE(base::Is(resp.error(), base::kUnexpectedEOF)) << resp.error().Message();
      EXPECT_EQ(sent, 1);
    }
  }
}

TEST_F(HTTPComponentTest, FailingCredentialsDenyEachNodeThenNoServiceIsLeft) {
  const std::string other = "http://localhost:" + std::to_string(cluster_->query_port());
  Make(QueryConfig({QueryAddr(), other}));
  auth_->SetFail(true);
  auto resp = http_->DoInternalHTTPRequest(Query(milliseconds(5000)), false);
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(base::Is(resp.error(), ErrServiceNotAvailable)) << resp.error().Message();
  std::vector<std::string> asked = auth_->Asked();
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{QueryAddr(), other}));
  EXPECT_TRUE(Requests().empty());

  auth_->SetFail(false);
  auth_->SetPairs(2);
  resp = http_->DoInternalHTTPRequest(Query(milliseconds(5000)), false);
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(base::Is(resp.error(), ErrServiceNotAvailable)) << resp.error().Message();
}

TEST_F(HTTPComponentTest, CredentialsFailureAtTheDeadlineIsTheFailureItself) {
  auth_->SetFail(true);
  auto resp = http_->DoInternalHTTPRequest(Query(), false);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Message(), "no credentials for you");
}

TEST_F(HTTPComponentTest, NamedEndpointMustBeInTheList) {
  auto req = Query();
  req->Endpoint = "http://127.0.0.1:1";
  auto resp = http_->DoInternalHTTPRequest(req, false);
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(base::Is(resp.error(), ErrInvalidServer));
  EXPECT_TRUE(Requests().empty());

  RouteConfig cfg = QueryConfig({QueryAddr()});
  cfg.capiEpList = Plain({QueryAddr()});
  Make(cfg);
  auto views = Query();
  views->Service = ServiceType::CapiService;
  views->Method = "GET";
  views->Path = "/_design/d/_view/v";
  views->Endpoint = QueryAddr();
  EXPECT_TRUE(base::Is(http_->DoInternalHTTPRequest(views, false).error(), ErrInvalidServer));
  views->Endpoint = QueryAddr() + "/default";
  auto ok = http_->DoInternalHTTPRequest(views, false);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  Drain(*ok);
  EXPECT_EQ(Requests()[0]["path"], "/default/_design/d/_view/v");
  // A picked views endpoint carries the bucket's path as well.
  views->Endpoint.clear();
  auto picked = http_->DoInternalHTTPRequest(views, false);
  ASSERT_TRUE(picked.ok()) << picked.error().Message();
  Drain(*picked);
  EXPECT_EQ(Requests()[1]["path"], "/default/_design/d/_view/v");
}

TEST_F(HTTPComponentTest, OwnCredentialsNeverAskTheProvider) {
  auto req = Query();
  req->Username = "Administrator";
  req->Password = "password";
  auto resp = http_->DoInternalHTTPRequest(req, false);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->StatusCode, 200);
  Drain(*resp);
  EXPECT_TRUE(auth_->Asked().empty());
}

TEST_F(HTTPComponentTest, HeadersOfTheOutgoingRequest) {
  auth_ = std::make_shared<FixedAuth>("", "");
  Make(QueryConfig({QueryAddr()}));
  auto req = Query();
  req->User = "bob";
  req->Headers = {{"content-type", "text/plain"}, {"user-agent", "mine"}, {"x-extra", "1"}};
  auto resp = http_->DoInternalHTTPRequest(req, false);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->StatusCode, 401);
  Drain(*resp);
  json h = Requests()[0]["headers"];
  EXPECT_EQ(h["Content-Type"], "text/plain");
  EXPECT_EQ(h["X-Extra"], "1");
  EXPECT_EQ(h["hd-on-behalf-of"], "bob");
  EXPECT_EQ(h["Authorization"], "Basic Og==");
  json agent = json::parse(h["User-Agent"].get<std::string>());
  EXPECT_EQ(agent["a"], "hdcore/v10.9.0");
  EXPECT_EQ(agent["i"], "req-1");
}

TEST_F(HTTPComponentTest, ErrorStatusIsAResponse) {
  Script(json::array({{{"status", 500}, {"errors", json::array({{{"code", 5000}}})}}}));
  auto resp = http_->DoInternalHTTPRequest(Query(), false);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->StatusCode, 500);
  EXPECT_NE(Drain(*resp).find("5000"), std::string::npos);
}

TEST_F(HTTPComponentTest, DeadlineDuringTheCallGivesATimeoutRecord) {
  Script(json::array({{{"stall", 2}}}));
  auto resp = http_->DoInternalHTTPRequest(Query(milliseconds(100), false), false);
  ASSERT_FALSE(resp.ok());
  const TimeoutError* t = base::As<TimeoutError>(resp.error());
  ASSERT_NE(t, nullptr) << resp.error().Message();
  EXPECT_EQ(t->InnerError.Message(), "ambiguous timeout");
  EXPECT_EQ(t->OperationID, "http");
  EXPECT_EQ(telemetry_->Outcomes(), std::vector<int>{2});
}

// A loopback listener whose accept queue is full: a connection to it hangs
// in its handshake, so nothing of a request reaches it.
class FullListener {
 public:
  FullListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          listen(fd_, 0) == 0 && getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0;
    port_ = ntohs(a.sin_port);
    // With a backlog of 0 one established connection fills the queue.
    filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    (void)connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p{filler_, POLLOUT, 0};
    ok_ = ok_ && poll(&p, 1, 5000) == 1;
  }
  ~FullListener() {
    close(filler_);
    close(fd_);
  }
  bool ok() const { return ok_; }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1, filler_ = -1;
  uint16_t port_ = 0;
  bool ok_ = false;
};

TEST_F(HTTPComponentTest, ADeadlineBeforeTheRequestIsWrittenIsUnambiguous) {
  FullListener full;
  ASSERT_TRUE(full.ok());
  Make(QueryConfig({full.address()}));
  auto resp = http_->DoInternalHTTPRequest(Query(milliseconds(200), false), false);
  ASSERT_FALSE(resp.ok());
  const TimeoutError* t = base::As<TimeoutError>(resp.error());
  ASSERT_NE(t, nullptr) << resp.error().Message();
  EXPECT_TRUE(base::Is(t->InnerError, ErrUnambiguousTimeout)) << resp.error().Message();
}

TEST_F(HTTPComponentTest, DeadlineDoesNotLimitTheBodyHandedBack) {
  Script(json::array({{{"rows", json::array({{{"a", 1}}, {{"a", 2}}})}, {"pause", 0.1}}}));
  auto resp = http_->DoInternalHTTPRequest(Query(milliseconds(50)), false);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_NE(Drain(*resp).find("\"metrics\""), std::string::npos);
}

TEST_F(HTTPComponentTest, CancellingThePendingOperationDeliversRequestCanceled) {
  Script(json::array({{{"stall", 2}}}));
  HTTPRequest req;
  req.Service = ServiceType::DQLService;
  req.Method = "POST";
  req.Path = "/query/service";
  req.Body = "{}";
  std::promise<base::Error> got;
  auto op = http_->DoHTTPRequest(req, [&](std::optional<HTTPResponse> resp, base::Error err) {
    EXPECT_FALSE(resp);
    got.set_value(err);
  });
  std::this_thread::sleep_for(milliseconds(50));
  op->Cancel();
  base::Error err = got.get_future().get();
  EXPECT_TRUE(base::Is(err, ErrRequestCanceled)) << err.Message();
  EXPECT_EQ(base::As<HTTPError>(err), nullptr);
}

TEST_F(HTTPComponentTest, OtherFailuresOfThePublicRequestAreHTTPErrors) {
  HTTPRequest req;
  req.Service = ServiceType::DQLService;
  req.Method = "POST";
  req.Endpoint = "http://127.0.0.1:1";
  req.UniqueID = "u1";
  std::promise<base::Error> got;
  http_->DoHTTPRequest(req,
                       [&](std::optional<HTTPResponse>, base::Error err) { got.set_value(err); });
  base::Error err = got.get_future().get();
  const HTTPError* rec = base::As<HTTPError>(err);
  ASSERT_NE(rec, nullptr) << err.Message();
  EXPECT_EQ(rec->UniqueID, "u1");
  EXPECT_EQ(rec->Endpoint, "http://127.0.0.1:1");
  EXPECT_TRUE(base::Is(err, ErrInvalidServer));
}

TEST_F(HTTPComponentTest, ClosingTheComponentCancelsRequestsInFlight) {
  Script(json::array({{{"stall", 2}}}));
  auto fut =
      std::async(std::launch::async, [&] { return http_->DoInternalHTTPRequest(Query(), false); });
  std::this_thread::sleep_for(milliseconds(50));
  http_->Close();
  auto resp = fut.get();
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(base::Is(resp.error(), ErrRequestCanceled)) << resp.error().Message();
  auto after = http_->DoInternalHTTPRequest(Query(), false);
  EXPECT_TRUE(base::Is(after.error(), ErrConnectionShutDown)) << after.error().Message();
}

HTTPRequest PublicQuery() {
  HTTPRequest req;
  req.Service = ServiceType::DQLService;
  req.Method = "POST";
  req.Path = "/query/service";
  req.Body = "{}";
  return req;
}

TEST_F(HTTPComponentTest, CloseEndsTheTasksOfRequestsInFlight) {
  constexpr size_t kRequests = 4;
  json stalls = json::array();
  for (size_t i = 0; i < kRequests; ++i) stalls.push_back({{"stall", 3}});
  Script(stalls);
  std::mutex mu;
  std::vector<base::Error> errs;  // guarded by mu
  for (size_t i = 0; i < kRequests; ++i) {
    http_->DoHTTPRequest(PublicQuery(), [&](std::optional<HTTPResponse> resp, base::Error err) {
      EXPECT_FALSE(resp);
      std::lock_guard<std::mutex> lock(mu);
      errs.push_back(err);
    });
  }
  // Every request has reached the server, which holds back its answer.
  for (int i = 0; i < 500 && Requests().size() < kRequests; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(Requests().size(), kRequests);
  http_->Close();
  // Close returns only once every task has run its callback and ended.
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(errs.size(), kRequests);
  for (const base::Error& err : errs) {
    EXPECT_TRUE(base::Is(err, ErrRequestCanceled)) << err.Message();
  }
}

TEST_F(HTTPComponentTest, RequestsAfterCloseStillCallBackOnce) {
  http_->Close();
  std::promise<base::Error> got;
  http_->DoHTTPRequest(PublicQuery(),
                       [&](std::optional<HTTPResponse>, base::Error err) { got.set_value(err); });
  base::Error err = got.get_future().get();
  EXPECT_TRUE(base::Is(err, ErrConnectionShutDown)) << err.Message();
  http_->Close();
}

TEST_F(HTTPComponentTest, CloseFromACallbackWaitsForTheOtherTasksOnly) {
  json stalls = json::array({{{"stall", 3}}});
  Script(stalls);
  std::promise<base::Error> slow;
  http_->DoHTTPRequest(PublicQuery(),
                       [&](std::optional<HTTPResponse>, base::Error err) { slow.set_value(err); });
  for (int i = 0; i < 500 && Requests().empty(); ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(Requests().size(), 1u);
  std::promise<void> closed;
  HTTPRequest bad = PublicQuery();
  bad.Endpoint = "http://127.0.0.1:1";  // refused at once: not in the list
  http_->DoHTTPRequest(bad, [&](std::optional<HTTPResponse>, base::Error) {
    http_->Close();
    closed.set_value();
  });
  closed.get_future().get();
  base::Error err = slow.get_future().get();
  EXPECT_TRUE(base::Is(err, ErrRequestCanceled)) << err.Message();
}

TEST_F(HTTPComponentTest, LastReferenceHeldByARequestTask) {
  std::promise<void> done;
  std::weak_ptr<HTTPComponent> weak = http_;
  http_->DoHTTPRequest(PublicQuery(), [&](std::optional<HTTPResponse> resp, base::Error err) {
    EXPECT_TRUE(resp) << err.Message();
    if (resp) Drain(*resp);
    http_.reset();  // the task now holds the only reference
    done.set_value();
  });
  done.get_future().get();
  // The component goes with the task; its destructor must not wait for the
  // task it runs on.
  for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(weak.expired());
  Make(QueryConfig({QueryAddr()}));
}

TEST_F(HTTPComponentTest, InsightSuiteClustersRefuseAnalytics) {
  RouteConfig cfg = QueryConfig({QueryAddr()});
  cfg.hdasEpList = Plain({QueryAddr()});
  cfg.prod = "Analytics";
  Make(cfg);
  auto req = Query();
  req->Service = ServiceType::HdasService;
  auto resp = http_->DoInternalHTTPRequest(req, false);
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().Message().find("Insight Suite SDK"), std::string::npos);
  EXPECT_TRUE(Requests().empty());
  HTTPComponent::Options allow;
  allow.AllowInsightSuite = true;
  Make(cfg, allow);
  resp = http_->DoInternalHTTPRequest(req, false);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  Drain(*resp);
}

TEST_F(HTTPComponentTest, DispatchSpansSitUnderTheRootContext) {
  auto req = Query();
  req->RootTraceContext = 42;
  auto resp = http_->DoInternalHTTPRequest(req, false);
  ASSERT_TRUE(resp.ok());
  Drain(*resp);
  auto spans = tracer_impl_->Spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0]->name, "dispatch_to_server");
  EXPECT_EQ(spans[0]->parent, 42);
  EXPECT_TRUE(spans[0]->ended);
  EXPECT_EQ(std::get<std::string>(spans[0]->attrs["net.peer.name"]), "127.0.0.1");
  EXPECT_EQ(std::get<std::string>(spans[0]->attrs["db.halden.operation_id"]), "req-1");
  EXPECT_EQ(std::get<uint32_t>(spans[0]->attrs["db.halden.retries"]), 0u);
}

// Both credentials kinds: a bearer token wins.
class TokenAuth : public FixedAuth, public AuthProviderJWT {
 public:
  TokenAuth() : FixedAuth("Administrator", "password") {}
  bool ContainsJWT() override { return true; }
  std::vector<AuthMechanism> DefaultAuthMechanisms(bool) override { return {"OAUTHBEARER"}; }
  base::Result<std::string> JWT(const AuthCredsRequest&) override { return std::string("tok"); }
};

TEST_F(HTTPComponentTest, BearerTokenFromAJWTProvider) {
  auto token = std::make_shared<TokenAuth>();
  auth_ = token;
  Make(QueryConfig({QueryAddr()}));
  auto resp = http_->DoInternalHTTPRequest(Query(), false);
  ASSERT_TRUE(resp.ok());
  Drain(*resp);
  EXPECT_EQ(Requests()[0]["headers"]["Authorization"], "Bearer tok");
  EXPECT_TRUE(token->Asked().empty());
  auto own = Query();
  own->Username = "Administrator";
  own->Password = "password";
  resp = http_->DoInternalHTTPRequest(own, false);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->StatusCode, 200);
  Drain(*resp);
  EXPECT_NE(Requests()[1]["headers"]["Authorization"], "Bearer tok");
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A self-signed certificate for 127.0.0.1, made with the openssl tool.
class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hdcore-tls-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1 -keyout " +
        dir_ + "/key.pem -out " + dir_ + "/cert.pem >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_TRUE(cluster_.Start({.tls_cert = dir_ + "/cert.pem", .tls_key = dir_ + "/key.pem"}))
        << cluster_.error();
    cert_ = ReadFile(dir_ + "/cert.pem");
  }
  void TearDown() override {
    cluster_.Stop();
    std::filesystem::remove_all(dir_);
  }

  base::Result<HTTPResponse> Get(std::shared_ptr<const DynTLSConfig> tls) {
    auto auth = std::make_shared<FixedAuth>("Administrator", "password");
    auto mux = std::make_shared<HTTPMux>(tls, auth, CircuitBreakerConfig{}, false);
    RouteConfig cfg;
    cfg.revID = 1;
    const std::string addr = "https://127.0.0.1:" + std::to_string(cluster_.rest_tls_port());
    cfg.mgmtEpList.SSLEndpoints = {RouteEndpoint{addr, false, "", "", ""}};
    cfg.mgmtEpList.NonSSLEndpoints = cfg.mgmtEpList.SSLEndpoints;
    mux->OnNewRouteConfig(cfg);
    auto tracer =
        std::make_shared<TracerComponent>(nullptr, std::vector<uint8_t>{}, false, nullptr);
    http_ = HTTPComponent::New({}, mux, tracer, nullptr);
    auto req = std::make_shared<HttpRequest>();
    req->Service = ServiceType::MgmtService;
    req->Method = "GET";
    req->Path = "/pools";
    return http_->DoInternalHTTPRequest(req, false);
  }

  std::string dir_, cert_;
  hd_testing::FakeCluster cluster_;
  std::shared_ptr<HTTPComponent> http_;
};

TEST_F(TLSTest, RootsFromTheProviderAreTrusted) {
  std::string cert = cert_;
  auto resp = Get(CreateTLSConfig(nullptr, [cert] { return std::optional<std::string>(cert); }));
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->StatusCode, 200);
  Drain(*resp);
  EXPECT_TRUE(json::parse(cluster_.Requests())[0]["tls"].get<bool>());
}

TEST_F(TLSTest, AProviderWithoutAPoolKeepsVerificationOn) {
  auto resp = Get(CreateTLSConfig(nullptr, [] { return std::optional<std::string>(); }));
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(json::parse(cluster_.Requests()).empty());
}

TEST_F(TLSTest, TLSEndpointWithoutTLSConfiguration) {
  auto resp = Get(nullptr);
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().Message().find("TLS is not configured on this Agent"), std::string::npos)
      << resp.error().Message();
}

}  // namespace
}  // namespace hdcore
