#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "hdcore/http_component.h"
#include "hdcore/http_mux.h"
#include "hdcore/sasl.h"

namespace hdcore::testsupport {

// Answers every credentials request with one fixed pair, or with `fail`.
class FixedAuth : public AuthProvider {
 public:
  FixedAuth(std::string user, std::string password) : user_(user), password_(password) {}
  base::Result<std::vector<UserPassPair>> Credentials(const AuthCredsRequest& req) override {
    std::lock_guard<std::mutex> lock(mu_);
    asked_.push_back(req.Endpoint);
    if (fail_) return base::New("no credentials for you");
    if (pairs_ >= 0) return std::vector<UserPassPair>(pairs_, UserPassPair{user_, password_});
    return std::vector<UserPassPair>{{user_, password_}};
  }
  bool SupportsNonTLS() override { return true; }
  bool SupportsTLS() override { return true; }

  void SetFail(bool fail) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_ = fail;
  }
  void SetPairs(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    pairs_ = n;
  }
  std::vector<std::string> Asked() {
    std::lock_guard<std::mutex> lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;  // guards everything below
  std::string user_, password_;
  bool fail_ = false;
  int pairs_ = -1;
  std::vector<std::string> asked_;
};

// Retries every reason after a fixed wait.
class FixedRetry : public RetryStrategy {
 public:
  explicit FixedRetry(std::chrono::nanoseconds d) : d_(d) {}
  std::shared_ptr<const RetryAction> RetryAfter(const RetryRequest&,
                                                const RetryReason&) const override {
    return std::make_shared<WithDurationRetryAction>(d_);
  }

 private:
  std::chrono::nanoseconds d_;
};

// A loopback port with nothing listening on it.
inline int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

inline RouteEndpoints Plain(std::vector<std::string> addrs) {
  RouteEndpoints eps;
  for (auto& a : addrs) eps.NonSSLEndpoints.push_back(RouteEndpoint{a, false, "", "", ""});
  return eps;
}

// A configuration whose query and management services are the given
// addresses.
inline HTTPRouteConfig QueryConfig(std::vector<std::string> dql, int64_t rev = 1) {
  HTTPRouteConfig cfg;
  cfg.revID = rev;
  cfg.name = "default";
  cfg.dqlEpList = Plain(dql);
  cfg.mgmtEpList = Plain(dql);
  return cfg;
}

}  // namespace hdcore::testsupport
