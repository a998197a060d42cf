#include "toolkit/rest_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/io.h"
#include "testing/fake_cluster.h"
#include "testing/scoped_env.h"
#include "testing/silent_listener.h"
#include "testing/tls_material.h"
#include "toolkit/rest_errors.h"
#include "toolkit/retry.h"

namespace toolkit::rest {
namespace {

using namespace std::chrono_literals;
using hd_testing::FakeCluster;
using hd_testing::SilentListener;
using nlohmann::json;

// Never to appear in a log line.
constexpr const char* kUser = "Administrator";
constexpr const char* kPassword = "Sentinel-Pa55-xyzzy";

class TestProvider : public Provider {
 public:
  TestProvider(std::string user, std::string password)
      : user_(std::move(user)), password_(std::move(password)) {}
  base::Result<Credentials> GetCredentials(const std::string& host) override {
    ++calls_;
    if (failures_ > 0) {
      --failures_;
      return base::New("credential store unavailable");
    }
    return Credentials{user_, password_};
  }
  std::string GetUserAgent() override { return "tallyrun-test/1.0"; }

  void FailNext(int n) { failures_ = n; }
  int calls() const { return calls_; }

 private:
  const std::string user_, password_;
  std::atomic<int> failures_{0};
  std::atomic<int> calls_{0};
};

// Sets an environment variable for one scope.
class EnvGuard {
 public:
  EnvGuard(const char* name, const std::string& value) : name_(name) {
    setenv(name, value.c_str(), 1);
  }
  ~EnvGuard() { unsetenv(name_); }

 private:
  const char* name_;
};

// A loopback port with nothing listening on it.
uint16_t ClosedPort() {
  SilentListener l;
  return l.port();
}

std::string Cluster(const std::string& nodes = "", const std::string& extra = "") {
  json users = {{kUser, {{"password", kPassword}}},
                {"reader", {{"password", kPassword}, {"forbidden", true}}}};
  json j = {{"uuid", "c0ffee"},
            {"isDeveloperPreview", true},
            {"rev", 7},
            {"users", users},
            {"nodes", nodes.empty() ? json::parse(R"([{"hostname": "127.0.0.1", "thisNode": true,
                                                       "services": {"mgmt": 0, "mgmtSSL": 0, "kv": 11210}}])")
                                    : json::parse(nodes)}};
  if (!extra.empty()) j.update(json::parse(extra));
  return j.dump();
}

class RestClientTest : public ::testing::Test {
 protected:
  void SetUp() override { logs_ = std::make_shared<base::BufferWriter>(); }

  void Start(const std::string& config = Cluster(), FakeCluster::Options extra = {}) {
    extra.config_json = config;
    ASSERT_TRUE(cluster_.Start(extra)) << cluster_.error();
  }

  base::slog::Logger Logger() const {
    base::slog::HandlerOptions options;
    options.level = base::slog::kLevelDebug - 4;
    return base::slog::Logger(base::slog::NewJSONHandler(logs_, options));
  }

  ClientOptions Options(const std::string& connstr = "") {
    ClientOptions o;
    o.ConnectionString = connstr.empty() ? cluster_.rest_url() : connstr;
    o.Provider = provider_;
    o.Logger = Logger();
    o.ReqResLogLevel = base::slog::kLevelDebug;
    return o;
  }

  std::unique_ptr<Client> ConnectWithoutPoller() {
    ClientOptions o = Options();
    o.DisableCCP = true;
    return Connect(std::move(o));
  }

  std::unique_ptr<Client> Connect(ClientOptions o) {
    base::Result<std::unique_ptr<Client>> c = NewClient(std::move(o));
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? std::move(*c) : nullptr;
  }

  json Log() const {
    json out = json::array();
    const std::string text = cluster_requests_text();
    return text.empty() ? out : json::parse(text);
  }
  std::string cluster_requests_text() const {
    return const_cast<FakeCluster&>(cluster_).Requests();
  }
  // The paths the fake saw for `path` (query included), in order.
  int Count(const std::string& method, const std::string& path) const {
    int n = 0;
    for (const json& r : Log()) n += r["method"] == method && r["path"] == path;
    return n;
  }
  void Script(const std::string& path, const std::string& responses,
              const std::string& method = "GET", int port = 0) {
    json j = {{"path", path}, {"method", method}, {"responses", json::parse(responses)}};
    if (port) j["port"] = port;
    ASSERT_EQ(cluster_.Control("/_fake/script", j.dump()), 200);
  }
  void Reset() { ASSERT_EQ(cluster_.Control("/_fake/reset", "{}"), 200); }
  bool Logged(const std::string& text) const {
    return logs_->str().find(text) != std::string::npos;
  }

  // Waits, bounded, until `cond` holds.
  static bool Eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 1000; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return cond();
  }

  FakeCluster cluster_;
  std::shared_ptr<TestProvider> provider_ = std::make_shared<TestProvider>(kUser, kPassword);
  std::shared_ptr<base::BufferWriter> logs_;
};

Request Get(const std::string& endpoint) {
  Request r;
  r.Method = "GET";
  r.Endpoint = endpoint;
  r.Service = std::string(kServiceManagement);
  return r;
}

