#pragma once

// The gateway connections of one routing client and their stubs. Brings in
// the gRPC and schema headers: include it only from .cc files.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "halden/admin/bucket/v1/bucket.grpc.pb.h"
#include "halden/admin/collection/v1/collection.grpc.pb.h"
#include "halden/admin/query/v1/query.grpc.pb.h"
#include "halden/admin/search/v1/search.grpc.pb.h"
#include "halden/analytics/v1/analytics.grpc.pb.h"
#include "halden/kv/v1/kv.grpc.pb.h"
#include "halden/query/v1/query.grpc.pb.h"
#include "halden/routing/v1/routing.grpc.pb.h"
#include "halden/search/v1/search.grpc.pb.h"
#include "halden/view/v1/view.grpc.pb.h"
#include "hdcorerpc/call_tracker.h"
#include "hdcorerpc/routing_client.h"

namespace hdcorerpc {

// Largest message a call receives: 25 MiB.
inline constexpr int kMaxRecvMessageBytes = 26214400;

// What dialling one connection takes of the DialOptions.
struct ConnDialSettings {
  bool InsecureSkipVerify = false;
  bool PlainText = false;
  std::shared_ptr<const hdcore::CertPool> ClientCertificate;
  std::string Username;
  std::string Password;
  std::shared_ptr<TracerProvider> Tracer;
  std::shared_ptr<MeterProvider> Meter;
};

// One connection and a stub of every gateway service bound to it. The
// connection starts connecting when dialled and reconnects on its own.
class RoutingConn {
 public:
  static base::Result<std::unique_ptr<RoutingConn>> Dial(const std::string& address,
                                                         const ConnDialSettings& settings);

  // Online when ready, otherwise offline; never asks it to connect.
  ConnState State() const;

  // Cancels every call in flight on the connection, whatever made it, and
  // every one started later. The channel itself goes with the last call's
  // ClientContext: a gRPC channel has no close of its own, and none that can
  // fail, so there is never an error to report.
  base::Error Close();
  // Calls on the connection whose ClientContext still lives (for tests and
  // diagnostics).
  size_t CallsInFlight() const { return calls_->InFlight(); }

  halden::routing::v1::RoutingService::Stub& RoutingV1() { return *routing_; }
  halden::kv::v1::KvService::Stub& KvV1() { return *kv_; }
  halden::query::v1::QueryService::Stub& QueryV1() { return *query_; }
  halden::admin::collection::v1::CollectionAdminService::Stub& CollectionV1() {
    return *collection_;
  }
  halden::admin::bucket::v1::BucketAdminService::Stub& BucketV1() { return *bucket_; }
  halden::analytics::v1::AnalyticsService::Stub& AnalyticsV1() { return *analytics_; }
  halden::search::v1::SearchService::Stub& SearchV1() { return *search_; }
  // The connection's channel, for calls made without a generated stub.
  const std::shared_ptr<grpc::Channel>& Channel() const { return conn_; }
  halden::view::v1::ViewService::Stub& ViewV1() { return *view_; }
  halden::admin::query::v1::QueryAdminService::Stub& QueryAdminV1() { return *query_admin_; }
  halden::admin::search::v1::SearchAdminService::Stub& SearchAdminV1() { return *search_admin_; }

 private:
  RoutingConn(std::shared_ptr<grpc::Channel> conn, std::shared_ptr<CallTracker> calls);

  std::shared_ptr<grpc::Channel> conn_;
  const std::shared_ptr<CallTracker> calls_;  // installed on conn_
  std::unique_ptr<halden::routing::v1::RoutingService::Stub> routing_;
  std::unique_ptr<halden::kv::v1::KvService::Stub> kv_;
  std::unique_ptr<halden::query::v1::QueryService::Stub> query_;
  std::unique_ptr<halden::admin::collection::v1::CollectionAdminService::Stub> collection_;
  std::unique_ptr<halden::admin::bucket::v1::BucketAdminService::Stub> bucket_;
  std::unique_ptr<halden::analytics::v1::AnalyticsService::Stub> analytics_;
  std::unique_ptr<halden::search::v1::SearchService::Stub> search_;
  std::unique_ptr<halden::view::v1::ViewService::Stub> view_;
  std::unique_ptr<halden::admin::query::v1::QueryAdminService::Stub> query_admin_;
  std::unique_ptr<halden::admin::search::v1::SearchAdminService::Stub> search_admin_;
};

// The connections of a client, chosen round robin per call. The list never
// changes; Close cancels what runs on them, and each channel goes once
// neither the pool nor a call holds it any more.
class RoutingConnPool {
 public:
  // REQUIRES: !conns.empty().
  explicit RoutingConnPool(std::vector<std::unique_ptr<RoutingConn>> conns);

  // The next connection: the counter is advanced first, so the first call
  // after the dial gets connection 1 % Size(). Lock-free.
  RoutingConn& Conn();
  uint32_t Size() const { return size_; }
  ConnState State() const;
  // Closes every connection in order; the last failure, of which there are
  // none (see RoutingConn::Close).
  base::Error Close();

  // Calls in flight on all the connections (for tests and diagnostics).
  size_t CallsInFlight() const;

 private:
  const std::vector<std::unique_ptr<RoutingConn>> conns_;
  std::atomic<uint32_t> idx_{0};
  const uint32_t size_;
};

// The gateway address with ":18098" appended when it does not split into
// host and port (a bare host, or an unbracketed IPv6 literal).
std::string GatewayTarget(const std::string& address);

}  // namespace hdcorerpc
