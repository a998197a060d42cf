#include "hdsdk/cluster.h"

#include <mutex>
#include <vector>

#include "base/strconv.h"
#include "hdcore/kv_mux_state.h"
#include "hdcorerpc/grpc_dialer.h"
#include "hdsdk/analytics.h"
#include "hdsdk/bucket.h"
#include "hdsdk/connection_manager.h"
#include "hdsdk/error_records.h"
#include "hdsdk/internal_cluster.h"
#include "hdsdk/logging.h"
#include "hdsdk/logging_meter.h"
#include "hdsdk/ps_connection_manager.h"
#include "hdsdk/search.h"
#include "hdsdk/threshold_tracer.h"
#include "hdsdk/views.h"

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
  c->collection_settings_.compressor = Compressor::FromConfig(c->compression_);

  std::shared_ptr<RequestTracer> tracer = opts.Tracer;
  if (!tracer) tracer = ThresholdLoggingTracer::New(nullptr);
  if (auto* counted = dynamic_cast<RefCountedTracer*>(tracer.get())) counted->AddRef();
  auto tracer_wrapper = std::make_shared<TracerWrapper>(tracer);
  std::shared_ptr<Meter> meter = opts.Meter;
  if (!meter) meter = std::make_shared<LoggingMeter>(nullptr);
  auto meter_wrapper = std::make_shared<MeterWrapper>(meter);

  std::shared_ptr<ConnectionManager> mgr;
  if (c->cspec_.Scheme == "halden2") {
    // The cluster's gRPC gateway instead of the core agents.
    mgr = std::make_shared<PsConnectionMgr>(hdcorerpc::GrpcDialer(), c->timeouts_, tracer_wrapper,
                                            meter_wrapper, strategy);
  } else {
    mgr = std::make_shared<StdConnectionMgr>(c->retry_wrapper_, c->timeouts_, tracer_wrapper,
                                             meter_wrapper, c->preferred_server_group_);
  }
  c->mgr_ = mgr;  // set before anything can fail, so the tasks stop with the cluster
  if (base::Error err = mgr->buildConfig(*c)) return err;
  if (base::Error err = mgr->connect()) return err;
  // With the default settings this only starts the clean-up tasks.
  if (base::Error err = mgr->initTransactions(opts.TransactionsConfig, *c)) return err;
  ProviderController<std::shared_ptr<TransactionsProvider>> ctl;
  ctl.get = [m = mgr.get()] { return m->getTransactionsProvider(); };
  ctl.opController = mgr.get();
  c->transactions_ = std::make_unique<hdsdk::Transactions>(std::move(ctl));
  c->collection_settings_.transactions = c->transactions_.get();
  return c;
}

namespace {

// Keeps a forked child's copy of the manager for good: its threads, sockets
// and locks are the parent's, and destroying it would wait for threads
// that do not exist in the child. Reachable, so no leak checker reports it.
void KeepForever(std::shared_ptr<ConnectionManager> mgr) {
  static auto* mu = new std::mutex();
  static auto* kept = new std::vector<std::shared_ptr<ConnectionManager>>();
  std::lock_guard<std::mutex> lock(*mu);
  kept->push_back(std::move(mgr));
}

}  // namespace

Cluster::~Cluster() {
  if (mgr_ && mgr_->inForkedChild()) KeepForever(std::move(mgr_));
}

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

// A controller over the connection manager for `service`.
template <typename P>
ProviderController<std::shared_ptr<P>> ControllerFor(
    ConnectionManager* mgr, const Keyspace* keyspace, std::string service,
    std::function<base::Result<std::shared_ptr<P>>()> get) {
  ProviderController<std::shared_ptr<P>> ctl;
  ctl.get = std::move(get);
  ctl.opController = mgr;
  ctl.meter = mgr->getMeter();
  ctl.keyspace = keyspace;
  ctl.service = std::move(service);
  return ctl;
}