TEST_F(RestClientTest, BootstrapReadsTheConfigurationAndTheClusterIdentity) {
  Start();
  std::unique_ptr<Client> c = Connect(Options());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ClusterUUID(), "c0ffee");
  EXPECT_TRUE(c->DeveloperPreview());
  EXPECT_FALSE(c->TLS());
  EXPECT_FALSE(c->AltAddr());
  ASSERT_EQ(c->Nodes().size(), 1u);
  EXPECT_EQ(c->Nodes()[0].Services.Management, cluster_.rest_port());
  EXPECT_TRUE(c->PollerContext());

  const json log = Log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0]["path"], "/pools/default/nodeServices");
  EXPECT_EQ(log[1]["path"], "/pools");
  EXPECT_EQ(log[1]["headers"]["Content-Type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(log[1]["headers"]["User-Agent"], "tallyrun-test/1.0");
  EXPECT_EQ(log[1]["user"], kUser);
  EXPECT_TRUE(Logged("successfully connected to cluster"));
  EXPECT_TRUE(Logged(R"("uuid":"c0ffee","developer_preview":true)"));

  c->Close();
  EXPECT_FALSE(c->PollerContext());
  c->Close();
  // Requests still run after Close, with the last configuration.
  auto [resp, err] = c->Execute(Get("/pools"));
  EXPECT_FALSE(err) << err.Message();
}

TEST_F(RestClientTest, BootstrapMovesOnToTheNextAddress) {
  Start();
  const std::string connstr = "http://127.0.0.1:" + std::to_string(ClosedPort()) +
                              ",127.0.0.1:" + std::to_string(cluster_.rest_port());
  ClientOptions o = Options(connstr);
  o.DisableCCP = true;
  std::unique_ptr<Client> c = Connect(std::move(o));
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->PollerContext());
  EXPECT_TRUE(Logged("failed to bootstrap client, will retry"));
}

TEST_F(RestClientTest, BootstrapFailuresNameTheirCause) {
  Start();
  const std::string rest = "127.0.0.1:" + std::to_string(cluster_.rest_port());
  const std::string dead = "127.0.0.1:" + std::to_string(ClosedPort());
  const std::string prefix =
      "failed to bootstrap client: failed to connect to any host(s) from the connection string";
  struct Case {
    std::string name, connstr, user;
    std::string want;
  } cases[] = {
      {"bad password, then unreachable", "http://" + rest + "," + dead, "nobody",
       prefix + ", check username and password"},
      {"missing permissions", "http://" + rest, "reader",
       prefix + ", user does not have the required permissions"},
      {"nothing answers", "http://" + dead, kUser, prefix + ", check the logs for more details"},
      {"invalid network", "http://" + rest + "?network=internal", kUser,
       prefix + ", check the logs for more details"},
  };
  for (const Case& c : cases) {
    logs_->Clear();
    ClientOptions o = Options(c.connstr);
    o.Provider = std::make_shared<TestProvider>(c.user, kPassword);
    base::Result<std::unique_ptr<Client>> client = NewClient(std::move(o));
    ASSERT_FALSE(client.ok()) << c.name;
    EXPECT_EQ(client.error().Message(), c.want) << c.name;
    EXPECT_NE(base::As<BootstrapFailureError>(client.error()), nullptr) << c.name;
  }
  EXPECT_TRUE(Logged("invalid use of 'network' query parameter, expected 'default' or 'external'"));
}

TEST_F(RestClientTest, ConstructionErrorsComeBeforeAnyExchange) {
  EnvGuard bad_timeouts("HD_REST_HTTP_TIMEOUTS", "{\"dialer\": \"5\"}");
  struct Case {
    std::string connstr;
    ConnectionMode mode;
    std::string want;  // a prefix
  } cases[] = {
      {"http://h1:8091,h2:8091", ConnectionModeThisNodeOnly,
       "when using 'ThisNodeOnly', a connection string with a single address should be supplied"},
      {"http://h1;h2", ConnectionModeLoopback,
       "when using 'ThisNodeOnly', a connection string with a single address should be supplied"},
      {"haldens://127.0.0.1", ConnectionModeLoopback,
       "connection mode requires non-TLS communication"},
      {"ftp://h", ConnectionModeDefault, "failed to parse connection string: "},
      {"http://127.0.0.1", ConnectionModeDefault,
       "failed to get timeouts for REST HTTP client: failed to get timeouts from environment: "},
  };
  for (const Case& c : cases) {
    ClientOptions o = Options(c.connstr);
    o.ConnectionMode = c.mode;
    base::Result<std::unique_ptr<Client>> client = NewClient(std::move(o));
    ASSERT_FALSE(client.ok()) << c.connstr;
    EXPECT_EQ(client.error().Message().rfind(c.want, 0), 0u) << client.error().Message();
  }
}

TEST_F(RestClientTest, UninitializedNodeIsRefused) {
  Start(Cluster("", R"({"uninitialized": true})"));
  base::Result<std::unique_ptr<Client>> c = NewClient(Options());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(),
            "failed to get cluster information: failed to get cluster metadata: attempted to "
            "connect to an uninitialized node");
}

TEST_F(RestClientTest, NodesTakeTheBootstrapHostAndBracketIPv6) {
  Start(Cluster(R"([{"thisNode": true, "services": {"mgmt": 0}},
                    {"hostname": "::1", "services": {"mgmt": 8091}},
                    {"hostname": "fd00::2", "services": {"mgmt": 8091},
                     "alternateAddresses": {"external": {"hostname": "fd00::3"}}}])"));
  std::unique_ptr<Client> c = Connect(Options());
  ASSERT_TRUE(c);
  const std::vector<Node> nodes = c->Nodes();
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].Hostname, "127.0.0.1");
  EXPECT_EQ(nodes[1].Hostname, "[::1]");
  EXPECT_EQ(nodes[2].AlternateAddresses.External->Hostname, "[fd00::3]");
  base::Result<std::string> second = c->ServiceHost(kServiceManagement, 1);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, "http://[::1]:8091");
}

