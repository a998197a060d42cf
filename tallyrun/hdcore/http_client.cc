#include "hdcore/http_client.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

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

namespace {

using Clock = std::chrono::steady_clock;
constexpr long kBufferSize = 256 * 1024;
constexpr long kDefaultMaxConnects = 100;
constexpr int kMaxRequests = 10;  // the first request and nine redirects

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string MethodTitle(const std::string& method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    const auto c = static_cast<unsigned char>(method[i]);
    out += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

base::Error WrapURL(base::Error cause, const std::string& method, const std::string& url) {
  return base::Wrapf(std::move(cause), "{} \"{}\"", MethodTitle(method), url);
}

std::string ErrnoReason(long os_errno, const char* fallback) {
  if (os_errno == 0) return fallback;
  if (os_errno == ECONNRESET) return "connection reset by peer";
  std::string s = std::strerror(static_cast<int>(os_errno));
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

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

// The connection cache. Replaced as a whole to drop idle connections: the
// old one closes its connections when its last exchange lets go of it.
struct SharedPool {
  SharedPool() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &SharedPool::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &SharedPool::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~SharedPool() { curl_share_cleanup(share); }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedPool*>(self)->locks[data % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedPool*>(self)->locks[data % kLocks].unlock();
  }

  static constexpr size_t kLocks = 8;
  CURLSH* share = nullptr;
  std::array<std::mutex, kLocks> locks;  // one per kind of data curl shares
};

// Lets a context's end or a Close from another task wake a waiting loop.
struct Waker {
  std::mutex mu;  // guards multi
  CURLM* multi = nullptr;
  void Wake() {
    std::lock_guard<std::mutex> lock(mu);
    if (multi) curl_multi_wakeup(multi);
  }
};

}  // namespace

struct HTTPClient::Impl {
  Impl(HTTPClientConfig c, TLSDialer t) : config(c), tls(std::move(t)) {
    GlobalInit();
    pool = std::make_shared<SharedPool>();
  }

  std::shared_ptr<SharedPool> Pool() {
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
  std::shared_ptr<SharedPool> pool;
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
        origin_(std::move(origin)),
        waker_(std::make_shared<Waker>()) {}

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

  // One round of curl work; waits for the sockets when it brought nothing.
  void Step();
  base::Error Failure(CURLcode rc);
  // Releases the handles; an unfinished exchange loses its connection.
  void Finish();

  std::shared_ptr<HTTPClient::Impl> client_;
  std::shared_ptr<SharedPool> pool_;
  const std::string method_, url_, body_;
  const base::Context ctx_;
  const std::string origin_;
  std::shared_ptr<Waker> waker_;
  uint64_t on_done_ = 0;
  bool host_held_ = false;

  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* header_list_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {0};
  size_t sent_ = 0;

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
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    t->headers_.clear();  // an interim response's headers are dropped
    const size_t sp = line.find(' ');
    t->status_ =
        sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line.empty()) {
    if (t->status_ >= 200) t->headers_done_ = true;
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    t->headers_.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

size_t Transfer::OnUpload(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const size_t k = std::min(size * n, t->body_.size() - t->sent_);
  std::memcpy(data, t->body_.data() + t->sent_, k);
  t->sent_ += k;
  return k;
}

base::Error Transfer::Start(const ClientRequest& req, const TLSDialSettings* tls) {
  if (!client_->AcquireHost(origin_, ctx_)) return WrapURL(ctx_.Err(), method_, url_);
  host_held_ = true;
  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
  if (!easy_ || !multi_) return WrapURL(base::New("failed to create HTTP exchange"), method_, url_);
  const HTTPClientConfig& cfg = client_->config;
  curl_multi_setopt(
      multi_, CURLMOPT_MAXCONNECTS,
      cfg.MaxIdleConns > 0 ? static_cast<long>(cfg.MaxIdleConns) : kDefaultMaxConnects);

  curl_easy_setopt(easy_, CURLOPT_SHARE, pool_->share);
  curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_PROXY, "");
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, kBufferSize);
  const long connect_ms = static_cast<long>(std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(cfg.ConnectTimeout).count()));
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy_, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(easy_, CURLOPT_TCP_KEEPINTVL, 30L);
  const long idle_s = static_cast<long>(std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::seconds>(cfg.IdleConnectionTimeout).count()));
  curl_easy_setopt(easy_, CURLOPT_MAXAGE_CONN, idle_s);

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
  if (tls) {
    curl_easy_setopt(easy_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!tls->RootCAs.empty()) {
      curl_blob blob{const_cast<char*>(tls->RootCAs.data()), tls->RootCAs.size(), CURL_BLOB_COPY};
      curl_easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &blob);
    }
  }

  curl_multi_add_handle(multi_, easy_);
  waker_->multi = multi_;
  std::weak_ptr<Waker> weak = waker_;
  on_done_ = ctx_.OnDone([weak] {
    if (auto w = weak.lock()) w->Wake();
  });
  return base::Error();
}