// Runs `body` (provider -> result) under operation control.
template <typename R, typename P, typename Body>
base::Result<std::unique_ptr<R>> Controlled(const ProviderController<std::shared_ptr<P>>& ctl,
                                            const std::string& op_name, Body&& body) {
  using Out = std::pair<std::unique_ptr<R>, base::Error>;
  auto [result, err] =
      AutoOpControl<std::unique_ptr<R>>(ctl, op_name, [&](std::shared_ptr<P>& provider) {
        base::Result<std::unique_ptr<R>> r = body(*provider);
        if (!r.ok()) return Out(nullptr, r.error());
        return Out(std::move(*r), base::Error());
      });
  if (err) return err;
  return std::move(result);
}

// A missing options record reads as a zero one.
template <typename O>
const O& OrDefault(const O* opts) {
  static const O defaults;
  return opts ? *opts : defaults;
}

base::Error EmptySearchRequest(const SearchRequest& request) {
  if (!request.SearchQuery && !request.VectorSearch) {
    return MakeInvalidArgumentsError("the search request cannot be empty");
  }
  return base::Error();
}

}  // namespace

base::Result<std::unique_ptr<QueryResult>> Cluster::Query(const std::string& statement,
                                                          const QueryOptions* opts) const {
  ConnectionManager* mgr = mgr_.get();
  auto ctl = ControllerFor<QueryProvider>(mgr, &keyspace_, "query",
                                          [mgr] { return mgr->getQueryProvider(); });
  return Controlled<QueryResult>(ctl, "query", [&](QueryProvider& p) {
    // As a transaction the statement passes operation control a second time,
    // inside this "query" one.
    if (opts != nullptr && opts->AsTransaction) {
      return transactions_->singleQuery(statement, nullptr, *opts);
    }
    return p.Query(statement, nullptr, OrDefault(opts));
  });
}

base::Result<std::unique_ptr<AnalyticsResult>> Cluster::AnalyticsQuery(
    const std::string& statement, const AnalyticsOptions* opts) const {
  ConnectionManager* mgr = mgr_.get();
  auto ctl = ControllerFor<AnalyticsProvider>(mgr, &keyspace_, "analytics",
                                              [mgr] { return mgr->getAnalyticsProvider(); });
  return Controlled<AnalyticsResult>(ctl, "analytics", [&](AnalyticsProvider& p) {
    return p.AnalyticsQuery(statement, nullptr, OrDefault(opts));
  });
}

base::Result<std::unique_ptr<SearchResult>> Cluster::SearchQuery(
    const std::string& index_name, const std::shared_ptr<const search::Query>& query,
    const SearchOptions* opts) const {
  ConnectionManager* mgr = mgr_.get();
  auto ctl = ControllerFor<SearchProvider>(mgr, &keyspace_, "search",
                                           [mgr] { return mgr->getSearchProvider(); });
  return Controlled<SearchResult>(ctl, "search", [&](SearchProvider& p) {
    return p.SearchQuery(index_name, query, OrDefault(opts));
  });
}

base::Result<std::unique_ptr<SearchResult>> Cluster::Search(const std::string& index_name,
                                                            const SearchRequest& request,
                                                            const SearchOptions* opts) const {
  ConnectionManager* mgr = mgr_.get();
  auto ctl = ControllerFor<SearchProvider>(mgr, &keyspace_, "search",
                                           [mgr] { return mgr->getSearchProvider(); });
  return Controlled<SearchResult>(
      ctl, "search", [&](SearchProvider& p) -> base::Result<std::unique_ptr<SearchResult>> {
        if (base::Error err = EmptySearchRequest(request)) return err;
        return p.Search(nullptr, index_name, request, OrDefault(opts));
      });
}

InternalCluster Cluster::Internal() const { return InternalCluster(mgr_); }

base::Result<std::unique_ptr<ViewResult>> Bucket::ViewQuery(const std::string& design_doc,
                                                            const std::string& view,
                                                            const ViewOptions* opts) const {
  auto ctl = ControllerFor<ViewProvider>(mgr_.get(), &keyspace_, "views",
                                         [this] { return getViewProvider(); });
  return Controlled<hdsdk::ViewResult>(ctl, "views", [&](ViewProvider& p) {
    return p.ViewQuery(design_doc, view, OrDefault(opts));
  });
}

base::Result<std::shared_ptr<AnalyticsProvider>> Bucket::getAnalyticsProvider() const {
  if (bootstrap_error_) return bootstrap_error_;
  return mgr_->getAnalyticsProvider();
}

