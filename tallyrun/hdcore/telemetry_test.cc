#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto/base64.h"
#include "hdcore/agent_group.h"
#include "hdcore/errors.h"
#include "hdcore/telemetry_component.h"
#include "hdcore/telemetry_metrics.h"
#include "hdcore/telemetry_reporter.h"
#include "hdcore/tls_testutil.h"
#include "testing/fake_cluster.h"

namespace hdcore {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

Lines Split(const std::string& text) {
  Lines out;
  size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    const size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

TelemetryOperationAttributes Attrs(ServiceType service, std::chrono::nanoseconds took) {
  TelemetryOperationAttributes a;
  a.duration = took;
  a.service = service;
  a.agent = "a";
  a.node = "n1";
  a.nodeUUID = "u1";
  return a;
}

TEST(TelemetryMetrics, KvRetrievalExposition) {
  TelemetryMetrics m;
  auto a = Attrs(ServiceType::MemdService, 3ms);
  a.bucket = "b";
  m.recordOperationCompletion(TelemetryOutcome::Success, a);
  const std::string labels = R"(agent="a",node="n1",node_uuid="u1",bucket="b")";
  EXPECT_EQ(Split(m.serialize()),
            (Lines{
                "sdk_kv_r_total{" + labels + "} 1",
                "sdk_kv_retrieval_duration_milliseconds_bucket{le=\"1\"," + labels + "} 0",
                "sdk_kv_retrieval_duration_milliseconds_bucket{le=\"10\"," + labels + "} 1",
                "sdk_kv_retrieval_duration_milliseconds_bucket{le=\"100\"," + labels + "} 1",
                "sdk_kv_retrieval_duration_milliseconds_bucket{le=\"500\"," + labels + "} 1",
                "sdk_kv_retrieval_duration_milliseconds_bucket{le=\"1000\"," + labels + "} 1",
                "sdk_kv_retrieval_duration_milliseconds_bucket{le=\"2500\"," + labels + "} 1",
                "sdk_kv_retrieval_duration_milliseconds_bucket{le=\"+Inf\"," + labels + "} 1",
                "sdk_kv_retrieval_duration_milliseconds_count{" + labels + "} 1",
                "sdk_kv_retrieval_duration_milliseconds_sum{" + labels + "} 3",
            }));
  EXPECT_EQ(m.serialize(), "") << "the first hand-over reset the store";
}

TEST(TelemetryMetrics, OutcomesBinsAndLabels) {
  struct Case {
    const char* name;
    std::function<void(TelemetryMetrics&)> record;
    Lines want;
  };
  const std::string base = R"(agent="a",node="n1",node_uuid="u1")";
  const std::vector<Case> cases = {
      {"timed-out KV op counts twice and adds no duration",
       [](TelemetryMetrics& m) {
         m.recordOperationCompletion(TelemetryOutcome::TimedOut,
                                     Attrs(ServiceType::MemdService, 5ms));
       },
       {"sdk_kv_r_total{" + base + ",bucket=\"\"} 1",
        "sdk_kv_r_timedout{" + base + ",bucket=\"\"} 1"}},
      {"canceled query",
       [](TelemetryMetrics& m) {
         m.recordOperationCompletion(TelemetryOutcome::Canceled,
                                     Attrs(ServiceType::DQLService, 5ms));
       },
       {"sdk_query_r_total{" + base + "} 1", "sdk_query_r_canceled{" + base + "} 1"}},
      {"query of exactly 100 ms counts from the 1000 bin on",
       [](TelemetryMetrics& m) {
         auto a = Attrs(ServiceType::DQLService, 100ms);
         a.altNode = "alt";
         m.recordOperationCompletion(TelemetryOutcome::Success, a);
       },
       {"sdk_query_r_total{" + base + ",alt_node=\"alt\"} 1",
        "sdk_query_duration_milliseconds_bucket{le=\"100\"," + base + ",alt_node=\"alt\"} 0",
        "sdk_query_duration_milliseconds_bucket{le=\"1000\"," + base + ",alt_node=\"alt\"} 1",
        "sdk_query_duration_milliseconds_bucket{le=\"10000\"," + base + ",alt_node=\"alt\"} 1",
        "sdk_query_duration_milliseconds_bucket{le=\"30000\"," + base + ",alt_node=\"alt\"} 1",
        "sdk_query_duration_milliseconds_bucket{le=\"75000\"," + base + ",alt_node=\"alt\"} 1",
        "sdk_query_duration_milliseconds_bucket{le=\"+Inf\"," + base + ",alt_node=\"alt\"} 1",
        "sdk_query_duration_milliseconds_count{" + base + ",alt_node=\"alt\"} 1",
        "sdk_query_duration_milliseconds_sum{" + base + ",alt_node=\"alt\"} 100"}},
      {"orphaned durable mutation of 80 s only in its histogram's +Inf bin",
       [](TelemetryMetrics& m) {
         auto a = Attrs(ServiceType::MemdService, 80s);
         a.mutation = a.durable = true;
         m.recordOrphanedResponse(a);
       },
       {"sdk_kv_mutation_durable_duration_milliseconds_bucket{le=\"10\"," + base + "} 0",
        "sdk_kv_mutation_durable_duration_milliseconds_bucket{le=\"100\"," + base + "} 0",
        "sdk_kv_mutation_durable_duration_milliseconds_bucket{le=\"500\"," + base + "} 0",
        "sdk_kv_mutation_durable_duration_milliseconds_bucket{le=\"1000\"," + base + "} 0",
        "sdk_kv_mutation_durable_duration_milliseconds_bucket{le=\"2000\"," + base + "} 0",
        "sdk_kv_mutation_durable_duration_milliseconds_bucket{le=\"10000\"," + base + "} 0",
        "sdk_kv_mutation_durable_duration_milliseconds_bucket{le=\"+Inf\"," + base + "} 1",
        "sdk_kv_mutation_durable_duration_milliseconds_count{" + base + "} 1",
        "sdk_kv_mutation_durable_duration_milliseconds_sum{" + base + "} 80000"}},
      {"views, index and backup are not recorded",
       [](TelemetryMetrics& m) {
         for (auto s :
              {ServiceType::CapiService, ServiceType::GSIService, ServiceType::BackupService}) {
           m.recordOperationCompletion(TelemetryOutcome::Success, Attrs(s, 1ms));
         }
       },
       {}},
      {"label values are escaped",
       [](TelemetryMetrics& m) {
         auto a = Attrs(ServiceType::EventingService, 1ms);
         a.node = "x\"} 9\nsdk_fake\\";
         m.recordOperationCompletion(TelemetryOutcome::Other, a);
       },
       {R"(sdk_eventing_r_total{agent="a",node="x\"} 9\nsdk_fake\\",node_uuid="u1"} 1)"}},
  };
  for (const auto& c : cases) {
    TelemetryMetrics m;
    c.record(m);
    EXPECT_EQ(Split(m.serialize()), c.want) << c.name;
  }
}

class FixedAuth : public AuthProvider {
 public:
  explicit FixedAuth(std::vector<UserPassPair> pairs) : pairs_(std::move(pairs)) {}
  base::Result<std::vector<UserPassPair>> Credentials(const AuthCredsRequest&) override {
    return pairs_;
  }
  bool SupportsNonTLS() override { return true; }
  bool SupportsTLS() override { return true; }

 private:
  std::vector<UserPassPair> pairs_;
};

TEST(TelemetryEndpoints, SelectionAndCredentials) {
  TelemetryEndpoints eps;
  EXPECT_FALSE(eps.selectEndpoint(""));
  eps.epList = {RouteEndpoint{"ws://a:1/t"}};
  EXPECT_EQ(eps.selectEndpoint("ws://a:1/t"), "ws://a:1/t") << "the only one, again";
  eps.epList.push_back(RouteEndpoint{"ws://b:1/t"});
  for (int i = 0; i < 20; ++i) EXPECT_EQ(eps.selectEndpoint("ws://a:1/t"), "ws://b:1/t");

  struct Case {
    std::vector<UserPassPair> pairs;
    std::string address;
    std::string want;  // the Authorization value; empty: no header
    bool invalid = false;
  };
  const std::vector<Case> cases = {
      {{{"u", "p"}}, "wss://h:18091/t", "Basic " + base::Base64Encode("u:p")},
      {{{"u", "p"}}, "ws://h:8091/t", ""},  // never in clear text
      {{{"", ""}}, "wss://h:18091/t", ""},
      {{}, "wss://h:18091/t", "", true},
      {{{"u", "p"}, {"v", "q"}}, "wss://h:18091/t", "", true},
  };
  for (const auto& c : cases) {
    TelemetryEndpoints e;
    e.auth = std::make_shared<FixedAuth>(c.pairs);
    auto header = e.getAuthHeader(c.address);
    if (c.invalid) {
      EXPECT_TRUE(base::Is(header.error(), ErrInvalidCredentials)) << c.address;
      continue;
    }
    ASSERT_TRUE(header.ok()) << header.error().Message();
    if (c.want.empty()) {
      EXPECT_TRUE(header->empty()) << c.address;
    } else {
      EXPECT_EQ(header->at("Authorization"), c.want);
    }
  }
}

TEST(TelemetryBackoff, DoublesUpToTheCapWithoutOverflow) {
  const auto hour = std::chrono::nanoseconds(1h);
  EXPECT_EQ(TelemetryBackoff(0, hour), 100ms);
  EXPECT_EQ(TelemetryBackoff(1, hour), 200ms);
  EXPECT_EQ(TelemetryBackoff(2, hour), 400ms);
  EXPECT_EQ(TelemetryBackoff(3, 500ms), 500ms);
  EXPECT_EQ(TelemetryBackoff(62, hour), hour);
  EXPECT_EQ(TelemetryBackoff(1 << 30, hour), hour);
  EXPECT_EQ(TelemetryBackoff(5, 10ms), 100ms) << "never below 100 ms";
}

// The fake cluster's collector, seen through its control API.
class TelemetryPeerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fc_.Start()) << fc_.error(); }

  std::string Url(const std::string& path) const {
    return "ws://127.0.0.1:" + std::to_string(fc_.rest_port()) + path;
  }
  nlohmann::json Log() { return nlohmann::json::parse(fc_.Get("/_fake/telemetry/log")); }
  int Send(std::vector<int> bytes) {
    std::string answer;
    fc_.Control("/_fake/telemetry/send", nlohmann::json{{"bytes", bytes}}.dump(), &answer);
    return nlohmann::json::parse(answer).value("sent", 0);
  }
  // Polls the log until `pred` holds or 10 s have passed.
  bool WaitFor(const std::function<bool(const nlohmann::json&)>& pred) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      if (pred(Log())) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  bool WaitForConnections(size_t n) {
    return WaitFor([n](const nlohmann::json& log) {
      size_t open = 0;
      for (const auto& c : log["connections"]) open += c["open"].get<bool>() ? 1 : 0;
      return log["connections"].size() >= n && open == 1;
    });
  }
  std::string MessageHex(size_t i) {
    if (!WaitFor([i](const nlohmann::json& log) { return log["messages"].size() > i; })) return "";
    return Log()["messages"][i]["hex"];
  }

  hd_testing::FakeCluster fc_;
};

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST_F(TelemetryPeerTest, AnswersCommandsOnAFixedEndpoint) {
  fc_.Control("/_fake/telemetry/config", R"({"requireAuth": false})");
  auto reporter = CreateTelemetryReporter(Url("/_telemetry/fixed"), 0s, 0s, 0s);
  ASSERT_TRUE(WaitForConnections(1));
  EXPECT_TRUE(reporter->client()->connectionInitiated());
  auto log = Log();
  EXPECT_EQ(log["connections"][0]["path"], "/_telemetry/fixed");
  EXPECT_TRUE(log["connections"][0]["authorization"].is_null()) << "no credentials when fixed";

  reporter->recordOperationCompletion(TelemetryOutcome::Success,
                                      Attrs(ServiceType::MgmtService, 2ms));
  ASSERT_EQ(Send({0}), 1);
  const std::string first = MessageHex(0);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.substr(0, 2), "00");
  EXPECT_NE(first.find(Hex(R"(sdk_management_r_total{agent="a",node="n1",node_uuid="u1"} 1)")),
            std::string::npos);
  ASSERT_EQ(Send({0}), 1);
  EXPECT_EQ(MessageHex(1), "00") << "nothing since the last request";
  ASSERT_EQ(Send({7, 1, 2}), 1);
  EXPECT_EQ(MessageHex(2), "01") << "unknown command";

  // A message without a command byte ends the connection; the reporter
  // comes back on the same (only) endpoint.
  ASSERT_EQ(Send({}), 1);
  ASSERT_TRUE(WaitForConnections(2));
  EXPECT_EQ(Log()["connections"][1]["path"], "/_telemetry/fixed");

  reporter->Close();
  reporter->Close();  // harmless
  EXPECT_FALSE(reporter->client()->connectionInitiated());
  EXPECT_TRUE(WaitFor([](const nlohmann::json& log) {
    for (const auto& c : log["connections"]) {
      if (c["open"].get<bool>()) return false;
    }
    return true;
  }));
}

