#pragma once

// The libcurl set-up the HTTP clients share: one global initialisation, a
// connection cache shared by their easy handles, the options every exchange
// takes, the reading of response-header lines and the wording of network
// failures. Included only by the .cc files that drive curl.

#include <curl/curl.h>

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/curl/url_parse.h"
#include "base/error.h"

namespace base {

// curl_global_init, once per process.
void CurlGlobalInit();

// Connections, name look-ups and TLS sessions shared by easy handles.
// Destroying it closes the idle connections once no handle uses it.
class CurlShare {
 public:
  CurlShare();
  ~CurlShare();
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;

  CURLSH* get() const { return share_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void Unlock(CURL*, curl_lock_data data, void* self);

  static constexpr size_t kLocks = 8;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> locks_;  // one per kind of data curl shares
};

// Lets another task (a context's end, a Close) wake a loop that waits in
// curl_multi_poll. Set(nullptr) before the multi handle goes.
class CurlWaker {
 public:
  void Set(CURLM* multi);
  void Wake();

 private:
  std::mutex mu_;  // guards multi_
  CURLM* multi_ = nullptr;
};

// What every exchange sets: the shared cache, no signals, no proxy, http and
// https only, HTTP/2 over TLS where the server offers it.
struct CurlExchangeOptions {
  CURLSH* share = nullptr;
  const char* url = nullptr;
  char* errbuf = nullptr;  // CURL_ERROR_SIZE bytes
  long connect_timeout_ms = 0;
  long keepalive_secs = 0;  // TCP keep-alive idle and interval; 0 leaves it off
  long max_age_secs = 0;    // a pooled connection idle this long is not reused
};
void SetExchangeOptions(CURL* easy, const CurlExchangeOptions& options);

// Trusts the certificates of `pem` (copied) instead of the system's roots.
void SetRootCAs(CURL* easy, const std::string& pem);
// The client certificate and its key (both PEM) that the exchange presents.
void SetClientCertificate(CURL* easy, const std::string& cert_pem, const std::string& key_pem);

using CurlHeaders = std::vector<std::pair<std::string, std::string>>;

// Takes one response-header line as curl hands it over. A status line
// starts a new header set (an interim response's headers are dropped); the
// blank line after a final status (200 and up) sets `done`.
void ReadHeaderLine(std::string_view line, int& status, CurlHeaders& headers, bool& done);

// "Get \"<url>\": <cause>".
Error WrapRequestError(Error cause, std::string_view method, std::string_view url);

// errno as the network layer words it, lower case; `fallback` for 0.
std::string ErrnoReason(long os_errno, const char* fallback);

// What a failed exchange says about itself.
struct CurlFailure {
  CURLcode code = CURLE_OK;
  long os_errno = 0;
  std::string detail;      // curl's own text
  std::optional<URL> url;  // unset when the URL does not parse
  std::string host;        // of url, "" when unset
  std::string addr;        // "host:port" as written, IPv6 in brackets

  // The failures the clients word alike: look-up, connect, TLS set-up, send
  // and receive; `eof` stands for a connection that ended without an error
  // code. An empty error for any other code.
  Error NetworkCause(const Error& eof) const;
};
CurlFailure DescribeFailure(CURL* easy, CURLcode code, const char* errbuf, std::string_view url);

}  // namespace base
