#pragma once

#include <chrono>
#include <string>

#include "hdsdk/cluster.h"
#include "testing/fake_cluster.h"

// What the SDK benches connect with: the fake cluster's bucket user over
// PLAIN, no telemetry, a 10 s key-value timeout.
inline hdsdk::ClusterOptions FakeClusterBenchOptions() {
  hdsdk::ClusterOptions opts;
  opts.Username = "user";
  opts.Password = "pa55word";
  opts.SecurityConfig.AllowedSaslMechanisms = {"PLAIN"};
  opts.AppTelemetryConfig.Disabled = true;
  opts.TimeoutsConfig.KVTimeout = std::chrono::seconds(10);
  return opts;
}

// The connection string of the fake's first key-value node.
inline std::string FakeClusterBenchAddress(const hd_testing::FakeCluster& fake) {
  return "halden://127.0.0.1:" + std::to_string(fake.kv_ports()[0]);
}
