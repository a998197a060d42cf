#include "hdsdk/mgmt_rpc_frame.h"

#include <limits>

#include "hdsdk/error_records.h"

namespace hdsdk {

MgmtRpcOp::MgmtRpcOp(const PsOpManagerProvider& ops, const std::string& name,
                     const std::map<std::string, SpanAttributeValue>& attributes, bool idempotent,
                     const std::shared_ptr<RequestSpan>& parent, const base::Context& ctx,
                     std::shared_ptr<const hdsdk::RetryStrategy> retry,
                     std::chrono::nanoseconds timeout)
    : m_(ops.NewManager(parent, name, attributes)) {
  m_->SetContext(ctx);
  m_->SetIsIdempotent(idempotent);
  m_->SetRetryStrategy(std::move(retry));
  m_->SetTimeout(timeout);
}

base::Error MgmtRpcFailure(base::Error err) {
  GenericError g;
  g.InnerError = std::move(err);
  return base::Make<GenericError>(std::move(g));
}

base::Result<uint32_t> MgmtRpcSeconds(std::chrono::nanoseconds d, const char* what) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (secs > std::numeric_limits<uint32_t>::max()) {
    return MakeInvalidArgumentsError(std::string(what) + " must be at most 4294967295 seconds");
  }
  return static_cast<uint32_t>(secs);
}

}  // namespace hdsdk
