#include "base/curl/url_parse.h"

#include <curl/curl.h>

#include <memory>

#include "base/error.h"

namespace base {
namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string Part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, flags) != CURLUE_OK || value == nullptr) return std::string();
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

Result<URL> ParseURL(std::string_view text) {
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u) return New("out of memory");
  const std::string s(text);
  const CURLUcode rc =
      curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) return Errorf("parse {}: {}", s, curl_url_strerror(rc));
  URL url;
  url.scheme = Part(u.get(), CURLUPART_SCHEME);
  url.host = Part(u.get(), CURLUPART_HOST);
  if (url.host.size() >= 2 && url.host.front() == '[' && url.host.back() == ']') {
    url.host = url.host.substr(1, url.host.size() - 2);
  }
  url.port = Part(u.get(), CURLUPART_PORT);
  url.raw_query = Part(u.get(), CURLUPART_QUERY);
  url.user = Part(u.get(), CURLUPART_USER, CURLU_URLDECODE);
  url.password = Part(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  // The library always reports a path; only a written one counts.
  const size_t authority = s.find("://");
  const size_t rest =
      authority == std::string::npos ? std::string::npos : s.find_first_of("/?#", authority + 3);
  if (rest != std::string::npos && s[rest] == '/') url.path = Part(u.get(), CURLUPART_PATH);
  return url;
}

}  // namespace base
