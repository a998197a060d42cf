#include "toolkit/http_transport.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>

#include "base/curl/curl_setup.h"
#include "base/io.h"
#include "base/trust_store.h"

namespace toolkit {

const base::Error kUnknownAuthority = base::New("x509: certificate signed by unknown authority");

std::string HTTPResponse::Get(std::string_view name) const {
  for (const auto& [k, v] : Header) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::string();
}

bool IsTemporaryError(const base::Error& err) {
  if (!err) return false;
  if (base::Is(err, base::kUnexpectedEOF)) return true;
  if (base::As<DNSError>(err) || base::As<UnknownNetworkError>(err)) return true;
  if (const OpError* op = base::As<OpError>(err); op && op->Op == "dial") return true;
  if (const auto* t = dynamic_cast<const TemporaryError*>(err.info()); t && t->Temporary()) {
    return true;
  }
  static constexpr std::string_view kFragments[] = {
      "bad record MAC",
      "broken pipe",
      "connection refused",
      "connection reset",
      "connection timed out",
      "http2: client connection force closed",
      "http2: timeout awaiting response headers",
      "http: ContentLength=",
      "i/o timeout",
      "net/http: TLS handshake timeout",
      "net/http: timeout awaiting response headers",
      "server closed idle connection",
      "stream error:",
      "transport connection broken",
      "unexpected EOF reading trailer",
      "use of closed network connection",
  };
  const std::string text = err.Message();
  for (std::string_view f : kFragments) {
    if (text.find(f) != std::string::npos) return true;
  }
  return false;
}

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

constexpr long kNoLimitMs = 0x7fffffff;  // about 24 days: "no limit" for curl

long Millis(nanoseconds d) {
  if (d <= nanoseconds(0)) return kNoLimitMs;
  const long long ms = std::chrono::duration_cast<milliseconds>(d).count();
  return ms > kNoLimitMs ? kNoLimitMs : (ms == 0 ? 1 : static_cast<long>(ms));
}

std::string PoolPEM(const tls::CertPool& pool) {
  std::string out;
  for (const std::string& der : pool.certs) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio(bio.get(), "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(der.data()),
                  static_cast<long>(der.size()));
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    out.append(data, static_cast<size_t>(n));
  }
  return out;
}

// OpenSSL's names of the TLS 1.2 suites with these IANA ids, ":"-joined.
std::string CipherList(SSL_CTX* ctx, const std::vector<uint16_t>& ids) {
  std::string out;
  STACK_OF(SSL_CIPHER)* all = SSL_CTX_get_ciphers(ctx);
  for (uint16_t id : ids) {
    for (int i = 0; all && i < sk_SSL_CIPHER_num(all); ++i) {
      const SSL_CIPHER* c = sk_SSL_CIPHER_value(all, i);
      if (SSL_CIPHER_get_protocol_id(c) != id) continue;
      if (!out.empty()) out += ":";
      out += SSL_CIPHER_get_name(c);
    }
  }
  return out;
}

