#include "hdcore/agent_config.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "base/strconv.h"
#include "base/text.h"
#include "hdcore/connstr/connstr.h"
#include "hdcore/errors.h"

namespace hdcore {
namespace {

using connstr::ResolvedSpec;

// The last value of an option, when the key is present with one.
const std::string* LastValue(const ResolvedSpec& spec, const std::string& key) {
  if (!spec.Options) return nullptr;
  auto it = spec.Options->find(key);
  if (it == spec.Options->end() || it->second.empty()) return nullptr;
  return &it->second.back();
}

base::Error ReadBool(const ResolvedSpec& spec, const char* key, const char* message, bool* out) {
  const std::string* v = LastValue(spec, key);
  if (v == nullptr) return base::Error();
  auto b = base::ParseBool(*v);
  if (!b.ok()) return base::New(message);
  *out = *b;
  return base::Error();
}

base::Error ReadInt(const ResolvedSpec& spec, const char* key, const char* message, int64_t* out) {
  const std::string* v = LastValue(spec, key);
  if (v == nullptr) return base::Error();
  auto n = base::ParseInt(*v, 10);
  if (!n.ok()) return base::New(message);
  *out = *n;
  return base::Error();
}

base::Error ReadDuration(const ResolvedSpec& spec, const char* key, const char* message,
                         Duration* out) {
  const std::string* v = LastValue(spec, key);
  if (v == nullptr) return base::Error();
  auto d = ParseDurationOrInt(*v);
  if (!d.ok()) return base::New(message);
  *out = *d;
  return base::Error();
}

base::Error ReadMillis(const ResolvedSpec& spec, const char* key, const char* message,
                       Duration* out) {
  const std::string* v = LastValue(spec, key);
  if (v == nullptr) return base::Error();
  auto n = base::ParseInt(*v, 10);
  if (!n.ok()) return base::New(message);
  *out = std::chrono::milliseconds(*n);
  return base::Error();
}

base::Result<std::string> ReadWholeFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return base::Errorf("open {}: {}", path, std::strerror(errno));
  std::string data;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) data.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) return base::Errorf("read {}: {}", path, std::strerror(err));
  return data;
}

std::string HostPort(const connstr::Address& a) { return fmt::format("{}:{}", a.Host, a.Port); }

base::Error SeedFromSpec(const ResolvedSpec& spec, SeedConfig* c) {
  c->HTTPAddrs.clear();
  c->MemdAddrs.clear();
  for (const auto& h : spec.HTTPHosts) c->HTTPAddrs.push_back(HostPort(h));
  for (const auto& h : spec.KVHosts) c->MemdAddrs.push_back(HostPort(h));
  if (spec.ManagerHost) {
    if (!c->HTTPAddrs.empty() || !c->MemdAddrs.empty()) {
      return base::New("clustermgr host cannot be used alongside http or memd hosts");
    }
    c->HTTPAddrs = {HostPort(*spec.ManagerHost)};
  }
  if (const std::string* on = LastValue(spec, "bootstrap_on"); on != nullptr && !on->empty()) {
    if (*on == "both") {
      if (spec.ManagerHost) {
        return base::New("bootstrap_on=both but clustermgr host in connection string");
      }
    } else if (*on == "kvcp") {
      if (c->MemdAddrs.empty()) {
        return base::New("bootstrap_on=kvcp but no KVCP/Memcached hosts in connection string");
      }
      c->HTTPAddrs.clear();
    } else if (*on == "http") {
      if (c->HTTPAddrs.empty()) {
        return base::New("bootstrap_on=http but no HTTP hosts in connection string");
      }
      c->MemdAddrs.clear();
    } else {
      return base::New("bootstrap_on={http,kvcp,both}");
    }
  }
  if (spec.Srv) c->SRVRecord = SRVRecord{spec.Srv->Proto, spec.Srv->Scheme, spec.Srv->Host};
  return base::Error();
}

base::Error SecurityFromSpec(const ResolvedSpec& spec, SecurityConfig* c) {
  if (spec.Secure) {
    c->UseTLS = true;
    if (spec.Options) {
      auto it = spec.Options->find("ca_cert_path");
      if (it != spec.Options->end() && !it->second.empty()) {
        auto pool = std::make_shared<CertPool>();
        for (const auto& path : it->second) {
          auto data = ReadWholeFile(path);
          if (!data.ok()) return data.error();
          if (!pool->AppendCertsFromPEM(*data)) return Twin(ErrInvalidCertificate);
        }
        std::shared_ptr<const CertPool> fixed = pool;
        c->TLSRootCAProvider = [fixed] { return fixed; };
      }
    }
  }
  if (spec.ManagerHost) c->NoTLSSeedNode = true;
  return base::Error();
}