// A collector that also takes TLS, with the certificates of `tls`.
class TelemetryTls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tls.ok());
    ASSERT_TRUE(fc.Start({.tls_cert = tls.Path("server.pem"), .tls_key = tls.Path("server.key")}))
        << fc.error();
    fc.Control("/_fake/telemetry/config", R"({"requireAuth": false})");
  }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  TlsMaterial tls;
  hd_testing::FakeCluster fc;
};

// A fixed "wss://" endpoint is dialled over TLS, verified against the
// system's roots (here the test CA, or a certificate that signs nothing).
TEST_F(TelemetryTls, AFixedWssEndpointIsDialledOverVerifiedTLS) {
  const std::string url =
      "wss://127.0.0.1:" + std::to_string(fc.rest_tls_port()) + "/_telemetry/fixed";
  auto connections = [this] {
    return nlohmann::json::parse(fc.Get("/_fake/telemetry/log"))["connections"].size();
  };
  for (const bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "the CA is trusted" : "the CA is not trusted");
    setenv("SSL_CERT_FILE", tls.Path(trusted ? "ca.pem" : "client.pem").c_str(), 1);
    auto reporter = CreateTelemetryReporter(url, 0s, 0s, 0s);
    const auto until = std::chrono::steady_clock::now() + (trusted ? 10s : 1s);
    while (connections() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    reporter->Close();
    EXPECT_EQ(connections(), trusted ? 1u : 0u);
  }
  unsetenv("SSL_CERT_FILE");
  auto log = nlohmann::json::parse(fc.Get("/_fake/telemetry/log"));
  ASSERT_EQ(log["connections"].size(), 1u);
  EXPECT_EQ(log["connections"][0]["path"], "/_telemetry/fixed");
  EXPECT_TRUE(log["connections"][0]["tls"].get<bool>());
}

