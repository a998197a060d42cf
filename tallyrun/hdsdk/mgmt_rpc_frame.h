#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "hdsdk/ps_op_manager.h"

// What the management providers over the gateway share. No gRPC headers.
namespace hdsdk {

// The manager of one management operation: its span is named `name`, below
// the options' parent span and carrying `attributes`; context, retry
// strategy and timeout come from the options, the idempotence from the
// operation. The span ends (Finish) when the frame goes. Belongs to the
// operation's thread.
class MgmtRpcOp {
 public:
  MgmtRpcOp(const PsOpManagerProvider& ops, const std::string& name,
            const std::map<std::string, SpanAttributeValue>& attributes, bool idempotent,
            const std::shared_ptr<RequestSpan>& parent, const base::Context& ctx,
            std::shared_ptr<const hdsdk::RetryStrategy> retry, std::chrono::nanoseconds timeout);
  // `opts` has ParentSpan, Context, RetryStrategy and Timeout.
  template <typename Options>
  MgmtRpcOp(const PsOpManagerProvider& ops, const std::string& name,
            const std::map<std::string, SpanAttributeValue>& attributes, bool idempotent,
            const Options& opts)
      : MgmtRpcOp(ops, name, attributes, idempotent, opts.ParentSpan, opts.Context,
                  opts.RetryStrategy, opts.Timeout) {}
  ~MgmtRpcOp() { m_->Finish(); }
  MgmtRpcOp(const MgmtRpcOp&) = delete;
  MgmtRpcOp& operator=(const MgmtRpcOp&) = delete;

  PsOpManagerDefault& operator*() const { return *m_; }
  PsOpManagerDefault* operator->() const { return m_.get(); }

 private:
  std::unique_ptr<PsOpManagerDefault> m_;
};

// A request that could not be built or a response that could not be read,
// as the operation's error: a GenericError around `err` with no context.
base::Error MgmtRpcFailure(base::Error err);

// Whole seconds (the fraction dropped) of a duration above zero for a
// 32-bit seconds field, or the invalid-arguments error "<what> must be at
// most 4294967295 seconds": a longer duration is refused, not cut.
base::Result<uint32_t> MgmtRpcSeconds(std::chrono::nanoseconds d, const char* what);

}  // namespace hdsdk
