#include "base/curl/curl_setup.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/net_error.h"

namespace base {

void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlShare::CurlShare() {
  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlShare::Lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlShare::Unlock);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

CurlShare::~CurlShare() { curl_share_cleanup(share_); }

void CurlShare::Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<CurlShare*>(self)->locks_[data % kLocks].lock();
}

void CurlShare::Unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<CurlShare*>(self)->locks_[data % kLocks].unlock();
}

void CurlWaker::Set(CURLM* multi) {
  std::lock_guard<std::mutex> lock(mu_);
  multi_ = multi;
}

void CurlWaker::Wake() {
  std::lock_guard<std::mutex> lock(mu_);
  if (multi_) curl_multi_wakeup(multi_);
}

void SetExchangeOptions(CURL* easy, const CurlExchangeOptions& o) {
  curl_easy_setopt(easy, CURLOPT_SHARE, o.share);
  curl_easy_setopt(easy, CURLOPT_URL, o.url);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, o.errbuf);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, o.connect_timeout_ms);
  if (o.keepalive_secs > 0) {
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, o.keepalive_secs);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, o.keepalive_secs);
  }
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, o.max_age_secs);
}

void SetRootCAs(CURL* easy, const std::string& pem) {
  curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
}

void SetClientCertificate(CURL* easy, const std::string& cert_pem, const std::string& key_pem) {
  curl_blob cert{const_cast<char*>(cert_pem.data()), cert_pem.size(), CURL_BLOB_COPY};
  curl_blob key{const_cast<char*>(key_pem.data()), key_pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
  curl_easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &cert);
  curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
  curl_easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &key);
}

void ReadHeaderLine(std::string_view line, int& status, CurlHeaders& headers, bool& done) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    headers.clear();
    const size_t sp = line.find(' ');
    status =
        sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line.empty()) {
    if (status >= 200) done = true;
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
}

Error WrapRequestError(Error cause, std::string_view method, std::string_view url) {
  std::string title;
  for (size_t i = 0; i < method.size(); ++i) {
    const auto c = static_cast<unsigned char>(method[i]);
    title += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return Wrapf(std::move(cause), "{} \"{}\"", title, url);
}

std::string ErrnoReason(long os_errno, const char* fallback) {
  if (os_errno == 0) return fallback;
  if (os_errno == ECONNRESET) return "connection reset by peer";
  std::string s = std::strerror(static_cast<int>(os_errno));
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

CurlFailure DescribeFailure(CURL* easy, CURLcode code, const char* errbuf, std::string_view url) {
  CurlFailure f;
  f.code = code;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &f.os_errno);
  f.detail = errbuf[0] ? errbuf : curl_easy_strerror(code);
  if (Result<URL> u = ParseURL(url); u.ok()) f.url = std::move(*u);
  f.host = f.url ? f.url->host : std::string();
  f.addr = f.host.find(':') != std::string::npos ? "[" + f.host + "]" : f.host;
  if (f.url && !f.url->port.empty()) f.addr += ":" + f.url->port;
  return f;
}

Error CurlFailure::NetworkCause(const Error& eof) const {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return Make<DNSError>(host, "no such host");
    case CURLE_COULDNT_CONNECT:
      return Make<OpError>("dial", "tcp", addr,
                           "connect: " + ErrnoReason(os_errno, "connection refused"), false);
    case CURLE_SSL_CONNECT_ERROR:
      return New("tls: " + detail);
    case CURLE_SEND_ERROR:
      return Make<OpError>("write", "tcp", addr, ErrnoReason(os_errno, "broken pipe"), false);
    case CURLE_RECV_ERROR:
      if (os_errno == 0) return Wrap(eof, "read tcp " + addr);
      return Make<OpError>("read", "tcp", addr, ErrnoReason(os_errno, "connection reset by peer"),
                           false);
    case CURLE_GOT_NOTHING:
      return eof;
    default:
      return Error();
  }
}

}  // namespace base
