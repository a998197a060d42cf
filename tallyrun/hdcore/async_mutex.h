#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace hdcore {

// A mutex whose Lock takes a callback instead of blocking. The callback gets
// the release function of its acquisition; releasing hands the lock straight
// to the oldest waiter, on the releasing task. A release with a stale code
// (a second call, or a late one) only logs.
class AsyncMutex {
 public:
  using Unlock = std::function<void()>;

  void Lock(std::function<void(Unlock)> callback);
  // Blocks until the lock is held; release with UnlockSync. A holder must not
  // call it.
  void LockSync();
  // Releases the current holder, whoever it is.
  void UnlockSync();

 private:
  uint64_t AcquireLocked();
  void Release(uint64_t code);
  Unlock MakeUnlock(uint64_t code);

  std::mutex lock_;  // guards waiters_, code_cntr_, cur_code_
  std::deque<std::function<void(Unlock)>> waiters_;
  uint64_t code_cntr_ = 0;
  uint64_t cur_code_ = 0;  // 0 when free
};

}  // namespace hdcore
