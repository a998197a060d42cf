#pragma once

// Runs gRPC client calls under a base::Context. This header brings in the
// gRPC headers: include it only from .cc files.

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/sync_stream.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "hdcore/errors.h"
#include "hdcorerpc/call_tracker.h"
#include "hdcorerpc/status_error.h"

namespace hdcorerpc {

// Adjusts one call before it is sent (metadata, compression, ...).
using CallOption = std::function<void(grpc::ClientContext&)>;

// A StatusError for a failed status, its details decoded from
// "grpc-status-details-bin"; none for OK.
base::Error ToError(const grpc::Status& status);
// The same, NeverSent when `reach` says the call was never written.
base::Error ToError(const grpc::Status& status, const CallReach& reach);

// The details of a serialized google.rpc.Status; none when it does not parse.
std::vector<StatusDetail> DecodeStatusDetails(const std::string& serialized);

// The status a call on an already ended `ctx` would end with, NeverSent
// since no call is made; none while it runs.
base::Error EndedError(const base::Context& ctx);

// The first text field of `msg` (nested messages included) that is not
// valid UTF-8, as the error "<field> is not valid UTF-8"; none when every
// one is. Such a text cannot be carried: the receiving side refuses the
// message it stands in. Map fields are left to InvalidUTF8MapEntry, called
// where a map is filled: reflection reads a map only by rebuilding its
// entries.
base::Error InvalidUTF8Field(const google::protobuf::Message& msg);

// As InvalidUTF8Field, for one entry of the map field `name` of `type`:
// its key, and its value when that is a message (`value`, may be null).
base::Error InvalidUTF8MapEntry(const google::protobuf::Descriptor& type, const char* name,
                                std::string_view key, const google::protobuf::Message* value);

// Ties one call's ClientContext to a base::Context: the context's deadline
// becomes the call's, and cancelling the context cancels the call. A passed
// deadline is left to gRPC to report. `call` must outlive the binding.
class CallBinding {
 public:
  CallBinding(const base::Context& ctx, grpc::ClientContext* call);
  ~CallBinding();
  CallBinding(const CallBinding&) = delete;
  CallBinding& operator=(const CallBinding&) = delete;

 private:
  struct Canceller {
    std::mutex mu;
    grpc::ClientContext* call = nullptr;  // guarded by mu; null once the binding ends
  };
  base::Context ctx_;
  std::shared_ptr<Canceller> canceller_;
  uint64_t handle_ = 0;
};

// One unary call: `call(ClientContext*, Reply*)` returns its grpc::Status.
// On failure no reply is returned.
template <typename Reply, typename Call>
base::Result<Reply> InvokeUnary(const base::Context& ctx, const std::vector<CallOption>& options,
                                Call call) {
  if (base::Error ended = EndedError(ctx)) return ended;
  grpc::ClientContext call_ctx;
  for (const CallOption& option : options) option(call_ctx);
  Reply reply;
  grpc::Status status;
  CallReach reach;
  {
    CallBinding binding(ctx, &call_ctx);
    CallReachScope scope(&reach);
    status = call(&call_ctx, &reply);
  }
  if (base::Error err = ToError(status, reach)) return err;
  return reply;
}

// A server-stream reader that receives raw bytes and parses each message
// itself, so that a message that does not parse is told apart from the end
// of the stream: the call is then cancelled at once, and the failure is
// kept for DecodeError. gRPC's own reader reports both as the end and then
// waits in Finish for a peer that may hold the stream open.
template <typename R>
class DecodeCheckedReader final : public grpc::ClientReaderInterface<R> {
 public:
  DecodeCheckedReader(const std::shared_ptr<grpc::Channel>& channel, const char* method,
                      grpc::ClientContext* ctx, const google::protobuf::Message& req)
      : ctx_(ctx),
        raw_(grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(
            channel.get(),
            grpc::internal::RpcMethod(method, grpc::internal::RpcMethod::SERVER_STREAMING, channel),
            ctx, req)) {}

  bool Read(R* msg) override {
    if (decode_error_) return false;
    grpc::ByteBuffer buf;
    if (!raw_->Read(&buf)) return false;
    ++messages_;
    grpc::Status parsed = grpc::SerializationTraits<R>::Deserialize(&buf, msg);
    if (parsed.ok()) return true;
    decode_error_ = base::Wrap(hdcore::ErrDecodingFailure,
                               "failed to decode " + msg->GetDescriptor()->full_name() +
                                   " message " + std::to_string(messages_) + " of the stream");
    ctx_->TryCancel();
    return false;
  }
  grpc::Status Finish() override { return raw_->Finish(); }
  bool NextMessageSize(uint32_t* sz) override { return raw_->NextMessageSize(sz); }
  void WaitForInitialMetadata() override { raw_->WaitForInitialMetadata(); }

  // Why the stream ended early; none when it was not a message that failed.
  const base::Error& DecodeError() const { return decode_error_; }

 private:
  grpc::ClientContext* ctx_;
  std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> raw_;
  base::Error decode_error_;
  size_t messages_ = 0;
};

// The receiving side of a server-streaming call. Owns the call; used by one
// thread at a time.
template <typename Response>
class ServerStream {
 public:
  // `open(ClientContext*)` starts the call and returns its reader.
  template <typename Open>
  ServerStream(const base::Context& ctx, Open open)
      : binding_(ctx, &call_ctx_), reader_(Start(open)) {}
  ~ServerStream() {
    if (!finished_) {
      call_ctx_.TryCancel();
      (void)reader_->Finish();
    }
  }

  // The next message; the end of the stream is an error as well: the call's
  // failure, or a StatusError OK with the message "EOF" after a clean end.
  base::Result<Response> Recv() {
    Response msg;
    if (base::Error err = Recv(&msg)) return err;
    return msg;
  }

  // The next message into *msg, whose storage a reader of many messages can
  // keep using instead of allocating each anew. On an error (the end as
  // above) *msg holds nothing of use.
  base::Error Recv(Response* msg) {
    if (finished_) return base::Make<StatusError>(static_cast<int>(StatusCode::kOk), "EOF");
    if (reader_->Read(msg)) return base::Error();
    finished_ = true;
    grpc::Status status = reader_->Finish();
    if (const auto* checked = dynamic_cast<DecodeCheckedReader<Response>*>(reader_.get())) {
      if (checked->DecodeError()) return checked->DecodeError();
    }
    if (base::Error err = ToError(status, reach_)) return err;
    return base::Make<StatusError>(static_cast<int>(StatusCode::kOk), "EOF");
  }

 private:
  template <typename Open>
  std::unique_ptr<grpc::ClientReaderInterface<Response>> Start(Open& open) {
    CallReachScope scope(&reach_);
    return std::unique_ptr<grpc::ClientReaderInterface<Response>>(open(&call_ctx_));
  }

  CallReach reach_;  // before the call, which fills it
  grpc::ClientContext call_ctx_;
  CallBinding binding_;
  std::unique_ptr<grpc::ClientReaderInterface<Response>> reader_;
  bool finished_ = false;
};

}  // namespace hdcorerpc
