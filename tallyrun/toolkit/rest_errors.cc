#include "toolkit/rest_errors.h"

#include <fmt/format.h>

#include "base/trust_store.h"
#include "toolkit/bytes.h"

namespace toolkit::rest {

const base::Error kAuthProviderNotBootstrapped = base::New("auth provider not bootstrapped");
const base::Error kExhaustedClusterNodes = base::New("exhausted cluster nodes");
const base::Error kThisNodeOnlyNeedsOneAddress = base::New(
    "when using 'ThisNodeOnly', a connection string with a single address should be supplied");
const base::Error kConnectionModeRequiresNonTLS =
    base::New("connection mode requires non-TLS communication");
const base::Error kInvalidNetwork =
    base::New("invalid use of 'network' query parameter, expected 'default' or 'external'");
const base::Error kUninitializedNode = base::New("attempted to connect to an uninitialized node");
const base::Error kNodeInDifferentCluster = base::New("node is a member of a different cluster");

std::string BootstrapFailureError::Message() const {
  std::string text = "failed to connect to any host(s) from the connection string";
  if (ErrAuthentication) return text + ", check username and password";
  if (ErrAuthorization) return text + ", user does not have the required permissions";
  return text + ", check the logs for more details";
}

std::string AuthenticationError::Message() const {
  return fmt::format("authentication error executing '{}' request to '{}' check credentials",
                     method, endpoint);
}

std::string AuthorizationError::Message() const {
  if (permissions.empty()) {
    return fmt::format(
        "permission error executing '{}' request to '{}', user missing required permissions",
        method, endpoint);
  }
  return fmt::format(
      "permission error executing '{}' request to '{}' required permissions are [{}]", method,
      endpoint, fmt::join(permissions, " "));
}

std::string EndpointNotFoundError::Message() const {
  return fmt::format(
      "received an unexpected 404 status executing '{}' request to '{}' check the logs for more "
      "details",
      method, endpoint);
}

std::string InternalServerError::Message() const {
  if (body) {
    return fmt::format("internal server error executing '{}' request to '{}': {}", method, endpoint,
                       *body);
  }
  return fmt::format(
      "internal server error executing '{}' request to '{}' check the logs for more details",
      method, endpoint);
}

std::string UnexpectedStatusCodeError::Message() const {
  std::string text =
      fmt::format("unexpected status code {} for '{}' request to '{}'", Status, method, endpoint);
  if (body.empty()) return text + ", check the logs for more details";
  return text + ", " + body;
}

std::string ServiceNotAvailableError::Message() const {
  return fmt::format("{} Service is not available", service);
}

// The hint names the trust-store variables that work for this tool, not
// flags it does not have.
std::string UnknownAuthorityError::Message() const {
  return fmt::format(
      "{}\n\nThe cluster's certificate is signed by an authority this machine does not\n"
      "trust. Name that authority's PEM file in {}, or a directory of such\n"
      "files in {} (\":\"-separated), and run the command again, for example:\n"
      "  {}=/path/to/ca.pem tallyrun ...",
      inner.Message(), base::kEnvCertFile, base::kEnvCertDir, base::kEnvCertFile);
}

std::string SocketClosedInFlightError::Message() const {
  return fmt::format(
      "error executing '{}' request to '{}' socket closed in flight, check the logs for more "
      "details",
      method, endpoint);
}

std::string UnexpectedEndOfBodyError::Message() const {
  const std::string want =
      expected < 0 ? "an unknown size" : Bytes(static_cast<uint64_t>(expected));
  return fmt::format(
      "unexpected EOF whilst reading response body for '{}' request to '{}', expected {} but got "
      "{}",
      method, endpoint, want, Bytes(static_cast<uint64_t>(got < 0 ? 0 : got)));
}

std::string RetriesExhaustedError::Message() const {
  return fmt::format("exhausted retry count after {} retries, last error: {}", retries,
                     err.Message());
}

std::vector<base::Error> RetriesExhaustedError::Causes() const {
  if (!err) return {};
  return {err};
}

std::string OldClusterConfigError::Message() const {
  return fmt::format("cluster config revision {} is older than the current revision {}", old, curr);
}

std::string ClusterConfigPollingError::Message() const {
  return "background config polling fatally failed: " + inner.Message();
}

}  // namespace toolkit::rest
