#include "hdsdk/ps_op_manager.h"

#include "hdsdk/errors.h"

namespace hdsdk {

PsOpManagerDefault::PsOpManagerDefault(
    std::shared_ptr<const hdsdk::RetryStrategy> default_retry_strategy,
    std::shared_ptr<TracerWrapper> tracer, std::chrono::nanoseconds default_timeout,
    std::string service, std::chrono::steady_clock::time_point created,
    std::shared_ptr<RequestSpan> span, std::string op_name)
    : defaultRetryStrategy_(std::move(default_retry_strategy)),
      tracer_(std::move(tracer)),
      defaultTimeout_(default_timeout),
      service_(std::move(service)),
      createdTime_(created),
      span_(std::move(span)),
      opName_(std::move(op_name)),
      retryStrategy_(defaultRetryStrategy_) {}

void PsOpManagerDefault::SetRetryStrategy(std::shared_ptr<const hdsdk::RetryStrategy> strategy) {
  retryStrategy_ = strategy ? std::move(strategy) : defaultRetryStrategy_;
}

void PsOpManagerDefault::SetContext(std::optional<base::Context> ctx) {
  ctx_ = ctx ? std::move(*ctx) : base::Context::Background();
}

std::shared_ptr<RequestSpan> PsOpManagerDefault::NewSpan(const std::string& name) const {
  return tracer_->CreateSpan(span_, name, service_);
}

void PsOpManagerDefault::Finish() {
  if (!span_) return;
  span_->SetAttribute("db.halden.retries", req_ ? req_->RetryAttempts() : uint32_t{0});
  span_->End();
}

base::Error PsOpManagerDefault::CheckReadyForOp() const {
  if (Timeout().count() == 0) return base::New("op manager had no timeout specified");
  if (!span_) return base::New("op manager had no span specified");
  return base::Error();
}

std::chrono::nanoseconds PsOpManagerDefault::ElapsedTime() const {
  return std::chrono::steady_clock::now() - createdTime_;
}

std::optional<RetryReason> PsOpManagerDefault::RetryReasonFor(const base::Error& err) const {
  if (base::Is(err, ErrServiceNotAvailable)) return ServiceNotAvailableRetryReason;
  return std::nullopt;
}

std::chrono::nanoseconds PsOpManagerDefault::Timeout() const {
  return timeout_.count() > 0 ? timeout_ : defaultTimeout_;
}

std::unique_ptr<PsOpManagerDefault> PsOpManagerProvider::NewManager(
    const std::shared_ptr<RequestSpan>& parent, const std::string& op_name,
    const std::map<std::string, SpanAttributeValue>& attributes) const {
  const auto now = std::chrono::steady_clock::now();
  std::shared_ptr<RequestSpan> span = tracer_->CreateSpan(parent, op_name, service_);
  auto mgr = std::make_unique<PsOpManagerDefault>(defaultRetryStrategy_, tracer_, defaultTimeout_,
                                                  service_, now, span, op_name);
  for (const auto& [key, value] : attributes) span->SetAttribute(key, value);
  return mgr;
}

}  // namespace hdsdk
