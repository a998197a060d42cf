#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/child_process.h"  // FreeLoopbackPort, used with the gateway

// A stand-in for the cluster's gRPC gateway: an in-process gRPC server on
// 127.0.0.1 that answers every method of every service with raw bytes. It
// records each call and plays scripted replies. No gRPC headers here.
namespace hd_testing {

class TLSMaterial;

struct GatewayCall {
  std::string method;  // "/package.Service/Method"
  std::multimap<std::string, std::string> metadata;
  std::string peer;  // as gRPC names it: "ipv4:127.0.0.1:40312"
  int peer_port = 0;
  // Time left until the call's deadline when it arrived; negative: none.
  std::chrono::milliseconds deadline_left{-1};
  std::string request;  // the request's bytes
};

struct GatewayReply {
  std::vector<std::string> messages;  // the responses' bytes, in order
  int code = 0;                       // gRPC status code
  std::string message;
  // A serialized google.rpc.Status sent as "grpc-status-details-bin".
  std::string details;
  // Keep the stream open after the messages until the client goes away.
  bool hold = false;
  // Wait this long before answering (a late reply).
  std::chrono::milliseconds delay{0};
  // Wait this long before each message after the first (a slow stream).
  std::chrono::milliseconds gap{0};
  // When set, asked every few milliseconds on the polling thread until it
  // fills `out` and returns true; `out` is then the reply (one the test
  // releases). A call that ends first is not asked again.
  std::function<bool(GatewayReply* out)> pending;
  // When set, runs on the polling thread in place of answering, once the
  // reply has been made: nothing of it is written, and the call is held
  // until the client goes.
  std::function<void()> withheld;
};

// Answers a call from its request; runs on the gateway's polling thread,
// which serves no other call meanwhile.
using GatewayHandler = std::function<GatewayReply(const GatewayCall& call)>;

class FakeGateway {
 public:
  // TLS with the material's "server.pem" and "server.key" (or those of
  // another `server` name); plain when `tls` is null. `port` 0 takes a free
  // one.
  explicit FakeGateway(const TLSMaterial* tls, int port = 0, const std::string& server = "server");
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  bool ok() const { return port_ != 0; }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Replies for the next calls of `method`, in order; once they are used up,
  // the method's handler, then its default, and without either a single
  // empty message and OK.
  void Script(const std::string& method, GatewayReply reply);
  void SetHandler(const std::string& method, GatewayHandler handler);
  void SetDefault(const std::string& method, GatewayReply reply);
  // The next call of `method` is served as any other (a handler applies its
  // request), but `cue` runs instead of its reply: a reply lost on the way,
  // when `cue` drops the connection.
  void WithholdNext(const std::string& method, std::function<void()> cue);

  std::vector<GatewayCall> Calls() const;
  std::vector<GatewayCall> Calls(const std::string& method) const;
  // Calls of `method` the client cancelled (or that passed their deadline)
  // before they were answered in full.
  size_t Cancelled(const std::string& method) const;
  // Waits until `n` calls of `method` have arrived.
  bool WaitForCalls(const std::string& method, size_t n, std::chrono::milliseconds timeout) const;
  // Waits until `n` calls of `method` have been cancelled.
  bool WaitForCancelled(const std::string& method, size_t n,
                        std::chrono::milliseconds timeout) const;

  // Stops serving; the destructor does it too.
  void Shutdown();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace hd_testing
