#include "toolkit/http_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <tuple>

#include "base/io.h"
#include "base/timer.h"

namespace toolkit {
namespace {

using std::chrono::milliseconds;

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// A socket bound to a free loopback port, and that port.
std::pair<int, int> BindFreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return {fd, ntohs(addr.sin_port)};
}

// A loopback HTTP server on a free port. Each connection is served by
// `handler`, which gets the socket and the raw request head and body read so
// far; it answers, or not, as the test needs. Connections are counted.
class TestServer {
 public:
  using Handler = std::function<void(int fd, const std::string& request)>;

  explicit TestServer(Handler handler) : handler_(std::move(handler)) {
    std::tie(listen_fd_, port_) = BindFreePort();
    listen(listen_fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~TestServer() {
    stopping_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    close(listen_fd_);
    thread_.join();
  }

  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int connections() const { return connections_; }

  // Answers nothing and waits (at most 5s) for the client to give up.
  static void Hang(int fd, const std::string&) {
    pollfd p{fd, POLLIN, 0};
    char c;
    while (poll(&p, 1, 5000) == 1 && recv(fd, &c, 1, 0) > 0) {
    }
  }

  static void Send(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

 private:
  void serve() {
    while (!stopping_) {
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      ++connections_;
      // One connection at a time, each possibly with several requests.
      std::string buf;
      char chunk[4096];
      for (;;) {
        size_t head_end = buf.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          size_t body_len = 0;
          size_t cl = buf.find("Content-Length: ");
          if (cl != std::string::npos && cl < head_end) body_len = std::stoul(buf.substr(cl + 16));
          if (buf.size() >= head_end + 4 + body_len) {
            std::string request = buf.substr(0, head_end + 4 + body_len);
            buf.erase(0, request.size());
            handler_(fd, request);
            continue;
          }
        }
        ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
      }
      close(fd);
    }
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

HTTPTimeouts Short() {
  HTTPTimeouts t;
  t.TransportResponseHeader = milliseconds(200);
  return t;
}

TEST(HTTPTransport, RequestAndResponseWithPooledConnection) {
  std::string seen;
  TestServer server([&seen](int fd, const std::string& req) {
    seen = req;
    TestServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Thing: yes\r\n\r\nhello");
  });
  auto transport = NewHTTPTransport(nullptr, Short());
  HTTPRequest req;
  req.Method = "POST";
  req.URL = server.URL("/pools?x=1");
  req.Header = {{"Content-Type", "application/json"}};
  req.Body = R"({"a":1})";
  base::Result<HTTPResponse> resp =
      transport->RoundTrip(base::Context(), req, std::chrono::seconds(5));
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->StatusCode, 200);
  EXPECT_EQ(resp->Body, "hello");
  EXPECT_EQ(resp->ContentLength, 5);
  EXPECT_EQ(resp->Get("x-thing"), "yes");
  EXPECT_FALSE(resp->BodyError);
  EXPECT_EQ(seen.rfind("POST /pools?x=1 HTTP/1.1\r\n", 0), 0u) << seen;
  EXPECT_NE(seen.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(seen.find("Expect:"), std::string::npos);
  EXPECT_EQ(seen.substr(seen.size() - 7), R"({"a":1})");

  req.Method = "GET";
  req.Body.clear();
  ASSERT_TRUE(transport->RoundTrip(base::Context(), req, std::chrono::seconds(5)).ok());
  EXPECT_EQ(server.connections(), 1);
}

TEST(HTTPTransport, ShortBodyIsUnexpectedEOF) {
  TestServer server([](int fd, const std::string&) {
    TestServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd");
    shutdown(fd, SHUT_RDWR);
  });
  auto transport = NewHTTPTransport(nullptr, Short());
  HTTPRequest req;
  req.URL = server.URL("/");
  base::Result<HTTPResponse> resp =
      transport->RoundTrip(base::Context(), req, std::chrono::seconds(5));
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->Body, "abcd");
  EXPECT_EQ(resp->ContentLength, 10);
  EXPECT_TRUE(base::Is(resp->BodyError, base::kUnexpectedEOF));
}

TEST(HTTPTransport, ClosedWithoutAnswerIsEOF) {
  TestServer server([](int fd, const std::string&) { shutdown(fd, SHUT_RDWR); });
  auto transport = NewHTTPTransport(nullptr, Short());
  HTTPRequest req;
  req.URL = server.URL("/x");
  base::Result<HTTPResponse> resp =
      transport->RoundTrip(base::Context(), req, std::chrono::seconds(5));
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(base::Is(resp.error(), base::kEOF)) << resp.error().Message();
  EXPECT_EQ(resp.error().Message().rfind("Get \"" + req.URL + "\": ", 0), 0u);
}

TEST(HTTPTransport, RefusedConnectionIsATemporaryDialError) {
  int port = 0;
  {
    TestServer closed([](int, const std::string&) {});
    port = std::stoi(closed.URL("").substr(17));
  }
  auto transport = NewHTTPTransport(nullptr, Short());
  HTTPRequest req;
  req.URL = "http://127.0.0.1:" + std::to_string(port) + "/";
  base::Result<HTTPResponse> resp =
      transport->RoundTrip(base::Context(), req, std::chrono::seconds(5));
  ASSERT_FALSE(resp.ok());
  const OpError* op = base::As<OpError>(resp.error());
  ASSERT_NE(op, nullptr) << resp.error().Message();
  EXPECT_EQ(op->Op, "dial");
  EXPECT_NE(resp.error().Message().find("connection refused"), std::string::npos);
  EXPECT_TRUE(IsTemporaryError(resp.error()));
}

TEST(HTTPTransport, ResponseHeaderLimit) {
  TestServer server(&TestServer::Hang);
  auto transport = NewHTTPTransport(nullptr, Short());
  HTTPRequest req;
  req.URL = server.URL("/slow");
  base::Result<HTTPResponse> resp =
      transport->RoundTrip(base::Context(), req, std::chrono::seconds(5));
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().Message().find("net/http: timeout awaiting response headers"),
            std::string::npos)
      << resp.error().Message();
  EXPECT_TRUE(IsTemporaryError(resp.error()));
}

TEST(HTTPTransport, TLSHandshakeLimit) {
  TestServer server(&TestServer::Hang);  // accepts, never speaks TLS
  HTTPTimeouts t;
  t.TransportTLSHandshake = milliseconds(100);
  auto transport = NewHTTPTransport(nullptr, t);
  HTTPRequest req;
  req.URL = "https" + server.URL("/").substr(4);
  base::Result<HTTPResponse> resp =
      transport->RoundTrip(base::Context(), req, std::chrono::seconds(5));
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().Message().find("net/http: TLS handshake timeout"), std::string::npos)
      << resp.error().Message();
  EXPECT_TRUE(IsTemporaryError(resp.error()));
}

TEST(HTTPTransport, CancelledContext) {
  TestServer server(&TestServer::Hang);
  HTTPTimeouts t;
  auto transport = NewHTTPTransport(nullptr, t);
  HTTPRequest req;
  req.URL = server.URL("/hang");

  auto [done, cancel_done] = base::WithCancel(base::Context());
  cancel_done();
  base::Result<HTTPResponse> before = transport->RoundTrip(done, req, std::chrono::seconds(5));
  ASSERT_FALSE(before.ok());
  EXPECT_TRUE(base::Is(before.error(), base::kCanceled));

  auto [ctx, cancel] = base::WithCancel(base::Context());
  base::Timer timer = base::Timer::AfterFunc(milliseconds(50), cancel);
  base::Result<HTTPResponse> during = transport->RoundTrip(ctx, req, std::chrono::seconds(5));
  timer.Stop();
  ASSERT_FALSE(during.ok());
  EXPECT_TRUE(base::Is(during.error(), base::kCanceled)) << during.error().Message();
}

TEST(HTTPTransport, ClientTimeoutIsTemporary) {
  TestServer server(&TestServer::Hang);
  auto transport = NewHTTPTransport(nullptr, HTTPTimeouts{});
  HTTPRequest req;
  req.URL = server.URL("/hang");
  base::Result<HTTPResponse> resp = transport->RoundTrip(base::Context(), req, milliseconds(100));
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(base::As<ClientTimeoutError>(resp.error()), nullptr) << resp.error().Message();
  EXPECT_TRUE(IsTemporaryError(base::Make<ClientTimeoutError>()));
}

// An "openssl s_server" with a fresh self-signed certificate for localhost and
// 127.0.0.1, on a free loopback port; stopped by pid.
class TLSServer {
 public:
  TLSServer() {
    char tmpl[] = "/tmp/toolkit_tls_XXXXXX";
    dir_ = mkdtemp(tmpl);
    const std::string gen =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
        " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
        dir_ + "/key.pem -out " + dir_ + "/cert.pem 2>/dev/null";
    if (std::system(gen.c_str()) != 0) return;
    port_ = FreePort();
    pid_ = fork();
    if (pid_ == 0) {
      const std::string accept = "127.0.0.1:" + std::to_string(port_);
      const std::string cert = dir_ + "/cert.pem", key = dir_ + "/key.pem";
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
      execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", cert.c_str(),
             "-key", key.c_str(), "-www", "-quiet", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 250 && !Listening(); ++i) std::this_thread::sleep_for(milliseconds(20));
  }
  ~TLSServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::system(("rm -rf " + dir_).c_str());
  }