TEST_F(RestClientTest, ExternalAddressesByParameterOrByTheBootstrapHost) {
  Start();
  const std::string port = std::to_string(cluster_.rest_port());
  // The internal name resolves nowhere: only the external address works.
  const std::string nodes = R"({"nodes": [{"hostname": "internal.invalid", "thisNode": true,
      "services": {"mgmt": 1},
      "alternateAddresses": {"external": {"hostname": "127.0.0.1", "ports": {"mgmt": )" +
                            port + "}}}}]}";
  ASSERT_EQ(cluster_.Control("/_fake/config", Cluster("", nodes)), 200);
  for (const std::string& connstr :
       {cluster_.rest_url(), cluster_.rest_url() + "?network=external"}) {
    std::unique_ptr<Client> c = Connect(Options(connstr));
    ASSERT_TRUE(c) << connstr;
    EXPECT_TRUE(c->AltAddr()) << connstr;
    base::Result<std::string> host = c->ServiceHost(kServiceManagement, 0);
    ASSERT_TRUE(host.ok());
    EXPECT_EQ(*host, "http://127.0.0.1:" + port);
  }
}

TEST_F(RestClientTest, ThisNodeOnlyKeepsTheAnsweringNodeAndDoesNotPoll) {
  Start(Cluster(R"([{"hostname": "10.1.1.1", "services": {"mgmt": 8091}},
                    {"hostname": "127.0.0.1", "thisNode": true, "services": {"mgmt": 0}}])"));
  ClientOptions o = Options();
  o.ConnectionMode = ConnectionModeThisNodeOnly;
  std::unique_ptr<Client> c = Connect(std::move(o));
  ASSERT_TRUE(c);
  ASSERT_EQ(c->Nodes().size(), 1u);
  EXPECT_EQ(c->Nodes()[0].Hostname, "127.0.0.1");
  EXPECT_FALSE(c->PollerContext());

  ClientOptions lo = Options();
  lo.ConnectionMode = ConnectionModeLoopback;
  std::unique_ptr<Client> loop = Connect(std::move(lo));
  ASSERT_TRUE(loop);
  EXPECT_EQ(*loop->ServiceHost(kServiceManagement, 0),
            "http://localhost:" + std::to_string(cluster_.rest_port()));
}

TEST_F(RestClientTest, HostnameTransformAppliesToServiceHosts) {
  Start();
  ClientOptions o = Options();
  o.DisableCCP = true;
  o.HostnameTransform = [](const std::string& h) { return h == "127.0.0.1" ? "localhost" : h; };
  std::unique_ptr<Client> c = Connect(std::move(o));
  ASSERT_TRUE(c);
  EXPECT_EQ(*c->ServiceHost(kServiceManagement, 0),
            "http://localhost:" + std::to_string(cluster_.rest_port()));
  EXPECT_TRUE(Logged(
      R"("msg":"successfully transformed hostname","before":"127.0.0.1","after":"localhost")"));
}

class TwoNodes : public RestClientTest {
 protected:
  void SetUp() override {
    RestClientTest::SetUp();
    Start(Cluster(R"([{"hostname": "127.0.0.1", "listen": true, "services": {"kv": 0}},
                      {"hostname": "127.0.0.1", "listen": true, "thisNode": true,
                       "services": {"kv": 11210}}])"));
    ASSERT_EQ(cluster_.node_ports().size(), 2u);
    ClientOptions o = Options("http://127.0.0.1:" + std::to_string(cluster_.node_ports()[1]));
    o.DisableCCP = true;
    client_ = Connect(std::move(o));
    ASSERT_TRUE(client_);
    Reset();
  }
  // The listener ports of the requests to `path`, in order.
  std::vector<int> Ports(const std::string& path) const {
    std::vector<int> out;
    for (const json& r : Log()) {
      if (r["path"] == path) out.push_back(r["port"]);
    }
    return out;
  }
  int Port(int node) const { return cluster_.node_ports()[node]; }

  std::unique_ptr<Client> client_;
};

TEST_F(TwoNodes, AttemptsCycleThroughTheNodesThisNodeFirst) {
  Script("/x", R"([{"status": 500, "body": "one"}, {"status": 500, "body": "two"},
                   {"status": 500, "body": "boom"}])");
  auto [resp, err] = client_->Execute(Get("/x"));
  EXPECT_FALSE(resp);
  EXPECT_EQ(err.Message(),
            "failed to execute request: exhausted retry count after 3 retries, last error: "
            "internal server error executing 'GET' request to '/x': boom");
  const auto* exhausted = base::As<RetriesExhaustedError>(err);
  ASSERT_NE(exhausted, nullptr);
  EXPECT_NE(base::As<InternalServerError>(exhausted->err), nullptr);
  EXPECT_EQ(Ports("/x"), (std::vector<int>{Port(1), Port(0), Port(1)}));
}

TEST_F(TwoNodes, ViewsGoOnlyToDataNodesAndHostOverridesTheLookUp) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(*client_->ServiceHost(kServiceViews, i),
              "http://127.0.0.1:" + std::to_string(Port(1)));
  }
  base::Result<std::string> search = client_->ServiceHost(kServiceSearch, 0);
  ASSERT_FALSE(search.ok());
  EXPECT_EQ(search.error().Message(),
            "failed to get host for service 'Search': Search Service is not available");

  Request r = Get("/pools");
  r.Host = "http://127.0.0.1:" + std::to_string(Port(0));
  auto [resp, err] = client_->Execute(r);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(Ports("/pools"), std::vector<int>{Port(0)});
}

