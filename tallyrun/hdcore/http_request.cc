#include "hdcore/http_request.h"

#include <algorithm>

#include "hdcore/error_records.h"

namespace hdcore {

std::vector<RetryReason> HttpRequest::RetryReasons() const {
  std::lock_guard<std::mutex> lock(reasons_mu_);
  return retry_reasons_;
}

void HttpRequest::RecordRetryAttempt(const RetryReason& reason) {
  retry_count_.fetch_add(1);
  std::lock_guard<std::mutex> lock(reasons_mu_);
  if (std::find(retry_reasons_.begin(), retry_reasons_.end(), reason) == retry_reasons_.end()) {
    retry_reasons_.push_back(reason);
  }
}

base::Error RequestTimeoutError(const HttpRequest& req, base::Error inner, std::string operation,
                                std::chrono::steady_clock::time_point start,
                                std::string dispatched_to) {
  TimeoutError t;
  t.InnerError = std::move(inner);
  t.OperationID = std::move(operation);
  t.Opaque = req.UniqueID;
  t.TimeObserved = std::chrono::steady_clock::now() - start;
  t.RetryReasons = req.RetryReasons();
  t.RetryAttempts = req.RetryAttempts();
  t.LastDispatchedTo = std::move(dispatched_to);
  return base::Error(std::make_shared<const TimeoutError>(std::move(t)));
}

}  // namespace hdcore