base::Error OrphanFromSpec(const ResolvedSpec& spec, OrphanReporterConfig* c) {
  if (auto e = ReadBool(spec, "orphaned_response_logging",
                        "orphaned_response_logging option must be a boolean", &c->Enabled)) {
    return e;
  }
  if (auto e = ReadDuration(spec, "orphaned_response_logging_interval",
                            "orphaned_response_logging_interval option must be a number",
                            &c->ReportInterval)) {
    return e;
  }
  return ReadInt(spec, "orphaned_response_logging_sample_size",
                 "orphaned_response_logging_sample_size option must be a number", &c->SampleSize);
}

base::Error CompressionFromSpec(const ResolvedSpec& spec, CompressionConfig* c) {
  if (auto e = ReadBool(spec, "compression", "compression option must be a boolean", &c->Enabled)) {
    return e;
  }
  if (auto e = ReadInt(spec, "compression_min_size", "compression_min_size option must be an int",
                       &c->MinSize)) {
    return e;
  }
  if (const std::string* v = LastValue(spec, "compression_min_ratio")) {
    double ratio = 0;
    const char* end = v->data() + v->size();
    auto [ptr, ec] = std::from_chars(v->data(), end, ratio);
    if (ec != std::errc() || ptr != end) {
      return base::New("compression_min_ratio option must be a number");
    }
    c->MinRatio = ratio;
  }
  return base::Error();
}

base::Error PollerFromSpec(const ResolvedSpec& spec, ConfigPollerConfig* c) {
  if (auto e = ReadDuration(spec, "config_poll_timeout",
                            "config poll timeout option must be a duration or a number",
                            &c->KvcpMaxWait)) {
    return e;
  }
  if (auto e = ReadDuration(spec, "config_poll_interval",
                            "config pool interval option must be duration or a number",
                            &c->KvcpPollPeriod)) {
    return e;
  }
  if (auto e = ReadDuration(spec, "http_redial_period",
                            "http redial period option must be a duration or a number",
                            &c->HTTPRedialPeriod)) {
    return e;
  }
  if (auto e = ReadDuration(spec, "http_retry_delay",
                            "http retry delay option must be a duration or a number",
                            &c->HTTPRetryDelay)) {
    return e;
  }
  return ReadDuration(spec, "http_config_poll_timeout",
                      "http_config_poll_timeout option must be a duration or a number",
                      &c->HTTPMaxWait);
}

base::Error IoFromSpec(const ResolvedSpec& spec, IoConfig* c) {
  if (const std::string* v = LastValue(spec, "network")) c->NetworkType = *v;
  if (auto e = ReadBool(spec, "enable_mutation_tokens",
                        "enable_mutation_tokens option must be a boolean", &c->UseMutationTokens)) {
    return e;
  }
  if (auto e = ReadBool(spec, "enable_server_durations", "server_duration option must be a boolean",
                        &c->UseDurations)) {
    return e;
  }
  if (auto e = ReadBool(spec, "unordered_execution_enabled",
                        "unordered_execution_enabled option must be a boolean",
                        &c->UseOutOfOrderResponses)) {
    return e;
  }
  return ReadBool(spec, "enable_cluster_config_notifications",
                  "enable_cluster_config_notifications option must be a boolean",
                  &c->UseClusterMapNotifications);
}

base::Error HttpFromSpec(const ResolvedSpec& spec, HTTPConfig* c) {
  if (auto e = ReadInt(spec, "max_idle_http_connections",
                       "http max idle connections option must be a number", &c->MaxIdleConns)) {
    return e;
  }
  if (auto e = ReadInt(spec, "max_perhost_idle_http_connections",
                       "max_perhost_idle_http_connections option must be a number",
                       &c->MaxIdleConnsPerHost)) {
    return e;
  }
  if (auto e =
          ReadInt(spec, "max_perhost_http_connections",
                  "max_perhost_http_connections option must be a number", &c->MaxConnsPerHost)) {
    return e;
  }
  if (auto e = ReadDuration(spec, "idle_http_connection_timeout",
                            "idle_http_connection_timeout option must be a duration or a number",
                            &c->IdleConnectionTimeout)) {
    return e;
  }
  return ReadDuration(spec, "http_connect_timeout",
                      "http_connect_timeout option must be a duration or a number",
                      &c->ConnectTimeout);
}

