#include "hdsdk/kv_op_manager_rpc.h"

#include "base/text.h"
#include "hdcore/ids.h"
#include "hdsdk/bucket.h"
#include "hdsdk/cluster.h"
#include "hdsdk/collection.h"
#include "hdsdk/error_records.h"
#include "hdsdk/errors.h"
#include "hdsdk/kv_op_manager.h"
#include "hdsdk/logging.h"
#include "hdsdk/retry.h"
#include "hdsdk/tracer_adapters.h"

namespace hdsdk {

namespace {

constexpr Duration kMinDurableTimeout = std::chrono::milliseconds(1500);

// The gateway's DurabilityLevel values.
constexpr int kRpcMajorityAndPersistToActive = 1;
constexpr int kRpcPersistToMajority = 2;

}  // namespace

KvOpManagerRpc::KvOpManagerRpc(const Collection& collection, std::string operation_name,
                               const std::shared_ptr<RequestSpan>& parent_span,
                               std::shared_ptr<TracerWrapper> tracer)
    : parent_(collection),
      tracer_(std::move(tracer)),
      span_(collection.startKvOpTrace(operation_name, parent_span, *tracer_, false)),
      operationID_(hdcore::RandomUUIDString().substr(0, 6)),
      operationName_(std::move(operation_name)),
      createdTime_(std::chrono::steady_clock::now()) {}

void KvOpManagerRpc::SetTranscoder(std::shared_ptr<const hdsdk::Transcoder> transcoder) {
  transcoder_ = transcoder ? std::move(transcoder) : parent_.transcoder();
}

void KvOpManagerRpc::SetRetryStrategy(std::shared_ptr<const hdsdk::RetryStrategy> strategy) {
  if (strategy) {
    retryStrategy_ = std::move(strategy);
    return;
  }
  const auto* wrapper =
      dynamic_cast<const CoreRetryStrategyWrapper*>(parent_.retryStrategyWrapper().get());
  retryStrategy_ = wrapper ? wrapper->wrapped() : nullptr;
}

void KvOpManagerRpc::SetContext(const base::Context& ctx) { ctx_ = ctx; }

void KvOpManagerRpc::SetValue(const DocumentValue& value) {
  if (err_) return;
  if (!transcoder_) {
    err_ = base::New("expected a transcoder to be specified first");
    return;
  }
  base::Result<EncodedValue> encoded = EncodeInSpan(parent_, span_, *tracer_, *transcoder_, value);
  if (!encoded.ok()) {
    err_ = encoded.error();
    return;
  }
  bytes_ = std::move(encoded->bytes);
  flags_ = encoded->flags;
}

void KvOpManagerRpc::SetDuraOptions(hdsdk::DurabilityLevel level) {
  if (level == DurabilityLevelUnknown) level = DurabilityLevelNone;
  if (level > DurabilityLevelPersistToMajority) {
    durabilityLevel_.reset();
    err_ = MakeInvalidArgumentsError("unexpected durability level");
  } else if (level == DurabilityLevelNone) {
    durabilityLevel_.reset();
  } else {
    durabilityLevel_ = level - DurabilityLevelMajority;
  }
  if (level < DurabilityLevelMajority) return;
  auto name = toManagementAPI(level);
  if (name.ok()) {
    span_->SetAttribute("db.halden.durability", *name);
  } else {
    LogExf(LogDebug, 1, "Could not convert durability level to string: {}", name.error().Message());
  }
}

const std::string& KvOpManagerRpc::BucketName() const { return parent_.bucketName(); }
const std::string& KvOpManagerRpc::ScopeName() const { return parent_.ScopeName(); }
const std::string& KvOpManagerRpc::CollectionName() const { return parent_.Name(); }

std::pair<std::string, bool> KvOpManagerRpc::Value() const {
  return parent_.compressor().Compress(bytes_);
}

bool KvOpManagerRpc::CompressionEnabled() const { return parent_.compressor().CompressionEnabled; }

const hdsdk::Compressor& KvOpManagerRpc::Compressor() const { return parent_.compressor(); }

std::chrono::nanoseconds KvOpManagerRpc::Timeout() const {
  if (timeout_.count() > 0) {
    if (durabilityLevel_ && timeout_ < kMinDurableTimeout) {
      // Stored, so the warning comes once.
      timeout_ = kMinDurableTimeout;
      LogExf(LogWarn, 1, "Durable operation in use so timeout value coerced up to {}",
             base::FormatDuration(kMinDurableTimeout));
    }
    return timeout_;
  }
  const TimeoutsConfig& t = parent_.timeoutsConfig();
  const bool persisted = durabilityLevel_ && (*durabilityLevel_ == kRpcMajorityAndPersistToActive ||
                                              *durabilityLevel_ == kRpcPersistToMajority);
  const Duration d = persisted ? t.KVDurableTimeout : t.KVTimeout;
  if (durabilityLevel_ && d < kMinDurableTimeout) {
    LogExf(LogWarn, 1, "Durable operation in user so timeout value coerced up to {}",
           base::FormatDuration(kMinDurableTimeout));
    return kMinDurableTimeout;
  }
  return d;
}

base::Error KvOpManagerRpc::CheckReadyForOp() {
  if (err_) return err_;
  if (Timeout().count() == 0) return base::New("op manager had no timeout specified");
  return base::Error();
}

std::optional<RetryReason> KvOpManagerRpc::RetryReasonFor(const base::Error& err) const {
  if (base::Is(err, ErrDocumentLocked)) return KVLockedRetryReason;
  if (base::Is(err, ErrServiceNotAvailable)) return ServiceNotAvailableRetryReason;
  return std::nullopt;
}

void KvOpManagerRpc::Finish() {
  span_->SetAttribute("db.halden.retries", req_ ? req_->RetryAttempts() : uint32_t{0});
  span_->End();
}

}  // namespace hdsdk
