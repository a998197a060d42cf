#include "hdcorerpc/grpc_routing_client.h"

#include <grpc/support/log.h>

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "hdcorerpc/call.h"

namespace hdcorerpc {

namespace {

namespace routing = halden::routing::v1;

constexpr int kLogWarn = 1;
constexpr int kLogInfo = 2;
constexpr int kLogDebug = 3;

grpc::Status ClosedStatus() {
  return grpc::Status(grpc::StatusCode::UNAVAILABLE, "routing client is closed");
}

// The gRPC runtime's own log lines go to the logger of the client dialled
// last.
std::mutex grpc_log_mu;
TransportLogSink* grpc_log_sink = nullptr;  // guarded by grpc_log_mu

void ForwardGrpcLog(gpr_log_func_args* args) {
  const int level = args->severity == GPR_LOG_SEVERITY_ERROR  ? 0
                    : args->severity == GPR_LOG_SEVERITY_INFO ? kLogInfo
                                                              : kLogDebug;
  std::lock_guard<std::mutex> lock(grpc_log_mu);
  if (grpc_log_sink != nullptr) (*grpc_log_sink)(level, args->message, {});
}

void SetGrpcLogSink(TransportLogSink logger) {
  std::lock_guard<std::mutex> lock(grpc_log_mu);
  delete grpc_log_sink;
  grpc_log_sink = new TransportLogSink(std::move(logger));
  gpr_set_log_function(ForwardGrpcLog);
}

// Answers the calls made through a closed client that cannot be answered
// directly (the asynchronous ones): a plain connection to a socket path that
// cannot exist, which fails every call with UNAVAILABLE at once.
RoutingConn& ClosedConn() {
  static RoutingConn* const conn = [] {
    ConnDialSettings plain;
    plain.PlainText = true;
    return RoutingConn::Dial("unix:/dev/null/closed-routing-client", plain).value().release();
  }();
  return *conn;
}

// The stream of a closed client: ends at once with UNAVAILABLE.
template <typename R>
class ClosedReader final : public grpc::ClientReaderInterface<R> {
 public:
  grpc::Status Finish() override { return ClosedStatus(); }
  bool NextMessageSize(uint32_t*) override { return false; }
  bool Read(R*) override { return false; }
  void WaitForInitialMetadata() override {}
};

class Forwarder {
 public:
  explicit Forwarder(std::shared_ptr<const GrpcRoutingClient> client)
      : client_(std::move(client)) {}

 protected:
  // `call(conn)` on the next connection, `closed()` on a closed client. The
  // pool is held until `call` returns, since Close may drop the client's
  // reference meanwhile; what the call needs after that its ClientContext
  // keeps (the channel), and Close finds it through the connection's call
  // tracker.
  template <typename Call, typename Closed>
  std::invoke_result_t<Closed> OnNextConn(Call call, Closed closed) const {
    auto pool = client_->Pool();
    if (!pool) return closed();
    return call(pool->Conn());
  }

  // An asynchronous call started by `start(conn)` on the next connection; on
  // a closed client it fails at once with UNAVAILABLE.
  template <typename Start>
  auto Async(Start start) const {
    return OnNextConn([&](RoutingConn& conn) { return start(conn).release(); },
                      [&] { return start(ClosedConn()).release(); });
  }

