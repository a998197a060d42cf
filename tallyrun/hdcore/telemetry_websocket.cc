// The telemetry reporter's websocket client, over Boost.Beast. Each
// connection attempt (dial, then serving the collector) runs on one
// io_context on the client's connecting task, so the pump, the ping ticker,
// the deadline and the shutdown handler never run at the same time.

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <type_traits>

#include "base/crypto/base64.h"
#include "base/curl/url_parse.h"
#include "base/text.h"
#include "base/url.h"
#include "hdcore/error_records.h"
#include "hdcore/logging.h"
#include "hdcore/memd_dialer.h"
#include "hdcore/task_group.h"
#include "hdcore/telemetry_reporter.h"

namespace hdcore {

namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr auto kHandshakeTimeout = std::chrono::seconds(45);
constexpr uint8_t kGetTelemetry = 0x00;
constexpr uint8_t kStatusSuccess = 0x00;
constexpr uint8_t kStatusUnknownCommand = 0x01;

struct AttemptProps {
  std::string address;
  std::optional<KvTlsSettings> tls;
  std::map<std::string, std::string> header;
};

struct Target {
  std::string host, port, path;
};

base::Result<Target> ParseTarget(const std::string& address, bool secure) {
  auto url = base::ParseURL(address);
  if (!url.ok()) return url.error();
  if (url->scheme != (secure ? "wss" : "ws")) {
    return base::Errorf("unsupported telemetry endpoint scheme {:?}", url->scheme);
  }
  Target t{url->host, url->port.empty() ? (secure ? "443" : "80") : url->port,
           url->path.empty() ? "/" : url->path};
  if (!url->raw_query.empty()) t.path += "?" + url->raw_query;
  return t;
}

// The proxy the environment names for a telemetry endpoint, as for an
// http:// (ws://) or https:// (wss://) request: the upper-case variable
// first, then the lower-case one; none for a host NO_PROXY lists ("*", a
// name or a domain suffix, with or without a port) and for loopback hosts.
// An http:// proxy is asked for a tunnel with CONNECT; an https:// one the
// same over TLS to the proxy (verified against the system's roots); a
// socks5:// (or socks5h://) one with a SOCKS5 CONNECT naming the host.
enum class TelemetryProxyKind { kHttp, kHttps, kSocks5 };

struct TelemetryProxy {
  TelemetryProxyKind kind = TelemetryProxyKind::kHttp;
  std::string host, port;
  std::string authorization;   // http(s): the Proxy-Authorization value
  std::string user, password;  // socks5
};

std::string TelemetryProxyEnv(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (v == nullptr || *v == '\0') v = std::getenv(lower);
  return v == nullptr ? std::string() : std::string(v);
}

std::string TelemetryProxyLower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool TelemetryProxyExcluded(const Target& target) {
  const std::string host = TelemetryProxyLower(target.host);
  if (host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0) return true;
  const std::string list = TelemetryProxyEnv("NO_PROXY", "no_proxy");
  for (size_t start = 0; start <= list.size();) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string entry = list.substr(start, end - start);
    start = end + 1;
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    entry = TelemetryProxyLower(entry);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (const auto colon = entry.rfind(':');
        colon != std::string::npos && entry.find(':') == colon) {
      if (entry.substr(colon + 1) != target.port) continue;
      entry.resize(colon);
    }
    if (!entry.empty() && entry[0] == '.') entry.erase(0, 1);
    if (host == entry || (host.size() > entry.size() &&
                          host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
                          host[host.size() - entry.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

base::Result<std::optional<TelemetryProxy>> TelemetryProxyFor(const Target& target, bool secure) {
  std::string raw = secure ? TelemetryProxyEnv("HTTPS_PROXY", "https_proxy")
                           : TelemetryProxyEnv("HTTP_PROXY", "http_proxy");
  if (raw.empty() || TelemetryProxyExcluded(target)) return std::optional<TelemetryProxy>();
  if (raw.find("://") == std::string::npos) raw = "http://" + raw;
  auto url = base::ParseURL(raw);
  if (!url.ok()) return base::Wrap(url.error(), "invalid proxy address");
  const std::string scheme = TelemetryProxyLower(url->scheme);
  TelemetryProxy proxy;
  std::string default_port;
  if (scheme == "http") {
    proxy.kind = TelemetryProxyKind::kHttp;
    default_port = "80";
  } else if (scheme == "https") {
    proxy.kind = TelemetryProxyKind::kHttps;
    default_port = "443";
  } else if (scheme == "socks5" || scheme == "socks5h") {
    proxy.kind = TelemetryProxyKind::kSocks5;
    default_port = "1080";
  } else {
    return base::Errorf("unsupported proxy scheme {:?}", url->scheme);
  }
  if (url->host.empty()) return base::Errorf("invalid proxy address {:?}: no host", raw);
  proxy.host = url->host;
  proxy.port = url->port.empty() ? default_port : url->port;
  if (proxy.kind == TelemetryProxyKind::kSocks5) {
    // One length byte each.
    if (url->user.size() > 255 || url->password.size() > 255) {
      return base::New("socks5 proxy user name or password longer than 255 bytes");
    }
    proxy.user = url->user;
    proxy.password = url->password;
  } else if (!url->user.empty()) {
    proxy.authorization = "Basic " + base::Base64Encode(url->user + ":" + url->password);
  }
  return std::optional<TelemetryProxy>(std::move(proxy));
}

base::Error FromCode(const beast::error_code& ec) { return base::New(ec.message()); }

int64_t NowMillis() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct SessionResult {
  bool shutdown = false;  // ended by Close
  bool dialed = false;    // the dial succeeded, so the connection was served
  base::Error err;
};

struct SessionSettings {
  nanoseconds pingInterval, pingTimeout;
  std::function<std::string()> getMetrics;
};

// The websocket over TCP, over TLS to the endpoint, and both of these over
// TLS to an https:// proxy.
using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
using ProxyTlsLayer = net::ssl::stream<beast::tcp_stream>;
using ProxiedPlainStream = websocket::stream<ProxyTlsLayer>;
using ProxiedTlsStream = websocket::stream<beast::ssl_stream<ProxyTlsLayer>>;

// A SOCKS5 reply code as RFC 1928 names it.
std::string TelemetrySocksReply(uint8_t code) {
  static const char* const kNames[] = {"succeeded",
                                       "general SOCKS server failure",
                                       "connection not allowed by ruleset",
                                       "network unreachable",
                                       "host unreachable",
                                       "connection refused",
                                       "TTL expired",
                                       "command not supported",
                                       "address type not supported"};
  if (code < std::size(kNames)) return kNames[code];
  return "unknown reply " + std::to_string(code);
}

// One connection attempt: dial, then serve until an error or shutdown. Every
// member is touched only from the io_context's thread.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <class... Args>
  Session(net::io_context& ioc, SessionSettings settings, Args&&... args)
      : ioc_(ioc),
        settings_(std::move(settings)),
        resolver_(ioc),
        ws_(std::forward<Args>(args)...),
        ping_timer_(ioc),
        read_deadline_(ioc),
        ping_watchdog_(ioc) {}

  Stream& ws() { return ws_; }

  static constexpr bool kProxyTls =
      std::is_same_v<Stream, ProxiedPlainStream> || std::is_same_v<Stream, ProxiedTlsStream>;
  static constexpr bool kTargetTls =
      std::is_same_v<Stream, TlsStream> || std::is_same_v<Stream, ProxiedTlsStream>;

  void Start(const AttemptProps& props, const Target& target, const KvTlsSettings* tls,
             std::optional<TelemetryProxy> proxy) {
    target_ = target;
    header_ = props.header;
    tls_name_ = tls ? tls->ServerName : std::string();
    proxy_ = std::move(proxy);
    auto self = this->shared_from_this();
    resolver_.async_resolve(proxy_ ? proxy_->host : target.host,
                            proxy_ ? proxy_->port : target.port,
                            [self](beast::error_code ec, tcp::resolver::results_type results) {
                              self->OnResolve(ec, std::move(results));
                            });
  }

  // Posted by Close: ends the dial or the served connection.
  void Shutdown() {
    if (shutdown_) return;
    shutdown_ = true;
    if (serving_) {
      LogExf(LogInfo, 1, "Closing App telemetry websocket connection");
    } else {
      LogExf(LogInfo, 1,
             "App telemetry websocket client shutting down, cancelling connection attempt");
    }
    Finish(base::Error());
  }

  SessionResult result() const { return SessionResult{shutdown_, serving_, err_}; }

 private:
  auto& lowest() { return beast::get_lowest_layer(ws_); }

  // The TLS layer to an https:// proxy.
  ProxyTlsLayer& proxyTls() {
    if constexpr (std::is_same_v<Stream, ProxiedTlsStream>) {
      return ws_.next_layer().next_layer();
    } else {
      return ws_.next_layer();
    }
  }

  // Runs `f` with the layer the proxy is spoken to over.
  template <class F>
  void OnProxyLayer(F&& f) {
    if constexpr (kProxyTls) {
      f(proxyTls());
    } else {
      f(lowest());
    }
  }

  void Fail(const beast::error_code& ec) { Finish(FromCode(ec)); }

  // Ends the attempt once: every pending operation completes with an error
  // and the io_context runs out of work.
  void Finish(base::Error err) {
    if (finished_) return;
    finished_ = true;
    err_ = std::move(err);
    resolver_.cancel();
    ping_timer_.cancel();
    read_deadline_.cancel();
    ping_watchdog_.cancel();
    beast::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().socket().close(ignored);
  }

  void OnResolve(beast::error_code ec, tcp::resolver::results_type results) {
    if (finished_) return;
    if (ec) return Fail(ec);
    lowest().expires_after(kHandshakeTimeout);
    auto self = this->shared_from_this();
    lowest().async_connect(
        results, [self](beast::error_code ec, const tcp::endpoint&) { self->OnConnect(ec); });
  }

  void OnConnect(beast::error_code ec) {
    if (finished_) return;
    if (ec) return Fail(ec);
    if (!proxy_) return OnTunnel();
    switch (proxy_->kind) {
      case TelemetryProxyKind::kHttp:
        return ProxyConnect();
      case TelemetryProxyKind::kHttps:
        return ProxyTlsHandshake();
      case TelemetryProxyKind::kSocks5:
        return SocksGreet();
    }
  }

  void ProxyTlsHandshake() {
    if constexpr (kProxyTls) {
      SetTlsPeerName(proxyTls().native_handle(), proxy_->host);
      auto self = this->shared_from_this();
      proxyTls().async_handshake(net::ssl::stream_base::client, [self](beast::error_code ec) {
        if (self->finished_) return;
        if (ec) return self->Finish(WrapError(FromCode(ec), "tls handshake with the proxy"));
        self->ProxyConnect();
      });
    } else {
      Finish(base::New("an https proxy without its TLS layer"));
    }
  }

  // RFC 1928: offer no authentication, and user name and password (RFC
  // 1929) when the proxy URL has a user.
  void SocksGreet() {
    proxy_request_.assign({5, 1, 0});
    if (!proxy_->user.empty()) proxy_request_.assign({5, 2, 0, 2});
    SocksExchange(2, [](Session& s) {
      const uint8_t method = static_cast<uint8_t>(s.proxy_answer_[1]);
      if (s.proxy_answer_[0] != 5) return s.SocksFail("not a SOCKS5 proxy");
      if (method == 0) return s.SocksConnect();
      if (method == 2 && !s.proxy_->user.empty()) return s.SocksAuthenticate();
      s.SocksFail("no acceptable authentication method");
    });
  }

  void SocksAuthenticate() {
    proxy_request_.assign(1, '\x01');
    proxy_request_ += static_cast<char>(proxy_->user.size());
    proxy_request_ += proxy_->user;
    proxy_request_ += static_cast<char>(proxy_->password.size());
    proxy_request_ += proxy_->password;
    SocksExchange(2, [](Session& s) {
      if (s.proxy_answer_[1] != 0) return s.SocksFail("user name and password refused");
      s.SocksConnect();
    });
  }

  // CONNECT to the endpoint: an IP address as one, any other host as a
  // name the proxy resolves.
  void SocksConnect() {
    const auto port = std::strtoul(target_.port.c_str(), nullptr, 10);
    if (port == 0 || port > 65535) return SocksFail("invalid port " + target_.port);
    proxy_request_.assign({5, 1, 0});
    beast::error_code ec;
    const auto ip = net::ip::make_address(target_.host, ec);
    if (!ec && ip.is_v4()) {
      proxy_request_ += '\x01';
      for (uint8_t b : ip.to_v4().to_bytes()) proxy_request_ += static_cast<char>(b);
    } else if (!ec && ip.is_v6()) {
      proxy_request_ += '\x04';
      for (uint8_t b : ip.to_v6().to_bytes()) proxy_request_ += static_cast<char>(b);
    } else {
      if (target_.host.empty() || target_.host.size() > 255) {
        return SocksFail("host name of " + std::to_string(target_.host.size()) + " bytes");
      }
      proxy_request_ += '\x03';
      proxy_request_ += static_cast<char>(target_.host.size());
      proxy_request_ += target_.host;
    }
    proxy_request_ += static_cast<char>(port >> 8);
    proxy_request_ += static_cast<char>(port & 0xff);
    // The reply up to the first byte of its address, then the rest.
    SocksExchange(5, [](Session& s) {
      if (s.proxy_answer_[0] != 5) return s.SocksFail("not a SOCKS5 proxy");
      const uint8_t rep = static_cast<uint8_t>(s.proxy_answer_[1]);
      if (rep != 0) return s.SocksFail("tunnel refused: " + TelemetrySocksReply(rep));
      size_t rest;
      switch (s.proxy_answer_[3]) {
        case 1:
          rest = 4 - 1 + 2;
          break;
        case 4:
          rest = 16 - 1 + 2;
          break;
        case 3:
          rest = static_cast<uint8_t>(s.proxy_answer_[4]) + 2;
          break;
        default:
          return s.SocksFail("reply with an unknown address type");
      }
      s.proxy_request_.clear();
      s.SocksExchange(rest, [](Session& s2) { s2.OnTunnel(); });
    });
  }

  void SocksFail(const std::string& why) { Finish(base::New("socks5 proxy: " + why)); }

  // Writes proxy_request_ (when not empty), reads exactly `answer_len`
  // bytes into proxy_answer_, then runs `next`.
  template <class Next>
  void SocksExchange(size_t answer_len, Next next) {
    auto self = this->shared_from_this();
    auto read = [self, answer_len, next] {
      self->proxy_answer_.assign(answer_len, '\0');
      net::async_read(self->lowest(), net::buffer(self->proxy_answer_),
                      [self, next](beast::error_code ec, size_t) {
                        if (self->finished_) return;
                        if (ec) return self->Finish(WrapError(FromCode(ec), "socks5 proxy"));
                        next(*self);
                      });
    };
    if (proxy_request_.empty()) return read();
    net::async_write(lowest(), net::buffer(proxy_request_),
                     [self, read](beast::error_code ec, size_t) {
                       if (self->finished_) return;
                       if (ec) return self->Finish(WrapError(FromCode(ec), "socks5 proxy"));
                       read();
                     });
  }

  // Asks the proxy for a tunnel to the endpoint; the handshakes then run
  // through it.
  void ProxyConnect() {
    const std::string authority = target_.host.find(':') != std::string::npos
                                      ? "[" + target_.host + "]:" + target_.port
                                      : target_.host + ":" + target_.port;
    proxy_request_ = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!proxy_->authorization.empty()) {
      proxy_request_ += "Proxy-Authorization: " + proxy_->authorization + "\r\n";
    }
    proxy_request_ += "\r\n";
    auto self = this->shared_from_this();
    OnProxyLayer([&](auto& layer) {
      net::async_write(
          layer, net::buffer(proxy_request_), [self, &layer](beast::error_code ec, size_t) {
            if (self->finished_) return;
            if (ec) return self->Fail(ec);
            net::async_read_until(
                layer, net::dynamic_buffer(self->proxy_answer_), "\r\n\r\n",
                [self](beast::error_code ec, size_t n) { self->OnProxyAnswer(ec, n); });
          });
    });
  }

  void OnProxyAnswer(beast::error_code ec, size_t header_len) {
    if (finished_) return;
    if (ec) return Fail(ec);
    // "HTTP/1.1 200 Connection established": any 2xx opens the tunnel.
    const auto sp = proxy_answer_.find(' ');
    const std::string status_line = proxy_answer_.substr(0, proxy_answer_.find("\r\n"));
    if (sp == std::string::npos || proxy_answer_.size() < sp + 2 || proxy_answer_[sp + 1] != '2' ||
        header_len != proxy_answer_.size()) {
      return Finish(base::Errorf("proxy refused the tunnel: {}", status_line));
    }
    OnTunnel();
  }

  void OnTunnel() {
    if constexpr (kTargetTls) {
      SetTlsPeerName(ws_.next_layer().native_handle(), tls_name_);
      auto self = this->shared_from_this();
      ws_.next_layer().async_handshake(net::ssl::stream_base::client,
                                       [self](beast::error_code ec) { self->OnTlsHandshake(ec); });
    } else {
      OnTlsHandshake(beast::error_code());
    }
  }

  void OnTlsHandshake(beast::error_code ec) {
    if (finished_) return;
    if (ec) return Fail(ec);
    auto header = header_;
    ws_.set_option(websocket::stream_base::decorator([header](websocket::request_type& req) {
      for (const auto& [k, v] : header) req.set(k, v);
    }));
    auto self = this->shared_from_this();
    ws_.async_handshake(target_.host + ":" + target_.port, target_.path,
                        [self](beast::error_code ec) { self->OnHandshake(ec); });
  }

  void OnHandshake(beast::error_code ec) {
    if (finished_) return;
    if (ec) return Fail(ec);
    lowest().expires_never();
    serving_ = true;
    beast::error_code rec;
    const auto remote = lowest().socket().remote_endpoint(rec);
    LogExf(
        LogDebug, 1, "Starting app telemetry listener. Address={}",
        rec ? std::string() : remote.address().to_string() + ":" + std::to_string(remote.port()));
    ws_.binary(true);
    StartPingTicker();
    Read();
  }

  // The read deadline: a collector that stops answering pings makes the
  // pending read fail when it passes.
  void SetReadDeadline(Clock::time_point at) {
    read_deadline_.expires_at(at);
    auto self = this->shared_from_this();
    read_deadline_.async_wait([self](beast::error_code ec) {
      if (ec || self->finished_) return;  // moved or cancelled
      self->Finish(
          WrapError(base::New("i/o timeout"), "Error reading from app telemetry websocket"));
    });
  }

  void StartPingTicker() {
    const auto window = settings_.pingInterval + settings_.pingTimeout;
    SetReadDeadline(Clock::now() + window);
    last_ping_ms_ = NowMillis();
    auto self = this;
    ws_.control_callback([self, window](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong || self->finished_) return;
      const auto since = milliseconds(NowMillis() - self->last_ping_ms_);
      self->SetReadDeadline(Clock::now() - since + window);
    });
    ScheduleTick();
  }

  void ScheduleTick() {
    ping_timer_.expires_after(settings_.pingInterval);
    auto self = this->shared_from_this();
    ping_timer_.async_wait([self](beast::error_code ec) {
      if (ec || self->finished_) return;
      self->Tick();
    });
  }

  void Tick() {
    last_ping_ms_ = NowMillis();
    if (ping_in_flight_) return ScheduleTick();  // the last one is still being written
    ping_in_flight_ = true;
    ping_watchdog_.expires_after(settings_.pingTimeout);
    auto self = this->shared_from_this();
    ping_watchdog_.async_wait([self](beast::error_code ec) {
      if (ec || self->finished_ || !self->ping_in_flight_) return;
      self->PingFailed("i/o timeout");
    });
    ws_.async_ping({}, [self](beast::error_code ec) {
      if (self->finished_ || self->ticker_stopped_) return;
      self->ping_in_flight_ = false;
      self->ping_watchdog_.cancel();
      if (ec) return self->PingFailed(ec.message());
      self->ScheduleTick();
    });
  }

  void PingFailed(const std::string& why) {
    LogExf(LogDebug, 1, "Error writing PING message to telemetry reporter websocket: {}", why);
    ticker_stopped_ = true;
    ping_timer_.cancel();
  }

  void Read() {
    auto self = this->shared_from_this();
    ws_.async_read(buffer_, [self](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (finished_) return;
    if (ec) return Finish(WrapError(FromCode(ec), "Error reading from app telemetry websocket"));
    const auto data = buffer_.data();
    if (data.size() == 0) {
      // No command byte at all: nothing to answer.
      return Finish(WrapError(base::New("message without a command byte"),
                              "Error reading from app telemetry websocket"));
    }
    const uint8_t command = *static_cast<const uint8_t*>(data.data());
    buffer_.consume(buffer_.size());
    std::string payload;
    uint8_t status;
    if (command == kGetTelemetry) {
      LogExf(LogSched, 1, "Received GET_TELEMETRY command from server telemetry collector");
      payload = settings_.getMetrics();
      status = kStatusSuccess;
    } else {
      LogExf(LogSched, 1, "Received unknown command from server telemetry collector");
      status = kStatusUnknownCommand;
    }
    LogExf(LogSched, 1, "Sending telemetry response to server telemetry collector. Size={} bytes",
           payload.size());
    out_.assign(1, static_cast<char>(status));
    out_ += payload;
    auto self = this->shared_from_this();
    ws_.async_write(net::buffer(out_), [self](beast::error_code ec, size_t) {
      if (self->finished_) return;
      if (ec) {
        return self->Finish(WrapError(FromCode(ec), "Error writing to app telemetry websocket"));
      }
      self->Read();
    });
  }

  net::io_context& ioc_;
  const SessionSettings settings_;
  tcp::resolver resolver_;
  Stream ws_;
  net::steady_timer ping_timer_, read_deadline_, ping_watchdog_;
  beast::flat_buffer buffer_;
  std::string out_;
  Target target_;
  std::map<std::string, std::string> header_;
  std::string tls_name_;
  std::optional<TelemetryProxy> proxy_;
  std::string proxy_request_;  // kept while it is written
  std::string proxy_answer_;
  int64_t last_ping_ms_ = 0;
  bool ping_in_flight_ = false;
  bool ticker_stopped_ = false;
  bool serving_ = false;
  bool shutdown_ = false;
  bool finished_ = false;
  base::Error err_;
};

class WebsocketClient final : public TelemetryClient,
                              public std::enable_shared_from_this<WebsocketClient> {
 public:
  WebsocketClient(TelemetryClientOptions opts, std::function<std::string()> get_metrics)
      : opts_(std::move(opts)), get_metrics_(std::move(get_metrics)) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    shutdown_ = ctx;
    signal_shutdown_ = cancel;
    if (opts_.fixedEndpoint) endpoints_.epList.push_back(RouteEndpoint{*opts_.fixedEndpoint});
  }

  ~WebsocketClient() override { Close(); }

  void Close() override {
    std::call_once(close_once_, [this] {
      LogExf(LogDebug, 1, "Closing app telemetry websocket client");
      signal_shutdown_();
      std::lock_guard<std::mutex> lock(session_mu_);
      if (poke_) poke_();
    });
    tasks_.Join();
  }

  void connectIfNotStarted() override {
    auto props = createConnectionAttemptProps(true);
    if (!props) return;
    auto self = shared_from_this();
    tasks_.Go([self, p = std::move(*props)]() mutable { self->connect(std::move(p)); });
  }

  bool connectionInitiated() const override { return conn_initiated_.load(); }

  void updateEndpoints(TelemetryEndpoints endpoints) override {
    if (opts_.fixedEndpoint) return;
    std::lock_guard<std::mutex> lock(endpoint_lookup_mu_);
    endpoints_ = std::move(endpoints);
  }

 private:
  std::optional<AttemptProps> createConnectionAttemptProps(bool initial) {
    std::lock_guard<std::mutex> lock(endpoint_lookup_mu_);
    if (initial && conn_initiated_.exchange(true)) return std::nullopt;
    auto address = endpoints_.selectEndpoint(last_endpoint_address_);
    if (!address) {
      LogExf(LogDebug, 1, "No app telemetry endpoints available");
      conn_initiated_ = false;
      return std::nullopt;
    }
    AttemptProps props;
    props.address = *address;
    if (!opts_.fixedEndpoint) {
      auto header = endpoints_.getAuthHeader(*address);
      if (!header.ok()) {
        conn_initiated_ = false;
        LogExf(LogWarn, 1, "Failed to create auth header for telemetry reporting: {}",
               header.error().Message());
        return std::nullopt;
      }
      props.header = std::move(*header);
    }
    auto tls = endpoints_.createDialer(*address);
    if (!tls.ok()) {
      conn_initiated_ = false;
      LogExf(LogWarn, 1, "Failed to create websocket dialer for telemetry reporting: {}",
             tls.error().Message());
      return std::nullopt;
    }
    props.tls = std::move(*tls);
    last_endpoint_address_ = *address;
    return props;
  }

  void connect(AttemptProps props) {
    const nanoseconds cap = opts_.maxBackoff.count() > 0 ? opts_.maxBackoff : milliseconds(500);
    int failures = 0;
    while (true) {
      LogExf(LogDebug, 1, "Connecting to app telemetry endpoint: dialing {}", props.address);
      const SessionResult r = runSession(props);
      if (r.shutdown) {
        if (r.dialed) LogExf(LogInfo, 1, "Closed App telemetry websocket connection");
        conn_initiated_ = false;
        return;
      }
      if (!r.dialed) {
        LogExf(LogWarn, 1, "Failed to establish websocket connection for telemetry reporter: {}",
               r.err.Message());
      } else {
        LogExf(LogDebug, 1, "Error from readWritePump: {}.", r.err.Message());
        failures = 0;
      }
      const nanoseconds delay = TelemetryBackoff(failures, cap);
      LogExf(LogInfo, 1, "App telemetry connection closed. Retrying in {}",
             base::FormatDuration(delay));
      if (shutdown_.WaitFor(delay)) {
        LogExf(LogInfo, 1,
               "App telemetry websocket client shutting down, canceling connection attempt");
        conn_initiated_ = false;
        return;
      }
      auto next = createConnectionAttemptProps(false);
      if (!next) {
        conn_initiated_ = false;
        return;
      }
      props = std::move(*next);
      ++failures;
    }
  }

  SessionResult runSession(const AttemptProps& props) {
    auto target = ParseTarget(props.address, props.tls.has_value());
    if (!target.ok()) return SessionResult{false, false, target.error()};
    std::unique_ptr<net::ssl::context> ssl_ctx;
    if (props.tls) {
      auto native = NewTlsClientContext(*props.tls);
      if (!native.ok()) return SessionResult{false, false, native.error()};
      ssl_ctx = std::make_unique<net::ssl::context>(*native);
    }
    auto proxy = TelemetryProxyFor(*target, props.tls.has_value());
    if (!proxy.ok()) return SessionResult{false, false, proxy.error()};
    std::unique_ptr<net::ssl::context> proxy_ctx;
    if (*proxy && (*proxy)->kind == TelemetryProxyKind::kHttps) {
      KvTlsSettings to_proxy;
      auto roots = std::make_shared<CertPool>();
      roots->system = true;
      to_proxy.Roots = std::move(roots);
      to_proxy.ServerName = (*proxy)->host;
      auto native = NewTlsClientContext(to_proxy);
      if (!native.ok()) return SessionResult{false, false, native.error()};
      proxy_ctx = std::make_unique<net::ssl::context>(*native);
    }
    net::io_context ioc;
    SessionSettings settings{opts_.pingInterval, opts_.pingTimeout, get_metrics_};
    // Declared after the io_context, so the session goes before it.
    std::function<SessionResult()> session_result;
    auto start = [&](auto session) {
      session->Start(props, *target, props.tls ? &*props.tls : nullptr, *proxy);
      poke_ = [&ioc, session] { net::post(ioc, [session] { session->Shutdown(); }); };
      session_result = [session] { return session->result(); };
    };
    {
      std::lock_guard<std::mutex> lock(session_mu_);
      if (shutdown_.Done()) return SessionResult{true, false, base::Error()};
      if (proxy_ctx && ssl_ctx) {
        start(std::make_shared<Session<ProxiedTlsStream>>(
            ioc, settings, ProxyTlsLayer(ioc, *proxy_ctx), *ssl_ctx));
      } else if (proxy_ctx) {
        start(std::make_shared<Session<ProxiedPlainStream>>(ioc, settings, ioc, *proxy_ctx));
      } else if (ssl_ctx) {
        start(std::make_shared<Session<TlsStream>>(ioc, settings, ioc, *ssl_ctx));
      } else {
        start(std::make_shared<Session<PlainStream>>(ioc, settings, ioc));
      }
    }
    ioc.run();
    {
      std::lock_guard<std::mutex> lock(session_mu_);
      poke_ = nullptr;
    }
    // A shutdown posted after the session had ended is still queued.
    ioc.restart();
    ioc.run();
    SessionResult r = session_result();
    if (shutdown_.Done()) r.shutdown = true;
    return r;
  }

  const TelemetryClientOptions opts_;
  const std::function<std::string()> get_metrics_;
  base::Context shutdown_;
  base::CancelFunc signal_shutdown_;
  std::once_flag close_once_;
  std::mutex endpoint_lookup_mu_;  // guards endpoints_ and last_endpoint_address_
  TelemetryEndpoints endpoints_;
  std::string last_endpoint_address_;
  std::atomic<bool> conn_initiated_{false};
  std::mutex session_mu_;       // guards poke_
  std::function<void()> poke_;  // ends the running attempt; none between attempts
  TaskGroup tasks_;             // the connecting task
};

}  // namespace

nanoseconds TelemetryBackoff(int failures, nanoseconds cap) {
  constexpr nanoseconds kMin = milliseconds(100);
  // 2^30 * 100 ms is over three years: beyond that the cap decides.
  const nanoseconds d = failures >= 0 && failures < 30 ? kMin * (int64_t{1} << failures) : cap;
  return std::max(std::min(d, cap), kMin);
}

std::shared_ptr<TelemetryClient> NewTelemetryWebsocketClient(
    TelemetryClientOptions options, std::function<std::string()> get_metrics) {
  return std::make_shared<WebsocketClient>(std::move(options), std::move(get_metrics));
}

}  // namespace hdcore
