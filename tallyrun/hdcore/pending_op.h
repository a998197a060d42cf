#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace hdcore {

// The handle every asynchronous operation returns.
class PendingOp {
 public:
  virtual ~PendingOp() = default;
  virtual void Cancel() = 0;
};

// For operations that finished before returning.
class NoopPendingOp : public PendingOp {
 public:
  void Cancel() override {}
};

// An operation fanned out into sub-operations. Once cancelled, every op
// added later is cancelled at once.
class MultiPendingOp : public PendingOp {
 public:
  void AddOp(std::shared_ptr<PendingOp> op);
  // Cancels every op added so far; a second call cancels them again.
  void Cancel() override;
  size_t Len();
  uint32_t CompletedOps() const { return completed_ops_.load(); }
  // The new count; the caller that sees the number of ops saw the last one.
  uint32_t IncrementCompletedOps() { return completed_ops_.fetch_add(1) + 1; }

  bool isIdempotent = true;

 private:
  std::mutex lock_;  // guards ops_ and cancelled_
  std::vector<std::shared_ptr<PendingOp>> ops_;
  bool cancelled_ = false;
  std::atomic<uint32_t> completed_ops_{0};
};

}  // namespace hdcore
