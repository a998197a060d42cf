#include "hdsdk/cluster.h"

#include "base/strconv.h"
#include "hdsdk/bucket.h"
#include "hdsdk/connection_manager.h"
#include "hdsdk/logging.h"
#include "hdsdk/logging_meter.h"
#include "hdsdk/threshold_tracer.h"

namespace hdsdk {

namespace {

using std::chrono::nanoseconds;

void Default(nanoseconds* v, nanoseconds d) {
  if (v->count() < 1) *v = d;
}

// The SDK's own keys of the connection string; a later value of a key wins.
base::Error ApplyConnStrOptions(const hdconnstr::ConnSpec& spec, TimeoutsConfig* t,
                                AppTelemetryConfig* telemetry) {
  const std::pair<const char*, nanoseconds*> timeouts[] = {
      {"kv_timeout", &t->KVTimeout},
      {"kv_durable_timeout", &t->KVDurableTimeout},
      {"kv_scan_timeout", &t->KVScanTimeout},
      {"query_timeout", &t->QueryTimeout},
      {"analytics_timeout", &t->AnalyticsTimeout},
      {"search_timeout", &t->SearchTimeout},
      {"view_timeout", &t->ViewTimeout},
      {"management_timeout", &t->ManagementTimeout},
  };
  for (const auto& [key, field] : timeouts) {
    const auto values = spec.GetOption(key);
    if (values.empty()) continue;
    auto ms = base::ParseInt(values.back(), 10);
    if (!ms.ok()) return base::Errorf("{} option must be a number", key);
    *field = std::chrono::milliseconds(*ms);
  }
  const auto disable = spec.GetOption("disable_app_telemetry");
  if (!disable.empty()) {
    auto v = base::ParseBool(disable.back());
    if (!v.ok()) return base::New("disable_app_telemetry option must be a boolean");
    telemetry->Disabled = *v;
  }
  return base::Error();
}

}  // namespace

base::Result<std::unique_ptr<Cluster>> Connect(const std::string& connstr,
                                               const ClusterOptions& opts) {
  auto spec = hdconnstr::Parse(connstr);
  if (!spec.ok()) return spec.error();
  if (spec->Scheme == "http") return base::New("http scheme is not supported");
  if (spec->Scheme == "halden2") {
    // The gRPC transport is not part of this build.
    return base::Wrapf(ErrFeatureNotAvailable, "the {} scheme is not supported", spec->Scheme);
  }

  std::unique_ptr<Cluster> c(new Cluster());
  c->cspec_ = *spec;
  c->auth_ = opts.Authenticator
                 ? opts.Authenticator
                 : std::make_shared<PasswordAuthenticator>(opts.Username, opts.Password);
  TimeoutsConfig t = opts.TimeoutsConfig;
  Default(&t.ConnectTimeout, std::chrono::seconds(10));
  Default(&t.KVTimeout, std::chrono::milliseconds(2500));
  Default(&t.KVDurableTimeout, std::chrono::seconds(10));
  Default(&t.KVScanTimeout, std::chrono::seconds(10));
  Default(&t.ViewTimeout, std::chrono::seconds(75));
  Default(&t.QueryTimeout, std::chrono::seconds(75));
  Default(&t.AnalyticsTimeout, std::chrono::seconds(75));
  Default(&t.SearchTimeout, std::chrono::seconds(75));
  Default(&t.ManagementTimeout, std::chrono::seconds(75));
  std::shared_ptr<const RetryStrategy> strategy =
      opts.RetryStrategy ? opts.RetryStrategy : NewBestEffortRetryStrategy();
  c->retry_wrapper_ = std::make_shared<CoreRetryStrategyWrapper>(strategy);
  c->use_mutation_tokens_ = !opts.DisableMutationTokens;
  c->use_server_durations_ = !opts.DisableServerDurations;
  c->orphan_ = opts.OrphanReporterConfig;
  c->breaker_ = opts.CircuitBreakerConfig;
  c->security_ = opts.SecurityConfig;
  c->internal_ = opts.InternalConfig;
  c->compression_ = opts.CompressionConfig;
  c->app_telemetry_ = opts.AppTelemetryConfig;
  c->preferred_server_group_ = opts.PreferredServerGroup;
  if (base::Error err = ApplyConnStrOptions(c->cspec_, &t, &c->app_telemetry_)) return err;
  c->timeouts_ = t;
  c->collection_settings_.timeouts = std::make_shared<const TimeoutsConfig>(t);
  c->collection_settings_.transcoder =
      opts.Transcoder ? opts.Transcoder : std::make_shared<const JSONTranscoder>();
  c->collection_settings_.retryStrategyWrapper = c->retry_wrapper_;
  c->collection_settings_.useMutationTokens = c->use_mutation_tokens_;

  std::shared_ptr<RequestTracer> tracer = opts.Tracer;
  if (!tracer) tracer = ThresholdLoggingTracer::New(nullptr);
  if (auto threshold = std::dynamic_pointer_cast<ThresholdLoggingTracer>(tracer)) {
    threshold->AddRef();
  }
  auto tracer_wrapper = std::make_shared<TracerWrapper>(tracer);
  std::shared_ptr<Meter> meter = opts.Meter;
  if (!meter) meter = std::make_shared<LoggingMeter>(nullptr);
  auto meter_wrapper = std::make_shared<MeterWrapper>(meter);

  auto mgr = std::make_shared<StdConnectionMgr>(c->retry_wrapper_, c->timeouts_, tracer_wrapper,
                                                meter_wrapper, c->preferred_server_group_);
  c->mgr_ = mgr;  // set before anything can fail, so the tasks stop with the cluster
  if (base::Error err = mgr->buildConfig(*c)) return err;
  if (base::Error err = mgr->connect()) return err;
  // The transactions manager plugs in here once it exists; with the default
  // settings it only starts its clean-up tasks.
  return c;
}

Cluster::~Cluster() = default;

std::unique_ptr<Bucket> Cluster::Bucket(const std::string& name) const {
  base::Error bootstrap = mgr_->openBucket(name);
  return std::make_unique<hdsdk::Bucket>(name, mgr_, bootstrap, collection_settings_);
}

base::Error Cluster::Close() {
  if (!mgr_) return base::Error();
  base::Error err = mgr_->close();
  if (err) {
    LogExf(LogWarn, 1, "Failed to close cluster connectionManager in cluster close: {}",
           err.Message());
  }
  return err;
}

namespace {

// Query of a cluster or a scope (null for the cluster) under operation
// control; `opts` may be null.
base::Result<std::unique_ptr<QueryResult>> ControlledQuery(
    const ProviderController<std::shared_ptr<QueryProvider>>& ctl, const std::string& statement,
    const Scope* scope, const QueryOptions* opts) {
  const QueryOptions defaults;
  const QueryOptions& o = opts ? *opts : defaults;
  using Out = std::pair<std::unique_ptr<QueryResult>, base::Error>;
  auto [result, err] = AutoOpControl<std::unique_ptr<QueryResult>>(
      ctl, "query", [&](std::shared_ptr<QueryProvider>& provider) {
        auto r = provider->Query(statement, scope, o);
        if (!r.ok()) return Out(nullptr, r.error());
        return Out(std::move(*r), base::Error());
      });
  if (err) return err;
  return std::move(result);
}

}  // namespace

base::Result<std::unique_ptr<QueryResult>> Cluster::Query(const std::string& statement,
                                                          const QueryOptions* opts) const {
  ProviderController<std::shared_ptr<QueryProvider>> ctl;
  ConnectionManager* mgr = mgr_.get();
  ctl.get = [mgr] { return mgr->getQueryProvider(); };
  ctl.opController = mgr;
  ctl.meter = mgr->getMeter();
  ctl.keyspace = &keyspace_;
  ctl.service = "query";
  return ControlledQuery(ctl, statement, nullptr, opts);
}

base::Result<std::shared_ptr<QueryProvider>> Bucket::getQueryProvider() const {
  if (bootstrap_error_) return bootstrap_error_;
  return mgr_->getQueryProvider();
}

std::unique_ptr<Scope> Bucket::Scope(const std::string& name) const {
  return std::make_unique<hdsdk::Scope>(*this, name);
}

base::Result<std::shared_ptr<KvProvider>> Bucket::getKvProvider() const {
  if (bootstrap_error_) return bootstrap_error_;
  return mgr_->getKvProvider(name_);
}

std::unique_ptr<Collection> Bucket::DefaultCollection() const {
  return std::make_unique<hdsdk::Collection>(*this, "_default", "_default");
}

std::unique_ptr<Collection> Scope::Collection(const std::string& name) const {
  return std::make_unique<hdsdk::Collection>(bucket_, name_, name);
}

base::Result<std::shared_ptr<hdcore::Agent>> Bucket::IORouter() const {
  return mgr_->connection(name_);
}

base::Result<std::unique_ptr<QueryResult>> Scope::Query(const std::string& statement,
                                                        const QueryOptions* opts) const {
  ProviderController<std::shared_ptr<QueryProvider>> ctl;
  const hdsdk::Bucket* bucket = &bucket_;
  ctl.get = [bucket] { return bucket->getQueryProvider(); };
  ctl.opController = &bucket_.connectionManager();
  ctl.meter = bucket_.connectionManager().getMeter();
  ctl.keyspace = &keyspace_;
  ctl.service = "query";
  return ControlledQuery(ctl, statement, this, opts);
}

}  // namespace hdsdk