base::Result<std::shared_ptr<SearchProvider>> Bucket::getSearchProvider() const {
  if (bootstrap_error_) return bootstrap_error_;
  return mgr_->getSearchProvider();
}

base::Result<std::shared_ptr<ViewProvider>> Bucket::getViewProvider() const {
  if (bootstrap_error_) return bootstrap_error_;
  return mgr_->getViewProvider(name_);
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

std::unique_ptr<Collection> Bucket::Collection(const std::string& name) const {
  return std::make_unique<hdsdk::Collection>(*this, "_default", name);
}

InternalBucket Bucket::Internal() const { return InternalBucket(*this); }

base::Result<KvCapabilityVerifier> Bucket::getKvCapabilitiesProvider() const {
  if (bootstrap_error_) return bootstrap_error_;
  return mgr_->getKvCapabilitiesProvider(name_);
}

hdcore::CapabilityStatus InternalBucket::CapabilityStatus(Capability cap, base::Error* err) const {
  *err = base::Error();
  hdcore::BucketCapability core;
  switch (cap) {
    case Capability::DurableWrites:
      core = hdcore::BucketCapability::DurableWrites;
      break;
    case Capability::CreateAsDeleted:
      core = hdcore::BucketCapability::TombstonedUserXattrs;
      break;
    case Capability::ReplaceBodyWithXattr:
      core = hdcore::BucketCapability::ReplaceBodyWithXattr;
      break;
    default:
      return hdcore::CapabilityStatus::Unsupported;
  }
  auto caps = bucket_.getKvCapabilitiesProvider();
  if (!caps.ok()) {
    *err = caps.error();
    return hdcore::CapabilityStatus::Unknown;
  }
  return (*caps)(core);
}

std::unique_ptr<Collection> Scope::Collection(const std::string& name) const {
  return std::make_unique<hdsdk::Collection>(*bucket_, name_, name);
}

base::Result<std::shared_ptr<hdcore::Agent>> Bucket::IORouter() const {
  return mgr_->connection(name_);
}

base::Result<std::unique_ptr<QueryResult>> Scope::Query(const std::string& statement,
                                                        const QueryOptions* opts) const {
  const hdsdk::Transactions* txns = bucket_->collectionSettings().transactions;
  const hdsdk::Bucket* bucket = bucket_.get();
  auto ctl = ControllerFor<QueryProvider>(&bucket_->connectionManager(), &keyspace_, "query",
                                          [bucket] { return bucket->getQueryProvider(); });
  return Controlled<QueryResult>(ctl, "query", [&](QueryProvider& p) {
    if (opts != nullptr && opts->AsTransaction && txns != nullptr) {
      return txns->singleQuery(statement, this, *opts);
    }
    return p.Query(statement, this, OrDefault(opts));
  });
}

base::Result<std::unique_ptr<AnalyticsResult>> Scope::AnalyticsQuery(
    const std::string& statement, const AnalyticsOptions* opts) const {
  const hdsdk::Bucket* bucket = bucket_.get();
  auto ctl =
      ControllerFor<AnalyticsProvider>(&bucket_->connectionManager(), &keyspace_, "analytics",
                                       [bucket] { return bucket->getAnalyticsProvider(); });
  return Controlled<AnalyticsResult>(ctl, "analytics", [&](AnalyticsProvider& p) {
    return p.AnalyticsQuery(statement, this, OrDefault(opts));
  });
}

base::Result<std::unique_ptr<SearchResult>> Scope::Search(const std::string& index_name,
                                                          const SearchRequest& request,
                                                          const SearchOptions* opts) const {
  const hdsdk::Bucket* bucket = bucket_.get();
  auto ctl = ControllerFor<SearchProvider>(&bucket_->connectionManager(), &keyspace_, "search",
                                           [bucket] { return bucket->getSearchProvider(); });
  return Controlled<SearchResult>(
      ctl, "search", [&](SearchProvider& p) -> base::Result<std::unique_ptr<SearchResult>> {
        if (base::Error err = EmptySearchRequest(request)) return err;
        return p.Search(this, index_name, request, OrDefault(opts));
      });
}

}  // namespace hdsdk
