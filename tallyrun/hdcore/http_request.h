#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "hdcore/http_body.h"
#include "hdcore/pending_op.h"
#include "hdcore/retry.h"
#include "hdcore/tracing.h"

namespace hdcore {

// A cluster service.
enum class ServiceType : int {
  MemdService = 1,
  MgmtService = 2,
  CapiService = 3,
  DQLService = 4,
  FtsService = 5,
  HdasService = 6,
  EventingService = 7,
  GSIService = 8,
  BackupService = 9,
};

using HTTPTimePoint = std::chrono::steady_clock::time_point;

// A request to one of the cluster's HTTP services.
struct HTTPRequest {
  ServiceType Service = ServiceType::MgmtService;
  std::string Method;
  std::string Endpoint;  // one endpoint address instead of a random one
  std::string Path;      // path and query, appended to the endpoint address
  std::string Username;  // with Password: used instead of the credentials provider
  std::string Password;
  std::string Body;
  std::map<std::string, std::string> Headers;
  std::string ContentType;  // empty: "application/json"
  bool IsIdempotent = false;
  std::string UniqueID;
  HTTPTimePoint Deadline{};  // the zero time: none
  std::shared_ptr<const hdcore::RetryStrategy> RetryStrategy;
  std::string User;  // on whose behalf
  RequestSpanContext TraceContext;
};

struct HTTPResponse {
  std::string Endpoint;
  int StatusCode = 0;
  int64_t ContentLength = -1;
  // Open; the receiver reads and closes it.
  std::shared_ptr<ReadCloser> Body;
};

// The core's own form of a request: what the execution carries, the retry
// orchestration sees and the asynchronous operations return.
class HttpRequest : public RetryRequest, public PendingOp {
 public:
  ServiceType Service = ServiceType::MgmtService;
  std::string Endpoint;
  std::string NodeUUID;
  std::string Method;
  std::string Path;
  std::string Username;
  std::string Password;
  std::map<std::string, std::string> Headers;
  std::string ContentType;
  std::string Body;
  bool IsIdempotent = false;
  std::string UniqueID;
  HTTPTimePoint Deadline{};
  std::shared_ptr<const hdcore::RetryStrategy> RetryStrategy;
  RequestSpanContext RootTraceContext;
  base::Context Context;
  base::CancelFunc CancelFunc;
  std::string User;

  // A deadline the clock cannot pass (a far timeout, saturated) is none.
  bool HasDeadline() const {
    return Deadline != HTTPTimePoint{} && Deadline != HTTPTimePoint::max();
  }

  // RetryRequest.
  bool Idempotent() const override { return IsIdempotent; }
  std::string Identifier() const override { return UniqueID; }
  uint32_t RetryAttempts() const override { return retry_count_.load(); }
  std::vector<RetryReason> RetryReasons() const override;
  void RecordRetryAttempt(const RetryReason& reason) override;
  const hdcore::RetryStrategy* retryStrategy() const override { return RetryStrategy.get(); }

  // PendingOp.
  void Cancel() override {
    if (CancelFunc) CancelFunc();
  }

 private:
  std::atomic<uint32_t> retry_count_{0};
  mutable std::mutex reasons_mu_;  // guards retry_reasons_
  std::vector<RetryReason> retry_reasons_;
};

// A TimeoutError for `req`: what it was retried for, how long since `start`
// and where it went last.
base::Error RequestTimeoutError(const HttpRequest& req, base::Error inner, std::string operation,
                                std::chrono::steady_clock::time_point start,
                                std::string dispatched_to);

}  // namespace hdcore
