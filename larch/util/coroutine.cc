#include "util/coroutine.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <boost/context/detail/fcontext.hpp>
#include <utility>
#include <vector>

#include "platform/precondition.h"

// The sanitizers must be told about every stack switch.
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define LARCH_TSAN_FIBERS 1
#endif
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define LARCH_ASAN_FIBERS 1
#endif

namespace larch {

namespace fctx = boost::context::detail;

// A stack of whole pages above one inaccessible guard page. Fresh mapped
// pages read as zeros and take memory only once touched. Known to this file
// only.
class GuardedStack {
 public:
  GuardedStack() = default;
  // Throws std::bad_alloc when the pages cannot be mapped.
  explicit GuardedStack(uint64_t size) {
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    const uint64_t usable = std::max<uint64_t>(page, (size + page - 1) / page * page);
    void* const base = ::mmap(nullptr, usable + page, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    if (::mprotect(base, page, PROT_NONE) != 0) {
      ::munmap(base, usable + page);
      throw std::bad_alloc();
    }
    base_ = static_cast<char*>(base);
    guard_ = page;
    size_ = usable;
  }
  ~GuardedStack() {
#ifdef LARCH_ASAN_FIBERS
    // Frames left by routines that never returned stay poisoned; the
    // addresses go back to the system for others to map.
    if (base_ != nullptr) __asan_unpoison_memory_region(data(), size_);
#endif
    if (base_ != nullptr) ::munmap(base_, guard_ + size_);
  }
  GuardedStack(GuardedStack&& other) noexcept
      : base_(std::exchange(other.base_, nullptr)),
        guard_(std::exchange(other.guard_, 0)),
        size_(std::exchange(other.size_, 0)) {}
  GuardedStack& operator=(GuardedStack&& other) noexcept {
    std::swap(base_, other.base_);
    std::swap(guard_, other.guard_);
    std::swap(size_, other.size_);
    return *this;
  }

  bool empty() const { return base_ == nullptr; }
  // The lowest usable byte.
  char* data() const { return base_ + guard_; }
  size_t size() const { return size_; }

 private:
  char* base_ = nullptr;
  uint64_t guard_ = 0;
  uint64_t size_ = 0;
};

struct CoroutineRuntime::Routine {
  CoroutineRuntime* runtime = nullptr;
  bool is_scheduler = false;
  std::function<bool(bool)> predicate;  // set once the routine waits
  bool finished = false;
  std::function<void()> body;
  fctx::fcontext_t context = nullptr;  // where to continue this routine
  GuardedStack stack;                  // empty for the caller's record
  std::unique_ptr<RoutineLocalObject> local;
#ifdef LARCH_ASAN_FIBERS
  void* fake_stack = nullptr;
  const void* caller_stack_bottom = nullptr;  // the caller's record: its thread stack
  size_t caller_stack_size = 0;

  const void* Bottom() const { return stack.empty() ? caller_stack_bottom : stack.data(); }
  size_t Size() const { return stack.empty() ? caller_stack_size : stack.size(); }
#endif
#ifdef LARCH_TSAN_FIBERS
  void* fiber = nullptr;  // owned unless this is the caller's record
  bool owns_fiber = false;

