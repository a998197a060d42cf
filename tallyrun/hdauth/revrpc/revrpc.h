#pragma once

// The reverse-RPC service: the process dials the cluster manager, turns the
// connection around with one "RPCCONNECT" request, and then serves the
// JSON-RPC calls that the cluster manager sends over it. A babysitter runs the
// service again whenever a connection ends, as an error policy decides.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "hdauth/revrpc/jsonrpc.h"

namespace revrpc {

class Conn;

// "service is already running"
extern const base::Error kErrAlreadyRunning;
// "invalid revrpc credentials"
extern const base::Error kErrInvalidCreds;

// A non-200 answer to the turn-around request.
class HttpError : public base::ErrorInfo {
 public:
  HttpError(int64_t status, std::string message) : StatusCode(status), Msg(std::move(message)) {}
  // "Need 200 status!. Got <status> <message>"
  std::string Message() const override;
  int64_t StatusCode;
  std::string Msg;  // the body of a 400 answer, else empty
};

// Where and as whom the service connects. The credentials never appear in
// error texts.
struct Endpoint {
  std::string host, port, path, query;
  std::string user, pwd;

  static base::Result<Endpoint> Parse(std::string_view url);
  // "http://host:port/path?query", without the credentials.
  std::string Redacted() const;
};

using ServiceSetupCallback = std::function<base::Error(RPCServer&)>;

class Service {
 public:
  explicit Service(Endpoint endpoint) : endpoint_(std::move(endpoint)) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Connects once and serves the connection to its end, which gives
  // base::ErrEOF(); see the sentinel errors and HttpError for the rest.
  base::Error Run(const ServiceSetupCallback& setup);
  // Ends the connection being served; no later Run connects.
  base::Error Disconnect();

  // The "revrpc.UpdateURL" method: moves later runs to a new endpoint once
  // it accepted this service's own credentials. Never fails; the reply says.
  struct URLChangeResult {
    bool IsSucc = false;
    std::string Description;
  };
  URLChangeResult UpdateURL(std::string_view new_url);

  Endpoint endpoint() const;
  // The limit of UpdateURL's test request; kTestTimeout unless changed.
  void SetTestTimeout(std::chrono::nanoseconds timeout);

  // Limits of connecting, of the turn-around answer and of UpdateURL's test.
  static constexpr std::chrono::seconds kDialTimeout{30};
  static constexpr std::chrono::seconds kHandshakeTimeout{30};
  static constexpr std::chrono::seconds kTestTimeout{10};

 private:
  std::atomic<int32_t> running_{0};
  mutable std::mutex l_;  // guards endpoint_, conn_, stopped_ and test_timeout_
  Endpoint endpoint_;
  std::shared_ptr<Conn> conn_;  // the connection being served
  bool stopped_ = false;
  std::chrono::nanoseconds test_timeout_ = kTestTimeout;
};

base::Result<std::shared_ptr<Service>> NewService(std::string_view url);

// The verdict on the error that ended one run: none to run again, an error
// to stop with.
using ErrorPolicyFn = std::function<base::Error(const base::Error&)>;

class BabysitErrorPolicy {
 public:
  virtual ~BabysitErrorPolicy() = default;
  virtual ErrorPolicyFn New() const = 0;
};

class FnBabysitErrorPolicy : public BabysitErrorPolicy {
 public:
  explicit FnBabysitErrorPolicy(ErrorPolicyFn fn) : fn_(std::move(fn)) {}
  ErrorPolicyFn New() const override { return fn_; }

 private:
  ErrorPolicyFn fn_;
};

class DefaultErrorPolicy : public BabysitErrorPolicy {
 public:
  int64_t RestartsToExit = -1;  // negative: no limit
  std::chrono::nanoseconds SleepBetweenRestarts = std::chrono::seconds(1);
  std::function<void(std::string_view line)> LogPrint;

  ErrorPolicyFn New() const override;
};

// Unlimited restarts a second apart, logged at the information level.
const DefaultErrorPolicy& DefaultBabysitErrorPolicy();

// Runs the service until the policy (the default one when null) says stop.
base::Error BabysitService(const ServiceSetupCallback& setup, Service& service,
                           const BabysitErrorPolicy* policy);

// The service at HDAUTH_REVRPC_URL with "-<name>" added to its path; each
// name once per process.
base::Result<std::shared_ptr<Service>> GetDefaultServiceFromEnv(std::string_view name);

// The program's base name and "-service".
const std::string& UserAgent();

}  // namespace revrpc