TEST_F(RestClientTest, StatusesAndTheirRetries) {
  Start();
  std::unique_ptr<Client> c = ConnectWithoutPoller();
  ASSERT_TRUE(c);
  struct Case {
    std::string name, method;
    std::string script;
    int expected = 200;
    bool idempotent = false;
    std::vector<int> retry_on, no_retry_on;
    int sent;
    std::string want_error;  // "" for success
    bool response;           // whether a Response comes back
  } cases[] = {
      {"404",
       "GET",
       R"([{"status": 404}])",
       200,
       false,
       {},
       {},
       1,
       "received an unexpected 404 status executing 'GET' request to '/s' check the logs for more "
       "details",
       true},
      {"201 wanted, 200 got",
       "GET",
       R"([{"status": 200, "body": "ok"}])",
       201,
       false,
       {},
       {},
       1,
       "unexpected status code 200 for 'GET' request to '/s', ok",
       true},
      {"403 is retried",
       "GET",
       R"([{"status": 403, "body": {"permissions": ["a", "b"]}}, {"status": 403}, {"status": 403,
           "body": {"permissions": ["cluster.admin", "cluster.read"]}}])",
       200,
       false,
       {},
       {},
       3,
       "failed to execute request: exhausted retry count after 3 retries, last error: permission "
       "error executing 'GET' request to '/s' required permissions are [cluster.admin "
       "cluster.read]",
       false},
      {"POST 503 is not retried",
       "POST",
       R"([{"status": 503}, {"status": 200}])",
       200,
       false,
       {},
       {},
       1,
       "unexpected status code 503 for 'POST' request to '/s', check the logs for more details",
       true},
      {"idempotent POST 503 is retried",
       "POST",
       R"([{"status": 503}, {"status": 200}])",
       200,
       true,
       {},
       {},
       2,
       "",
       true},
      {"PUT 502 is retried",
       "PUT",
       R"([{"status": 502}, {"status": 200}])",
       200,
       false,
       {},
       {},
       2,
       "",
       true},
      {"no retry on 500",
       "GET",
       R"([{"status": 500}, {"status": 200}])",
       200,
       false,
       {},
       {500},
       1,
       "internal server error executing 'GET' request to '/s': ",
       true},
      {"retry on 418",
       "GET",
       R"([{"status": 418}, {"status": 418}, {"status": 200}])",
       200,
       false,
       {418},
       {},
       3,
       "",
       true},
      {"418 is final",
       "GET",
       R"([{"status": 418, "body": "teapot"}])",
       200,
       false,
       {},
       {},
       1,
       "unexpected status code 418 for 'GET' request to '/s', teapot",
       true},
      {"401 refreshes the configuration first",
       "GET",
       R"([{"status": 401}, {"status": 200}])",
       200,
       false,
       {},
       {},
       2,
       "",
       true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Reset();
    Script("/s", tc.script, tc.method);
    Request r = Get("/s");
    r.Method = tc.method;
    r.ExpectedStatusCode = tc.expected;
    r.Idempotent = tc.idempotent;
    r.RetryOnStatusCodes = tc.retry_on;
    r.NoRetryOnStatusCodes = tc.no_retry_on;
    auto [resp, err] = c->Execute(r);
    EXPECT_EQ(err.Message(), tc.want_error);
    EXPECT_EQ(resp.has_value(), tc.response);
    EXPECT_EQ(Count(tc.method, "/s"), tc.sent);
  }
  // The 401 case asked the node for a fresh configuration between attempts.
  const json log = Log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1]["path"], "/pools");
  EXPECT_EQ(log[2]["path"], "/pools/default/nodeServices");
}

TEST_F(RestClientTest, ThisNodeOnlyRetriesA401AtOnce) {
  Start();
  ClientOptions o = Options();
  o.ConnectionMode = ConnectionModeThisNodeOnly;
  std::unique_ptr<Client> c = Connect(std::move(o));
  ASSERT_TRUE(c);
  Reset();
  Script("/s", R"([{"status": 401}, {"status": 200}])");
  auto [resp, err] = c->Execute(Get("/s"));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(Log().size(), 2u);
}

TEST_F(RestClientTest, A401WaitsForThePollersNextConfiguration) {
  EnvGuard age("HD_REST_CC_MAX_AGE", "1h");
  Start();
  std::unique_ptr<Client> c = Connect(Options());
  ASSERT_TRUE(c);
  Reset();
  Script("/s", R"([{"status": 401}, {"status": 200}])");
  // Without the poller's immediate refresh this would wait the whole hour.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  auto [resp, err] = c->ExecuteWithContext(ctx, Get("/s"));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(Count("GET", "/pools/default/nodeServices"), 1);
  EXPECT_EQ(Count("GET", "/s"), 2);
}

