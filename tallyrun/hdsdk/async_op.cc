#include "hdsdk/async_op.h"

namespace hdsdk {

base::Error AsyncOpManager::Wait(const base::Result<std::shared_ptr<hdcore::PendingOp>>& op) const {
  if (!op.ok()) return op.error();
  if (signal_->Recv(ctx_)) return base::Error();
  // The context ended first: the core still answers exactly once.
  if (*op) (*op)->Cancel();
  signal_->Recv();
  return base::Error();
}

}  // namespace hdsdk
