#include "hdcorerpc/call.h"

#include <chrono>

#include "base/text.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"

namespace hdcorerpc {

std::vector<StatusDetail> DecodeStatusDetails(const std::string& serialized) {
  std::vector<StatusDetail> out;
  google::rpc::Status status;
  if (serialized.empty() || !status.ParseFromString(serialized)) return out;
  for (const google::protobuf::Any& any : status.details()) {
    StatusDetail d;
    google::rpc::ErrorInfo info;
    google::rpc::ResourceInfo resource;
    google::rpc::PreconditionFailure precondition;
    if (any.Is<google::rpc::ErrorInfo>() && any.UnpackTo(&info)) {
      d.kind = StatusDetail::Kind::kErrorInfo;
      d.reason = info.reason();
    } else if (any.Is<google::rpc::ResourceInfo>() && any.UnpackTo(&resource)) {
      d.kind = StatusDetail::Kind::kResourceInfo;
      d.resource_type = resource.resource_type();
      d.resource_name = resource.resource_name();
    } else if (any.Is<google::rpc::PreconditionFailure>() && any.UnpackTo(&precondition)) {
      d.kind = StatusDetail::Kind::kPreconditionFailure;
      for (const auto& v : precondition.violations()) d.violation_types.push_back(v.type());
    }
    out.push_back(std::move(d));
  }
  return out;
}

base::Error ToError(const grpc::Status& status) { return ToError(status, CallReach()); }

base::Error ToError(const grpc::Status& status, const CallReach& reach) {
  if (status.ok()) return base::Error();
  StatusError err(static_cast<int>(status.error_code()), status.error_message(),
                  DecodeStatusDetails(status.error_details()));
  err.NeverSent = reach.NeverSent();
  return base::Make<StatusError>(std::move(err));
}

namespace {

bool ValidUTF8(std::string_view s) {
  uint32_t rune = 0;
  for (size_t i = 0; i < s.size();) {
    const int n = base::DecodeUTF8Rune(s, i, &rune);
    if (n == 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

base::Error InvalidUTF8Field(const google::protobuf::Message& msg) {
  using google::protobuf::FieldDescriptor;
  const google::protobuf::Reflection* r = msg.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(msg, &fields);
  for (const FieldDescriptor* f : fields) {
    if (f->is_map()) continue;
    const bool repeated = f->is_repeated();
    const int count = repeated ? r->FieldSize(msg, f) : 1;
    for (int i = 0; i < count; ++i) {
      if (f->type() == FieldDescriptor::TYPE_STRING) {
        std::string scratch;
        const std::string& text = repeated ? r->GetRepeatedStringReference(msg, f, i, &scratch)
                                           : r->GetStringReference(msg, f, &scratch);
        if (!ValidUTF8(text)) return base::New(f->full_name() + " is not valid UTF-8");
      } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        const google::protobuf::Message& inner =
            repeated ? r->GetRepeatedMessage(msg, f, i) : r->GetMessage(msg, f);
        if (base::Error err = InvalidUTF8Field(inner)) return err;
      }
    }
  }
  return base::Error();
}

base::Error InvalidUTF8MapEntry(const google::protobuf::Descriptor& type, const char* name,
                                std::string_view key, const google::protobuf::Message* value) {
  const google::protobuf::FieldDescriptor* f = type.FindFieldByName(name);
  if (f == nullptr || !f->is_map()) return base::New(std::string(name) + " is no map field");
  if (!ValidUTF8(key)) {
    return base::New(f->message_type()->map_key()->full_name() + " is not valid UTF-8");
  }
  return value != nullptr ? InvalidUTF8Field(*value) : base::Error();
}

base::Error EndedError(const base::Context& ctx) {
  base::Error ended = ctx.Err();
  const auto remaining = ctx.Remaining();
  if (!ended && remaining && *remaining <= std::chrono::steady_clock::duration::zero()) {
    ended = base::kDeadlineExceeded;
  }
  if (!ended) return base::Error();
  const StatusCode code =
      ended == base::kDeadlineExceeded ? StatusCode::kDeadlineExceeded : StatusCode::kCancelled;
  StatusError err(static_cast<int>(code), ended.Message());
  err.NeverSent = true;
  return base::Make<StatusError>(std::move(err));
}

CallBinding::CallBinding(const base::Context& ctx, grpc::ClientContext* call)
    : ctx_(ctx), canceller_(std::make_shared<Canceller>()) {
  if (const auto remaining = ctx.Remaining()) {
    call->set_deadline(std::chrono::system_clock::now() +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(*remaining));
  }
  canceller_->call = call;
  // The context may end on another thread at any moment; the destructor
  // forgets the call under the lock before the call goes away.
  handle_ = ctx.OnDone([canceller = canceller_, ctx] {
    if (ctx.Err() == base::kDeadlineExceeded) return;
    std::lock_guard<std::mutex> lock(canceller->mu);
    if (canceller->call != nullptr) canceller->call->TryCancel();
  });
}

CallBinding::~CallBinding() {
  ctx_.RemoveOnDone(handle_);
  std::lock_guard<std::mutex> lock(canceller_->mu);
  canceller_->call = nullptr;
}

}  // namespace hdcorerpc
