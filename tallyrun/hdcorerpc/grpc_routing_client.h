#pragma once

// The gateway client over a pool of gRPC connections. Brings in the gRPC and
// schema headers: include it only from the .cc files that make calls; the
// rest of the stack sees hdcorerpc/routing_client.h.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/shared_slot.h"
#include "hdcorerpc/grpc_dialer.h"
#include "hdcorerpc/routing_client.h"
#include "hdcorerpc/routing_pool.h"
#include "hdcorerpc/routing_watch.h"

namespace hdcorerpc {

// A RoutingClient over a pool of connections to one gateway. Calls through
// the forwarding clients go over the next connection of the pool in turn
// (round robin per call). Thread-safe; Close once, later calls fail cleanly
// with UNAVAILABLE.
class GrpcRoutingClient : public RoutingClient,
                          public std::enable_shared_from_this<GrpcRoutingClient> {
 public:
  ~GrpcRoutingClient() override;

  // Forwarding clients, one per service. Each call picks its connection; a
  // forwarding client keeps the routing client alive and needs no closing.
  // Every call, blocking or asynchronous, unary or streaming, keeps its
  // connection open until its ClientContext goes, and Close cancels it in
  // flight.
  std::unique_ptr<halden::routing::v1::RoutingService::StubInterface> RoutingV1();
  std::unique_ptr<halden::kv::v1::KvService::StubInterface> KvV1();
  std::unique_ptr<halden::query::v1::QueryService::StubInterface> QueryV1();
  std::unique_ptr<halden::admin::collection::v1::CollectionAdminService::StubInterface>
  CollectionV1();
  std::unique_ptr<halden::admin::bucket::v1::BucketAdminService::StubInterface> BucketV1();
  std::unique_ptr<halden::analytics::v1::AnalyticsService::StubInterface> AnalyticsV1();
  std::unique_ptr<halden::search::v1::SearchService::StubInterface> SearchV1();
  std::unique_ptr<halden::view::v1::ViewService::StubInterface> ViewV1();
  std::unique_ptr<halden::admin::query::v1::QueryAdminService::StubInterface> QueryAdminV1();
  std::unique_ptr<halden::admin::search::v1::SearchAdminService::StubInterface> SearchAdminV1();

  // The pool of the dial; null once closed. Lock-free.
  std::shared_ptr<RoutingConnPool> Pool() const { return routing_.load(); }

  ConnState ConnectionState() const override;
  // Closes every connection of the pool (every call in flight on it ends as
  // cancelled, and so does every call started on it later; the channels go
  // once no call holds them) and releases one reference of every open
  // bucket. A second call does nothing.
  base::Error Close() override;

  // Keeps one watcher of the bucket's routing stream per bucket, counted by
  // reference. Closing a bucket that is not open logs and does nothing.
  void OpenBucket(const std::string& bucket_name);
  void CloseBucket(const std::string& bucket_name);
  // Whether the bucket has a watcher (for tests and diagnostics).
  bool BucketOpen(const std::string& bucket_name) const;

  // Streams the routing of one bucket (the cluster's when empty) as
  // Topology records until `ctx` ends. The first open and receive report
  // their error; later failures reopen with backoff.
  base::Result<std::shared_ptr<TopologyQueue>> WatchTopology(const base::Context& ctx,
                                                             const std::string& bucket_name);

  // Replaces the backoff wait of the watchers started from now on (tests).
  void SetWatchSleeper(WatchSleeper sleeper);

  void Log(int level, const std::string& message) const;

 private:
  friend base::Result<std::shared_ptr<GrpcRoutingClient>> DialContext(const base::Context&,
                                                                      const std::string&,
                                                                      const DialOptions&);
  GrpcRoutingClient(std::shared_ptr<RoutingConnPool> pool, TransportLogSink logger);
  void ReleaseBucketLocked(const std::string& bucket_name);
  // Opens WatchRouting through a forwarding client that does not keep this
  // client alive: the tasks using it end before the client does.
  RoutingStreamOpener Opener() const;
  std::shared_ptr<const GrpcRoutingClient> Unowned() const;

  struct Bucket {
    uint64_t RefCount = 0;
    std::unique_ptr<RoutingWatcher> Watcher;
  };
  struct TopologyTask {
    base::CancelFunc cancel;
    std::thread thread;
  };

  base::SharedSlot<RoutingConnPool> routing_;
  mutable std::mutex lock_;  // guards buckets_ and sleeper_; serialises Close and the buckets
  std::map<std::string, Bucket> buckets_;
  std::vector<TopologyTask> topology_tasks_;  // stopped by the destructor
  WatchSleeper sleeper_;
  const TransportLogSink logger_;  // never empty
};

// Dials PoolSize connections (1 for 0) to `address` (":18098" appended when
// it has no port). Does not wait for them to connect: an unreachable gateway
// shows in ConnectionState and in the calls' errors.
base::Result<std::shared_ptr<GrpcRoutingClient>> DialContext(const base::Context& ctx,
                                                             const std::string& address,
                                                             const DialOptions& opts);

}  // namespace hdcorerpc
