#pragma once

// A credential service for tests, on a loopback port: answers credentials
// per host from a table, demands a bearer token, and speaks TLS when given a
// certificate. Includes no gRPC header.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace backup::auth::proto {

class FakeCredentialService {
 public:
  struct Options {
    std::string token;     // expected after "Bearer "; empty: no check
    std::string cert_pem;  // server certificate and key; empty: plain text
    std::string key_pem;
    std::string client_ca_pem;  // demand client certificates it signed
  };
  struct Creds {
    std::string username, password;
  };

  explicit FakeCredentialService(Options options);
  ~FakeCredentialService();

  // False when the server could not start.
  bool Start();
  uint16_t port() const { return port_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

  // Hosts not in the table answer NOT_FOUND.
  void SetCreds(const std::string& host, Creds creds);
  void ClearCreds();
  // The hosts asked for and the "authorization" values seen, in order.
  std::vector<std::string> hosts() const;
  std::vector<std::string> authorizations() const;

  class Impl;

 private:
  const Options options_;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace backup::auth::proto