// A proxy of one tunnel on a free loopback port: it records what the client
// asked for and tunnels to `to_port` on loopback, whatever host the request
// names. An HTTP CONNECT proxy, over TLS when given a server context; or a
// SOCKS5 one, wanting the user name and password `socks_user`:`socks_pass`
// when `socks_user` is set.
class TinyConnectProxy {
 public:
  struct Options {
    SSL_CTX* tls = nullptr;  // kept by the caller
    bool socks5 = false;
    std::string socks_user, socks_pass;
  };
  explicit TinyConnectProxy(int to_port) : TinyConnectProxy(to_port, Options()) {}
  TinyConnectProxy(int to_port, Options opts) : to_port_(to_port), opts_(std::move(opts)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 4) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TinyConnectProxy() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
  }
  int port() const { return port_; }
  // The CONNECT request's head; for SOCKS5 the exchange as text.
  std::string head() {
    std::lock_guard<std::mutex> lock(mu_);
    return head_;
  }

 private:
  ssize_t ClientRead(char* buf, size_t n) {
    if (ssl_ == nullptr) return ::read(client_, buf, n);
    const int r = SSL_read(ssl_, buf, static_cast<int>(n));
    return r > 0 ? r : -1;
  }
  bool ClientWrite(const char* buf, size_t n) {
    if (ssl_ == nullptr) return ::write(client_, buf, n) == static_cast<ssize_t>(n);
    return SSL_write(ssl_, buf, static_cast<int>(n)) == static_cast<int>(n);
  }
  bool ReadExact(std::string* out, size_t n) {
    out->assign(n, '\0');
    for (size_t got = 0; got < n;) {
      const ssize_t r = ClientRead(out->data() + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  void Record(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    head_ += text;
  }

  // RFC 1928 and 1929 as a server: false when the client is turned away.
  bool Socks() {
    std::string b;
    if (!ReadExact(&b, 2) || b[0] != 5 || !ReadExact(&b, static_cast<uint8_t>(b[1]))) return false;
    std::string methods;
    for (char m : b) methods += std::to_string(static_cast<int>(m)) + ",";
    Record("methods=" + methods);
    const char want = opts_.socks_user.empty() ? 0 : 2;
    if (b.find(want) == std::string::npos) {
      ClientWrite("\x05\xff", 2);
      return false;
    }
    const char chosen[2] = {5, want};
    if (!ClientWrite(chosen, 2)) return false;
    if (want == 2) {
      std::string user, pass;
      if (!ReadExact(&b, 2) || b[0] != 1 || !ReadExact(&user, static_cast<uint8_t>(b[1])) ||
          !ReadExact(&b, 1) || !ReadExact(&pass, static_cast<uint8_t>(b[0]))) {
        return false;
      }
      Record(" user=" + user + ":" + pass);
      const bool ok = user == opts_.socks_user && pass == opts_.socks_pass;
      const char status[2] = {1, ok ? '\0' : '\1'};
      if (!ClientWrite(status, 2) || !ok) return false;
    }
    std::string host, port;
    if (!ReadExact(&b, 4) || b[0] != 5 || b[1] != 1) return false;
    if (b[3] == 3) {
      if (!ReadExact(&b, 1) || !ReadExact(&host, static_cast<uint8_t>(b[0]))) return false;
      host = "name:" + host;
    } else {
      if (!ReadExact(&host, b[3] == 1 ? 4 : 16)) return false;
      host = "address of " + std::to_string(host.size()) + " bytes";
    }
    if (!ReadExact(&port, 2)) return false;
    Record(" connect=" + host + ":" +
           std::to_string(static_cast<uint8_t>(port[0]) * 256 + static_cast<uint8_t>(port[1])));
    // Bound to 0.0.0.0:0; the client reads and drops it.
    return ClientWrite("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  }

  void Serve() {
    // A client that hangs up while the tunnel still relays to it makes the
    // next write fail; blocked here, its SIGPIPE cannot end the test.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    client_ = ::accept(listen_fd_, nullptr, nullptr);
    if (client_ < 0) return;
    if (opts_.tls != nullptr) {
      ssl_ = SSL_new(opts_.tls);
      SSL_set_fd(ssl_, client_);
      if (SSL_accept(ssl_) != 1) {
        Record("tls refused");
        SSL_free(ssl_);
        ::close(client_);
        return;
      }
    }
    bool tunnel = true;
    if (opts_.socks5) {
      tunnel = Socks();
    } else {
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && ClientRead(&c, 1) == 1) head += c;
      Record(head);
    }
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(to_port_));
    if (tunnel && ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      if (!opts_.socks5) ClientWrite(ok.data(), ok.size());
      pollfd fds[2] = {{client_, POLLIN, 0}, {server, POLLIN, 0}};
      char buf[4096];
      while (!stop_) {
        const bool buffered = ssl_ != nullptr && SSL_pending(ssl_) > 0;
        if (::poll(fds, 2, buffered ? 0 : 50) < 0) break;
        if (buffered) fds[0].revents |= POLLIN;
        bool done = false;
        if (fds[0].revents != 0) {
          const ssize_t n = ClientRead(buf, sizeof(buf));
          done = n <= 0 || ::write(server, buf, static_cast<size_t>(n)) != n;
        }
        if (!done && fds[1].revents != 0) {
          const ssize_t n = ::read(server, buf, sizeof(buf));
          done = n <= 0 || !ClientWrite(buf, static_cast<size_t>(n));
        }
        if (done) break;
      }
    }
    ::close(server);
    if (ssl_ != nullptr) SSL_free(ssl_);
    ::close(client_);
  }

  const int to_port_;
  const Options opts_;
  int listen_fd_ = -1;
  int port_ = 0;
  int client_ = -1;
  SSL* ssl_ = nullptr;  // the client's side over TLS
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string head_;  // guarded by mu_
};

TEST_F(TelemetryPeerTest, ReachesTheCollectorThroughTheEnvironmentsProxy) {
  fc_.Control("/_fake/telemetry/config", R"({"requireAuth": false})");
  TinyConnectProxy proxy(fc_.rest_port());
  ASSERT_NE(proxy.port(), 0);
  // The name resolves nowhere: only the proxy can reach it.
  const std::string authority = "collector.invalid:" + std::to_string(fc_.rest_port());
  setenv("HTTP_PROXY", ("http://u:p@127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  setenv("NO_PROXY", "other.invalid, .example.com", 1);
  auto reporter = CreateTelemetryReporter("ws://" + authority + "/_telemetry/fixed", 0s, 0s, 0s);
  const bool connected = WaitForConnections(1);
  reporter->Close();
  unsetenv("HTTP_PROXY");
  unsetenv("NO_PROXY");
  ASSERT_TRUE(connected);
  EXPECT_EQ(Log()["connections"][0]["path"], "/_telemetry/fixed");
  EXPECT_EQ(proxy.head(), "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                              "\r\nProxy-Authorization: Basic " + base::Base64Encode("u:p") +
                              "\r\n\r\n");
}

// SOCKS5 proxies: no authentication, or user name and password when the
// proxy URL has a user; the endpoint is named for the proxy to resolve.
TEST_F(TelemetryPeerTest, ReachesTheCollectorThroughASocks5Proxy) {
  fc_.Control("/_fake/telemetry/config", R"({"requireAuth": false})");
  const std::string port = std::to_string(fc_.rest_port());
  const std::string connect = " connect=name:collector.invalid:" + port;
  struct Case {
    const char* name;
    std::string scheme_and_user;  // of the proxy URL
    std::string server_user, server_pass;
    bool connects;
    std::string exchange;
  };
  const std::vector<Case> cases = {
      {"no authentication", "socks5://", "", "", true, "methods=0," + connect},
      {"user and password", "socks5h://u:p@", "u", "p", true, "methods=0,2, user=u:p" + connect},
      {"a wrong password", "socks5://u:bad@", "u", "p", false, "methods=0,2, user=u:bad"},
      {"no user for a proxy that wants one", "socks5://", "u", "p", false, "methods=0,"},
  };
  size_t connections = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TinyConnectProxy proxy(
        fc_.rest_port(),
        {.socks5 = true, .socks_user = c.server_user, .socks_pass = c.server_pass});
    ASSERT_NE(proxy.port(), 0);
    setenv("HTTP_PROXY", (c.scheme_and_user + "127.0.0.1:" + std::to_string(proxy.port())).c_str(),
           1);
    auto reporter =
        CreateTelemetryReporter("ws://collector.invalid:" + port + "/_telemetry/fixed", 0s, 0s, 0s);
    if (c.connects) {
      EXPECT_TRUE(WaitForConnections(++connections));
    } else {
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (proxy.head().size() < c.exchange.size() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
      }
      std::this_thread::sleep_for(200ms);
    }
    reporter->Close();
    EXPECT_EQ(proxy.head(), c.exchange);
    EXPECT_EQ(Log()["connections"].size(), connections);
  }
  unsetenv("HTTP_PROXY");
}

// An https:// proxy is spoken to over TLS verified against the system's
// roots, for ws:// and wss:// endpoints alike (TLS inside TLS for these).
TEST_F(TelemetryTls, ReachesTheCollectorThroughAnHttpsProxy) {
  SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(server_ctx, tls.Path("server.pem").c_str()), 1);
  ASSERT_EQ(
      SSL_CTX_use_PrivateKey_file(server_ctx, tls.Path("server.key").c_str(), SSL_FILETYPE_PEM), 1);
  auto log = [this] { return nlohmann::json::parse(fc.Get("/_fake/telemetry/log")); };
  struct Case {
    const char* name;
    bool wss, trusted;
  };
  size_t connections = 0;
  for (const Case& c : {Case{"ws:// endpoint", false, true}, Case{"wss:// endpoint", true, true},
                        Case{"an untrusted proxy", false, false}}) {
    SCOPED_TRACE(c.name);
    const int to_port = c.wss ? fc.rest_tls_port() : fc.rest_port();
    TinyConnectProxy proxy(to_port, {.tls = server_ctx});
    ASSERT_NE(proxy.port(), 0);
    setenv("SSL_CERT_FILE", tls.Path(c.trusted ? "ca.pem" : "client.pem").c_str(), 1);
    const std::string proxy_url = "https://u:p@localhost:" + std::to_string(proxy.port());
    setenv(c.wss ? "HTTPS_PROXY" : "HTTP_PROXY", proxy_url.c_str(), 1);
    const std::string authority = "collector.invalid:" + std::to_string(to_port);
    auto reporter = CreateTelemetryReporter(
        std::string(c.wss ? "wss://" : "ws://") + authority + "/_telemetry/fixed", 0s, 0s, 0s);
    if (c.trusted) ++connections;
    // Until the collector sees the connection, or the proxy the handshake
    // fail.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while ((c.trusted ? log()["connections"].size() < connections : proxy.head().empty()) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    reporter->Close();
    unsetenv("HTTP_PROXY");
    unsetenv("HTTPS_PROXY");
    const auto got = log();
    ASSERT_EQ(got["connections"].size(), connections);
    if (c.trusted) {
      EXPECT_EQ(proxy.head(), "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                                  "\r\nProxy-Authorization: Basic " + base::Base64Encode("u:p") +
                                  "\r\n\r\n");
      EXPECT_EQ(got["connections"][connections - 1]["tls"].get<bool>(), c.wss);
    } else {
      EXPECT_EQ(proxy.head(), "tls refused");
    }
  }
  unsetenv("SSL_CERT_FILE");
  SSL_CTX_free(server_ctx);
}

TEST(TelemetryProxy, NoProxyAndLoopbackHostsAreDialledDirectly) {
  hd_testing::FakeCluster fc;
  ASSERT_TRUE(fc.Start()) << fc.error();
  fc.Control("/_fake/telemetry/config", R"({"requireAuth": false})");
  auto connections = [&fc] {
    return nlohmann::json::parse(fc.Get("/_fake/telemetry/log"))["connections"].size();
  };
  // A proxy that accepts nothing: a proxied dial would never arrive.
  setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  const std::string port = std::to_string(fc.rest_port());
  for (const auto& [no_proxy, host] : std::vector<std::pair<std::string, std::string>>{
           {"", "127.0.0.1"}, {"", "localhost"}, {"*", "127.0.0.1"}}) {
    SCOPED_TRACE(host + " NO_PROXY=" + no_proxy);
    setenv("NO_PROXY", no_proxy.c_str(), 1);
    const size_t before = connections();
    auto reporter =
        CreateTelemetryReporter("ws://" + host + ":" + port + "/_telemetry/fixed", 0s, 0s, 0s);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (connections() == before && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    reporter->Close();
    EXPECT_EQ(connections(), before + 1);
  }
  // Names NO_PROXY lists (exactly, as a domain, with the port) skip the
  // proxy; one it does not list goes through it.
  for (const auto& [no_proxy, proxied] :
       std::vector<std::pair<std::string, bool>>{{"collector.invalid", false},
                                                 {".invalid", false},
                                                 {"invalid", false},
                                                 {"collector.invalid:" + port, false},
                                                 {"collector.invalid:1", true},
                                                 {"other.collector.invalid", true}}) {
    SCOPED_TRACE("NO_PROXY=" + no_proxy);
    TinyConnectProxy proxy(fc.rest_port());
    ASSERT_NE(proxy.port(), 0);
    setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
    setenv("NO_PROXY", no_proxy.c_str(), 1);
    auto reporter =
        CreateTelemetryReporter("ws://collector.invalid:" + port + "/_telemetry/fixed", 0s, 0s, 0s);
    const auto until = std::chrono::steady_clock::now() + (proxied ? 10s : 300ms);
    while (proxy.head().empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    reporter->Close();
    EXPECT_EQ(!proxy.head().empty(), proxied);
  }
  unsetenv("HTTP_PROXY");
  unsetenv("NO_PROXY");
}

TEST_F(TelemetryPeerTest, ReconnectsToTheOtherEndpointAndWhenPongsStop) {
  fc_.Control("/_fake/telemetry/config", R"({"requireAuth": false})");
  auto reporter = CreateTelemetryReporter("", 0s, 100ms, 100ms);
  EXPECT_FALSE(reporter->client()->connectionInitiated()) << "no endpoint yet";
  TelemetryEndpoints eps;
  eps.epList = {RouteEndpoint{Url("/_telemetry/a")}, RouteEndpoint{Url("/_telemetry/b")}};
  reporter->updateEndpoints(eps);
  reporter->client()->connectIfNotStarted();
  ASSERT_TRUE(WaitForConnections(1));
  EXPECT_TRUE(WaitFor([](const nlohmann::json& log) { return log["pings"].get<int>() >= 2; }))
      << "pings every interval, answered while the link is healthy";
  EXPECT_EQ(Log()["connections"].size(), 1u) << "answered pings keep the link";

  fc_.Control("/_fake/telemetry/drop", "{}");
  ASSERT_TRUE(WaitForConnections(2));
  auto log = Log();
  EXPECT_NE(log["connections"][0]["path"], log["connections"][1]["path"]);

  // Without pongs the read deadline (interval + timeout) ends the link.
  fc_.Control("/_fake/telemetry/config", R"({"silent": true})");
  ASSERT_TRUE(WaitForConnections(3));
  log = Log();
  EXPECT_NE(log["connections"][2]["path"], log["connections"][1]["path"]);
  reporter->Close();
}

TEST(TelemetryAgent, AgentsFeedTheReporterFromTheClusterConfiguration) {
  hd_testing::FakeCluster fc;
  hd_testing::FakeCluster::Options o;
  o.config_json = R"({"kv": {"bucket": "default", "nodes": [{"host": "127.0.0.1"}],
      "numVBuckets": 16, "users": {"user": "pa55word"}, "appTelemetryPath": "/_telemetry/kv"}})";
  ASSERT_TRUE(fc.Start(o)) << fc.error();
  fc.Control("/_fake/telemetry/config", R"({"requireAuth": false})");
  auto reporter = CreateTelemetryReporter("", 0s, 0s, 0s);

  AgentGroupConfig cfg;
  cfg.AgentConfig.BucketName = "default";
  cfg.AgentConfig.UserAgent = "tests";
  cfg.AgentConfig.SeedConfig.MemdAddrs = {"127.0.0.1:" + std::to_string(fc.kv_ports()[0])};
  cfg.AgentConfig.SeedConfig.HTTPAddrs = {"127.0.0.1:" + std::to_string(fc.rest_port())};
  cfg.AgentConfig.SecurityConfig.Auth =
      std::make_shared<FixedAuth>(std::vector<UserPassPair>{{"user", "pa55word"}});
  cfg.AgentConfig.SecurityConfig.AuthMechanisms = {"SCRAM-SHA256"};
  cfg.AgentConfig.KVConfig.ServerWaitBackoff = 1ms;
  cfg.AgentConfig.TelemetryConfig.TelemetryReporter = reporter;
  auto group = AgentGroup::New(cfg);
  ASSERT_TRUE(group.ok()) << group.error().Message();
  std::shared_ptr<Agent> agent = group.value()->GetAgent("default");

  auto log = [&] { return nlohmann::json::parse(fc.Get("/_fake/telemetry/log")); };
  auto wait = [&](const std::function<bool(const nlohmann::json&)>& pred) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      if (pred(log())) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  ASSERT_TRUE(wait([](const nlohmann::json& l) { return !l["connections"].empty(); }));
  EXPECT_EQ(log()["connections"][0]["path"], "/_telemetry/kv");
  EXPECT_TRUE(log()["connections"][0]["authorization"].is_null()) << "plain ws://";

  auto done = std::make_shared<base::Channel<base::Error>>(1);
  SetOptions set;
  set.Key = memd::Bytes("k");
  set.Value = memd::Bytes("v");
  set.Deadline = std::chrono::steady_clock::now() + 10s;
  ASSERT_TRUE(
      agent->Set(set, [done](const StoreResult*, const base::Error& err) { done->Send(err); })
          .ok());
  auto got = done->RecvFor(10s);
  ASSERT_TRUE(got && !*got);

  fc.Control("/_fake/telemetry/send", R"({"bytes": [0]})");
  ASSERT_TRUE(wait([](const nlohmann::json& l) { return !l["messages"].empty(); }));
  const std::string hex = log()["messages"][0]["hex"];
  EXPECT_NE(
      hex.find(Hex(R"(sdk_kv_r_total{agent="hdcore/v10.9.0 tests",node="127.0.0.1",node_uuid="",)"
                   R"(bucket="default"} 1)")),
      std::string::npos)
      << hex;
  EXPECT_NE(hex.find(Hex("sdk_kv_mutation_nondurable_duration_milliseconds_count{")),
            std::string::npos);

  EXPECT_FALSE(group.value()->Close());
  reporter->Close();
}

}  // namespace
}  // namespace hdcore