base::Error KvFromSpec(const ResolvedSpec& spec, KVConfig* c) {
  if (auto e = ReadDuration(spec, "kv_connect_timeout",
                            "kv_connect_timeout option must be a duration or a number",
                            &c->ConnectTimeout)) {
    return e;
  }
  if (auto e =
          ReadInt(spec, "kv_pool_size", "kv pool size option must be a number", &c->PoolSize)) {
    return e;
  }
  if (auto e = ReadInt(spec, "max_queue_size", "max queue size option must be a number",
                       &c->MaxQueueSize)) {
    return e;
  }
  if (const std::string* v = LastValue(spec, "kv_buffer_size")) {
    auto n = base::ParseInt(*v, 10);
    if (!n.ok()) return base::New("kv buffer size option must be a number");
    c->ConnectionBufferSize = static_cast<uint64_t>(*n);
  }
  return ReadMillis(spec, "server_wait_backoff", "server wait backoff must be a number",
                    &c->ServerWaitBackoff);
}

base::Error InternalFromSpec(const ResolvedSpec& spec, InternalConfig* c) {
  if (auto e =
          ReadBool(spec, "enable_resource_units", "enable_resource_units option must be a boolean",
                   &c->EnableResourceUnitsTrackingHello)) {
    return e;
  }
  return ReadBool(spec, "allow_insight_suite", "allow_insight_suite option must be a boolean",
                  &c->AllowInsightSuite);
}

// Runs one section's update on a copy; a failure clears the section.
template <typename Section>
base::Error Apply(const ResolvedSpec& spec, Section* section,
                  base::Error (*from_spec)(const ResolvedSpec&, Section*)) {
  Section next = *section;
  if (auto err = from_spec(spec, &next)) {
    *section = Section{};
    return err;
  }
  *section = std::move(next);
  return base::Error();
}

std::string Dur(Duration d) { return base::FormatDuration(d); }
const char* Set(bool set) { return set ? "<set>" : "<nil>"; }

}  // namespace

base::Result<Duration> ParseDurationOrInt(std::string_view text) {
  auto d = base::ParseDuration(text);
  if (d.ok()) return *d;
  auto ms = base::ParseInt(text, 10);
  if (!ms.ok()) return ms.error();
  return Duration(std::chrono::milliseconds(*ms));
}

std::string SRVRecord::Redacted() const {
  return fmt::format("{} {} {}", Proto, Scheme, RedactSystemData(Host));
}

SeedConfig SeedConfig::Redacted() const {
  SeedConfig out = *this;
  for (auto& a : out.HTTPAddrs) a = RedactSystemData(a);
  for (auto& a : out.MemdAddrs) a = RedactSystemData(a);
  return out;
}

base::Error AgentConfig::FromConnStr(std::string_view text) {
  auto parsed = connstr::Parse(text);
  if (!parsed.ok()) return parsed.error();
  auto resolved = connstr::Resolve(*parsed);
  if (!resolved.ok()) return resolved.error();
  const ResolvedSpec& spec = *resolved;
  if (!spec.Bucket.empty()) BucketName = spec.Bucket;

  if (auto e = Apply(spec, &SeedConfig, &SeedFromSpec)) return e;
  if (auto e = Apply(spec, &SecurityConfig, &SecurityFromSpec)) return e;
  if (auto e = Apply(spec, &OrphanReporterConfig, &OrphanFromSpec)) return e;
  if (auto e = Apply(spec, &CompressionConfig, &CompressionFromSpec)) return e;
  if (auto e = Apply(spec, &ConfigPollerConfig, &PollerFromSpec)) return e;
  if (auto e = Apply(spec, &IoConfig, &IoFromSpec)) return e;
  if (auto e = Apply(spec, &HTTPConfig, &HttpFromSpec)) return e;
  if (auto e = Apply(spec, &KVConfig, &KvFromSpec)) return e;
  return Apply(spec, &InternalConfig, &InternalFromSpec);
}

