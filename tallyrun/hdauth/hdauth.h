#pragma once

// The authentication client: learns from the cluster manager which
// credentials are valid and with which credentials this process reaches the
// cluster's other services. One default instance per process, fed by the
// reverse-RPC connection named by HDAUTH_REVRPC_URL.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "hdauth/hdauthimpl/creds.h"
#include "hdauth/hdauthimpl/svc.h"
#include "hdauth/hdauthimpl/types.h"
#include "hdauth/revrpc/revrpc.h"
#include "httpreq/httpreq.h"

namespace hdauth {

using Creds = hdauthimpl::Creds;
using TLSConfig = hdauthimpl::TLSConfig;
using ClusterEncryptionConfig = hdauthimpl::ClusterEncryptionConfig;
using GuardrailStatuses = std::vector<hdauthimpl::GuardrailStatus>;
using TLSRefreshCallback = hdauthimpl::TLSRefreshCallback;
using ConfigRefreshCallback = hdauthimpl::ConfigRefreshCallback;
using CredsPtr = std::shared_ptr<Creds>;

// The very values of hdauthimpl, so either may be compared against.
inline const base::Error& kErrNoAuth = hdauthimpl::kErrNoAuth;
inline const base::Error& kErrNoUuid = hdauthimpl::kErrNoUuid;
inline const base::Error& kErrExpired = hdauthimpl::kErrExpired;

// Why there is no credential database.
class DBStaleError : public base::ErrorInfo {
 public:
  explicit DBStaleError(base::Error err) : Err(std::move(err)) {}
  std::string Message() const override;
  std::vector<base::Error> Causes() const override;
  base::Error Err;  // empty while no database ever came
};

class UnknownHostPortError : public base::ErrorInfo {
 public:
  explicit UnknownHostPortError(std::string hostport) : HostPort(std::move(hostport)) {}
  std::string Message() const override;
  std::string HostPort;
};

struct UserPassword {
  std::string user, password;
};

class ExternalAuthenticator {
 public:
  virtual ~ExternalAuthenticator() = default;
  virtual base::Result<CredsPtr> Auth(const std::string& user, const std::string& password) = 0;
  virtual base::Result<CredsPtr> AuthWebCreds(const httpreq::Request& req) = 0;
  virtual base::Result<CredsPtr> AuthWebCredsGeneric(const httpreq::HttpRequest& req) = 0;
  virtual base::Result<std::string> GetClusterUuid() = 0;
  virtual base::Result<std::string> GetNodeUuid() = 0;
  virtual base::Error SetExpectedClusterUuid(const std::string& uuid) = 0;
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual base::Result<CredsPtr> Auth(const std::string& user, const std::string& password) = 0;
  virtual base::Result<CredsPtr> AuthWebCreds(const httpreq::Request& req) = 0;
  virtual base::Result<CredsPtr> AuthWebCredsGeneric(const httpreq::HttpRequest& req) = 0;
  virtual base::Result<int> GetClientCertAuthType() = 0;
  virtual base::Result<ClusterEncryptionConfig> GetClusterEncryptionConfig() = 0;
  virtual base::Result<GuardrailStatuses> GetGuardrailStatuses() = 0;
  // The special user and the password of the node serving host:port.
  virtual base::Result<UserPassword> GetHTTPServiceAuth(const std::string& hostport) = 0;
  // The node's own user and its password.
  virtual base::Result<UserPassword> GetMemcachedServiceAuth(const std::string& hostport) = 0;
  virtual base::Result<TLSConfig> GetTLSConfig() = 0;
  virtual base::Result<std::vector<std::string>> GetUserBuckets(const std::string& user,
                                                                const std::string& domain) = 0;
  virtual base::Result<std::string> GetUserUuid(const std::string& user,
                                                const std::string& domain) = 0;
  virtual base::Error RegisterConfigRefreshCallback(ConfigRefreshCallback cb) = 0;
  virtual base::Error RegisterTLSRefreshCallback(TLSRefreshCallback cb) = 0;
};

// Answers from one credential service; both kinds of authenticator.
class AuthImpl : public Authenticator, public ExternalAuthenticator {
 public:
  explicit AuthImpl(std::shared_ptr<hdauthimpl::Svc> svc) : svc_(std::move(svc)) {}