TEST_F(RestClientTest, HeadersQueryAndTimeLimitOfARequest) {
  Start();
  std::unique_ptr<Client> c = ConnectWithoutPoller();
  ASSERT_TRUE(c);
  Reset();
  Script("/h", R"([{"status": 200}])", "POST");
  Request r = Get("/h");
  r.Method = "POST";
  r.Body = "{\"k\":1}";
  r.ContentType = "application/json";
  r.Header = {{"content-type", "text/plain"},
              {"x-custom-thing", "1"},
              {"authorization", "Bearer caller-token"}};
  r.QueryParameters = {{"b", {"2"}}, {"a", {"1", "x y"}}};
  r.Timeout = -1ns;
  auto [resp, err] = c->Execute(r);
  ASSERT_FALSE(err) << err.Message();
  const json log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], "/h?a=1&a=x+y&b=2");
  EXPECT_EQ(log[0]["body"], "{\"k\":1}");
  EXPECT_EQ(log[0]["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(log[0]["headers"]["X-Custom-Thing"], "1");
  EXPECT_EQ(log[0]["user"], kUser);  // the caller's Authorization is replaced

  EXPECT_EQ(FormatEndpoint("/pools/default/buckets/%s/scopes/%s", {"a/b c", "s"}),
            "/pools/default/buckets/a%2Fb%20c/scopes/s");
}

TEST_F(RestClientTest, OnlyIdempotentRequestsAreRepeatedAfterATransportFailure) {
  Start();
  std::unique_ptr<Client> c = ConnectWithoutPoller();
  ASSERT_TRUE(c);
  struct Case {
    std::string name, method;
    bool idempotent;
    int sent;
    bool ok;
  } cases[] = {
      {"GET", "GET", false, 2, true},
      {"POST", "POST", false, 1, false},
      {"idempotent POST", "POST", true, 2, true},
      {"DELETE", "DELETE", false, 2, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Reset();
    // The connection closes without an answer, then the next one is fine.
    Script("/t", R"([{"close": true}, {"status": 200, "body": "done"}])", tc.method);
    Request r = Get("/t");
    r.Method = tc.method;
    r.Body = tc.method == "POST" ? "payload" : "";
    r.Idempotent = tc.idempotent;
    auto [resp, err] = c->Execute(r);
    EXPECT_EQ(!err, tc.ok) << err.Message();
    EXPECT_EQ(Count(tc.method, "/t"), tc.sent);
    if (!tc.ok) {
      EXPECT_NE(base::As<SocketClosedInFlightError>(err), nullptr) << err.Message();
      EXPECT_EQ(base::As<SocketClosedInFlightError>(err)->Message(),
                "error executing 'POST' request to '/t' socket closed in flight, check the logs "
                "for more details");
    }
  }
  // A POST that could not even connect never reached a server: it may go on.
  Request dead = Get("/t");
  dead.Method = "POST";
  dead.Host = "http://127.0.0.1:" + std::to_string(ClosedPort());
  auto [resp, err] = c->Execute(dead);
  ASSERT_NE(base::As<RetriesExhaustedError>(err), nullptr) << err.Message();
  EXPECT_NE(base::As<OpError>(err), nullptr) << err.Message();
  EXPECT_EQ(err.Message().rfind("failed to execute request: exhausted retry count after 3 retries, "
                                "last error: failed to perform request: ",
                                0),
            0u)
      << err.Message();
}

TEST_F(RestClientTest, CutBodyAndRetryAfterPauseEndWithTheContext) {
  Start();
  std::unique_ptr<Client> c = ConnectWithoutPoller();
  ASSERT_TRUE(c);
  Reset();
  Script("/cut", R"([{"status": 200, "drop": true, "body": "0123456789"}])");
  Request cut = Get("/cut");
  cut.NoRetryOnStatusCodes = {200};
  auto [partial, read_err] = c->Execute(cut);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->StatusCode, 200);
  EXPECT_EQ(read_err.Message(),
            "failed to read response body: unexpected EOF whilst reading response body for 'GET' "
            "request to '/cut', expected 74B but got 5B");

  // Retry-After asks for two minutes (so 60s); the request may take 200ms.
  Script("/busy", R"([{"status": 503, "headers": {"Retry-After": "120"}}])");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  auto [resp, err] = c->ExecuteWithContext(ctx, Get("/busy"));
  EXPECT_FALSE(resp);
  ASSERT_NE(base::As<retry::RetriesAbortedError>(err), nullptr) << err.Message();
  EXPECT_TRUE(base::Is(err, base::kDeadlineExceeded)) << err.Message();
  EXPECT_EQ(Count("GET", "/busy"), 1);
}

TEST(RetryAfterDelay, SecondsDatesAndTheCap) {
  const auto now = std::chrono::system_clock::from_time_t(1700000000);  // Tue, 14 Nov 2023 22:13:20
  struct Case {
    std::string value;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"5", 5s},
      {"120", 60s},
      {"0", 0s},
      {"-3", 0s},
      {"soon", 0s},
      {"", 0s},
      {"Tue, 14 Nov 2023 22:13:30 GMT", 10s},
      {"Tue, 14 Nov 2023 22:33:20 UTC", 60s},
      {"Tue, 14 Nov 2023 22:13:00 GMT", 0s},
      {"Tue, 14 Nov 2023 22:13:30", 0s},
  };
  for (const Case& c : cases) EXPECT_EQ(RetryAfterDelay(c.value, now), c.want) << c.value;
}

TEST_F(RestClientTest, PollerPicksUpNewConfigurations) {
  EnvGuard age("HD_REST_CC_MAX_AGE", "20ms");
  Start();
  std::unique_ptr<Client> c = Connect(Options());
  ASSERT_TRUE(c);
  ASSERT_EQ(
      cluster_.Control("/_fake/config", Cluster(R"([{"hostname": "127.0.0.1", "thisNode": true,
                                          "services": {"mgmt": 0}},
                                         {"hostname": "10.9.9.9", "services": {"mgmt": 8091}}])",
                                                R"({"rev": 8})")),
      200);
  EXPECT_TRUE(Eventually([&] { return c->Nodes().size() == 2; }));
  EXPECT_TRUE(Logged("set max cluster config age"));
}

TEST_F(RestClientTest, PollerGivesUpAfterTooManyFailuresAndNothingWaitsOnIt) {
  EnvGuard age("HD_REST_CC_MAX_AGE", "10ms");
  Start();
  std::unique_ptr<Client> c = Connect(Options());
  ASSERT_TRUE(c);
  std::optional<base::Context> poller = c->PollerContext();
  ASSERT_TRUE(poller);

  // Two failures, then a good refresh resets the count.
  Reset();
  Script("/pools/default/nodeServices", R"([{"status": 500}, {"status": 500}])");
  EXPECT_TRUE(Eventually([&] { return Count("GET", "/pools/default/nodeServices") >= 4; }));
  EXPECT_FALSE(poller->Done());
  EXPECT_TRUE(Logged(R"("msg":"failed attempt to update cluster config, will retry","attempt":2)"));
  Script("/pools/default/nodeServices", R"([{"status": 500}, {"status": 500}])");
  Reset();
  EXPECT_TRUE(Eventually([&] { return Count("GET", "/pools/default/nodeServices") >= 2; }));
  EXPECT_FALSE(poller->Done());

  // Three in a row end polling.
  Script("/pools/default/nodeServices", R"([{"status": 500}, {"status": 500}, {"status": 500}])");
  ASSERT_TRUE(poller->WaitFor(20s));
  base::Error cause = base::Cause(*poller);
  ASSERT_NE(base::As<ClusterConfigPollingError>(cause), nullptr) << cause.Message();
  EXPECT_EQ(cause.Message(), "background config polling fatally failed: exhausted cluster nodes");
  EXPECT_TRUE(Logged("failed to update cluster config too many times, giving up"));
  EXPECT_TRUE(Logged("failed to update config using host"));

  // Requests under the client context fail at once.
  Reset();
  auto [resp, err] = c->Execute(Get("/pools"));
  EXPECT_FALSE(resp);
  EXPECT_NE(base::As<retry::RetriesAbortedError>(err), nullptr) << err.Message();
  EXPECT_EQ(Log().size(), 0u);
  // A request of the caller's own that wants a newer configuration is told
  // at once that none will come, instead of waiting for its deadline.
  Script("/s", R"([{"status": 401}])");
  auto [denied, why] = c->ExecuteWithContext(base::Context::Background(), Get("/s"));
  ASSERT_TRUE(denied);
  EXPECT_NE(base::As<AuthenticationError>(why), nullptr) << why.Message();
  EXPECT_TRUE(Logged("failed to wait for cluster config update, will not retry"));
  EXPECT_TRUE(Logged("background config polling fatally failed"));
  EXPECT_EQ(base::Cause(*poller), cause);
  c->Close();
  EXPECT_FALSE(c->PollerContext());
}