  bool ok() const { return pid_ > 0 && Listening(); }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string Cert() const {
    std::ifstream in(dir_ + "/cert.pem");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  static int FreePort() {
    auto [fd, port] = BindFreePort();
    close(fd);
    return port;
  }
  bool Listening() const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(port_);
    const bool up = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return up;
  }

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST(HTTPTransport, TLSVerification) {
  TLSServer server;
  ASSERT_TRUE(server.ok()) << "openssl s_server did not start";
  HTTPRequest req;
  req.URL = server.URL();

  auto strict = NewHTTPTransport(nullptr, HTTPTimeouts{});
  base::Result<HTTPResponse> refused =
      strict->RoundTrip(base::Context(), req, std::chrono::seconds(10));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::Is(refused.error(), kUnknownAuthority)) << refused.error().Message();

  tls::Config skip;
  skip.InsecureSkipVerify = true;
  base::Result<HTTPResponse> skipped =
      NewHTTPTransport(&skip, HTTPTimeouts{})
          ->RoundTrip(base::Context(), req, std::chrono::seconds(10));
  ASSERT_TRUE(skipped.ok()) << skipped.error().Message();
  EXPECT_EQ(skipped->StatusCode, 200);

  tls::ConfigOptions options;
  options.RootCAs = server.Cert();
  base::Result<tls::Config> trusted = tls::NewConfig(options);
  ASSERT_TRUE(trusted.ok()) << trusted.error().Message();
  base::Result<HTTPResponse> verified =
      NewHTTPTransport(&*trusted, HTTPTimeouts{})
          ->RoundTrip(base::Context(), req, std::chrono::seconds(10));
  ASSERT_TRUE(verified.ok()) << verified.error().Message();
  EXPECT_EQ(verified->StatusCode, 200);
}

TEST(IsTemporaryError, Kinds) {
  struct Case {
    base::Error err;
    bool want;
  } cases[] = {
      {base::Error(), false},
      {base::Wrap(base::kUnexpectedEOF, "read"), true},
      {base::Wrap(base::kEOF, "read"), false},
      {base::Wrap(base::Make<DNSError>("h", "no such host"), "Get"), true},
      {base::Make<UnknownNetworkError>("udp9"), true},
      {base::Wrap(base::Make<OpError>("dial", "tcp", "h:1", "x", false), "Get"), true},
      {base::Make<OpError>("read", "tcp", "h:1", "x", true), true},
      {base::Wrap(base::Make<OpError>("read", "tcp", "h:1", "x", true), "Get"), false},
      {base::New("write: broken pipe"), true},
      {base::New("read: connection reset by peer"), true},
      {base::New("remote error: tls: bad record MAC"), true},
      {base::New("stream error: stream ID 3; INTERNAL_ERROR"), true},
      {base::New("net/http: TLS handshake timeout"), true},
      {base::New("http: server closed idle connection"), true},
      {base::New("use of closed network connection"), true},
      {base::New("permission denied"), false},
      {base::New("Connection Refused"), false},  // the fragments are case-sensitive
  };
  for (const Case& c : cases) EXPECT_EQ(IsTemporaryError(c.err), c.want) << c.err.Message();
}

}  // namespace
}  // namespace toolkit
