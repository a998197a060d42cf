#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"
#include "hdsdk/kv_results.h"
#include "hdsdk/request_tracer.h"

// The stream of a read from every copy of a document: each successful
// answer as it arrives.
namespace hdsdk {

// The collector the copy requests report to. Every request reports exactly
// once (AddResult or AddFailed); the stream ends when all have reported, or
// earlier on Close. Thread-safe.
template <typename T>
class CoreReplicasResult : public std::enable_shared_from_this<CoreReplicasResult<T>> {
 public:
  // With no request the stream has ended at once. `span` (may be null) ends
  // when the stream has ended and every request has reported.
  CoreReplicasResult(uint32_t total_requests, std::shared_ptr<RequestSpan> span)
      : totalRequests_(total_requests),
        resCh_(std::make_shared<base::Channel<T>>(total_requests == 0 ? 1 : total_requests)),
        span_(std::move(span)),
        startedTime_(std::chrono::steady_clock::now()) {
    std::tie(cancelCh_, cancel_) = base::WithCancel(base::Context::Background());
    if (totalRequests_ == 0) {
      resCh_->Close();
      ended_ = true;
      complete_ = true;
      cancel_();
      endSpan();
    }
  }
  CoreReplicasResult(const CoreReplicasResult&) = delete;
  CoreReplicasResult& operator=(const CoreReplicasResult&) = delete;

  void AddResult(T value) { report(std::move(value)); }
  void AddFailed() { report(std::nullopt); }

  // The next answer; none once the stream has ended and is drained.
  std::optional<T> Next() { return resCh_->Recv(); }

  // Ends the stream early: outstanding requests are cancelled and waited
  // for; answers not yet queued are dropped. Never fails; a second call, or
  // one after the stream ended, does nothing.
  base::Error Close() {
    closeNoWait();
    std::unique_lock<std::mutex> lock(lock_);
    complete_cv_.wait(lock, [this] { return complete_; });
    return base::Error();
  }
  // Close without waiting, for the deadline watcher's timer thread.
  void closeNoWait() {
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (ended_) return;
      ended_ = true;
      resCh_->Close();
    }
    cancel_();
  }

  // Closes the stream at `deadline` or when `ctx` ends, whichever comes
  // first, unless it has ended before. Call once, after creation.
  void watch(const base::Context& ctx, std::chrono::steady_clock::time_point deadline) {
    std::weak_ptr<CoreReplicasResult> weak = this->weak_from_this();
    auto close = [weak] {
      if (auto self = weak.lock()) self->closeNoWait();
    };
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (complete_) return;
      watcher_ = base::Timer::AfterFunc(deadline - std::chrono::steady_clock::now(), close);
    }
    // OnDone may run `close` at once, so no lock is held here.
    const uint64_t handle = ctx.OnDone(close);
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (!complete_) {
        ctx_ = ctx;
        ctxHandle_ = handle;
        return;
      }
    }
    ctx.RemoveOnDone(handle);
  }

  // The answers; closed when the stream ends.
  const std::shared_ptr<base::Channel<T>>& results() const { return resCh_; }
  // Ends when the stream has ended; requests still out give up.
  const base::Context& cancelCh() const { return cancelCh_; }
  std::chrono::steady_clock::time_point startedTime() const { return startedTime_; }

 private:
  void report(std::optional<T> value) {
    bool cancel = false;
    base::Context ctx;
    uint64_t handle = 0;
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (value && !ended_) resCh_->TrySend(std::move(*value));
      if (++totalResults_ == totalRequests_) {
        // Every request has answered, failures included: nothing more comes
        // (counting answers only would hold a stream with a failed copy
        // open until its deadline).
        complete_ = true;
        complete_cv_.notify_all();
        if (!ended_) {
          ended_ = true;
          resCh_->Close();
        }
        cancel = true;
        endSpan();
        watcher_.Stop();
        std::swap(ctx, ctx_);
        std::swap(handle, ctxHandle_);
      }
    }
    if (cancel) {
      cancel_();
      ctx.RemoveOnDone(handle);
    }
  }
  void endSpan() {
    if (span_ && !spanEnded_) {
      spanEnded_ = true;
      span_->End();
    }
  }

  std::mutex lock_;  // guards every field below it and the decisions to send on or close resCh_
  const uint32_t totalRequests_;
  uint32_t totalResults_ = 0;
  bool ended_ = false;     // no more answers are queued
  bool complete_ = false;  // every request has reported
  std::condition_variable complete_cv_;
  const std::shared_ptr<base::Channel<T>> resCh_;
  std::shared_ptr<RequestSpan> span_;
  bool spanEnded_ = false;
  base::Context cancelCh_;
  base::CancelFunc cancel_;
  const std::chrono::steady_clock::time_point startedTime_;
  base::Timer watcher_;
  base::Context ctx_;
  uint64_t ctxHandle_ = 0;
};

// A transport's stream of copies, read by one task.
class ReplicasStream {
 public:
  virtual ~ReplicasStream() = default;
  virtual std::optional<GetReplicaResult> Next() = 0;
  virtual base::Error Close() = 0;
};

// What GetAllReplicas hands the application.
class GetAllReplicasResult {
 public:
  explicit GetAllReplicasResult(std::shared_ptr<CoreReplicasResult<GetReplicaResult>> res)
      : res_(std::move(res)) {}
  explicit GetAllReplicasResult(std::shared_ptr<ReplicasStream> stream)
      : stream_(std::move(stream)) {}
  // The next answer; none once every copy has reported or after Close.
  std::optional<GetReplicaResult> Next() { return res_ ? res_->Next() : stream_->Next(); }
  base::Error Close() { return res_ ? res_->Close() : stream_->Close(); }

 private:
  std::shared_ptr<CoreReplicasResult<GetReplicaResult>> res_;  // or stream_
  std::shared_ptr<ReplicasStream> stream_;
};

}  // namespace hdsdk
