#include "hdcore/http_client.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "base/curl/curl_setup.h"
#include "base/curl/url_parse.h"
#include "base/io.h"
#include "base/net_error.h"
#include "base/text.h"
#include "base/url.h"

// Pooling: every exchange runs on its own multi handle, driven by the task
// that waits for its header and then reads its body, so a slow reader holds
// back only its own connection. The connections live in one shared cache
// (a curl share object) that all exchanges of a client draw from. Limits:
// MaxIdleConns bounds the cache, MaxConnsPerHost the exchanges in flight to
// one host (waiting callers queue), IdleConnectionTimeout the idle time
// after which a pooled connection is not used again. curl keeps no separate
// idle limit per host; MaxIdleConnsPerHost is covered by MaxIdleConns.

namespace hdcore {

std::string ClientResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::string();
}

const base::Error ErrRequestNotWritten = base::New("request not written");

namespace {

using Clock = std::chrono::steady_clock;

// A cancellation that came before the request was written: its text is the
// context's error, and it matches ErrRequestNotWritten too.
class NotWrittenError : public base::ErrorInfo {
 public:
  explicit NotWrittenError(base::Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  std::vector<base::Error> Causes() const override { return {cause_, ErrRequestNotWritten}; }

 private:
  base::Error cause_;
};

base::Error NotWritten(base::Error cause) {
  return base::Error(std::make_shared<const NotWrittenError>(std::move(cause)));
}
constexpr long kBufferSize = 256 * 1024;
constexpr long kDefaultMaxConnects = 100;
constexpr int kMaxRequests = 10;  // the first request and nine redirects

// "scheme://host:port" with the scheme's default port filled in.
std::string Origin(const std::string& url) {
  base::Result<base::URL> u = base::ParseURL(url);
  if (!u.ok()) return url;
  std::string port = u->port;
  if (port.empty()) port = u->scheme == "https" ? "443" : "80";
  return u->scheme + "://" + u->host + ":" + port;
}

base::Result<std::string> Resolve(const std::string& base_url, const std::string& location) {
  CURLU* u = curl_url();
  if (u == nullptr) return base::New("failed to parse redirect location");
  char* out = nullptr;
  const bool ok = curl_url_set(u, CURLUPART_URL, base_url.c_str(), 0) == CURLUE_OK &&
                  curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
                  curl_url_get(u, CURLUPART_URL, &out, 0) == CURLUE_OK;
  curl_url_cleanup(u);
  if (!ok) return base::New("failed to parse Location header " + base::Quote(location));
  std::string s(out);
  curl_free(out);
  return s;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

struct HTTPClient::Impl {
  Impl(HTTPClientConfig c, TLSDialer t) : config(c), tls(std::move(t)) {
    base::CurlGlobalInit();
    pool = std::make_shared<base::CurlShare>();
  }

  // The connection cache. Replaced as a whole to drop idle connections: the
  // old one closes its connections when its last exchange lets go of it.
  std::shared_ptr<base::CurlShare> Pool() {
    std::lock_guard<std::mutex> lock(mu);
    return pool;
  }

  // Waits for a free place for `origin`; false when `ctx` ended first.
  bool AcquireHost(const std::string& origin, const base::Context& ctx) {
    if (config.MaxConnsPerHost <= 0) return true;
    const uint64_t handle = ctx.OnDone([this] {
      std::lock_guard<std::mutex> lock(mu);
      host_cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu);
    host_cv.wait(lock, [&] { return ctx.Done() || in_flight[origin] < config.MaxConnsPerHost; });
    const bool ok = !ctx.Done();
    if (ok) ++in_flight[origin];
    lock.unlock();
    ctx.RemoveOnDone(handle);
    return ok;
  }

  void ReleaseHost(const std::string& origin) {
    if (config.MaxConnsPerHost <= 0) return;
    std::lock_guard<std::mutex> lock(mu);
    if (--in_flight[origin] <= 0) in_flight.erase(origin);
    host_cv.notify_all();
  }

  base::Result<ClientResponse> DoOnce(const std::shared_ptr<Impl>& self, const ClientRequest& req);

  const HTTPClientConfig config;
  const TLSDialer tls;
  std::mutex mu;  // guards pool and in_flight
  std::condition_variable host_cv;
  std::shared_ptr<base::CurlShare> pool;
  std::map<std::string, int> in_flight;
};

namespace {

// One exchange on its own multi handle.
class Transfer {
 public:
  Transfer(std::shared_ptr<HTTPClient::Impl> client, const ClientRequest& req, std::string origin)
      : client_(std::move(client)),
        pool_(client_->Pool()),
        method_(req.Method),
        url_(req.URL),
        body_(req.Body),
        ctx_(req.Context),
        idempotent_(req.Idempotent),
        origin_(std::move(origin)),
        waker_(std::make_shared<base::CurlWaker>()) {}

  ~Transfer() { Finish(); }

  base::Error Start(const ClientRequest& req, const TLSDialSettings* tls);
  // Runs the exchange until its response header has arrived.
  base::Error AwaitHeader();
  base::Result<size_t> Read(char* buf, size_t n);
  base::Error Close();

  int status() const { return status_; }
  HTTPHeaderList& headers() { return headers_; }
  int64_t ContentLength() {
    curl_off_t len = -1;
    curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    return len;
  }

 private:
  static size_t OnBody(char* data, size_t size, size_t n, void* self);
  static size_t OnHeader(char* data, size_t size, size_t n, void* self);
  static size_t OnUpload(char* data, size_t size, size_t n, void* self);
  // The body is held in memory, so a resend on a fresh connection can
  // start it again, when the request may be sent twice.
  static int OnSeek(void* self, curl_off_t offset, int origin);
  // Runs before each time the request is written, a resend included.
  static int OnPrereq(void* self, char*, char*, int, int);

  // One round of curl work; waits for the sockets when it brought nothing.
  void Step();
  base::Error Failure(CURLcode rc);
  // Releases the handles; an unfinished exchange loses its connection.
  void Finish();

  std::shared_ptr<HTTPClient::Impl> client_;
  std::shared_ptr<base::CurlShare> pool_;
  const std::string method_, url_, body_;
  const base::Context ctx_;
  const bool idempotent_;
  const std::string origin_;
  std::shared_ptr<base::CurlWaker> waker_;
  uint64_t on_done_ = 0;
  bool host_held_ = false;

  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* header_list_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {0};
  size_t sent_ = 0;
  int writes_ = 0;               // times the request was started on a connection
  bool resend_refused_ = false;  // a resend of a non-idempotent request stopped

  std::mutex io_mu_;  // held while curl runs: guards everything below
  int status_ = 0;
  HTTPHeaderList headers_;
  bool headers_done_ = false;
  std::string pending_;  // body bytes received and not yet read
  size_t pending_pos_ = 0;
  bool done_ = false;
  bool finished_ = false;
  base::Error err_;
  std::atomic<bool> closed_{false};
};

size_t Transfer::OnBody(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  if (t->pending_pos_ == t->pending_.size()) {
    t->pending_.clear();
    t->pending_pos_ = 0;
  }
  t->pending_.append(data, size * n);
  return size * n;
}

size_t Transfer::OnHeader(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  base::ReadHeaderLine(std::string_view(data, size * n), t->status_, t->headers_, t->headers_done_);
  return size * n;
}

size_t Transfer::OnUpload(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const size_t k = std::min(size * n, t->body_.size() - t->sent_);
  std::memcpy(data, t->body_.data() + t->sent_, k);
  t->sent_ += k;
  return k;
}

int Transfer::OnSeek(void* self, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(self);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > t->body_.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  if (!t->idempotent_ && t->sent_ > 0) {
    t->resend_refused_ = true;
    return CURL_SEEKFUNC_FAIL;
  }
  t->sent_ = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// A non-idempotent request (an UPDATE) is written at most once: curl
// resends a request whose reused connection died before any answer came,
// below every retry decision, so its second write is aborted here.
int Transfer::OnPrereq(void* self, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(self);
  if (++t->writes_ > 1 && !t->idempotent_) {
    t->resend_refused_ = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

base::Error Transfer::Start(const ClientRequest& req, const TLSDialSettings* tls) {
  if (!client_->AcquireHost(origin_, ctx_))
    return base::WrapRequestError(NotWritten(ctx_.Err()), method_, url_);
  host_held_ = true;
  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
  if (!easy_ || !multi_)
    return base::WrapRequestError(base::New("failed to create HTTP exchange"), method_, url_);
  const HTTPClientConfig& cfg = client_->config;
  curl_multi_setopt(
      multi_, CURLMOPT_MAXCONNECTS,
      cfg.MaxIdleConns > 0 ? static_cast<long>(cfg.MaxIdleConns) : kDefaultMaxConnects);

  base::CurlExchangeOptions options;
  options.share = pool_->get();
  options.url = url_.c_str();
  options.errbuf = errbuf_;
  options.connect_timeout_ms = static_cast<long>(std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(cfg.ConnectTimeout).count()));
  options.keepalive_secs = 30;
  options.max_age_secs = static_cast<long>(std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::seconds>(cfg.IdleConnectionTimeout).count()));
  base::SetExchangeOptions(easy_, options);
  curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, kBufferSize);

  const bool with_body =
      !body_.empty() || req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH";
  for (const auto& [k, v] : req.Headers) {
    header_list_ = curl_slist_append(header_list_, (k + ": " + v).c_str());
  }
  header_list_ = curl_slist_append(header_list_, "Expect:");
  if (req.Method == "HEAD") {
    curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
  } else if (with_body) {
    header_list_ = curl_slist_append(header_list_, "Transfer-Encoding: chunked");
    curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &Transfer::OnUpload);
    curl_easy_setopt(easy_, CURLOPT_READDATA, this);
    curl_easy_setopt(easy_, CURLOPT_SEEKFUNCTION, &Transfer::OnSeek);
    curl_easy_setopt(easy_, CURLOPT_SEEKDATA, this);
    if (req.Method == "POST") {
      curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    }
  } else if (req.Method != "GET") {
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &Transfer::OnPrereq);
  curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
  if (tls) {
    curl_easy_setopt(easy_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, tls->SkipVerify ? 0L : 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, tls->SkipVerify ? 0L : 2L);
    if (!tls->RootCAs.empty()) base::SetRootCAs(easy_, tls->RootCAs);
    if (!tls->ClientCertPEM.empty()) {
      base::SetClientCertificate(easy_, tls->ClientCertPEM, tls->ClientKeyPEM);
    }
  }

  curl_multi_add_handle(multi_, easy_);
  waker_->Set(multi_);
  std::weak_ptr<base::CurlWaker> weak = waker_;
  on_done_ = ctx_.OnDone([weak] {
    if (auto w = weak.lock()) w->Wake();
  });
  return base::Error();
}

base::Error Transfer::Failure(CURLcode rc) {
  // The connection ended with the request in flight: whether the server
  // acted on it is unknown.
  if (resend_refused_) return base::WrapRequestError(base::kUnexpectedEOF, method_, url_);
  const base::CurlFailure f = base::DescribeFailure(easy_, rc, errbuf_, url_);
  base::Error cause = f.NetworkCause(base::kUnexpectedEOF);
  if (!cause) {
    switch (rc) {
      case CURLE_OPERATION_TIMEDOUT:
        // Only the connect limit is set on the exchange.
        cause = base::Make<base::OpError>("dial", "tcp", f.addr, "i/o timeout", true);
        break;
      case CURLE_PARTIAL_FILE:
        cause = base::kUnexpectedEOF;
        break;
      case CURLE_PEER_FAILED_VERIFICATION:
        cause = base::New("x509: " + f.detail);
        break;
      case CURLE_SSL_CACERT_BADFILE:
        cause = base::New("tls: " + f.detail);
        break;
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL:
        cause = base::New("invalid URL: " + f.detail);
        break;
      default:
        cause = base::New(f.detail);
        break;
    }
  }
  return base::WrapRequestError(cause, method_, url_);
}

void Transfer::Step() {
  int running = 0;
  const size_t before = pending_.size();
  const bool had_header = headers_done_;
  curl_multi_perform(multi_, &running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    done_ = true;
    if (msg->data.result != CURLE_OK) err_ = Failure(msg->data.result);
  }
  if (done_) {
    // Hands the connection back to the pool at once.
    curl_multi_remove_handle(multi_, easy_);
    return;
  }
  if (pending_.size() == before && headers_done_ == had_header) {
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
}

base::Error Transfer::AwaitHeader() {
  std::lock_guard<std::mutex> lock(io_mu_);
  for (;;) {
    if (headers_done_) return base::Error();
    if (err_) return err_;
    if (done_) return base::WrapRequestError(base::kUnexpectedEOF, method_, url_);
    if (ctx_.Done()) {
      return base::WrapRequestError(writes_ == 0 ? NotWritten(ctx_.Err()) : ctx_.Err(), method_,
                                    url_);
    }
    Step();
  }
}

base::Result<size_t> Transfer::Read(char* buf, size_t n) {
  std::lock_guard<std::mutex> lock(io_mu_);
  for (;;) {
    if (pending_pos_ < pending_.size()) {
      const size_t k = std::min(n, pending_.size() - pending_pos_);
      std::memcpy(buf, pending_.data() + pending_pos_, k);
      pending_pos_ += k;
      return k;
    }
    if (err_) return err_;
    if (done_) return size_t{0};
    if (closed_.load()) return base::New("http: read on closed response body");
    if (ctx_.Done()) {
      err_ = base::WrapRequestError(ctx_.Err(), method_, url_);
      return err_;
    }
    Step();
  }
}

base::Error Transfer::Close() {
  closed_.store(true);
  waker_->Wake();
  std::lock_guard<std::mutex> lock(io_mu_);
  Finish();
  return base::Error();
}

void Transfer::Finish() {
  if (finished_) return;
  finished_ = true;
  if (on_done_) ctx_.RemoveOnDone(on_done_);
  waker_->Set(nullptr);
  if (multi_ && easy_ && !done_) curl_multi_remove_handle(multi_, easy_);
  if (easy_) curl_easy_cleanup(easy_);
  if (multi_) curl_multi_cleanup(multi_);
  if (header_list_) curl_slist_free_all(header_list_);
  easy_ = nullptr;
  multi_ = nullptr;
  header_list_ = nullptr;
  if (host_held_) client_->ReleaseHost(origin_);
  host_held_ = false;
}

class TransferBody : public ReadCloser {
 public:
  explicit TransferBody(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
  ~TransferBody() override { t_->Close(); }
  base::Result<size_t> Read(char* buf, size_t n) override { return t_->Read(buf, n); }
  base::Error Close() override { return t_->Close(); }

 private:
  std::shared_ptr<Transfer> t_;
};

}  // namespace

base::Result<ClientResponse> HTTPClient::Impl::DoOnce(const std::shared_ptr<Impl>& self,
                                                      const ClientRequest& req) {
  if (req.Context.Done()) return base::WrapRequestError(req.Context.Err(), req.Method, req.URL);
  base::Result<base::URL> url = base::ParseURL(req.URL);
  if (!url.ok() || url->host.empty() || (url->scheme != "http" && url->scheme != "https")) {
    return base::WrapRequestError(base::New("unsupported or malformed URL"), req.Method, req.URL);
  }
  std::optional<TLSDialSettings> tls_settings;
  if (url->scheme == "https") {
    const std::string port = url->port.empty() ? "443" : url->port;
    const std::string host =
        url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
    if (!tls)
      return base::WrapRequestError(base::New("TLS is not configured on this Agent"), req.Method,
                                    req.URL);
    base::Result<TLSDialSettings> s = tls(host + ":" + port);
    if (!s.ok()) return base::WrapRequestError(s.error(), req.Method, req.URL);
    tls_settings = std::move(*s);
  }
  auto t = std::make_shared<Transfer>(self, req, Origin(req.URL));
  if (base::Error err = t->Start(req, tls_settings ? &*tls_settings : nullptr)) return err;
  if (base::Error err = t->AwaitHeader()) return err;
  ClientResponse resp;
  resp.StatusCode = t->status();
  resp.ContentLength = t->ContentLength();
  resp.Headers = std::move(t->headers());
  resp.Body = std::make_unique<TransferBody>(std::move(t));
  return resp;
}

HTTPClient::HTTPClient(HTTPClientConfig config, TLSDialer tls)
    : impl_(std::make_shared<Impl>(config, std::move(tls))) {}

HTTPClient::~HTTPClient() = default;

void HTTPClient::CloseIdleConnections() {
  auto fresh = std::make_shared<base::CurlShare>();
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->pool = std::move(fresh);
}

base::Result<ClientResponse> HTTPClient::Do(const ClientRequest& first) {
  ClientRequest req = first;
  const std::string first_origin = Origin(first.URL);
  std::optional<std::string> auth;
  for (const auto& [k, v] : first.Headers) {
    if (strcasecmp(k.c_str(), "Authorization") == 0) auth = v;
  }
  for (int requests = 1;; ++requests) {
    base::Result<ClientResponse> resp = impl_->DoOnce(impl_, req);
    if (!resp.ok()) return resp;
    const std::string location = resp->Header("Location");
    if (!IsRedirect(resp->StatusCode) || location.empty()) return resp;
    // 307 and 308 resend the same method and body, which is held in memory.
    char drain[4096];
    (void)resp->Body->Read(drain, sizeof(drain));
    resp->Body->Close();
    base::Result<std::string> next = Resolve(req.URL, location);
    if (!next.ok()) return base::WrapRequestError(next.error(), req.Method, req.URL);
    if (requests >= kMaxRequests) {
      return base::WrapRequestError(base::New("stopped after 10 redirects"), req.Method, *next);
    }
    if (resp->StatusCode <= 303 && req.Method != "GET" && req.Method != "HEAD") {
      req.Method = "GET";
      req.Body.clear();
    }
    req.URL = *next;
    std::erase_if(req.Headers,
                  [](const auto& h) { return strcasecmp(h.first.c_str(), "Authorization") == 0; });
    // Credentials stay with the origin they were meant for.
    if (auth && Origin(req.URL) == first_origin) req.Headers.emplace_back("Authorization", *auth);
  }
}

}  // namespace hdcore
