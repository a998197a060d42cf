#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "hdsdk/query.h"

// The eventing service's functions as the application describes them, the
// service's status records, and their JSON forms.
namespace hdsdk {

class Scope;

// The service's own words, carried unchanged.
using EventingFunctionDCPBoundary = std::string;  // "everything", "from_now"
using EventingFunctionLanguageCompatibility = std::string;
using EventingFunctionLogLevel = std::string;
using EventingFunctionBucketAccess = std::string;  // "r", "rw"
using EventingFunctionStatus = std::string;        // "deployed", "paused", ...
using EventingFunctionDeploymentStatus = bool;     // true: deployed
using EventingFunctionProcessingStatus = bool;     // false: paused

struct EventingFunctionKeyspace {
  std::string Bucket;
  std::string Scope;
  std::string Collection;
};

struct EventingFunctionBucketBinding {
  std::string Alias;
  EventingFunctionKeyspace Name;
  EventingFunctionBucketAccess Access;
};

struct EventingFunctionConstantBinding {
  std::string Alias;
  std::string Literal;
};

// How a function authenticates to a URL it calls. The password and key are
// the caller's secrets: sent to the service, never read back.
class EventingFunctionUrlAuth {
 public:
  virtual ~EventingFunctionUrlAuth() = default;
  virtual std::string Key() const = 0;
  virtual std::string Method() const = 0;
  virtual std::string Password() const = 0;
  virtual std::string Username() const = 0;
};

class EventingFunctionUrlNoAuth : public EventingFunctionUrlAuth {
 public:
  std::string Key() const override { return ""; }
  std::string Method() const override { return "no-auth"; }
  std::string Password() const override { return ""; }
  std::string Username() const override { return ""; }
};

// Basic ("basic") or digest ("digest") authentication.
class EventingFunctionUrlAuthUser : public EventingFunctionUrlAuth {
 public:
  std::string Key() const override { return ""; }
  std::string Password() const override { return Pass; }
  std::string Username() const override { return User; }

  std::string User;
  std::string Pass;
};

class EventingFunctionUrlAuthBasic : public EventingFunctionUrlAuthUser {
 public:
  std::string Method() const override { return "basic"; }
};

class EventingFunctionUrlAuthDigest : public EventingFunctionUrlAuthUser {
 public:
  std::string Method() const override { return "digest"; }
};

class EventingFunctionUrlAuthBearer : public EventingFunctionUrlAuth {
 public:
  std::string Key() const override { return BearerKey; }
  std::string Method() const override { return "bearer"; }
  std::string Password() const override { return ""; }
  std::string Username() const override { return ""; }

  std::string BearerKey;
};

struct EventingFunctionUrlBinding {
  std::string Hostname;
  std::string Alias;
  std::shared_ptr<const EventingFunctionUrlAuth> Auth;  // null: written as "no-auth"
  bool AllowCookies = false;
  bool ValidateSSLCertificate = false;
};

// Zero values are left out of the wire form, except the two status flags.
// Durations travel in whole seconds (TickDuration in whole milliseconds).
struct EventingFunctionSettings {
  int64_t CPPWorkerThreadCount = 0;
  EventingFunctionDCPBoundary DCPStreamBoundary;
  std::string Description;
  EventingFunctionDeploymentStatus DeploymentStatus = false;
  EventingFunctionProcessingStatus ProcessingStatus = false;
  EventingFunctionLanguageCompatibility LanguageCompatibility;
  EventingFunctionLogLevel LogLevel;
  std::chrono::nanoseconds ExecutionTimeout{0};
  int64_t LCBInstCapacity = 0;
  int64_t LCBRetryCount = 0;
  std::chrono::nanoseconds LCBTimeout{0};
  QueryScanConsistency QueryConsistency = QueryScanConsistency::Unset;
  int64_t NumTimerPartitions = 0;
  int64_t SockBatchSize = 0;
  std::chrono::nanoseconds TickDuration{0};
  int64_t TimerContextSize = 0;
  std::string UserPrefix;
  int64_t BucketCacheSize = 0;
  int64_t BucketCacheAge = 0;
  int64_t CurlMaxAllowedRespSize = 0;
  bool QueryPrepareAll = false;
  int64_t WorkerCount = 0;
  std::vector<std::string> HandlerHeaders;
  std::vector<std::string> HandlerFooters;
  bool EnableAppLogRotation = false;
  std::string AppLogDir;
  int64_t AppLogMaxSize = 0;
  int64_t AppLogMaxFiles = 0;
  std::chrono::nanoseconds CheckpointInterval{0};
};

struct EventingFunction {
  std::string Name;
  std::string Code;
  std::string Version;
  bool EnforceSchema = false;
  int64_t HandlerUUID = 0;
  std::string FunctionInstanceID;
  EventingFunctionKeyspace MetadataKeyspace;
  EventingFunctionKeyspace SourceKeyspace;
  std::vector<EventingFunctionBucketBinding> BucketBindings;
  std::vector<EventingFunctionUrlBinding> UrlBindings;
  std::vector<EventingFunctionConstantBinding> ConstantBindings;
  EventingFunctionSettings Settings;

  // The wire form, without "function_scope"; "<", ">" and "&" in texts as
  // \u003c, \u003e and \u0026.
  base::Result<std::string> MarshalJSON() const;
  // Credentials are never read back; an unknown "auth_type" leaves the
  // binding's Auth null.
  base::Error UnmarshalJSON(const std::string& json_text);
};

struct EventingFunctionState {
  std::string Name;
  EventingFunctionStatus Status;
  int64_t NumBootstrappingNodes = 0;
  int64_t NumDeployedNodes = 0;
  EventingFunctionDeploymentStatus DeploymentStatus = false;
  EventingFunctionProcessingStatus ProcessingStatus = false;
};

struct EventingStatus {
  int64_t NumEventingNodes = 0;
  std::vector<EventingFunctionState> Functions;

  // Every element of "apps", in order.
  base::Error UnmarshalJSON(const std::string& json_text);
};

// The wire form with "function_scope" naming `scope`'s bucket and scope
// when `scope` is set.
base::Result<std::string> EncodeEventingFunction(const EventingFunction& function,
                                                 const Scope* scope);

// A listing and a status answer narrowed to `scope`: null keeps the
// functions of no scope and of the all-buckets, all-scopes pseudo-scope.
base::Result<std::vector<EventingFunction>> DecodeEventingFunctions(const std::string& json_text,
                                                                    const Scope* scope);
base::Result<EventingStatus> DecodeEventingStatus(const std::string& json_text, const Scope* scope);

}  // namespace hdsdk