TEST_F(RestClientTest, ConcurrentRequestsWhileThePollerRefreshes) {
  EnvGuard age("HD_REST_CC_MAX_AGE", "5ms");
  Start();
  std::unique_ptr<Client> c = Connect(Options());
  ASSERT_TRUE(c);
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto [resp, err] = c->Execute(Get("/pools"));
        if (err) ++failures;
        c->Nodes();
        c->AltAddr();
      }
    });
  }
  for (int rev = 8; rev < 12; ++rev) {
    cluster_.Control("/_fake/config", Cluster("", R"({"rev": )" + std::to_string(rev) + "}"));
  }
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(Eventually([&] { return c->manager().GetClusterConfig()->Revision == 11; }));
  c->Close();
}

TEST_F(RestClientTest, PollerGivesUpAtOnceWithOneRetry) {
  EnvGuard age("HD_REST_CC_MAX_AGE", "10ms");
  EnvGuard retries("HD_REST_CLIENT_NUM_RETRIES", "1");
  Start();
  std::unique_ptr<Client> c = Connect(Options());
  ASSERT_TRUE(c);
  Script("/pools", R"([{"status": 503}])");
  std::optional<base::Context> poller = c->PollerContext();
  ASSERT_TRUE(poller->WaitFor(20s));
  EXPECT_NE(base::As<ClusterConfigPollingError>(base::Cause(*poller)), nullptr);
  // Nothing was asked after the failed check of the only node.
  const json log = Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back()["path"], "/pools");
}

TEST_F(TwoNodes, RefreshSkipsForeignUninitialisedAndOlderNodes) {
  struct Case {
    std::string name;
    std::string path, responses;
    std::string logged;
  } cases[] = {
      {"another cluster", "/pools", R"([{"status": 200, "body": {"uuid": "other"}}])",
       "node is a member of a different cluster"},
      {"uninitialised", "/pools", R"([{"status": 200, "body": {"uuid": []}}])",
       "node is a member of a different cluster"},
      {"older revision", "/pools/default/nodeServices",
       R"([{"status": 200, "body": {"rev": 3, "nodesExt": []}}])",
       "cluster config revision 3 is older than the current revision 7"},
      {"undecodable", "/pools", R"([{"status": 200, "body": "{not json"}])",
       "failed to check if node is valid: failed to unmarshal cluster config: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Reset();
    logs_->Clear();
    // The "thisNode" node is asked first; it answers badly.
    Script(tc.path, tc.responses, "GET", Port(1));
    Script("/s", R"([{"status": 401}, {"status": 200}])");
    auto [resp, err] = client_->Execute(Get("/s"));
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(Logged("failed to update config using host")) << logs_->str();
    EXPECT_TRUE(Logged(tc.logged)) << logs_->str();
    EXPECT_EQ(Ports("/pools/default/nodeServices").back(), Port(0));
    EXPECT_EQ(client_->Nodes().size(), 2u);
  }
}

TEST_F(RestClientTest, EnvironmentSettings) {
  Start();
  struct Case {
    const char* var;
    std::string value;
    std::function<bool(const Client&)> check;
    const char* logged;  // nullptr: no line
  } cases[] = {
      {"HD_REST_CLIENT_TIMEOUT_SECS", "90", [](const Client& c) { return c.Timeout() == 90s; },
       R"("msg":"set HTTP client timeout","timeout":90000000000)"},
      {"HD_REST_CLIENT_TIMEOUT_SECS", "2m", [](const Client& c) { return c.Timeout() == 120s; },
       "set HTTP client timeout"},
      {"HD_REST_CLIENT_TIMEOUT_SECS", "abc", [](const Client& c) { return c.Timeout() == 60s; },
       nullptr},
      {"HD_REST_CLIENT_NUM_RETRIES", "5", [](const Client& c) { return c.RequestRetries() == 5; },
       R"("msg":"set number of retries for requests","retries":5)"},
      {"HD_REST_CLIENT_NUM_RETRIES", "0", [](const Client& c) { return c.RequestRetries() == 3; },
       nullptr},
      {"HD_REST_CLIENT_NUM_RETRIES", "abc", [](const Client& c) { return c.RequestRetries() == 3; },
       nullptr},
      {"HD_REST_CLIENT_NUM_RETRIES", "-2", [](const Client& c) { return c.RequestRetries() == 3; },
       nullptr},
      {"HD_REST_CLIENT_POLL_TIMEOUT", "10s", [](const Client& c) { return c.PollTimeout() == 10s; },
       R"("msg":"set poll timeout","timeout":10000000000)"},
      {"HD_REST_CLIENT_POLL_TIMEOUT", "10", [](const Client& c) { return c.PollTimeout() == 300s; },
       nullptr},
      {"HD_REST_CC_MAX_AGE", "50ms", [](const Client& c) { return c.manager().maxAge() == 50ms; },
       R"("msg":"set max cluster config age","age":50000000)"},
      {"HD_REST_CC_MAX_AGE", "x", [](const Client& c) { return c.manager().maxAge() == 15s; },
       nullptr},
      {"HD_REST_HTTP_TIMEOUTS", "null", [](const Client&) { return true; }, nullptr},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.var) + "=" + tc.value);
    logs_->Clear();
    EnvGuard env(tc.var, tc.value);
    std::unique_ptr<Client> c = ConnectWithoutPoller();
    ASSERT_TRUE(c);
    EXPECT_TRUE(tc.check(*c));
    if (tc.logged) {
      EXPECT_TRUE(Logged(tc.logged)) << logs_->str();
    } else {
      EXPECT_FALSE(Logged("\"msg\":\"set ")) << logs_->str();
    }
  }
}

