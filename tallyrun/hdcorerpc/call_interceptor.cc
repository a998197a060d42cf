#include "hdcorerpc/call_interceptor.h"

#include <grpcpp/grpcpp.h>

#include <chrono>

#include "base/crypto/base64.h"

namespace hdcorerpc {

namespace {

using grpc::experimental::InterceptionHookPoints;

class CallInterceptor : public grpc::experimental::Interceptor {
 public:
  CallInterceptor(const CallInterceptorSettings* settings, std::string method)
      : settings_(settings), method_(std::move(method)) {}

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
        span_ = settings_->tracer->StartClientSpan(method_);
        if (span_) {
          md->emplace("traceparent", "00-" + span_->TraceId() + "-" + span_->SpanId() + "-" +
                                         (span_->Sampled() ? "01" : "00"));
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

std::string BasicAuthorization(const std::string& username, const std::string& password) {
  if (username.empty() || password.empty()) return "";
  return "Basic " + base::Base64Encode(username + ":" + password);
}

std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> NewCallInterceptorFactory(
    CallInterceptorSettings settings) {
  return std::make_unique<CallInterceptorFactory>(std::move(settings));
}

}  // namespace hdcorerpc
