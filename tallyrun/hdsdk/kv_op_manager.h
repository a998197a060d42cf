#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "hdcore/crud_types.h"
#include "hdcore/pending_op.h"
#include "hdsdk/collection_options.h"
#include "hdsdk/core_kv_agent.h"
#include "hdsdk/mutation_state.h"
#include "hdsdk/request_tracer.h"
#include "hdsdk/transcoder.h"

namespace hdsdk {

class Collection;
class KvProviderCore;
class TracerWrapper;

// The frame of one key-value operation over the core: its span, timeout,
// deadline, durability and value, and the wait for the core's one callback.
//
// Made per call as a shared value: the core's callback holds it, writes its
// outcome (Resolve) and then Signal()s; the caller reads the outcome only
// after Wait has returned, so no lock is needed. Everything else is set by
// the calling thread before dispatch.
class KvOpManagerCore {
 public:
  // Opens the operation's span under `parent_span` (may be null). Both
  // `collection` and `kv` must outlive the frame's use.
  KvOpManagerCore(const Collection& collection, std::string operation_name,
                  const std::shared_ptr<RequestSpan>& parent_span, const KvProviderCore& kv);

  void SetDocumentID(std::string id) { documentID_ = std::move(id); }
  // Null takes the collection's.
  void SetTranscoder(std::shared_ptr<const Transcoder> transcoder);
  // Encodes with the transcoder; a failure is kept for CheckReadyForOp.
  void SetValue(const DocumentValue& value);
  // Raw bytes sent unchanged.
  void SetRawValue(std::string bytes) { bytes_ = std::move(bytes); }
  void SetDuraOptions(uint32_t persist_to, uint32_t replicate_to, DurabilityLevel level);
  // Null takes the collection's.
  void SetRetryStrategy(std::shared_ptr<const RetryStrategy> strategy);
  void SetTimeout(Duration timeout) { timeout_ = timeout; }
  void SetImpersonate(std::string user) { impersonate_ = std::move(user); }
  void SetContext(base::Context ctx) { ctx_ = std::move(ctx); }
  // Ending `cancel` abandons the operation.
  void SetCancelCh(base::Context cancel) { cancelCh_ = std::move(cancel); }
  void SetPreserveTTL(bool preserve) { preserveTTL_ = preserve; }
  // The expiry as the wire carries it (durationToExpiry); a refusal is kept
  // for CheckReadyForOp.
  void SetExpiry(Duration expiry);

  // The caller's timeout, or the collection's default, never below 1.5 s for
  // a durable operation (logged at warning level).
  Duration getTimeout();
  // 0 without synchronous durability; else 0.9 x the timeout, at least 1.5 s.
  Duration DurabilityTimeout();
  // Fixed at the first call.
  std::chrono::steady_clock::time_point Deadline();
  // The preparation error, or "op manager had no timeout specified".
  base::Error CheckReadyForOp();

  // The fields every core options record carries.
  template <typename O>
  void FillCommon(O* o) {
    o->Key = hdcore::memd::Bytes(documentID_);
    o->CollectionName = collectionName();
    o->ScopeName = scopeName();
    o->RetryStrategy = retryStrategy_;
    o->TraceContext = span_->Context();
    o->Deadline = Deadline();
    o->User = impersonate_;
  }
  template <typename O>
  void FillDurability(O* o) {
    o->DurabilityLevel = durabilityLevel_;
    o->DurabilityLevelTimeout = DurabilityTimeout();
  }

  // For the callback, before Signal: the operation succeeded.
  void Resolve(std::optional<hdcore::MutationToken> token);
  // For the callback, last.
  void Signal() const { signal_->TrySend(true); }
  // A dispatch error comes back at once. Otherwise waits for the callback
  // (cancelling the command when the context or the cancel signal ends
  // first, and still waiting), then for observe-based durability.
  base::Error Wait(const PendingOpResult& op);
  // Ends the span; once.
  void Finish();

  // The token as the application sees it: none when the server sent none.
  std::optional<MutationToken> sdkToken(const hdcore::MutationToken& token) const;

  const Collection& parent() const { return parent_; }
  const KvProviderCore& kv() const { return kv_; }
  const std::shared_ptr<RequestSpan>& span() const { return span_; }
  const std::string& documentID() const { return documentID_; }
  const std::shared_ptr<const Transcoder>& transcoder() const { return transcoder_; }
  const std::string& bytes() const { return bytes_; }
  uint32_t flags() const { return flags_; }
  bool preserveTTL() const { return preserveTTL_; }
  uint32_t expiry() const { return expiry_; }
  const std::string& impersonate() const { return impersonate_; }
  const base::Context& ctx() const { return ctx_; }
  const std::shared_ptr<const hdcore::RetryStrategy>& retryStrategy() const {
    return retryStrategy_;
  }
  uint8_t durabilityLevel() const { return durabilityLevel_; }

 private:
  const std::string& collectionName() const;
  const std::string& scopeName() const;

  const Collection& parent_;
  const KvProviderCore& kv_;
  const std::shared_ptr<base::Channel<bool>> signal_;
  base::Error err_;
  bool wasResolved_ = false;
  std::optional<hdcore::MutationToken> mutationToken_;
  std::shared_ptr<RequestSpan> span_;
  bool finished_ = false;
  std::string documentID_;
  std::shared_ptr<const Transcoder> transcoder_;
  Duration timeout_{0};
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::string bytes_;
  uint32_t flags_ = 0;
  uint32_t persistTo_ = 0;
  uint32_t replicateTo_ = 0;
  uint8_t durabilityLevel_ = 0;  // the wire value
  std::shared_ptr<const hdcore::RetryStrategy> retryStrategy_;
  std::optional<base::Context> cancelCh_;  // none: nothing but the context cancels
  std::string impersonate_;
  std::string operationName_;
  bool preserveTTL_ = false;
  uint32_t expiry_ = 0;
  base::Context ctx_;
};

// `value` through `transcoder`, inside a "request_encoding" child of `span`.
base::Result<EncodedValue> EncodeInSpan(const Collection& collection,
                                        const std::shared_ptr<RequestSpan>& span,
                                        const TracerWrapper& tracer, const Transcoder& transcoder,
                                        const DocumentValue& value);

// The whole seconds of an expiry or lock time as every transport sends it:
// 0 stays 0 (none); anything under a second, negative included, is 1, so
// that it still ends rather than never; a longer one drops its fraction.
// Never negative.
int64_t expirySeconds(Duration d);

// The binary protocol's expiry: expirySeconds under 30 days; else the
// absolute Unix time of now + d. An absolute time past
// 2106-02-07T06:28:15Z, the last second 32 bits carry, is an
// invalid-arguments error: a wrapped value would be a time in the past, and
// the server would drop the document.
base::Result<uint32_t> durationToExpiry(Duration d);

// A count of seconds from now in 32 bits (the gateway's expiry and lock
// fields, the binary protocol's lock time): expirySeconds, and from 2^32 s
// on an invalid-arguments error naming `what`, since a wrapped value would
// make a document vanish or never expire.
base::Result<uint32_t> durationToExpirySecs(Duration d, const char* what = "expiry");

}  // namespace hdsdk
