#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "hdcore/errors.h"
#include "hdcore/kv_dispatcher.h"

namespace hdcore {

using namespace std::chrono_literals;

// Records what reaches the multiplexer; tests answer requests by hand.
class FakeDispatcher : public KvDispatcher {
 public:
  struct Sent {
    std::shared_ptr<MemdQRequest> req;
    bool requeued = false;
    bool retry = false;
  };

  bool CollectionsEnabled() const override { return enabled; }
  base::Result<std::shared_ptr<PendingOp>> DispatchDirect(
      const std::shared_ptr<MemdQRequest>& req) override {
    if (dispatch_err) return dispatch_err;
    Record({req, false, false});
    return std::shared_ptr<PendingOp>(req);
  }
  base::Result<std::shared_ptr<PendingOp>> DispatchDirectToAddress(
      const std::shared_ptr<MemdQRequest>& req, const std::string&) override {
    return DispatchDirect(req);
  }
  base::Result<std::shared_ptr<PipelineSnapshot>> GetPipelineSnapshot() const override {
    return Twin(ErrConnectionShutDown);
  }
  void RequeueDirect(const std::shared_ptr<MemdQRequest>& req, bool is_retry) override {
    Record({req, true, is_retry});
  }
  void SetPostCompleteErrorHandler(PostCompleteErrorHandler h) override { handler = std::move(h); }
  bool SupportsCollections() const override { return enabled && supports; }

  // The i-th request that reached the multiplexer, waiting (bounded) for it.
  Sent WaitSent(size_t i) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return sent_.size() > i; });
    return sent_.size() > i ? sent_[i] : Sent{};
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_.size();
  }

  bool enabled = true;
  bool supports = true;
  base::Error dispatch_err;
  PostCompleteErrorHandler handler;

 private:
  void Record(Sent s) {
    std::lock_guard<std::mutex> lock(mu_);
    sent_.push_back(std::move(s));
    cv_.notify_all();
  }
  std::mutex mu_;  // guards sent_
  std::condition_variable cv_;
  std::vector<Sent> sent_;
};

}  // namespace hdcore
