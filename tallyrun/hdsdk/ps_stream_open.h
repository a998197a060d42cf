#pragma once

// Opening a server-streaming call of the query and search services and
// receiving its first message. Brings in the gRPC headers: include it only
// from the providers' .cc files.

#include <memory>

#include "base/result.h"
#include "hdcorerpc/call.h"
#include "hdsdk/ps_op_manager.h"
#include "hdsdk/ps_stream_call.h"
#include "hdsdk/ps_unary_call.h"
#include "hdsdk/ps_wrappers.h"

namespace hdsdk {

// Finishes the manager on the way out unless released to a reader.
class FinishUnlessReleased {
 public:
  explicit FinishUnlessReleased(PsOpManagerDefault* m) : m_(m) {}
  ~FinishUnlessReleased() {
    if (m_ != nullptr) m_->Finish();
  }
  FinishUnlessReleased(const FinishUnlessReleased&) = delete;
  FinishUnlessReleased& operator=(const FinishUnlessReleased&) = delete;
  void Release() { m_ = nullptr; }

 private:
  PsOpManagerDefault* m_;
};

template <typename Resp>
struct OpenedStream {
  std::shared_ptr<hdcorerpc::ServerStream<Resp>> stream;
  Resp first;
};

// Opens the call under `watch` with the wrapper's retries, the first message
// received as part of each attempt: a stream that ends before it, even
// cleanly, is a failed attempt. `open(ClientContext*, const Req&)` starts the
// call and returns its reader. On failure the call is cancelled and the
// wrapper's error returned.
template <typename Req, typename Resp, typename Open>
base::Result<OpenedStream<Resp>> OpenStream(PsCallWatch& watch, PsOpManagerDefault& m,
                                            const Req& req, Open open) {
  using Stream = hdcorerpc::ServerStream<Resp>;
  if (base::Error err = RefuseUnsendableText(req)) {
    watch.Returned();
    watch.CancelCall()();
    return err;
  }
  Resp first;
  const PsCallFn<Req, std::shared_ptr<Stream>> call =
      [&open](const base::Context& call_ctx,
              const Req& r) -> base::Result<std::shared_ptr<Stream>> {
    if (base::Error ended = hdcorerpc::EndedError(call_ctx)) return ended;
    return std::make_shared<Stream>(call_ctx, [&](grpc::ClientContext* cc) { return open(cc, r); });
  };
  const PsPeekFn<std::shared_ptr<Stream>> peek = [&first](std::shared_ptr<Stream>& s) {
    return s->Recv(&first);
  };
  auto stream = WrapPSOpCtxWithPeekUnbounded<Req, std::shared_ptr<Stream>>(
      watch.CallContext(), m, req, m.TraceSpan(), call, peek);
  watch.Returned();
  if (!stream.ok()) {
    watch.CancelCall()();
    return stream.error();
  }
  return OpenedStream<Resp>{std::move(*stream), std::move(first)};
}

}  // namespace hdsdk
