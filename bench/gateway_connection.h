#pragma once

// Connects the SDK's "halden2" connection manager to a fake gateway on
// loopback TLS, the way the gRPC benches measure it.

#include <cstdio>
#include <memory>
#include <string>

#include "hdcorerpc/grpc_routing_client.h"
#include "hdsdk/authenticator.h"
#include "hdsdk/ps_connection_manager.h"
#include "hdsdk/threshold_tracer.h"
#include "testing/tls_material.h"

struct GatewayConnection {
  std::shared_ptr<hdsdk::PsConnectionMgr> mgr;
  // The dialled client, so a bench can also call the bare stub over it.
  std::shared_ptr<hdcorerpc::GrpcRoutingClient> routing;
};

// Returns an empty manager (and prints why) when the connection fails.
inline GatewayConnection ConnectToGateway(const std::string& address,
                                          const hd_testing::TLSMaterial& tls,
                                          const hdsdk::TimeoutsConfig& timeouts) {
  GatewayConnection conn;
  auto routing = std::make_shared<std::shared_ptr<hdcorerpc::GrpcRoutingClient>>();
  hdcorerpc::Dialer dialer = [routing](const base::Context& ctx, const std::string& target,
                                       const hdcorerpc::DialOptions& opts)
      -> base::Result<std::shared_ptr<hdcorerpc::RoutingClient>> {
    auto client = hdcorerpc::DialContext(ctx, target, opts);
    if (!client.ok()) return client.error();
    *routing = *client;
    return std::shared_ptr<hdcorerpc::RoutingClient>(*client);
  };
  auto tracer = std::make_shared<hdsdk::TracerWrapper>(hdsdk::ThresholdLoggingTracer::New(nullptr));
  auto mgr = std::make_shared<hdsdk::PsConnectionMgr>(dialer, timeouts, tracer, nullptr,
                                                      hdsdk::NewBestEffortRetryStrategy());
  auto spec = hdconnstr::Parse("halden2://" + address);
  hdsdk::PasswordAuthenticator auth("user", "pa55word");
  hdsdk::SecurityConfig sec;
  auto roots = std::make_shared<hdcore::CertPool>();
  roots->AppendCertsFromPEM(tls.Read("ca.pem"));
  sec.TLSRootCAs = roots;
  if (!spec.ok() || mgr->configure(*spec, auth, sec) || mgr->connect()) {
    std::fprintf(stderr, "connect failed\n");
    return conn;
  }
  conn.mgr = std::move(mgr);
  conn.routing = *routing;
  return conn;
}
