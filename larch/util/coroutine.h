#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <new>

#include "util/status.h"

namespace larch {

// Runs many routines (small-stack functions) on one thread. A routine that
// waits for I/O parks itself with a predicate; the scheduler polls the
// parked routines' predicates, first without and then with permission to
// block, and resumes one whose predicate holds. Used only by its own thread.
// Each routine runs on a mapped stack of its own above a guard page, so an
// overflow faults at the guard instead of writing over other memory.
class CoroutineRuntime {
 public:
  // Per-routine state of a client, kept with the routine's record (and so
  // across reuse of the record for later routines).
  class RoutineLocalObject {
   public:
    virtual ~RoutineLocalObject() = default;
  };

  static constexpr uint64_t kSchedulerStackSize = 32768;
  static constexpr uint64_t kMaxKeptRoutines = 64;
  // Runtimes a thread keeps, one per routine stack size, the most recently
  // used first.
  static constexpr size_t kMaxRuntimesPerThread = 4;

  explicit CoroutineRuntime(uint64_t stack_size);
  ~CoroutineRuntime();

  CoroutineRuntime(const CoroutineRuntime&) = delete;
  CoroutineRuntime& operator=(const CoroutineRuntime&) = delete;

  // The calling thread's runtime whose routines get stacks of `stack_size`
  // bytes, created on first use and destroyed when the thread exits (or
  // when it is the least recently used of more than kMaxRuntimesPerThread
  // and no routine runs on the thread). Throws std::bad_alloc when a new
  // runtime cannot be made.
  static CoroutineRuntime& ForThisThread(uint64_t stack_size);

  uint64_t StackSize() const { return stack_size_; }

  // Queues `body`. Bodies and predicates must not let exceptions escape and
  // must stay within the stack size. Throws std::bad_alloc, queuing
  // nothing, when the routine or its stack cannot be allocated.
  void AddRoutine(std::function<void()> body);
  // Drops the queued routines without running them.
  void DropQueued();
  // Runs every queued routine to completion. A single routine runs inline on
  // the caller's stack, outside any routine.
  void Run();

  // Whether the caller runs inside a scheduled routine.
  static bool InRoutine();
  // Parks the calling routine until `predicate(may_block)` answers true;
  // returns at once outside a scheduled routine.
  static void WaitUntil(std::function<bool(bool)> predicate);
  // Lets the other ready routines run first.
  static void Yield();
  // REQUIRES: InRoutine().
  static void SetRoutineLocalObject(std::unique_ptr<RoutineLocalObject> object);
  static RoutineLocalObject* GetRoutineLocalObject();

  // Records kept for reuse.
  uint64_t NumKeptRoutines() const { return free_.size(); }

 private:
  struct Routine;
  using RoutinePtr = std::unique_ptr<Routine>;

  RoutinePtr NewRoutine(uint64_t stack_size, bool is_scheduler);
  // Points the record's context at the top of its stack, at its entry.
  static void ResetContext(Routine* routine);
  // Switches from `from` (the running side) to `to`, handing it `pass`,
  // whose context is saved by whoever continues next. `from_finished`: the
  // running side is never resumed.
  static void Jump(Routine* from, Routine* to, Routine* pass, bool from_finished = false);
  void Schedule();
  // Parks the current routine at the end of `list` and switches to the
  // scheduler.
  void Park(std::list<RoutinePtr>& list);

  const uint64_t stack_size_;
  RoutinePtr scheduler_;
  RoutinePtr caller_;
  std::list<RoutinePtr> ready_;
  std::list<RoutinePtr> waiting_;
  RoutinePtr current_;
  std::list<RoutinePtr> free_;
};

// Runs body(i, state) for i in [0, n) on `routines` routines of `runtime`,
// each with a `State` of its own, all taking the next index from one shared
// cursor (routines switch only where a read waits, so it needs no lock)
// until the items run out or stopped() answers true. An exception must not
// unwind across a routine's stack: the first one a body throws ends the
// loop and is thrown again once every routine has ended. Returns
// RetryLater, having run no body, when the routines cannot be allocated.
template <typename State, typename Body, typename Stopped>
Status ForEachOnRoutines(CoroutineRuntime& runtime, uint64_t routines, size_t n, Body&& body,
                         Stopped&& stopped) {
  size_t next = 0;
  std::exception_ptr failure;
  try {
    for (uint64_t r = 0; r < routines; ++r) {
      runtime.AddRoutine([&] {
        State state;
        while (next < n && !stopped()) {
          const size_t i = next++;
          try {
            body(i, state);
          } catch (...) {
            if (!failure) failure = std::current_exception();
            next = n;
          }
        }
      });
    }
  } catch (const std::bad_alloc&) {
    runtime.DropQueued();
    return Status(Status::RetryLater, "Unable to allocate " + std::to_string(routines) +
                                          " coroutine stacks of " +
                                          std::to_string(runtime.StackSize()) + " bytes");
  }
  runtime.Run();
  if (failure) std::rethrow_exception(failure);
  return Status();
}

}  // namespace larch