base::Error Transfer::Failure(CURLcode rc) {
  long os_errno = 0;
  curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
  const std::string detail = errbuf_[0] ? errbuf_ : curl_easy_strerror(rc);
  base::Result<base::URL> url = base::ParseURL(url_);
  const std::string host = url.ok() ? url->host : std::string();
  std::string addr = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (url.ok() && !url->port.empty()) addr += ":" + url->port;
  base::Error cause;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      cause = base::Make<base::DNSError>(host, "no such host");
      break;
    case CURLE_COULDNT_CONNECT:
      cause = base::Make<base::OpError>(
          "dial", "tcp", addr, "connect: " + ErrnoReason(os_errno, "connection refused"), false);
      break;
    case CURLE_OPERATION_TIMEDOUT:
      // Only the connect limit is set on the exchange.
      cause = base::Make<base::OpError>("dial", "tcp", addr, "i/o timeout", true);
      break;
    case CURLE_SEND_ERROR:
      cause = base::Make<base::OpError>("write", "tcp", addr, ErrnoReason(os_errno, "broken pipe"),
                                        false);
      break;
    case CURLE_RECV_ERROR:
      cause = os_errno == 0 ? base::Wrap(base::kUnexpectedEOF, "read tcp " + addr)
                            : base::Make<base::OpError>(
                                  "read", "tcp", addr,
                                  ErrnoReason(os_errno, "connection reset by peer"), false);
      break;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      cause = base::kUnexpectedEOF;
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
      cause = base::New("x509: " + detail);
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
      cause = base::New("tls: " + detail);
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      cause = base::New("invalid URL: " + detail);
      break;
    default:
      cause = base::New(detail);
      break;
  }
  return WrapURL(cause, method_, url_);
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
    if (done_) return WrapURL(base::kUnexpectedEOF, method_, url_);
    if (ctx_.Done()) return WrapURL(ctx_.Err(), method_, url_);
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
      err_ = WrapURL(ctx_.Err(), method_, url_);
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
  {
    std::lock_guard<std::mutex> lock(waker_->mu);
    waker_->multi = nullptr;
  }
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
  if (req.Context.Done()) return WrapURL(req.Context.Err(), req.Method, req.URL);
  base::Result<base::URL> url = base::ParseURL(req.URL);
  if (!url.ok() || url->host.empty() || (url->scheme != "http" && url->scheme != "https")) {
    return WrapURL(base::New("unsupported or malformed URL"), req.Method, req.URL);
  }
  std::optional<TLSDialSettings> tls_settings;
  if (url->scheme == "https") {
    const std::string port = url->port.empty() ? "443" : url->port;
    const std::string host =
        url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
    if (!tls) return WrapURL(base::New("TLS is not configured on this Agent"), req.Method, req.URL);
    base::Result<TLSDialSettings> s = tls(host + ":" + port);
    if (!s.ok()) return WrapURL(s.error(), req.Method, req.URL);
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
  auto fresh = std::make_shared<SharedPool>();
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
    // The body is a stream that cannot be sent twice.
    if ((resp->StatusCode == 307 || resp->StatusCode == 308) && !req.Body.empty()) return resp;
    char drain[4096];
    (void)resp->Body->Read(drain, sizeof(drain));
    resp->Body->Close();
    base::Result<std::string> next = Resolve(req.URL, location);
    if (!next.ok()) return WrapURL(next.error(), req.Method, req.URL);
    if (requests >= kMaxRequests) {
      return WrapURL(base::New("stopped after 10 redirects"), req.Method, *next);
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
