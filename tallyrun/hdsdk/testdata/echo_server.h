#pragma once

// An in-process gRPC server of the echo service for tests, on a free
// loopback port. It fails the next calls with scripted statuses, then
// echoes. Include from test .cc files only: it brings in the gRPC headers.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "hdsdk/testdata/echo.grpc.pb.h"

namespace hdsdk::testing {

class EchoServer {
 public:
  EchoServer();
  ~EchoServer();

  // Each call (unary or stream) takes the next status; an empty script
  // answers OK.
  void FailNext(grpc::StatusCode code, const std::string& message = "scripted");
  // Every call waits this long before answering (or until cancelled).
  void SetDelay(std::chrono::milliseconds delay);
  int calls() const;
  const std::string& address() const { return address_; }
  std::shared_ptr<grpc::Channel> Channel() const;

 private:
  class Service;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::string address_;
};

}  // namespace hdsdk::testing
