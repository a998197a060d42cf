#include "hdcore/pending_op.h"

namespace hdcore {

void MultiPendingOp::AddOp(std::shared_ptr<PendingOp> op) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!cancelled_) {
      ops_.push_back(std::move(op));
      return;
    }
  }
  op->Cancel();
}

void MultiPendingOp::Cancel() {
  std::vector<std::shared_ptr<PendingOp>> ops;
  {
    std::lock_guard<std::mutex> guard(lock_);
    cancelled_ = true;
    ops = ops_;
  }
  for (auto& op : ops) op->Cancel();
}

size_t MultiPendingOp::Len() {
  std::lock_guard<std::mutex> guard(lock_);
  return ops_.size();
}

}  // namespace hdcore