std::string AgentConfig::LogString() const {
  const auto& s = SeedConfig;
  const auto& sec = SecurityConfig;
  const auto& cc = CompressionConfig;
  const auto& pc = ConfigPollerConfig;
  const auto& io = IoConfig;
  const auto& kv = KVConfig;
  const auto& h = HTTPConfig;
  const auto& cb = CircuitBreakerConfig;
  const auto& o = OrphanReporterConfig;
  std::string out = fmt::format("{{BucketName:{} UserAgent:{} ", BucketName, UserAgent);
  out += fmt::format("SeedConfig:{{HTTPAddrs:[{}] MemdAddrs:[{}] SRVRecord:{}}} ",
                     fmt::join(s.HTTPAddrs, " "), fmt::join(s.MemdAddrs, " "),
                     s.SRVRecord ? s.SRVRecord->Redacted() : "<nil>");
  // Credentials stay out of the dump: only whether a provider is set.
  out += fmt::format(
      "SecurityConfig:{{UseTLS:{} TLSRootCAProvider:{} NoTLSSeedNode:{} Auth:{} "
      "AuthMechanisms:[{}]}} ",
      sec.UseTLS, Set(static_cast<bool>(sec.TLSRootCAProvider)), sec.NoTLSSeedNode,
      Set(sec.Auth != nullptr), fmt::join(sec.AuthMechanisms, " "));
  out += fmt::format(
      "CompressionConfig:{{Enabled:{} DisableDecompression:{} MinSize:{} MinRatio:{}}} ",
      cc.Enabled, cc.DisableDecompression, cc.MinSize, base::FormatFloat(cc.MinRatio));
  out += fmt::format(
      "ConfigPollerConfig:{{HTTPRedialPeriod:{} HTTPRetryDelay:{} HTTPMaxWait:{} "
      "KvcpMaxWait:{} KvcpPollPeriod:{}}} ",
      Dur(pc.HTTPRedialPeriod), Dur(pc.HTTPRetryDelay), Dur(pc.HTTPMaxWait), Dur(pc.KvcpMaxWait),
      Dur(pc.KvcpPollPeriod));
  out += fmt::format(
      "IoConfig:{{NetworkType:{} UseMutationTokens:{} UseDurations:{} "
      "UseOutOfOrderResponses:{} DisableXErrorHello:{} DisableJSONHello:{} "
      "DisableSyncReplicationHello:{} EnablePITRHello:{} UseCollections:{} "
      "UseClusterMapNotifications:{}}} ",
      io.NetworkType, io.UseMutationTokens, io.UseDurations, io.UseOutOfOrderResponses,
      io.DisableXErrorHello, io.DisableJSONHello, io.DisableSyncReplicationHello,
      io.EnablePITRHello, io.UseCollections, io.UseClusterMapNotifications);
  out += fmt::format(
      "KVConfig:{{ConnectTimeout:{} ServerWaitBackoff:{} PoolSize:{} MaxQueueSize:{} "
      "ConnectionBufferSize:{}}} ",
      Dur(kv.ConnectTimeout), Dur(kv.ServerWaitBackoff), kv.PoolSize, kv.MaxQueueSize,
      kv.ConnectionBufferSize);
  out += fmt::format(
      "HTTPConfig:{{MaxIdleConns:{} MaxIdleConnsPerHost:{} MaxConnsPerHost:{} "
      "ConnectTimeout:{} IdleConnectionTimeout:{}}} ",
      h.MaxIdleConns, h.MaxIdleConnsPerHost, h.MaxConnsPerHost, Dur(h.ConnectTimeout),
      Dur(h.IdleConnectionTimeout));
  out += fmt::format("DefaultRetryStrategy:{} ", Set(DefaultRetryStrategy != nullptr));
  out += fmt::format(
      "CircuitBreakerConfig:{{Enabled:{} VolumeThreshold:{} ErrorThresholdPercentage:{} "
      "SleepWindow:{} RollingWindow:{} CompletionCallback:{} CanaryTimeout:{}}} ",
      cb.Enabled, cb.VolumeThreshold, base::FormatFloat(cb.ErrorThresholdPercentage),
      Dur(cb.SleepWindow), Dur(cb.RollingWindow), Set(static_cast<bool>(cb.CompletionCallback)),
      Dur(cb.CanaryTimeout));
  out += fmt::format("OrphanReporterConfig:{{Enabled:{} ReportInterval:{} SampleSize:{}}} ",
                     o.Enabled, Dur(o.ReportInterval), o.SampleSize);
  out += fmt::format("TracerConfig:{{Tracer:{} NoRootTraceSpans:{}}} ",
                     Set(TracerConfig.Tracer != nullptr), TracerConfig.NoRootTraceSpans);
  out += fmt::format("MeterConfig:{{Meter:{}}} ", Set(MeterConfig.Meter != nullptr));
  out += fmt::format("ObservabilityConfig:{{SemanticConventionOptIn:[{}]}} ",
                     fmt::join(ObservabilityConfig.SemanticConventionOptIn, " "));
  out += fmt::format("TelemetryConfig:{{TelemetryReporter:{}}} ",
                     Set(TelemetryConfig.TelemetryReporter != nullptr));
  out += fmt::format(
      "InternalConfig:{{EnableResourceUnitsTrackingHello:{} AllowInsightSuite:{}}}}}",
      InternalConfig.EnableResourceUnitsTrackingHello, InternalConfig.AllowInsightSuite);
  return out;
}

std::string AgentConfig::Redacted(RedactionLevel level) const {
  if (level != RedactFull) return LogString();
  AgentConfig copy = *this;
  for (auto& a : copy.SeedConfig.HTTPAddrs) a = RedactSystemData(a);
  for (auto& a : copy.SeedConfig.MemdAddrs) a = RedactSystemData(a);
  if (!copy.BucketName.empty()) copy.BucketName = RedactMetaData(copy.BucketName);
  return copy.LogString();
}

}  // namespace hdcore
