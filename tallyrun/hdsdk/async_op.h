#pragma once

#include <memory>

#include "base/channel.h"
#include "base/context.h"
#include "base/result.h"
#include "hdcore/pending_op.h"

namespace hdsdk {

// Blocks a caller on one asynchronous core operation. The operation's
// callback stores its outcome, then calls Signal once; the one-slot queue
// lets it finish even when nobody waits any more.
class AsyncOpManager {
 public:
  // An ended `ctx` cancels the operation (the default never ends).
  explicit AsyncOpManager(base::Context ctx = base::Context::Background())
      : ctx_(std::move(ctx)), signal_(std::make_shared<base::Channel<bool>>(1)) {}

  // For the callback: after its outcome is stored.
  void Signal() const { signal_->TrySend(true); }
  // A callback that may run after the waiter is gone holds this.
  std::shared_ptr<base::Channel<bool>> signal() const { return signal_; }

  // A dispatch error comes back at once. Otherwise waits for the callback;
  // when the context ends first, cancels the operation and still waits, so
  // no callback runs after this returns. Never makes an error of its own.
  base::Error Wait(const base::Result<std::shared_ptr<hdcore::PendingOp>>& op) const;

 private:
  base::Context ctx_;
  std::shared_ptr<base::Channel<bool>> signal_;
};

}  // namespace hdsdk