  base::Result<CredsPtr> Auth(const std::string& user, const std::string& password) override;
  base::Result<CredsPtr> AuthWebCreds(const httpreq::Request& req) override;
  base::Result<CredsPtr> AuthWebCredsGeneric(const httpreq::HttpRequest& req) override;
  base::Result<CredsPtr> AuthWebCredsCore(const httpreq::HttpHeader& header,
                                          const httpreq::TLSState* tls);
  base::Result<int> GetClientCertAuthType() override;
  base::Result<ClusterEncryptionConfig> GetClusterEncryptionConfig() override;
  base::Result<GuardrailStatuses> GetGuardrailStatuses() override;
  base::Result<UserPassword> GetHTTPServiceAuth(const std::string& hostport) override;
  base::Result<UserPassword> GetMemcachedServiceAuth(const std::string& hostport) override;
  base::Result<TLSConfig> GetTLSConfig() override;
  base::Result<std::vector<std::string>> GetUserBuckets(const std::string& user,
                                                        const std::string& domain) override;
  base::Result<std::string> GetUserUuid(const std::string& user,
                                        const std::string& domain) override;
  base::Error RegisterConfigRefreshCallback(ConfigRefreshCallback cb) override;
  base::Error RegisterTLSRefreshCallback(TLSRefreshCallback cb) override;
  base::Result<std::string> GetClusterUuid() override;
  base::Result<std::string> GetNodeUuid() override;
  base::Error SetExpectedClusterUuid(const std::string& uuid) override;

 private:
  base::Result<UserPassword> serviceAuth(const std::string& hostport, bool memcached);

  std::shared_ptr<hdauthimpl::Svc> svc_;
};

// Starts the default instance from HDAUTH_REVRPC_URL, once per process; the
// program's entry point calls it first thing. Later calls do nothing.
void Init();

// The default instance's answer; before a successful start-up, the start-up
// error ("hdauth was not initialized" until Init ran).
base::Result<UserPassword> GetHTTPServiceAuth(const std::string& hostport);

struct HostPort {
  std::string host;
  uint16_t port = 0;
};
// "h:1", "[::1]:11210"; the splitter's errors unchanged.
base::Result<HostPort> SplitHostPort(std::string_view hostport);

// The Basic credentials of "Authorization"; two empty texts when it is
// absent.
base::Result<UserPassword> ExtractCredsGeneric(const httpreq::HttpHeader& header);
// The user and domain of "hd-on-behalf-of"; empty when it is absent.
base::Result<UserPassword> ExtractOnBehalfIdentityGeneric(const httpreq::HttpHeader& header);

// "revrpc connection to clustermgr was closed" and "revrpc connection cannot
// be established": the restartable start-up's reasons to stop quietly.
extern const base::Error kErrRevrpcClosed;
extern const base::Error kErrRevrpcCannotConnect;

// The verdict on the end of one run, marking the database stale with it;
// `base` decides the restarts.
revrpc::ErrorPolicyFn GetHdauthErrorPolicy(
    std::shared_ptr<hdauthimpl::Svc> svc, bool restartable,
    const revrpc::BabysitErrorPolicy& base = revrpc::DefaultBabysitErrorPolicy());

// Serves the service with the credential service registered on every
// connection, on the returned task. Without `restartable` the authenticator
// becomes the process's default; with it, the current external one.
std::thread StartDefault(std::shared_ptr<revrpc::Service> service,
                         std::shared_ptr<hdauthimpl::Svc> svc, revrpc::ErrorPolicyFn policy,
                         bool restartable);

// The authenticator of the restartable start-up, or null.
std::shared_ptr<ExternalAuthenticator> CurrentExternalAuthenticator();

}  // namespace hdauth