 private:
  const std::shared_ptr<const GrpcRoutingClient> client_;
};

// One unary and one server-streaming call of a forwarding client: the next
// connection's stub answers, with the caller's context, request and options
// unchanged.
#define HD_FORWARD_UNARY(ACC, NS, M)                                                             \
 public:                                                                                         \
  grpc::Status M(grpc::ClientContext* ctx, const NS::M##Request& req, NS::M##Response* resp)     \
      override {                                                                                 \
    return OnNextConn([&](RoutingConn& conn) { return conn.ACC().M(ctx, req, resp); },           \
                      [] { return ClosedStatus(); });                                            \
  }                                                                                              \
                                                                                                 \
 private:                                                                                        \
  grpc::ClientAsyncResponseReaderInterface<NS::M##Response>* Async##M##Raw(                      \
      grpc::ClientContext* ctx, const NS::M##Request& req, grpc::CompletionQueue* cq) override { \
    return Async([&](RoutingConn& conn) { return conn.ACC().Async##M(ctx, req, cq); });          \
  }                                                                                              \
  grpc::ClientAsyncResponseReaderInterface<NS::M##Response>* PrepareAsync##M##Raw(               \
      grpc::ClientContext* ctx, const NS::M##Request& req, grpc::CompletionQueue* cq) override { \
    return Async([&](RoutingConn& conn) { return conn.ACC().PrepareAsync##M(ctx, req, cq); });   \
  }

// Every server stream is read through a DecodeCheckedReader: a message
// that does not parse ends the call at once, cancelled, with a decoding
// error naming it, rather than as a clean end or a wait for the peer.
#define HD_FORWARD_STREAM(ACC, NS, M)                                                              \
 private:                                                                                          \
  grpc::ClientReaderInterface<NS::M##Response>* M##Raw(grpc::ClientContext* ctx,                   \
                                                       const NS::M##Request& req) override {       \
    using Reader = grpc::ClientReaderInterface<NS::M##Response>;                                   \
    /* The call keeps a pointer to its method's path. */                                           \
    static const std::string path = std::string("/") + Service::service_full_name() + "/" #M;      \
    return OnNextConn(                                                                             \
        [&](RoutingConn& conn) -> Reader* {                                                        \
          return new DecodeCheckedReader<NS::M##Response>(conn.Channel(), path.c_str(), ctx, req); \
        },                                                                                         \
        []() -> Reader* { return new ClosedReader<NS::M##Response>(); });                          \
  }                                                                                                \
  grpc::ClientAsyncReaderInterface<NS::M##Response>* Async##M##Raw(                                \
      grpc::ClientContext* ctx, const NS::M##Request& req, grpc::CompletionQueue* cq, void* tag)   \
      override {                                                                                   \
    return Async([&](RoutingConn& conn) { return conn.ACC().Async##M(ctx, req, cq, tag); });       \
  }                                                                                                \
  grpc::ClientAsyncReaderInterface<NS::M##Response>* PrepareAsync##M##Raw(                         \
      grpc::ClientContext* ctx, const NS::M##Request& req, grpc::CompletionQueue* cq) override {   \
    return Async([&](RoutingConn& conn) { return conn.ACC().PrepareAsync##M(ctx, req, cq); });     \
  }

#define HD_FORWARDING_CLIENT(NAME, ACC, NS, SERVICE, RPCS)                  \
  class NAME final : public NS::SERVICE::StubInterface, private Forwarder { \
    using Service = NS::SERVICE;                                            \
                                                                            \
   public:                                                                  \
    using Forwarder::Forwarder;                                             \
    RPCS(ACC, NS)                                                           \
  };

#define HD_ROUTING_RPCS(ACC, NS) HD_FORWARD_STREAM(ACC, NS, WatchRouting)
HD_FORWARDING_CLIENT(RoutingImplRoutingV1, RoutingV1, halden::routing::v1, RoutingService,
                     HD_ROUTING_RPCS)

#define HD_KV_RPCS(ACC, NS)              \
  HD_FORWARD_UNARY(ACC, NS, Get)         \
  HD_FORWARD_UNARY(ACC, NS, GetAndTouch) \
  HD_FORWARD_UNARY(ACC, NS, GetAndLock)  \
  HD_FORWARD_UNARY(ACC, NS, Unlock)      \
  HD_FORWARD_UNARY(ACC, NS, Touch)       \
  HD_FORWARD_UNARY(ACC, NS, Exists)      \
  HD_FORWARD_UNARY(ACC, NS, Insert)      \
  HD_FORWARD_UNARY(ACC, NS, Upsert)      \
  HD_FORWARD_UNARY(ACC, NS, Replace)     \
  HD_FORWARD_UNARY(ACC, NS, Remove)      \
  HD_FORWARD_UNARY(ACC, NS, Increment)   \
  HD_FORWARD_UNARY(ACC, NS, Decrement)   \
  HD_FORWARD_UNARY(ACC, NS, Append)      \
  HD_FORWARD_UNARY(ACC, NS, Prepend)     \
  HD_FORWARD_UNARY(ACC, NS, LookupIn)    \
  HD_FORWARD_UNARY(ACC, NS, MutateIn)    \
  HD_FORWARD_STREAM(ACC, NS, GetAllReplicas)
HD_FORWARDING_CLIENT(RoutingImplKvV1, KvV1, halden::kv::v1, KvService, HD_KV_RPCS)

#define HD_QUERY_RPCS(ACC, NS) HD_FORWARD_STREAM(ACC, NS, Query)
HD_FORWARDING_CLIENT(RoutingImplQueryV1, QueryV1, halden::query::v1, QueryService, HD_QUERY_RPCS)

#define HD_COLLECTION_RPCS(ACC, NS)           \
  HD_FORWARD_UNARY(ACC, NS, ListCollections)  \
  HD_FORWARD_UNARY(ACC, NS, CreateScope)      \
  HD_FORWARD_UNARY(ACC, NS, DeleteScope)      \
  HD_FORWARD_UNARY(ACC, NS, CreateCollection) \
  HD_FORWARD_UNARY(ACC, NS, DeleteCollection) \
  HD_FORWARD_UNARY(ACC, NS, UpdateCollection)
HD_FORWARDING_CLIENT(RoutingImplCollectionV1, CollectionV1, halden::admin::collection::v1,
                     CollectionAdminService, HD_COLLECTION_RPCS)

#define HD_BUCKET_RPCS(ACC, NS)           \
  HD_FORWARD_UNARY(ACC, NS, ListBuckets)  \
  HD_FORWARD_UNARY(ACC, NS, CreateBucket) \
  HD_FORWARD_UNARY(ACC, NS, UpdateBucket) \
  HD_FORWARD_UNARY(ACC, NS, DeleteBucket) \
  HD_FORWARD_UNARY(ACC, NS, FlushBucket)
HD_FORWARDING_CLIENT(RoutingImplBucketV1, BucketV1, halden::admin::bucket::v1, BucketAdminService,
                     HD_BUCKET_RPCS)

#define HD_ANALYTICS_RPCS(ACC, NS) HD_FORWARD_STREAM(ACC, NS, AnalyticsQuery)
HD_FORWARDING_CLIENT(RoutingImplAnalyticsV1, AnalyticsV1, halden::analytics::v1, AnalyticsService,
                     HD_ANALYTICS_RPCS)

#define HD_SEARCH_RPCS(ACC, NS) HD_FORWARD_STREAM(ACC, NS, SearchQuery)
HD_FORWARDING_CLIENT(RoutingImplSearchV1, SearchV1, halden::search::v1, SearchService,
                     HD_SEARCH_RPCS)

#define HD_VIEW_RPCS(ACC, NS) HD_FORWARD_STREAM(ACC, NS, ViewQuery)
HD_FORWARDING_CLIENT(RoutingImplViewV1, ViewV1, halden::view::v1, ViewService, HD_VIEW_RPCS)

#define HD_QUERY_ADMIN_RPCS(ACC, NS)              \
  HD_FORWARD_UNARY(ACC, NS, GetAllIndexes)        \
  HD_FORWARD_UNARY(ACC, NS, CreatePrimaryIndex)   \
  HD_FORWARD_UNARY(ACC, NS, CreateIndex)          \
  HD_FORWARD_UNARY(ACC, NS, DropPrimaryIndex)     \
  HD_FORWARD_UNARY(ACC, NS, DropIndex)            \
  HD_FORWARD_UNARY(ACC, NS, BuildDeferredIndexes) \
  HD_FORWARD_UNARY(ACC, NS, WaitForIndexOnline)
HD_FORWARDING_CLIENT(RoutingImplQueryAdminV1, QueryAdminV1, halden::admin::query::v1,
                     QueryAdminService, HD_QUERY_ADMIN_RPCS)

#define HD_SEARCH_ADMIN_RPCS(ACC, NS)                 \
  HD_FORWARD_UNARY(ACC, NS, GetIndex)                 \
  HD_FORWARD_UNARY(ACC, NS, ListIndexes)              \
  HD_FORWARD_UNARY(ACC, NS, CreateIndex)              \
  HD_FORWARD_UNARY(ACC, NS, UpdateIndex)              \
  HD_FORWARD_UNARY(ACC, NS, DeleteIndex)              \
  HD_FORWARD_UNARY(ACC, NS, AnalyzeDocument)          \
  HD_FORWARD_UNARY(ACC, NS, GetIndexedDocumentsCount) \
  HD_FORWARD_UNARY(ACC, NS, PauseIndexIngest)         \
  HD_FORWARD_UNARY(ACC, NS, ResumeIndexIngest)        \
  HD_FORWARD_UNARY(ACC, NS, AllowIndexQuerying)       \
  HD_FORWARD_UNARY(ACC, NS, DisallowIndexQuerying)    \
  HD_FORWARD_UNARY(ACC, NS, FreezeIndexPlan)          \
  HD_FORWARD_UNARY(ACC, NS, UnfreezeIndexPlan)
HD_FORWARDING_CLIENT(RoutingImplSearchAdminV1, SearchAdminV1, halden::admin::search::v1,
                     SearchAdminService, HD_SEARCH_ADMIN_RPCS)

// One open of WatchRouting through a forwarding client.
class GrpcRoutingStream final : public RoutingStream {
 public:
  GrpcRoutingStream(const base::Context& ctx, routing::RoutingService::StubInterface& stub,
                    const routing::WatchRoutingRequest& req)
      : ended_(EndedError(ctx)) {
    if (!ended_) {
      stream_.emplace(ctx, [&](grpc::ClientContext* call) { return stub.WatchRouting(call, req); });
    }
  }

  base::Result<routing::WatchRoutingResponse> Recv() override {
    if (ended_) return ended_;
    return stream_->Recv();
  }

 private:
  const base::Error ended_;
  std::optional<ServerStream<routing::WatchRoutingResponse>> stream_;
};

}  // namespace

GrpcRoutingClient::GrpcRoutingClient(std::shared_ptr<RoutingConnPool> pool, TransportLogSink logger)
    : routing_(std::move(pool)), sleeper_(SleepUnlessDone), logger_(std::move(logger)) {}

GrpcRoutingClient::~GrpcRoutingClient() {
  std::vector<TopologyTask> tasks;
  {
    std::lock_guard<std::mutex> lock(lock_);
    buckets_.clear();  // stops the watchers
    tasks.swap(topology_tasks_);
  }
  for (TopologyTask& task : tasks) {
    task.cancel();
    task.thread.join();
  }
}

std::shared_ptr<const GrpcRoutingClient> GrpcRoutingClient::Unowned() const {
  // Tasks of this client are stopped before it goes away, so they refer to
  // it without keeping it alive.
  return std::shared_ptr<const GrpcRoutingClient>(std::shared_ptr<const void>(), this);
}

std::unique_ptr<routing::RoutingService::StubInterface> GrpcRoutingClient::RoutingV1() {
  return std::make_unique<RoutingImplRoutingV1>(shared_from_this());
}
std::unique_ptr<halden::kv::v1::KvService::StubInterface> GrpcRoutingClient::KvV1() {
  return std::make_unique<RoutingImplKvV1>(shared_from_this());
}
std::unique_ptr<halden::query::v1::QueryService::StubInterface> GrpcRoutingClient::QueryV1() {
  return std::make_unique<RoutingImplQueryV1>(shared_from_this());
}
std::unique_ptr<halden::admin::collection::v1::CollectionAdminService::StubInterface>
GrpcRoutingClient::CollectionV1() {
  return std::make_unique<RoutingImplCollectionV1>(shared_from_this());
}
std::unique_ptr<halden::admin::bucket::v1::BucketAdminService::StubInterface>
GrpcRoutingClient::BucketV1() {
  return std::make_unique<RoutingImplBucketV1>(shared_from_this());
}
std::unique_ptr<halden::analytics::v1::AnalyticsService::StubInterface>
GrpcRoutingClient::AnalyticsV1() {
  return std::make_unique<RoutingImplAnalyticsV1>(shared_from_this());
}
std::unique_ptr<halden::search::v1::SearchService::StubInterface> GrpcRoutingClient::SearchV1() {
  return std::make_unique<RoutingImplSearchV1>(shared_from_this());
}
std::unique_ptr<halden::view::v1::ViewService::StubInterface> GrpcRoutingClient::ViewV1() {
  return std::make_unique<RoutingImplViewV1>(shared_from_this());
}
std::unique_ptr<halden::admin::query::v1::QueryAdminService::StubInterface>
GrpcRoutingClient::QueryAdminV1() {
  return std::make_unique<RoutingImplQueryAdminV1>(shared_from_this());
}
std::unique_ptr<halden::admin::search::v1::SearchAdminService::StubInterface>
GrpcRoutingClient::SearchAdminV1() {
  return std::make_unique<RoutingImplSearchAdminV1>(shared_from_this());
}

ConnState GrpcRoutingClient::ConnectionState() const {
  auto pool = Pool();
  return pool ? pool->State() : ConnState::kNoneUp;
}

base::Error GrpcRoutingClient::Close() {
  if (!Pool()) return base::Error();
  std::lock_guard<std::mutex> lock(lock_);
  std::shared_ptr<RoutingConnPool> pool = routing_.exchange(nullptr);
  if (!pool) return base::Error();
  // Ends what runs on the connections; each channel goes once neither the
  // pool nor a call holds it.
  base::Error closed = pool->Close();
  pool.reset();
  std::vector<std::string> names;
  for (const auto& [name, bucket] : buckets_) names.push_back(name);
  for (const std::string& name : names) ReleaseBucketLocked(name);
  return closed;
}

RoutingStreamOpener GrpcRoutingClient::Opener() const {
  std::shared_ptr<routing::RoutingService::StubInterface> stub =
      std::make_shared<RoutingImplRoutingV1>(Unowned());
  return [stub](const base::Context& ctx,
                const routing::WatchRoutingRequest& req) -> std::unique_ptr<RoutingStream> {
    return std::make_unique<GrpcRoutingStream>(ctx, *stub, req);
  };
}

void GrpcRoutingClient::OpenBucket(const std::string& bucket_name) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = buckets_.find(bucket_name);
  if (it != buckets_.end()) {
    it->second.RefCount++;
    return;
  }
  WatcherSettings settings{Opener(), bucket_name, logger_, sleeper_};
  Bucket& entry = buckets_[bucket_name];
  entry.RefCount = 1;
  entry.Watcher = std::make_unique<RoutingWatcher>(std::move(settings));
}

void GrpcRoutingClient::CloseBucket(const std::string& bucket_name) {
  std::unique_lock<std::mutex> lock(lock_);
  if (buckets_.count(bucket_name) == 0) {
    lock.unlock();
    Log(kLogInfo, "closed an unopened bucket");
    return;
  }
  ReleaseBucketLocked(bucket_name);
}

void GrpcRoutingClient::ReleaseBucketLocked(const std::string& bucket_name) {
  auto it = buckets_.find(bucket_name);
  if (--it->second.RefCount == 0) buckets_.erase(it);  // stops and waits for the watcher
}

bool GrpcRoutingClient::BucketOpen(const std::string& bucket_name) const {
  std::lock_guard<std::mutex> lock(lock_);
  return buckets_.count(bucket_name) != 0;
}

base::Result<std::shared_ptr<TopologyQueue>> GrpcRoutingClient::WatchTopology(
    const base::Context& ctx, const std::string& bucket_name) {
  WatchLoop loop;
  if (!bucket_name.empty()) loop.request.set_bucket_name(bucket_name);
  loop.open = Opener();
  loop.log = logger_;
  {
    std::lock_guard<std::mutex> lock(lock_);
    loop.sleep = sleeper_;
  }
  auto [task_ctx, cancel] = base::WithCancel(ctx);
  auto stream = loop.open(task_ctx, loop.request);
  auto first = stream->Recv();
  if (!first.ok()) {
    cancel();
    return first.error();
  }
  auto queue = std::make_shared<TopologyQueue>();
  // Each hand-over waits for the consumer, and gives up when the
  // consumer's context ends.
  loop.on_message = [queue, task_ctx = task_ctx](const routing::WatchRoutingResponse& msg) {
    return !queue->Send(TranslateTopology(msg), task_ctx);
  };
  std::thread thread([task_ctx = task_ctx, loop = std::move(loop), first = std::move(*first),
                      stream = std::move(stream)]() mutable {
    if (!loop.on_message(first)) return;
    RunWatchLoop(task_ctx, loop, std::move(stream));
  });
  std::lock_guard<std::mutex> lock(lock_);
  topology_tasks_.push_back({cancel, std::move(thread)});
  return queue;
}

void GrpcRoutingClient::SetWatchSleeper(WatchSleeper sleeper) {
  std::lock_guard<std::mutex> lock(lock_);
  sleeper_ = std::move(sleeper);
}

void GrpcRoutingClient::Log(int level, const std::string& message) const {
  logger_(level, message, {});
}

base::Result<std::shared_ptr<GrpcRoutingClient>> DialContext(const base::Context& ctx,
                                                             const std::string& address,
                                                             const DialOptions& opts) {
  if (base::Error ended = EndedError(ctx)) return ended;
  const std::string target = GatewayTarget(address);
  TransportLogSink logger = opts.Logger;
  if (!logger) logger = [](int, const std::string&, const std::vector<TransportLogField>&) {};
  SetGrpcLogSink(logger);
  ConnDialSettings settings{opts.InsecureSkipVerify,
                            opts.PlainText,
                            opts.ClientCertificate,
                            opts.Username,
                            opts.Password,
                            opts.Tracer,
                            opts.Meter};
  const bool plain = !opts.ClientCertificate && !opts.InsecureSkipVerify && opts.PlainText;
  if (plain && !opts.Username.empty() && !opts.Password.empty()) {
    logger(kLogWarn, "credentials for " + target + " are sent over an unencrypted connection", {});
  }
  std::vector<std::unique_ptr<RoutingConn>> conns;
  const uint32_t size = opts.PoolSize == 0 ? 1 : opts.PoolSize;
  for (uint32_t i = 0; i < size; i++) {
    auto conn = RoutingConn::Dial(target, settings);
    if (!conn.ok()) return conn.error();
    conns.push_back(std::move(*conn));
  }
  auto pool = std::make_shared<RoutingConnPool>(std::move(conns));
  return std::shared_ptr<GrpcRoutingClient>(new GrpcRoutingClient(std::move(pool), logger));
}

Dialer GrpcDialer() {
  return [](const base::Context& ctx, const std::string& target,
            const DialOptions& opts) -> base::Result<std::shared_ptr<RoutingClient>> {
    auto client = DialContext(ctx, target, opts);
    if (!client.ok()) return client.error();
    return std::shared_ptr<RoutingClient>(std::move(*client));
  };
}

}  // namespace hdcorerpc
