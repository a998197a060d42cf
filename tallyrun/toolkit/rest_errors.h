#pragma once

// The failures of the tools' REST client that callers tell apart, as error
// records, and its fixed error texts. Search a chain with base::As/base::Is.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace toolkit::rest {

// Fixed texts.
extern const base::Error kAuthProviderNotBootstrapped;  // "auth provider not bootstrapped"
extern const base::Error kExhaustedClusterNodes;        // "exhausted cluster nodes"
extern const base::Error kThisNodeOnlyNeedsOneAddress;
extern const base::Error kConnectionModeRequiresNonTLS;
extern const base::Error kInvalidNetwork;
extern const base::Error kUninitializedNode;
extern const base::Error kNodeInDifferentCluster;

class BootstrapFailureError : public base::ErrorInfo {
 public:
  BootstrapFailureError(base::Error authentication, base::Error authorization)
      : ErrAuthentication(std::move(authentication)), ErrAuthorization(std::move(authorization)) {}
  std::string Message() const override;

  base::Error ErrAuthentication;
  base::Error ErrAuthorization;
};

class AuthenticationError : public base::ErrorInfo {
 public:
  AuthenticationError(std::string method, std::string endpoint)
      : method(std::move(method)), endpoint(std::move(endpoint)) {}
  std::string Message() const override;

  std::string method, endpoint;
};

class AuthorizationError : public base::ErrorInfo {
 public:
  AuthorizationError(std::string method, std::string endpoint, std::vector<std::string> permissions)
      : method(std::move(method)),
        endpoint(std::move(endpoint)),
        permissions(std::move(permissions)) {}
  std::string Message() const override;

  std::string method, endpoint;
  std::vector<std::string> permissions;
};

class EndpointNotFoundError : public base::ErrorInfo {
 public:
  EndpointNotFoundError(std::string method, std::string endpoint)
      : method(std::move(method)), endpoint(std::move(endpoint)) {}
  std::string Message() const override;

  std::string method, endpoint;
};

class InternalServerError : public base::ErrorInfo {
 public:
  // `body` absent when none was read; an empty body that was read counts.
  InternalServerError(std::string method, std::string endpoint, std::optional<std::string> body)
      : method(std::move(method)), endpoint(std::move(endpoint)), body(std::move(body)) {}
  std::string Message() const override;

  std::string method, endpoint;
  std::optional<std::string> body;
};

class UnexpectedStatusCodeError : public base::ErrorInfo {
 public:
  UnexpectedStatusCodeError(int status, std::string method, std::string endpoint, std::string body)
      : Status(status),
        method(std::move(method)),
        endpoint(std::move(endpoint)),
        body(std::move(body)) {}
  std::string Message() const override;

  int Status;
  std::string method, endpoint, body;
};

class ServiceNotAvailableError : public base::ErrorInfo {
 public:
  explicit ServiceNotAvailableError(std::string service) : service(std::move(service)) {}
  std::string Message() const override;

  std::string service;
};

// A certificate signed by an unknown authority. Deliberately does not hand
// out its inner error: the platform's certificate error is not found
// through it.
class UnknownAuthorityError : public base::ErrorInfo {
 public:
  explicit UnknownAuthorityError(base::Error inner) : inner(std::move(inner)) {}
  std::string Message() const override;

  base::Error inner;
};

class UnknownX509Error : public base::ErrorInfo {
 public:
  explicit UnknownX509Error(base::Error inner) : inner(std::move(inner)) {}
  std::string Message() const override { return inner.Message(); }
  std::vector<base::Error> Causes() const override { return {inner}; }

  base::Error inner;
};

class SocketClosedInFlightError : public base::ErrorInfo {
 public:
  SocketClosedInFlightError(std::string method, std::string endpoint)
      : method(std::move(method)), endpoint(std::move(endpoint)) {}
  std::string Message() const override;

  std::string method, endpoint;
};

class UnexpectedEndOfBodyError : public base::ErrorInfo {
 public:
  // `expected` is -1 when the response announced no length.
  UnexpectedEndOfBodyError(std::string method, std::string endpoint, int64_t expected, int64_t got)
      : method(std::move(method)), endpoint(std::move(endpoint)), expected(expected), got(got) {}
  std::string Message() const override;

  std::string method, endpoint;
  int64_t expected, got;
};

// The REST client's own record, apart from the retryer's of the same name.
class RetriesExhaustedError : public base::ErrorInfo {
 public:
  RetriesExhaustedError(int retries, base::Error err) : retries(retries), err(std::move(err)) {}
  std::string Message() const override;
  std::vector<base::Error> Causes() const override;

  int retries;
  base::Error err;
};

class OldClusterConfigError : public base::ErrorInfo {
 public:
  OldClusterConfigError(int64_t old, int64_t curr) : old(old), curr(curr) {}
  std::string Message() const override;

  int64_t old, curr;
};

class ClusterConfigPollingError : public base::ErrorInfo {
 public:
  explicit ClusterConfigPollingError(base::Error inner) : inner(std::move(inner)) {}
  std::string Message() const override;
  std::vector<base::Error> Causes() const override { return {inner}; }

  base::Error inner;
};

}  // namespace toolkit::rest
