#pragma once

// One unary gRPC call through the retry frame of ps_wrappers.h. Brings in the
// gRPC headers: include it only from the providers' .cc files.

#include <memory>

#include "base/context.h"
#include "base/result.h"
#include "hdcorerpc/call.h"
#include "hdsdk/error_records.h"
#include "hdsdk/ps_op_manager.h"
#include "hdsdk/ps_wrappers.h"

namespace hdsdk {

template <typename Stub, typename Req, typename Resp>
using PsUnaryMethod = grpc::Status (Stub::*)(grpc::ClientContext*, const Req&, Resp*);

// `method` of `stub` as a retryable attempt.
template <typename Stub, typename Req, typename Resp>
PsCallFn<Req, Resp> PsUnaryAttempt(Stub* stub, PsUnaryMethod<Stub, Req, Resp> method) {
  return [stub, method](const base::Context& ctx, const Req& r) {
    return hdcorerpc::InvokeUnary<Resp>(
        ctx, {}, [&](grpc::ClientContext* cc, Resp* out) { return (stub->*method)(cc, r, out); });
  };
}

// Refuses a request holding text that is not valid UTF-8, which the gateway
// cannot read: invalid arguments, and nothing is sent.
inline base::Error RefuseUnsendableText(const google::protobuf::Message& req) {
  base::Error bad = hdcorerpc::InvalidUTF8Field(req);
  return bad ? MakeInvalidArgumentsError(bad.Message()) : base::Error();
}

// Under the manager's context and timeout.
template <typename Stub, typename Req, typename Resp>
base::Result<Resp> PsUnaryCall(PsOpManager& m, Stub* stub, const Req& req,
                               PsUnaryMethod<Stub, Req, Resp> method) {
  if (base::Error err = RefuseUnsendableText(req)) return err;
  return WrapPSOp<Req, Resp>(m, req, PsUnaryAttempt(stub, method));
}

// Under `ctx`, with the retry record below `span`.
template <typename Stub, typename Req, typename Resp>
base::Result<Resp> PsUnaryCallCtx(const base::Context& ctx, PsOpManager& m,
                                  std::shared_ptr<RequestSpan> span, Stub* stub, const Req& req,
                                  PsUnaryMethod<Stub, Req, Resp> method) {
  if (base::Error err = RefuseUnsendableText(req)) return err;
  return WrapPSOpCtxWithPeek<Req, Resp>(ctx, m, req, std::move(span), PsUnaryAttempt(stub, method),
                                        nullptr);
}

}  // namespace hdsdk
