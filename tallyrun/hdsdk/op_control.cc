#include "hdsdk/op_control.h"

#include "hdsdk/logging.h"

namespace hdsdk {

bool ActiveOperations::MarkOpBeginning() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!admitting_) return false;
  ++active_;
  return true;
}

void ActiveOperations::MarkOpCompleted() {
  std::lock_guard<std::mutex> lock(mu_);
  if (--active_ == 0) idle_.notify_all();
}

void ActiveOperations::StopAdmitting() {
  std::lock_guard<std::mutex> lock(mu_);
  admitting_ = false;
}

void ActiveOperations::WaitForActiveOperations() {
  LogExf(LogDebug, 1, "Waiting for any active requests to complete");
  std::unique_lock<std::mutex> lock(mu_);
  admitting_ = false;
  // Only falls from here on.
  idle_.wait(lock, [this] { return active_ == 0; });
}

}  // namespace hdsdk
