#include "hdcore/http_request.h"

#include <algorithm>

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

}  // namespace hdcore
