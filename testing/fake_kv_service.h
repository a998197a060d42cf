#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "testing/fake_gateway.h"

// The gateway's key-value service over documents kept in memory: contents,
// flags, CAS, expiry, locks and replica copies, with failures in the rich
// error model (ErrorInfo, ResourceInfo, PreconditionFailure in
// "grpc-status-details-bin"). Scripts of the gateway still come first, so a
// test can put an UNAVAILABLE or a late reply before the service answers.
// No gRPC headers here.
namespace hd_testing {

struct FakeDocument {
  std::string content;
  uint32_t flags = 0;
  uint64_t cas = 0;
  // None: the document never expires.
  std::optional<std::chrono::system_clock::time_point> expiry;
  std::chrono::steady_clock::time_point locked_until{};  // in the past: unlocked
};

class FakeKvService {
 public:
  // Answers every key-value method of `gateway`, which must outlive it.
  explicit FakeKvService(FakeGateway& gateway);

  // Documents are keyed by "bucket/scope/collection/key".
  static std::string Path(const std::string& bucket, const std::string& scope,
                          const std::string& collection, const std::string& key);
  void Put(const std::string& path, FakeDocument doc);
  std::optional<FakeDocument> Find(const std::string& path) const;

  // Read replies carry snappy-compressed contents when the request allows.
  void SetSendCompressed(bool on);
  // Copies a replica read streams after the active one.
  void SetReplicaCount(int n);

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the handlers
};

}  // namespace hd_testing