TEST_F(RestClientTest, EnvironmentTimeLimitsCutSlowAnswers) {
  Start();
  EnvGuard retries("HD_REST_CLIENT_NUM_RETRIES", "1");
  struct Case {
    const char* var;
    const char* value;
    std::string want;
    std::string prefix;
  } cases[] = {
      // The exchange's own limit is final; the header wait counts as
      // temporary and is retried until the attempts run out.
      {"HD_REST_CLIENT_TIMEOUT_SECS", "300ms", "Client.Timeout exceeded",
       "failed to execute request: failed to perform request: "},
      {"HD_REST_HTTP_TIMEOUTS", R"({"transport_response_header": "300ms"})",
       "net/http: timeout awaiting response headers",
       "failed to execute request: exhausted retry count after 1 retries, last error: failed to "
       "perform request: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.var);
    EnvGuard env(tc.var, tc.value);
    std::unique_ptr<Client> c = ConnectWithoutPoller();
    ASSERT_TRUE(c);
    Script("/slow", R"([{"status": 200, "delay": 2}])");
    auto [resp, err] = c->Execute(Get("/slow"));
    EXPECT_FALSE(resp);
    EXPECT_NE(err.Message().find(tc.want), std::string::npos) << err.Message();
    EXPECT_EQ(err.Message().rfind(tc.prefix, 0), 0u) << err.Message();
  }
}

TEST_F(RestClientTest, RequestTimeoutOnlyWidensTheClientsLimit) {
  Start();
  EnvGuard limit("HD_REST_CLIENT_TIMEOUT_SECS", "500ms");
  EnvGuard retries("HD_REST_CLIENT_NUM_RETRIES", "1");
  std::unique_ptr<Client> c = ConnectWithoutPoller();
  ASSERT_TRUE(c);
  struct Case {
    std::chrono::nanoseconds timeout;
    double delay;
    bool ok;
  } cases[] = {
      {-1ns, 1.0, true},   // no limit at all
      {2s, 1.0, true},     // above the client's: taken
      {100ms, 0.2, true},  // below the client's: no effect
      {0ns, 1.0, false},   // the client's
  };
  for (const Case& tc : cases) {
    Script("/slow", json::array({{{"status", 200}, {"delay", tc.delay}}}).dump());
    Request r = Get("/slow");
    r.Timeout = tc.timeout;
    auto [resp, err] = c->Execute(r);
    EXPECT_EQ(!err, tc.ok) << tc.timeout.count() << ": " << err.Message();
  }
}

TEST_F(RestClientTest, NoSecretInAnyLogLine) {
  const std::string token = "Bearer Sentinel-Token-4711";
  Start();
  // Authentication failures, retried failures, transport failures and
  // credential failures, all at the lowest level.
  {
    ClientOptions o = Options();
    o.Provider = std::make_shared<TestProvider>("nobody", kPassword);
    EXPECT_FALSE(NewClient(std::move(o)).ok());
  }
  std::unique_ptr<Client> c = Connect(Options());
  ASSERT_TRUE(c);
  Script("/s", R"([{"status": 500, "body": "x"}, {"status": 401}, {"close": true},
                   {"status": 503, "headers": {"Retry-After": "0"}}, {"status": 200}])");
  Request r = Get("/s");
  r.Header = {{"Authorization", token}};
  r.RetryOnStatusCodes = {};
  for (int i = 0; i < 2; ++i) c->Execute(r);
  provider_->FailNext(1);
  c->Execute(r);
  EXPECT_TRUE(Logged("failed to get credentials"));
  EXPECT_TRUE(Logged("dispatching request"));
  c->Close();

  const std::string text = logs_->str();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find(kPassword), std::string::npos);
  EXPECT_EQ(text.find("Sentinel-Token-4711"), std::string::npos);
  // Nor in the encoded form of the header.
  for (const char* encoded :
       {"QWRtaW5pc3RyYXRvcjpTZW50aW5lbC1QYTU1LXh5enp5", "bm9ib2R5OlNlbnRpbmVsLVBhNTUteHl6enk="}) {
    EXPECT_EQ(text.find(encoded), std::string::npos);
  }
  EXPECT_EQ(text.find("Authorization"), std::string::npos);
}

// TLS: a CA made for the test run, and one that nobody trusts.
class RestClientTLS : public RestClientTest {
 protected:
  static const hd_testing::TLSMaterial& Material() { return hd_testing::TLSMaterial::Shared(); }
  void SetUp() override {
    RestClientTest::SetUp();
    ASSERT_TRUE(Material().ok()) << Material().error();
  }
  void StartTLS(const std::string& server, bool demand_client_cert = false) {
    FakeCluster::Options o;
    o.tls_cert = Material().Path(server + ".pem");
    o.tls_key = Material().Path(server + ".key");
    if (demand_client_cert) o.tls_client_ca = Material().Path("ca.pem");
    Start(Cluster(), o);
  }
  std::string URL() const {
    return "https://127.0.0.1:" + std::to_string(cluster_.rest_tls_port());
  }
  tls::Config Trusting(tls::ConfigOptions o = {}) {
    o.RootCAs = Material().Read("ca.pem");
    base::Result<tls::Config> cfg = tls::NewConfig(o);
    EXPECT_TRUE(cfg.ok()) << cfg.error().Message();
    return cfg.ok() ? *cfg : tls::Config{};
  }
};

TEST_F(RestClientTLS, TrustedServerServesEveryRequestOverTLS) {
  StartTLS("server");
  ClientOptions o = Options(URL());
  o.TLSConfig = Trusting();
  std::unique_ptr<Client> c = Connect(std::move(o));
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->TLS());
  EXPECT_EQ(*c->ServiceHost(kServiceManagement, 0), URL());
  for (const json& r : Log()) EXPECT_TRUE(r["tls"].get<bool>()) << r.dump();
}

