#include "hdcore/async_mutex.h"

#include "base/channel.h"
#include "hdcore/logging.h"

namespace hdcore {

uint64_t AsyncMutex::AcquireLocked() {
  ++code_cntr_;
  if (cur_code_ != 0)
    LogExf(LogWarn, 1, "unexpectedly trying to lock asyncMutex while already locked");
  cur_code_ = code_cntr_;
  return cur_code_;
}

AsyncMutex::Unlock AsyncMutex::MakeUnlock(uint64_t code) {
  return [this, code] { Release(code); };
}

void AsyncMutex::Lock(std::function<void(Unlock)> callback) {
  uint64_t code;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (cur_code_ != 0) {
      waiters_.push_back(std::move(callback));
      return;
    }
    code = AcquireLocked();
  }
  callback(MakeUnlock(code));
}

void AsyncMutex::Release(uint64_t code) {
  std::function<void(Unlock)> next;
  uint64_t next_code;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (code != cur_code_) {
      LogExf(LogWarn, 1, "unexpected unlock code for asyncMutex unlock");
      return;
    }
    cur_code_ = 0;
    if (waiters_.empty()) return;
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next_code = AcquireLocked();
  }
  next(MakeUnlock(next_code));
}

void AsyncMutex::LockSync() {
  base::Channel<bool> granted(1);
  Lock([&granted](Unlock) { granted.TrySend(true); });
  granted.Recv();
}

void AsyncMutex::UnlockSync() {
  uint64_t code;
  {
    std::lock_guard<std::mutex> guard(lock_);
    code = cur_code_;
  }
  Release(code);
}

}  // namespace hdcore
