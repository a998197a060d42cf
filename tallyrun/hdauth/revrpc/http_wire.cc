#include "hdauth/revrpc/http_wire.h"

#include <strings.h>

#include "base/strconv.h"
#include "base/text.h"

namespace revrpc {
namespace {

constexpr size_t kMaxHeaderBytes = 1 << 20;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

base::Error ReadN(BufferedReader& in, size_t n, std::string* out) {
  const size_t at = out->size();
  out->resize(at + n);
  return base::ReadFull(in, out->data() + at, n);
}

}  // namespace

base::Error WriteRequest(base::Stream& out, std::string_view method, std::string_view target,
                         const httpreq::HeaderMap& headers) {
  std::string req;
  req.append(method).append(" ").append(target.empty() ? "/" : target).append(" HTTP/1.1\r\n");
  for (const auto& [k, v] : headers.entries()) req.append(k).append(": ").append(v).append("\r\n");
  req.append("\r\n");
  auto w = out.Write(req.data(), req.size());
  return w.ok() ? base::Error() : w.error();
}

base::Result<WireResponse> ReadResponse(BufferedReader& in) {
  auto status_line = in.ReadLine(kMaxHeaderBytes);
  if (!status_line.ok()) return status_line.error();
  const std::string& line = *status_line;
  // "HTTP/1.1 200 OK"
  const size_t sp = line.find(' ');
  if (line.rfind("HTTP/", 0) != 0 || sp == std::string::npos) {
    return base::Errorf("malformed HTTP response {}", base::Quote(line.substr(0, 64)));
  }
  WireResponse resp;
  resp.Status = std::string(Trim(std::string_view(line).substr(sp + 1)));
  auto code = base::ParseInt(resp.Status.substr(0, 3), 10);
  if (resp.Status.size() < 3 || !code.ok() || *code < 100 || *code > 999) {
    return base::Errorf("malformed HTTP status code {}", base::Quote(resp.Status.substr(0, 16)));
  }
  resp.StatusCode = static_cast<int>(*code);
  size_t total = line.size();
  for (;;) {
    auto header = in.ReadLine(kMaxHeaderBytes);
    if (!header.ok()) return header.error();
    if (header->empty()) break;
    total += header->size();
    if (total > kMaxHeaderBytes) return base::New("HTTP response headers too large");
    const size_t colon = header->find(':');
    if (colon == std::string::npos) {
      return base::Errorf("malformed MIME header line: {}", base::Quote(header->substr(0, 64)));
    }
    resp.Header.Add(Trim(std::string_view(*header).substr(0, colon)),
                    std::string(Trim(std::string_view(*header).substr(colon + 1))));
  }
  return resp;
}

base::Result<std::string> ReadBody(BufferedReader& in, const WireResponse& resp, size_t limit) {
  std::string body;
  if (strcasecmp(resp.Header.Get("Transfer-Encoding").c_str(), "chunked") == 0) {
    for (;;) {
      auto size_line = in.ReadLine(1024);
      if (!size_line.ok()) return size_line.error();
      const std::string hex = size_line->substr(0, size_line->find(';'));
      auto size = base::ParseUint(Trim(hex), 16);
      if (!size.ok()) return base::New("malformed chunked encoding");
      if (*size > limit - body.size()) return base::New("HTTP response body too large");
      if (*size == 0) {
        // Trailers up to the blank line.
        for (;;) {
          auto trailer = in.ReadLine(kMaxHeaderBytes);
          if (!trailer.ok()) return trailer.error();
          if (trailer->empty()) return body;
        }
      }
      if (base::Error err = ReadN(in, *size, &body)) return err;
      auto crlf = in.ReadLine(2);
      if (!crlf.ok() || !crlf->empty()) return base::New("malformed chunked encoding");
    }
  }
  if (const std::string length = resp.Header.Get("Content-Length"); !length.empty()) {
    auto n = base::ParseUint(length, 10);
    if (!n.ok()) return base::Errorf("bad Content-Length {}", base::Quote(length));
    if (*n > limit) return base::New("HTTP response body too large");
    if (base::Error err = ReadN(in, *n, &body)) return err;
    return body;
  }
  char chunk[4096];
  for (;;) {
    auto r = in.Read(chunk, sizeof(chunk));
    if (!r.ok()) return r.error();
    if (*r == 0) return body;
    if (*r > limit - body.size()) return base::New("HTTP response body too large");
    body.append(chunk, *r);
  }
}

}  // namespace revrpc
