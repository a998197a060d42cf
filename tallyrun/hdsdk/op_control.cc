#include "hdsdk/op_control.h"

#include "hdsdk/logging.h"

namespace hdsdk {

void ActiveOperations::MarkOpBeginning() {
  std::lock_guard<std::mutex> lock(mu_);
  ++active_;
}

void ActiveOperations::MarkOpCompleted() {
  std::lock_guard<std::mutex> lock(mu_);
  if (--active_ == 0) idle_.notify_all();
}

void ActiveOperations::WaitForActiveOperations() {
  LogExf(LogDebug, 1, "Waiting for any active requests to complete");
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [this] { return active_ == 0; });
}

}  // namespace hdsdk
