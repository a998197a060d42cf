#include "hdcorerpc/routing_pool.h"

#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include "base/url.h"
#include "hdcorerpc/call_interceptor.h"

namespace hdcorerpc {

namespace {

base::Result<std::shared_ptr<grpc::ChannelCredentials>> TransportCredentials(
    const ConnDialSettings& settings) {
  if (settings.ClientCertificate) {
    std::string roots;
    for (const std::string& pem : settings.ClientCertificate->pems) roots += pem + "\n";
    // gRPC reads empty roots as the system's: an empty pool must not widen
    // what is trusted.
    if (roots.empty() && !settings.ClientCertificate->system) {
      return base::New("gateway certificate pool holds no certificates");
    }
    grpc::SslCredentialsOptions opts;
    opts.pem_root_certs = roots;
    return grpc::SslCredentials(opts);
  }
  if (settings.InsecureSkipVerify) {
    grpc::experimental::TlsChannelCredentialsOptions opts;
    opts.set_verify_server_certs(false);
    opts.set_check_call_host(false);
    opts.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
    auto creds = grpc::experimental::TlsCredentials(opts);
    if (!creds) return base::New("cannot make TLS credentials without verification");
    return creds;
  }
  if (settings.PlainText) return grpc::InsecureChannelCredentials();
  // No certificate pool still means TLS: a plain channel would carry the
  // password in clear.
  return grpc::SslCredentials(grpc::SslCredentialsOptions());
}

}  // namespace

base::Result<std::unique_ptr<RoutingConn>> RoutingConn::Dial(const std::string& address,
                                                             const ConnDialSettings& settings) {
  auto creds = TransportCredentials(settings);
  if (!creds.ok()) return base::Wrap(creds.error(), "dial " + address);
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxRecvMessageBytes);
  // Every connection of the pool is a link of its own, not a shared
  // subchannel of the process.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> interceptors;
  // Credentials travel as per-call metadata: gRPC refuses call credentials
  // on plain connections, and those are an explicit choice here.
  interceptors.push_back(NewCallInterceptorFactory(
      {BasicAuthorization(settings.Username, settings.Password), settings.Tracer, settings.Meter}));
  // Every call on the channel, however it is made, is known to Close.
  auto calls = std::make_shared<CallTracker>(address);
  interceptors.push_back(calls->NewInterceptorFactory());
  auto channel = grpc::experimental::CreateCustomChannelWithInterceptors(address, *creds, args,
                                                                         std::move(interceptors));
  if (!channel) return base::New("dial " + address + ": cannot create channel");
  // Connect in the background now rather than at the first call.
  channel->GetState(/*try_to_connect=*/true);
  return std::unique_ptr<RoutingConn>(new RoutingConn(std::move(channel), std::move(calls)));
}

RoutingConn::RoutingConn(std::shared_ptr<grpc::Channel> conn, std::shared_ptr<CallTracker> calls)
    : conn_(std::move(conn)),
      calls_(std::move(calls)),
      routing_(halden::routing::v1::RoutingService::NewStub(conn_)),
      kv_(halden::kv::v1::KvService::NewStub(conn_)),
      query_(halden::query::v1::QueryService::NewStub(conn_)),
      collection_(halden::admin::collection::v1::CollectionAdminService::NewStub(conn_)),
      bucket_(halden::admin::bucket::v1::BucketAdminService::NewStub(conn_)),
      analytics_(halden::analytics::v1::AnalyticsService::NewStub(conn_)),
      search_(halden::search::v1::SearchService::NewStub(conn_)),
      view_(halden::view::v1::ViewService::NewStub(conn_)),
      query_admin_(halden::admin::query::v1::QueryAdminService::NewStub(conn_)),
      search_admin_(halden::admin::search::v1::SearchAdminService::NewStub(conn_)) {}

ConnState RoutingConn::State() const {
  return conn_->GetState(/*try_to_connect=*/false) == GRPC_CHANNEL_READY ? ConnState::kAllUp
                                                                         : ConnState::kNoneUp;
}

base::Error RoutingConn::Close() {
  calls_->CancelAll();
  return base::Error();
}

base::Error RoutingConnPool::Close() {
  base::Error last;
  for (const auto& conn : conns_) {
    if (base::Error err = conn->Close()) last = err;
  }
  return last;
}

RoutingConnPool::RoutingConnPool(std::vector<std::unique_ptr<RoutingConn>> conns)
    : conns_(std::move(conns)), size_(static_cast<uint32_t>(conns_.size())) {}

RoutingConn& RoutingConnPool::Conn() {
  const uint32_t n = idx_.fetch_add(1, std::memory_order_relaxed) + 1;
  return *conns_[n % size_];
}

size_t RoutingConnPool::CallsInFlight() const {
  size_t n = 0;
  for (const auto& conn : conns_) n += conn->CallsInFlight();
  return n;
}

ConnState RoutingConnPool::State() const {
  uint32_t up = 0;
  for (const auto& conn : conns_) {
    if (conn->State() == ConnState::kAllUp) up++;
  }
  if (up == 0) return ConnState::kNoneUp;
  return up == size_ ? ConnState::kAllUp : ConnState::kSomeUp;
}

std::string GatewayTarget(const std::string& address) {
  if (base::SplitHostPort(address).ok()) return address;
  return address + ":18098";
}

}  // namespace hdcorerpc