  ~Routine() {
    if (owns_fiber) __tsan_destroy_fiber(fiber);
  }
#endif
};

namespace {

// Set only while Run schedules routines on this thread.
thread_local CoroutineRuntime* active_runtime = nullptr;

// Sanitizer frames are larger; predicates run on the scheduler's stack.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kStackScale = 8;
#else
constexpr uint64_t kStackScale = 1;
#endif

}  // namespace

CoroutineRuntime::CoroutineRuntime(uint64_t stack_size)
    : stack_size_(stack_size),
      scheduler_(NewRoutine(kSchedulerStackSize * kStackScale, true)),
      caller_(std::make_unique<Routine>()) {
  caller_->runtime = this;
}

CoroutineRuntime::~CoroutineRuntime() = default;

CoroutineRuntime& CoroutineRuntime::ForThisThread(uint64_t stack_size) {
  // Most recently used first.
  thread_local std::vector<std::unique_ptr<CoroutineRuntime>> runtimes;
  auto it = std::find_if(runtimes.begin(), runtimes.end(),
                         [&](const auto& r) { return r->stack_size_ == stack_size; });
  if (it != runtimes.end()) {
    std::rotate(runtimes.begin(), it, it + 1);
    return *runtimes.front();
  }
  auto made = std::make_unique<CoroutineRuntime>(stack_size);
  runtimes.insert(runtimes.begin(), std::move(made));
  // A routine running on this thread may belong to any of them.
  while (runtimes.size() > kMaxRuntimesPerThread && active_runtime == nullptr) runtimes.pop_back();
  return *runtimes.front();
}

CoroutineRuntime::RoutinePtr CoroutineRuntime::NewRoutine(uint64_t stack_size, bool is_scheduler) {
  auto routine = std::make_unique<Routine>();
  routine->runtime = this;
  routine->is_scheduler = is_scheduler;
  routine->stack = GuardedStack(stack_size);
  ResetContext(routine.get());
  return routine;
}

void CoroutineRuntime::ResetContext(Routine* routine) {
  char* const top = routine->stack.data() + routine->stack.size();
  if (routine->is_scheduler) {
    routine->context = fctx::make_fcontext(top, routine->stack.size(), [](fctx::transfer_t t) {
      // Arrived from Run: the caller's record keeps where Run continues.
      auto* const caller = static_cast<Routine*>(t.data);
      caller->context = t.fctx;
#ifdef LARCH_ASAN_FIBERS
      __sanitizer_finish_switch_fiber(nullptr, &caller->caller_stack_bottom,
                                      &caller->caller_stack_size);
#endif
      active_runtime->Schedule();
    });
  } else {
    routine->context = fctx::make_fcontext(top, routine->stack.size(), [](fctx::transfer_t t) {
      static_cast<Routine*>(t.data)->context = t.fctx;
#ifdef LARCH_ASAN_FIBERS
      __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
      CoroutineRuntime* const runtime = active_runtime;
      Routine* const self = runtime->current_.get();
      if (self->body) self->body();
      self->body = nullptr;
      self->finished = true;
      // Never resumed: the context is rebuilt before the record runs again.
      Jump(self, runtime->scheduler_.get(), nullptr, true);
    });
  }
#ifdef LARCH_TSAN_FIBERS
  // A fresh fiber each time: the old one still holds the abandoned frames.
  if (routine->owns_fiber) __tsan_destroy_fiber(routine->fiber);
  routine->fiber = __tsan_create_fiber(0);
  routine->owns_fiber = true;
#endif
}

void CoroutineRuntime::Jump(Routine* from, Routine* to, Routine* pass, bool from_finished) {
#ifdef LARCH_ASAN_FIBERS
  __sanitizer_start_switch_fiber(from_finished ? nullptr : &from->fake_stack, to->Bottom(),
                                 to->Size());
#endif
#ifdef LARCH_TSAN_FIBERS
  __tsan_switch_to_fiber(to->fiber, 0);
#endif
  const fctx::transfer_t t = fctx::jump_fcontext(to->context, pass);
  // Back on `from`'s stack.
#ifdef LARCH_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(from->fake_stack, nullptr, nullptr);
#endif
  if (t.data != nullptr) static_cast<Routine*>(t.data)->context = t.fctx;
}

void CoroutineRuntime::AddRoutine(std::function<void()> body) {
  RoutinePtr routine;
  if (!free_.empty()) {
    routine = std::move(free_.front());
    free_.pop_front();
    routine->finished = false;
    routine->predicate = nullptr;
    ResetContext(routine.get());
  } else {
    routine = NewRoutine(stack_size_, false);
  }
  routine->body = std::move(body);
  ready_.push_back(std::move(routine));
}

void CoroutineRuntime::DropQueued() {
  while (!ready_.empty()) {
    RoutinePtr routine = std::move(ready_.front());
    ready_.pop_front();
    routine->body = nullptr;
    if (free_.size() < kMaxKeptRoutines) free_.push_back(std::move(routine));
  }
}

void CoroutineRuntime::Run() {
  if (ready_.size() <= 1) {
    std::list<RoutinePtr> batch = std::move(ready_);
    ready_.clear();
    for (const RoutinePtr& routine : batch) {
      if (routine->body) routine->body();
    }
    return;
  }
  active_runtime = this;
#ifdef LARCH_TSAN_FIBERS
  caller_->fiber = __tsan_get_current_fiber();
#endif
  Jump(caller_.get(), scheduler_.get(), caller_.get());
  ResetContext(scheduler_.get());
  current_.reset();  // a finished record that was not kept
  active_runtime = nullptr;
}

void CoroutineRuntime::Schedule() {
  for (;;) {
    if (current_ && current_->finished && free_.size() < kMaxKeptRoutines) {
      free_.push_back(std::move(current_));
    }
    if (!ready_.empty()) {
      current_ = std::move(ready_.front());  // drops a finished record that was not kept
      ready_.pop_front();
      Jump(scheduler_.get(), current_.get(), scheduler_.get());
      continue;
    }
    if (!waiting_.empty()) {
      for (const bool may_block : {false, true}) {
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
          if ((*it)->predicate(may_block)) {
            ready_.splice(ready_.end(), waiting_, it);
            break;
          }
        }
      }
      continue;
    }
    Jump(scheduler_.get(), caller_.get(), nullptr, true);
  }
}

void CoroutineRuntime::Park(std::list<RoutinePtr>& list) {
  Routine* const self = current_.get();
  list.push_back(std::move(current_));
  Jump(self, scheduler_.get(), self);
}

bool CoroutineRuntime::InRoutine() { return active_runtime != nullptr; }

void CoroutineRuntime::WaitUntil(std::function<bool(bool)> predicate) {
  CoroutineRuntime* const runtime = active_runtime;
  if (runtime == nullptr) return;
  runtime->current_->predicate = std::move(predicate);
  runtime->Park(runtime->waiting_);
}

void CoroutineRuntime::Yield() {
  CoroutineRuntime* const runtime = active_runtime;
  if (runtime == nullptr) return;
  runtime->Park(runtime->ready_);
}

void CoroutineRuntime::SetRoutineLocalObject(std::unique_ptr<RoutineLocalObject> object) {
  const bool in_routine = InRoutine();
  HD_EXPECTS(in_routine);
  active_runtime->current_->local = std::move(object);
}

CoroutineRuntime::RoutineLocalObject* CoroutineRuntime::GetRoutineLocalObject() {
  CoroutineRuntime* const runtime = active_runtime;
  if (runtime == nullptr || !runtime->current_) return nullptr;
  return runtime->current_->local.get();
}

}  // namespace larch