// The configuration's own verification step, after the library's.
int VerifyPeer(X509_STORE_CTX* store, void* arg) {
  const tls::Config* cfg = static_cast<const tls::Config*>(arg);
  if (!cfg->InsecureSkipVerify && X509_verify_cert(store) != 1) return 0;
  std::vector<std::string> raw;
  if (X509* leaf = X509_STORE_CTX_get0_cert(store)) {
    unsigned char* out = nullptr;
    const int n = i2d_X509(leaf, &out);
    if (n > 0) raw.emplace_back(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
  }
  STACK_OF(X509)* rest = X509_STORE_CTX_get0_untrusted(store);
  for (int i = 0; rest && i < sk_X509_num(rest); ++i) {
    X509* c = sk_X509_value(rest, i);
    if (c == X509_STORE_CTX_get0_cert(store)) continue;
    unsigned char* out = nullptr;
    const int n = i2d_X509(c, &out);
    if (n > 0) raw.emplace_back(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
  }
  if (cfg->VerifyPeerCertificate(raw)) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

CURLcode SetUpSSLContext(CURL*, void* ssl_ctx, void* arg) {
  SSL_CTX* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  const tls::Config* cfg = static_cast<const tls::Config*>(arg);
  if (!cfg->CipherSuites.empty()) {
    const std::string list = CipherList(ctx, cfg->CipherSuites);
    if (list.empty() || SSL_CTX_set_cipher_list(ctx, list.c_str()) != 1) {
      return CURLE_SSL_CIPHER;
    }
  }
  if (cfg->MinVersion != 0 && SSL_CTX_set_min_proto_version(ctx, cfg->MinVersion) != 1) {
    return CURLE_SSL_CONNECT_ERROR;
  }
  if (cfg->VerifyPeerCertificate) {
    SSL_CTX_set_cert_verify_callback(ctx, &VerifyPeer, arg);
    // Even without verification the configuration's own check must hold.
    if (cfg->InsecureSkipVerify) SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  return CURLE_OK;
}

// Collects a response as curl hands it over.
struct Exchange {
  HTTPResponse resp;
  bool headers_done = false;
  // The socket of a new connection, and when its TCP connect was first seen
  // complete; the TLS handshake limit runs from then.
  int socket = -1;
  std::optional<Clock::time_point> tcp_connected_at;

  static int OnSocket(void* self, curl_socket_t fd, curlsocktype) {
    static_cast<Exchange*>(self)->socket = fd;
    return CURL_SOCKOPT_OK;
  }

  void checkConnected(Clock::time_point now) {
    if (tcp_connected_at || socket < 0) return;
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &len) == 0) tcp_connected_at = now;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* self) {
    static_cast<Exchange*>(self)->resp.Body.append(data, size * n);
    return size * n;
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    base::ReadHeaderLine(std::string_view(data, size * n), ex->resp.StatusCode, ex->resp.Header,
                         ex->headers_done);
    return size * n;
  }
};

class CurlTransport : public HTTPTransport {
 public:
  CurlTransport(const tls::Config* tls, const HTTPTimeouts& t)
      : dial_(t.Dialer.value_or(std::chrono::seconds(30))),
        keep_alive_(t.KeepAlive.value_or(std::chrono::seconds(30))),
        idle_(t.TransportIdleConn.value_or(std::chrono::seconds(90))),
        continue_(t.TransportContinue.value_or(std::chrono::seconds(5))),
        response_header_(t.TransportResponseHeader.value_or(std::chrono::seconds(10))),
        tls_handshake_(t.TransportTLSHandshake.value_or(std::chrono::seconds(10))) {
    base::CurlGlobalInit();
    if (tls) {
      tls_ = *tls;
      if (tls_.RootCAs) ca_bundle_ = PoolPEM(*tls_.RootCAs);
      if (!tls_.Certificates.empty()) {
        client_cert_ = tls_.Certificates.front().ChainPEM();
        client_key_ = tls_.Certificates.front().KeyPEM();
      }
    }
    // libcurl's own default bundle ignores SSL_CERT_FILE and SSL_CERT_DIR,
    // which the KV and query connections honour: a cluster with its own CA
    // was trusted by one half of the tool and refused by the other.
    if (!tls_.RootCAs && !tls_.InsecureSkipVerify) {
      if (base::Result<base::TrustStore> store = base::ReadSystemTrustStore(); store.ok()) {
        ca_bundle_ = std::move(store->pem);
      }
    }
  }

  base::Result<HTTPResponse> RoundTrip(const base::Context& ctx, const HTTPRequest& req,
                                       nanoseconds timeout) const override;

 private:
  void configure(CURL* easy, const HTTPRequest& req, nanoseconds timeout, curl_slist* headers,
                 Exchange* ex, char* errbuf) const;
  base::Error failure(CURL* easy, CURLcode rc, const HTTPRequest& req, const char* errbuf,
                      bool tcp_connected) const;

  const nanoseconds dial_, keep_alive_, idle_, continue_, response_header_, tls_handshake_;
  tls::Config tls_;
  std::string ca_bundle_;                 // PEM of tls_.RootCAs, or of the system trust store
  std::string client_cert_, client_key_;  // PEM of tls_.Certificates
  base::CurlShare share_;
};

void CurlTransport::configure(CURL* easy, const HTTPRequest& req, nanoseconds timeout,
                              curl_slist* headers, Exchange* ex, char* errbuf) const {
  base::CurlExchangeOptions options;
  options.share = share_.get();
  options.url = req.URL.c_str();
  options.errbuf = errbuf;
  options.connect_timeout_ms = Millis(dial_);
  if (keep_alive_ > nanoseconds(0)) {
    options.keepalive_secs = std::max(
        1L,
        static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(keep_alive_).count()));
  }
  options.max_age_secs =
      idle_ <= nanoseconds(0)
          ? kNoLimitMs
          : std::max(1L, static_cast<long>(
                             std::chrono::duration_cast<std::chrono::seconds>(idle_).count()));
  base::SetExchangeOptions(easy, options);
  curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 100L);
  if (continue_ > nanoseconds(0)) {
    curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS, Millis(continue_));
  }
  if (timeout > nanoseconds(0)) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, Millis(timeout));

  // libcurl resends a request whose reused connection died before any
  // answer; a fresh connection keeps a non-replayable one from going twice.
  static constexpr std::string_view kReplayable[] = {"GET", "HEAD", "OPTIONS", "TRACE"};
  if (!req.Replayable && std::find(std::begin(kReplayable), std::end(kReplayable), req.Method) ==
                             std::end(kReplayable)) {
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  }
  if (req.Method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (req.Method != "GET" || !req.Body.empty()) {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.Body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, ex);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, ex);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &Exchange::OnSocket);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, ex);

  if (tls_.InsecureSkipVerify) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!ca_bundle_.empty()) base::SetRootCAs(easy, ca_bundle_);
  if (!client_cert_.empty()) {
    curl_blob cert{const_cast<char*>(client_cert_.data()), client_cert_.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
    curl_blob key{const_cast<char*>(client_key_.data()), client_key_.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (!tls_.CipherSuites.empty() || tls_.MinVersion != 0 || tls_.VerifyPeerCertificate) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &SetUpSSLContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<tls::Config*>(&tls_));
  }
}

