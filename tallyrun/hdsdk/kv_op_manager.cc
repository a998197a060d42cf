#include "hdsdk/kv_op_manager.h"

#include <limits>

#include "base/deadline.h"
#include "base/text.h"
#include "hdsdk/cluster.h"
#include "hdsdk/collection.h"
#include "hdsdk/error_records.h"
#include "hdsdk/kv_provider_core.h"
#include "hdsdk/logging.h"

namespace hdsdk {

namespace {

constexpr Duration kMinDurableTimeout = std::chrono::milliseconds(1500);

}  // namespace

KvOpManagerCore::KvOpManagerCore(const Collection& collection, std::string operation_name,
                                 const std::shared_ptr<RequestSpan>& parent_span,
                                 const KvProviderCore& kv)
    : parent_(collection),
      kv_(kv),
      signal_(std::make_shared<base::Channel<bool>>(1)),
      span_(collection.startKvOpTrace(operation_name, parent_span, kv.tracer(), false)),
      retryStrategy_(collection.retryStrategyWrapper()),
      operationName_(std::move(operation_name)) {}

void KvOpManagerCore::SetTranscoder(std::shared_ptr<const Transcoder> transcoder) {
  transcoder_ = transcoder ? std::move(transcoder) : parent_.transcoder();
}

void KvOpManagerCore::SetValue(const DocumentValue& value) {
  if (err_) return;
  if (!transcoder_) {
    err_ = base::New("expected a transcoder to be specified first");
    return;
  }
  base::Result<EncodedValue> encoded =
      EncodeInSpan(parent_, span_, kv_.tracer(), *transcoder_, value);
  if (!encoded.ok()) {
    err_ = encoded.error();
    return;
  }
  bytes_ = std::move(encoded->bytes);
  flags_ = encoded->flags;
}

base::Result<EncodedValue> EncodeInSpan(const Collection& collection,
                                        const std::shared_ptr<RequestSpan>& span,
                                        const TracerWrapper& tracer, const Transcoder& transcoder,
                                        const DocumentValue& value) {
  auto encoding = collection.startKvOpTrace("request_encoding", span, tracer, true);
  base::Result<EncodedValue> encoded = value.Encode(transcoder);
  encoding->End();
  return encoded;
}

void KvOpManagerCore::SetDuraOptions(uint32_t persist_to, uint32_t replicate_to,
                                     DurabilityLevel level) {
  if (persist_to != 0 || replicate_to != 0) {
    if (!parent_.useMutationTokens()) {
      err_ =
          MakeInvalidArgumentsError("cannot use observe based durability without mutation tokens");
      return;
    }
    if (level != DurabilityLevelUnknown) {
      err_ = MakeInvalidArgumentsError(
          "cannot mix observe based durability and synchronous durability");
      return;
    }
  }
  if (level == DurabilityLevelUnknown) level = DurabilityLevelNone;
  persistTo_ = persist_to;
  replicateTo_ = replicate_to;
  if (level > DurabilityLevelPersistToMajority) {
    err_ = MakeInvalidArgumentsError("unexpected durability level");
    return;
  }
  durabilityLevel_ = static_cast<uint8_t>(level - 1);
  if (level >= DurabilityLevelMajority) {
    auto name = toManagementAPI(level);
    if (name.ok()) {
      span_->SetAttribute("db.halden.durability", *name);
    } else {
      LogExf(LogDebug, 1, "Could not convert durability level to string: {}",
             name.error().Message());
    }
  }
}

void KvOpManagerCore::SetExpiry(Duration expiry) {
  if (err_) return;
  base::Result<uint32_t> wire = durationToExpiry(expiry);
  if (!wire.ok()) {
    err_ = wire.error();
    return;
  }
  expiry_ = *wire;
}

void KvOpManagerCore::SetRetryStrategy(std::shared_ptr<const RetryStrategy> strategy) {
  retryStrategy_ = strategy ? std::make_shared<CoreRetryStrategyWrapper>(std::move(strategy))
                            : parent_.retryStrategyWrapper();
}

Duration KvOpManagerCore::getTimeout() {
  if (timeout_.count() > 0) {
    if (durabilityLevel_ != 0 && timeout_ < kMinDurableTimeout) {
      // Coerced once; later calls see 1.5 s and log nothing.
      timeout_ = kMinDurableTimeout;
      LogExf(LogWarn, 1, "Durable operation in use so timeout value coerced up to {}",
             base::FormatDuration(kMinDurableTimeout));
    }
    return timeout_;
  }
  const TimeoutsConfig& t = parent_.timeoutsConfig();
  const Duration d = (durabilityLevel_ > 1 || persistTo_ > 0) ? t.KVDurableTimeout : t.KVTimeout;
  if (durabilityLevel_ != 0 && d < kMinDurableTimeout) {
    LogExf(LogWarn, 1, "Durable operation in user so timeout value coerced up to {}",
           base::FormatDuration(kMinDurableTimeout));
    return kMinDurableTimeout;
  }
  return d;
}

Duration KvOpManagerCore::DurabilityTimeout() {
  if (durabilityLevel_ == 0) return Duration(0);
  const auto t = Duration(static_cast<int64_t>(static_cast<double>(getTimeout().count()) * 0.9));
  return t < kMinDurableTimeout ? kMinDurableTimeout : t;
}

std::chrono::steady_clock::time_point KvOpManagerCore::Deadline() {
  if (!deadline_) deadline_ = base::DeadlineAfter(getTimeout());
  return *deadline_;
}

base::Error KvOpManagerCore::CheckReadyForOp() {
  if (err_) return err_;
  if (getTimeout().count() == 0) return base::New("op manager had no timeout specified");
  return base::Error();
}

void KvOpManagerCore::Resolve(std::optional<hdcore::MutationToken> token) {
  wasResolved_ = true;
  mutationToken_ = token;
}

std::optional<MutationToken> KvOpManagerCore::sdkToken(const hdcore::MutationToken& token) const {
  if (token.VbUUID == 0) return std::nullopt;
  return MutationToken(token, parent_.bucketName());
}

base::Error KvOpManagerCore::Wait(const PendingOpResult& op) {
  if (!op.ok()) return op.error();
  if (err_ && *op) (*op)->Cancel();
  bool signalled;
  if (!cancelCh_) {
    signalled = signal_->Recv(ctx_).has_value();
  } else {
    // One context that ends with the caller's or with the cancel signal.
    auto [wait_ctx, stop] = base::WithCancel(ctx_);
    const uint64_t handle = cancelCh_->OnDone(stop);
    signalled = signal_->Recv(wait_ctx).has_value();
    cancelCh_->RemoveOnDone(handle);
    stop();
  }
  if (!signalled) {
    // The core still answers exactly once, now with a cancellation.
    if (*op) (*op)->Cancel();
    signal_->Recv();
  }
  if (!wasResolved_) return base::Error();
  if (persistTo_ == 0 && replicateTo_ == 0) return base::Error();
  if (!mutationToken_ || mutationToken_->VbUUID == 0) {
    return base::New("expected a mutation token");
  }
  return kv_.waitForDurability(ctx_, parent_, span_, documentID_, replicateTo_, *mutationToken_,
                               persistTo_, Deadline(), cancelCh_.value_or(base::Context()),
                               impersonate_);
}

const std::string& KvOpManagerCore::collectionName() const { return parent_.Name(); }

const std::string& KvOpManagerCore::scopeName() const { return parent_.ScopeName(); }

void KvOpManagerCore::Finish() {
  if (finished_) return;
  finished_ = true;
  span_->End();
}

int64_t expirySeconds(Duration d) {
  using std::chrono::seconds;
  if (d.count() == 0) return 0;
  if (d < seconds(1)) return 1;
  return std::chrono::duration_cast<seconds>(d).count();
}

base::Result<uint32_t> durationToExpiry(Duration d) {
  using std::chrono::seconds;
  const int64_t secs = expirySeconds(d);
  if (secs < 2592000) return static_cast<uint32_t>(secs);
  // Compared in seconds, so that no sum overflows, Duration::max() included.
  const int64_t now =
      std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  constexpr int64_t kLast = std::numeric_limits<uint32_t>::max();
  if (secs > kLast - now) {
    return MakeInvalidArgumentsError("expiry of " + std::to_string(secs) +
                                     " s ends past 2106-02-07T06:28:15Z, the last second the "
                                     "protocol can carry");
  }
  return static_cast<uint32_t>(now + secs);
}

base::Result<uint32_t> durationToExpirySecs(Duration d, const char* what) {
  const int64_t secs = expirySeconds(d);
  constexpr int64_t kLast = std::numeric_limits<uint32_t>::max();
  if (secs > kLast) {
    return MakeInvalidArgumentsError(std::string(what) + " of " + std::to_string(secs) +
                                     " s is longer than the " + std::to_string(kLast) +
                                     " s a request can carry");
  }
  return static_cast<uint32_t>(secs);
}

base::Result<std::string> toManagementAPI(DurabilityLevel level) {
  switch (level) {
    case DurabilityLevelNone:
      return std::string("none");
    case DurabilityLevelMajority:
      return std::string("majority");
    case DurabilityLevelMajorityAndPersistOnMaster:
      return std::string("majorityAndPersistActive");
    case DurabilityLevelPersistToMajority:
      return std::string("persistToMajority");
  }
  return MakeInvalidArgumentsError("unknown durability level: " + std::to_string(level));
}

}  // namespace hdsdk
