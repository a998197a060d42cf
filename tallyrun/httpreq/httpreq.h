#pragma once

// The two header views through which the authentication client reads
// credentials from an incoming HTTP request, whatever server received it.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httpreq {

class HttpHeader {
 public:
  virtual ~HttpHeader() = default;
  // The first value of the header, or ""; names compare without case.
  virtual std::string Get(std::string_view name) const = 0;
  virtual void Set(std::string_view name, std::string value) = 0;
};

// The TLS side of a request's connection: the peer's certificates as DER,
// leaf first; empty when the peer sent none.
struct TLSState {
  std::vector<std::string> PeerCertificates;
};

class HttpRequest : public HttpHeader {
 public:
  virtual std::string GetHost() const = 0;
  // Null for a connection without TLS.
  virtual const TLSState* GetTLS() const = 0;
};

// A header set with several values per name, in the order added.
class HeaderMap : public HttpHeader {
 public:
  std::string Get(std::string_view name) const override;
  // Replaces every value of the name.
  void Set(std::string_view name, std::string value) override;
  void Add(std::string_view name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// A request as the process's own HTTP servers hand it over.
struct Request {
  std::string Host;
  HeaderMap Header;
  std::optional<TLSState> TLS;
};

}  // namespace httpreq
