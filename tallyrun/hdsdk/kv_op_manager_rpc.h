#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "hdsdk/collection_options.h"
#include "hdsdk/compressor.h"
#include "hdsdk/ps_op_manager.h"
#include "hdsdk/transcoder.h"

namespace hdsdk {

class Collection;
class TracerWrapper;

// The frame of one key-value operation over the gRPC transport: the
// document, its encoded value, durability, timeout with its 1.5 s floor for
// durable writes, context, span and retry record. Set-up failures are kept
// for CheckReadyForOp. Belongs to the one thread running the operation.
class KvOpManagerRpc : public PsOpManager {
 public:
  // Opens the operation's span under `parent_span` (may be null).
  // `collection` and `tracer` must outlive the manager.
  KvOpManagerRpc(const Collection& collection, std::string operation_name,
                 const std::shared_ptr<RequestSpan>& parent_span,
                 std::shared_ptr<TracerWrapper> tracer);

  void SetDocumentID(std::string id) { documentID_ = std::move(id); }
  void SetTimeout(Duration timeout) { timeout_ = timeout; }
  // Null takes the collection's.
  void SetTranscoder(std::shared_ptr<const hdsdk::Transcoder> transcoder);
  // Null takes the collection's default.
  void SetRetryStrategy(std::shared_ptr<const hdsdk::RetryStrategy> strategy);
  // An unset (null) context is a background one.
  void SetContext(const base::Context& ctx);
  void SetIsIdempotent(bool idempotent) { isIdempotent_ = idempotent; }
  // Encodes with the transcoder inside a "request_encoding" span.
  void SetValue(const DocumentValue& value);
  // 0 counts as none; above 4 is refused ("unexpected durability level").
  void SetDuraOptions(hdsdk::DurabilityLevel level);

  const std::string& DocumentID() const { return documentID_; }
  const std::string& BucketName() const;
  const std::string& ScopeName() const;
  const std::string& CollectionName() const;
  const std::shared_ptr<const hdsdk::Transcoder>& Transcoder() const { return transcoder_; }
  const std::string& ValueBytes() const { return bytes_; }
  uint32_t ValueFlags() const { return flags_; }
  // The gateway's level (0 majority, 1 majority and persist to active, 2
  // persist to majority); none without synchronous durability.
  std::optional<int> DurabilityLevel() const { return durabilityLevel_; }
  // The encoded value through the collection's compressor, and whether it
  // was compressed.
  std::pair<std::string, bool> Value() const;
  // Whether reads may ask for compressed contents.
  bool CompressionEnabled() const;
  const hdsdk::Compressor& Compressor() const;
  // The recorded set-up error, or "op manager had no timeout specified".
  base::Error CheckReadyForOp();
  // Sets "db.halden.retries" and ends the span.
  void Finish();

  const base::Context& Context() const override { return ctx_; }
  std::chrono::steady_clock::time_point CreatedAt() const override { return createdTime_; }
  bool IsIdempotent() const override { return isIdempotent_; }
  const std::string& OpName() const override { return operationName_; }
  const std::string& OperationID() const override { return operationID_; }
  const RetriedRequestInfo* RetryInfo() const override { return req_.get(); }
  // KV_LOCKED for a locked document, SERVICE_NOT_AVAILABLE for an
  // unavailable service; anything else is final.
  std::optional<RetryReason> RetryReasonFor(const base::Error& err) const override;
  std::shared_ptr<const hdsdk::RetryStrategy> RetryStrategy() const override {
    return retryStrategy_;
  }
  void SetRetryRequest(std::shared_ptr<RetriableRequestPs> req) override { req_ = std::move(req); }
  // The caller's timeout, else the collection's (durable) KV timeout; with
  // durability never below 1.5 s, with a warning each time it is raised.
  std::chrono::nanoseconds Timeout() const override;
  const std::shared_ptr<RequestSpan>& TraceSpan() const override { return span_; }
  const std::shared_ptr<TracerWrapper>& Tracer() const override { return tracer_; }

 private:
  const Collection& parent_;
  const std::shared_ptr<TracerWrapper> tracer_;
  base::Error err_;
  std::shared_ptr<RequestSpan> span_;
  std::string documentID_;
  std::shared_ptr<const hdsdk::Transcoder> transcoder_;
  mutable Duration timeout_{0};  // raised to the floor once when too short
  std::string bytes_;
  uint32_t flags_ = 0;
  std::optional<int> durabilityLevel_;
  std::shared_ptr<const hdsdk::RetryStrategy> retryStrategy_;
  base::Context ctx_;
  bool isIdempotent_ = false;
  std::string operationID_;
  std::string operationName_;
  std::chrono::steady_clock::time_point createdTime_;
  std::shared_ptr<RetriableRequestPs> req_;
};

}  // namespace hdsdk