TEST_F(RestClientTLS, UnknownAuthorityStopsTheBootstrapAtOnce) {
  StartTLS("other-server");
  SilentListener next;
  ClientOptions o = Options(URL() + ",127.0.0.1:" + std::to_string(next.port()));
  o.TLSConfig = Trusting();
  base::Result<std::unique_ptr<Client>> c = NewClient(std::move(o));
  ASSERT_FALSE(c.ok());
  ASSERT_NE(base::As<UnknownAuthorityError>(c.error()), nullptr) << c.error().Message();
  EXPECT_EQ(c.error().Message().rfind("failed to bootstrap client: failed to execute request: ", 0),
            0u);
  EXPECT_NE(c.error().Message().find("SSL_CERT_FILE"), std::string::npos);
  EXPECT_FALSE(next.contacted());

  // Without a configuration the system's roots apply, which do not know it
  // either; skipping verification gets through.
  ClientOptions plain = Options(URL());
  EXPECT_NE(base::As<UnknownAuthorityError>(NewClient(std::move(plain)).error()), nullptr);
  ClientOptions skip = Options(URL());
  skip.TLSConfig = *tls::NewConfig({.NoSSLVerify = true});
  EXPECT_TRUE(Connect(std::move(skip)));
}

// The REST client trusts what the KV and query connections trust: the system
// store, which SSL_CERT_FILE and SSL_CERT_DIR replace when set.
TEST_F(RestClientTLS, SystemTrustSettingsReachTheRestClient) {
  StartTLS("server");
  const std::string dir = Material().Path("trusted-dir");
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(Material().Path("ca.pem"), dir + "/ca.pem",
                             std::filesystem::copy_options::overwrite_existing);
  struct Case {
    const char* name;
    std::string cert_file, cert_dir;
    bool with_root_cas;  // a configuration whose roots add an unrelated CA
    bool trusted;
  } cases[] = {
      {"private CA as the file", Material().Path("ca.pem"), "", false, true},
      {"private CA in the directory", Material().Path("other-ca.pem"), dir, false, true},
      {"private CA under added roots", Material().Path("ca.pem"), "", true, true},
      {"an unrelated CA only", Material().Path("other-ca.pem"), "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hd_testing::ScopedEnv file("SSL_CERT_FILE", c.cert_file);
    hd_testing::ScopedEnv cert_dir(
        "SSL_CERT_DIR", c.cert_dir.empty() ? std::nullopt : std::optional<std::string>(c.cert_dir));
    ClientOptions o = Options(URL());
    o.DisableCCP = true;
    if (c.with_root_cas)
      o.TLSConfig = *tls::NewConfig({.RootCAs = Material().Read("other-ca.pem")});
    base::Result<std::unique_ptr<Client>> client = NewClient(std::move(o));
    if (c.trusted) {
      EXPECT_TRUE(client.ok()) << client.error().Message();
    } else {
      ASSERT_FALSE(client.ok());
      EXPECT_NE(base::As<UnknownAuthorityError>(client.error()), nullptr)
          << client.error().Message();
    }
  }
}

TEST_F(RestClientTLS, PeerCheckAndMinimumVersionReachTheHandshake) {
  StartTLS("server");
  std::atomic<int> checked{0};
  tls::ConfigOptions accept;
  accept.MinVersion = tls::VersionTLS12;
  accept.VerifyPeerCertificate = [&checked](const std::vector<std::string>& raw) {
    if (!raw.empty()) ++checked;
    return base::Error();
  };
  ClientOptions o = Options(URL());
  o.DisableCCP = true;
  o.TLSConfig = Trusting(accept);
  EXPECT_TRUE(Connect(std::move(o)));
  EXPECT_GT(checked.load(), 0);

  for (bool skip : {false, true}) {
    tls::ConfigOptions refuse;
    refuse.VerifyPeerCertificate = [](const std::vector<std::string>&) {
      return base::New("pinned certificate mismatch");
    };
    ClientOptions r = Options(URL());
    r.TLSConfig = skip ? *tls::NewConfig({.NoSSLVerify = true,
                                          .VerifyPeerCertificate = refuse.VerifyPeerCertificate})
                       : Trusting(refuse);
    base::Result<std::unique_ptr<Client>> c = NewClient(std::move(r));
    EXPECT_FALSE(c.ok()) << "skip=" << skip;
  }
}

TEST_F(RestClientTLS, ClientCertificateFromEveryKeyContainer) {
  StartTLS("server", /*demand_client_cert=*/true);
  const std::string pw = hd_testing::TLSMaterial::kPassword;
  struct Case {
    const char* name;
    tls::ConfigOptions options;
  } cases[] = {
      {"PEM",
       {.ClientCert = Material().Read("client.pem"),
        .ClientKey = Material().Read("client-pkcs1.key")}},
      {"PKCS#8",
       {.ClientCert = Material().Read("client.pem"),
        .ClientKey = Material().Read("client-pkcs8.key")}},
      {"encrypted PKCS#8 PEM",
       {.ClientCert = Material().Read("client.pem"),
        .ClientKey = Material().Read("client-pkcs8-enc.pem"),
        .Password = pw}},
      {"encrypted PKCS#8 DER",
       {.ClientCert = Material().Read("client.pem"),
        .ClientKey = Material().Read("client-pkcs8-enc.der"),
        .Password = pw}},
      {"PKCS#12", {.ClientCert = Material().Read("client.p12"), .Password = pw}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Reset();
    ClientOptions o = Options(URL());
    o.DisableCCP = true;
    o.TLSConfig = Trusting(tc.options);
    std::unique_ptr<Client> c = Connect(std::move(o));
    ASSERT_TRUE(c);
    const json log = Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0]["client_cn"], "tools-client");
  }
  ClientOptions none = Options(URL());
  none.TLSConfig = Trusting();
  base::Result<std::unique_ptr<Client>> refused = NewClient(std::move(none));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(base::As<BootstrapFailureError>(refused.error()), nullptr) << refused.error().Message();
}

}  // namespace
}  // namespace toolkit::rest
