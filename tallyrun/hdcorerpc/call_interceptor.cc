#include "hdcorerpc/call_interceptor.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <utility>

#include "base/crypto/base64.h"

namespace hdcorerpc {

namespace {

using grpc::experimental::InterceptionHookPoints;

thread_local std::shared_ptr<CallSpan> current_call_span;

bool IsLowerHexId(const std::string& id, size_t len) {
  if (id.size() != len) return false;
  bool nonzero = false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    nonzero = nonzero || c != '0';
  }
  return nonzero;
}

// The W3C "traceparent" of `span`; empty when its ids are not valid ones,
// which a receiver would drop anyway.
std::string TraceParent(const CallSpan& span) {
  const std::string trace_id = span.TraceId();
  const std::string span_id = span.SpanId();
  if (!IsLowerHexId(trace_id, 32) || !IsLowerHexId(span_id, 16)) return "";
  return "00-" + trace_id + "-" + span_id + "-" + (span.Sampled() ? "01" : "00");
}

class CallInterceptor : public grpc::experimental::Interceptor {
 public:
  // Made on the thread that starts the call, so the caller's current span is
  // the one seen here.
  CallInterceptor(const CallInterceptorSettings* settings, std::string method)
      : settings_(settings), method_(std::move(method)), parent_(CurrentCallSpan()) {}

  ~CallInterceptor() override {
    // A call abandoned before its status arrived still ends its span.
    if (span_) span_->End(static_cast<int>(grpc::StatusCode::CANCELLED));
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      auto* md = methods->GetSendInitialMetadata();
      if (!settings_->authorization.empty()) {
        md->emplace("authorization", settings_->authorization);
      }
      if (settings_->tracer) {
        CurrentCallSpanScope scope(parent_);
        span_ = settings_->tracer->StartClientSpan(method_);
      }
      // The trace context goes with every call: the call's own span, or
      // without a tracer the caller's span, which the call continues.
      const CallSpan* context = span_ ? span_.get() : parent_.get();
      if (context != nullptr) {
        if (std::string traceparent = TraceParent(*context); !traceparent.empty()) {
          md->emplace("traceparent", std::move(traceparent));
        }
      }
      start_ = std::chrono::steady_clock::now();
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_STATUS)) {
      const int code = static_cast<int>(methods->GetRecvStatus()->error_code());
      if (settings_->meter) {
        settings_->meter->RecordCallDuration(method_, code,
                                             std::chrono::steady_clock::now() - start_);
      }
      if (span_) {
        span_->End(code);
        span_.reset();
      }
    }
    methods->Proceed();
  }

 private:
  const CallInterceptorSettings* settings_;  // owned by the factory, which outlives its calls
  const std::string method_;
  const std::shared_ptr<CallSpan> parent_;  // may be null
  std::unique_ptr<CallSpan> span_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

class CallInterceptorFactory : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit CallInterceptorFactory(CallInterceptorSettings settings)
      : settings_(std::move(settings)) {}

  grpc::experimental::Interceptor* CreateClientInterceptor(
      grpc::experimental::ClientRpcInfo* info) override {
    return new CallInterceptor(&settings_, info->method() != nullptr ? info->method() : "");
  }

 private:
  const CallInterceptorSettings settings_;
};

}  // namespace

CurrentCallSpanScope::CurrentCallSpanScope(std::shared_ptr<CallSpan> span)
    : previous_(std::exchange(current_call_span, std::move(span))) {}

CurrentCallSpanScope::~CurrentCallSpanScope() { current_call_span = std::move(previous_); }

std::shared_ptr<CallSpan> CurrentCallSpan() { return current_call_span; }

std::string BasicAuthorization(const std::string& username, const std::string& password) {
  if (username.empty() || password.empty()) return "";
  return "Basic " + base::Base64Encode(username + ":" + password);
}

std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> NewCallInterceptorFactory(
    CallInterceptorSettings settings) {
  return std::make_unique<CallInterceptorFactory>(std::move(settings));
}

}  // namespace hdcorerpc
