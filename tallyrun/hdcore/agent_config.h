#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hdcore/cert_pool.h"
#include "hdcore/circuit_breaker.h"
#include "hdcore/logging.h"
#include "hdcore/retry.h"
#include "hdcore/sasl.h"

// The record that configures one core agent. A field left at zero takes its
// default where the agent is built.
namespace hdcore {

class RequestTracer;
class Meter;
class TelemetryReporter;

using Duration = std::chrono::nanoseconds;

struct SRVRecord {
  std::string Proto;
  std::string Scheme;
  std::string Host;

  // "proto scheme <sd>host</sd>".
  std::string Redacted() const;
};

struct SeedConfig {
  std::vector<std::string> HTTPAddrs;  // host:port of cluster-manager seeds
  std::vector<std::string> MemdAddrs;  // host:port of KV seeds
  std::optional<::hdcore::SRVRecord> SRVRecord;

  // Both lists with every entry as "<sd>addr</sd>".
  SeedConfig Redacted() const;
};

struct SecurityConfig {
  bool UseTLS = false;
  CertPoolProvider TLSRootCAProvider;
  // Only this setting lets a provider without a pool skip verifying servers.
  bool TLSSkipVerify = false;
  bool NoTLSSeedNode = false;
  std::shared_ptr<AuthProvider> Auth;
  std::vector<AuthMechanism> AuthMechanisms;
};

struct CompressionConfig {
  bool Enabled = false;
  bool DisableDecompression = false;
  int64_t MinSize = 0;  // default 32
  double MinRatio = 0;  // default 0.83
};

struct ConfigPollerConfig {
  Duration HTTPRedialPeriod{0};  // default 10 s
  Duration HTTPRetryDelay{0};    // default 10 s
  Duration HTTPMaxWait{0};       // default 5 s
  Duration KvcpMaxWait{0};       // default 3 s
  Duration KvcpPollPeriod{0};    // default 2.5 s
};

struct IoConfig {
  std::string NetworkType;  // empty or "auto": chosen on the first configuration
  bool UseMutationTokens = false;
  bool UseDurations = false;
  bool UseOutOfOrderResponses = false;
  bool DisableXErrorHello = false;
  bool DisableJSONHello = false;
  bool DisableSyncReplicationHello = false;
  bool EnablePITRHello = false;
  bool UseCollections = false;
  bool UseClusterMapNotifications = false;
};

struct KVConfig {
  Duration ConnectTimeout{0};         // default 7 s
  Duration ServerWaitBackoff{0};      // default 5 s
  int64_t PoolSize = 0;               // default 1
  int64_t MaxQueueSize = 0;           // default 2048
  uint64_t ConnectionBufferSize = 0;  // default 20 MiB
};

struct HTTPConfig {
  int64_t MaxIdleConns = 0;
  int64_t MaxIdleConnsPerHost = 0;
  int64_t MaxConnsPerHost = 0;
  Duration ConnectTimeout{0};         // default 30 s
  Duration IdleConnectionTimeout{0};  // default 1 s
};

struct OrphanReporterConfig {
  bool Enabled = false;
  Duration ReportInterval{0};  // default 10 s
  int64_t SampleSize = 0;      // default 10
};

struct TracerConfig {
  std::shared_ptr<RequestTracer> Tracer;
  bool NoRootTraceSpans = false;
};

struct MeterConfig {
  std::shared_ptr<::hdcore::Meter> Meter;
};

struct ObservabilityConfig {
  std::vector<int> SemanticConventionOptIn;
};

struct TelemetryConfig {
  std::shared_ptr<::hdcore::TelemetryReporter> TelemetryReporter;
};

struct InternalConfig {
  bool EnableResourceUnitsTrackingHello = false;
  bool AllowInsightSuite = false;
};

struct AgentConfig : public RedactableLogValue {
  std::string BucketName;
  std::string UserAgent;
  ::hdcore::SeedConfig SeedConfig;
  ::hdcore::SecurityConfig SecurityConfig;
  ::hdcore::CompressionConfig CompressionConfig;
  ::hdcore::ConfigPollerConfig ConfigPollerConfig;
  ::hdcore::IoConfig IoConfig;
  ::hdcore::KVConfig KVConfig;
  ::hdcore::HTTPConfig HTTPConfig;
  std::shared_ptr<const RetryStrategy> DefaultRetryStrategy;  // none: fail fast
  ::hdcore::CircuitBreakerConfig CircuitBreakerConfig;
  ::hdcore::OrphanReporterConfig OrphanReporterConfig;
  ::hdcore::TracerConfig TracerConfig;
  ::hdcore::MeterConfig MeterConfig;
  ::hdcore::ObservabilityConfig ObservabilityConfig;
  ::hdcore::TelemetryConfig TelemetryConfig;
  ::hdcore::InternalConfig InternalConfig;

  // Overlays the hosts, the bucket and every option key it knows. After an
  // error the record is partly updated and should be discarded.
  base::Error FromConnStr(std::string_view connstr);

  // The dump of every setting. Credentials and trust stores appear only as
  // whether they are set: the text goes to logs.
  std::string LogString() const override;
  // The dump with, at full redaction, the seed addresses marked as system
  // data and the bucket as metadata.
  std::string Redacted(RedactionLevel level) const override;
};

struct AgentGroupConfig : public RedactableLogValue {
  ::hdcore::AgentConfig AgentConfig;

  base::Error FromConnStr(std::string_view connstr) { return AgentConfig.FromConnStr(connstr); }
  std::string LogString() const override { return AgentConfig.LogString(); }
  std::string Redacted(RedactionLevel level) const override { return AgentConfig.Redacted(level); }
};

// A duration in the duration syntax, or else a whole number of milliseconds.
base::Result<Duration> ParseDurationOrInt(std::string_view text);

}  // namespace hdcore