base::Error CurlTransport::failure(CURL* easy, CURLcode rc, const HTTPRequest& req,
                                   const char* errbuf, bool tcp_connected) const {
  const base::CurlFailure f = base::DescribeFailure(easy, rc, errbuf, req.URL);
  base::Error cause = f.NetworkCause(base::kEOF);
  if (cause) return base::WrapRequestError(cause, req.Method, req.URL);
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: {
      // A request on a reused connection was sent: its time-out is the
      // exchange's, not the dialer's.
      curl_off_t connected = 0, pretransfer = 0;
      curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
      curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      if (connected == 0 && pretransfer == 0 && !tcp_connected) {
        cause = base::Make<OpError>("dial", "tcp", f.addr, "i/o timeout", true);
      } else {
        cause = base::Make<ClientTimeoutError>();
      }
      break;
    }
    case CURLE_PEER_FAILED_VERIFICATION:
      cause = f.detail.find("unable to get local issuer") != std::string::npos ||
                      f.detail.find("self-signed") != std::string::npos ||
                      f.detail.find("self signed") != std::string::npos
                  ? kUnknownAuthority
                  : base::New("x509: " + f.detail);
      break;
    case CURLE_HTTP2_STREAM:
      cause = base::New("stream error: " + f.detail);
      break;
    case CURLE_HTTP2:
      cause = base::New("transport connection broken: " + f.detail);
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
      cause = base::Make<UnknownNetworkError>(f.url ? f.url->scheme : req.URL);
      break;
    default:
      cause = base::New(f.detail);
      break;
  }
  return base::WrapRequestError(cause, req.Method, req.URL);
}

base::Result<HTTPResponse> CurlTransport::RoundTrip(const base::Context& ctx,
                                                    const HTTPRequest& req,
                                                    nanoseconds timeout) const {
  if (ctx.Done()) return base::WrapRequestError(ctx.Err(), req.Method, req.URL);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                              &curl_multi_cleanup);
  if (!easy || !multi) return base::New("failed to create HTTP exchange");

  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.Header)
    headers = curl_slist_append(headers, (k + ": " + v).c_str());
  if (continue_ <= nanoseconds(0)) headers = curl_slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers,
                                                                          &curl_slist_free_all);

  Exchange ex;
  char errbuf[CURL_ERROR_SIZE] = {0};
  configure(easy.get(), req, timeout, header_list.get(), &ex, errbuf);
  const bool https = req.URL.rfind("https://", 0) == 0;

  curl_multi_add_handle(multi.get(), easy.get());
  auto waker = std::make_shared<base::CurlWaker>();
  waker->Set(multi.get());
  const uint64_t on_done = ctx.OnDone([waker] { waker->Wake(); });

  std::optional<Clock::time_point> sent_at;
  base::Error own_failure;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK || running == 0) break;
    if (ctx.Done()) {
      own_failure = ctx.Err();
      break;
    }
    const Clock::time_point now = Clock::now();
    curl_off_t tls_done_us = 0, pretransfer_us = 0, uploaded = 0;
    ex.checkConnected(now);
    curl_easy_getinfo(easy.get(), CURLINFO_APPCONNECT_TIME_T, &tls_done_us);
    curl_easy_getinfo(easy.get(), CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
    curl_easy_getinfo(easy.get(), CURLINFO_SIZE_UPLOAD_T, &uploaded);
    if (https && tls_handshake_ > nanoseconds(0) && ex.tcp_connected_at && tls_done_us == 0 &&
        pretransfer_us == 0 && now - *ex.tcp_connected_at > tls_handshake_) {
      own_failure = base::New("net/http: TLS handshake timeout");
      break;
    }
    if (!sent_at && pretransfer_us > 0 && uploaded >= static_cast<curl_off_t>(req.Body.size())) {
      sent_at = now;
    }
    if (sent_at && !ex.headers_done && response_header_ > nanoseconds(0) &&
        now - *sent_at > response_header_) {
      own_failure = base::New("net/http: timeout awaiting response headers");
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, 20, nullptr);
  }

  CURLcode rc = CURLE_OK;
  int pending = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &pending)) {
    if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
  }
  curl_multi_remove_handle(multi.get(), easy.get());
  waker->Set(nullptr);
  ctx.RemoveOnDone(on_done);

  if (own_failure) return base::WrapRequestError(own_failure, req.Method, req.URL);
  curl_off_t length = -1;
  curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  ex.resp.ContentLength = length;
  if (rc == CURLE_PARTIAL_FILE && ex.headers_done) {
    // The headers arrived; the body ended before its announced length.
    ex.resp.BodyError = base::kUnexpectedEOF;
    return std::move(ex.resp);
  }
  if (rc != CURLE_OK) return failure(easy.get(), rc, req, errbuf, ex.tcp_connected_at.has_value());
  return std::move(ex.resp);
}

}  // namespace

std::shared_ptr<HTTPTransport> NewHTTPTransport(const tls::Config* tls,
                                                const HTTPTimeouts& timeouts) {
  return std::make_shared<CurlTransport>(tls, timeouts);
}

}  // namespace toolkit
