#include "util/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include "platform/precondition.h"
#include "util/thread_pool.h"
#include "util/wait_group.h"

// The allocations this thread may still make before one fails; negative:
// none fails.
thread_local int allocationsBeforeFailure = -1;

void* operator new(std::size_t size) {
  if (allocationsBeforeFailure == 0) {
    allocationsBeforeFailure = -1;
    throw std::bad_alloc();
  }
  if (allocationsBeforeFailure > 0) --allocationsBeforeFailure;
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
// The replacement pair is malloc and free, which the compiler cannot see.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace larch {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

const TaskGroupId kGroup(1);

// Records the order in which tasks ran.
struct RunLog {
  std::mutex mu;  // guards ids
  std::vector<int> ids;

  Task Make(int id) {
    Task task;
    task.run = [this, id] {
      std::lock_guard<std::mutex> lock(mu);
      ids.push_back(id);
    };
    return task;
  }
  std::vector<int> Get() {
    std::lock_guard<std::mutex> lock(mu);
    return ids;
  }
};

TEST(TaskQueue, TimedTasksRunInDueTimeOrder) {
  RunLog log;
  TaskQueue queue;
  const int intervals[] = {50, 10, 30, 0, 20};
  for (int ms : intervals)
    ASSERT_TRUE(queue.Schedule(log.Make(ms), kGroup, milliseconds(ms)).second);
  TaskWorker worker(&queue, "test:worker");
  worker.Start();
  queue.Close();
  worker.Stop();  // Close returns once the last entry is popped, not run
  EXPECT_EQ(log.Get(), (std::vector<int>{0, 10, 20, 30, 50}));
}

TEST(TaskQueue, HighTaskIsPoppedBeforeQueuedNormalTasks) {
  RunLog log;
  TaskQueue queue;
  for (int i = 0; i < 8; ++i) queue.Submit(log.Make(i), kGroup);
  Task high = log.Make(100);
  high.priority = Task::High;
  queue.Submit(high, kGroup);
  const std::atomic<bool> stop{false};
  auto first = queue.Pop(stop);
  first->Finish(false);
  EXPECT_EQ(log.Get(), std::vector<int>{100});
  EXPECT_EQ(queue.GetNumQueuedTasks(), 8u);
}

TEST(TaskQueue, PopReturnsEmptyOnceStopped) {
  TaskQueue queue;
  queue.Schedule(Task{}, kGroup, hours(1));
  const std::atomic<bool> stop{true};
  EXPECT_EQ(queue.Pop(stop), nullptr);
  EXPECT_FALSE(queue.HasDueTask());
}

struct Counts {
  std::atomic<int> runs{0};
  std::atomic<int> cancels{0};

  Task Make(WaitGroup* wg = nullptr) {
    Task task;
    task.run = [this] { ++runs; };
    task.cancel = [this] { ++cancels; };
    task.waitGroup = wg;
    return task;
  }
};

TEST(TaskHandle, CancelBeforeDueRunsCancelOnceAndRunNever) {
  Counts counts;
  WaitGroup wg("test");
  TaskQueue queue;
  auto [handle, queued] = queue.Schedule(counts.Make(&wg), kGroup, hours(1));
  ASSERT_TRUE(queued);
  EXPECT_EQ(wg.Count(), 1);
  handle.Cancel();
  handle.Cancel();
  TaskHandle copy = handle;
  copy.Cancel();
  EXPECT_EQ(counts.cancels, 1);
  EXPECT_EQ(wg.Count(), 0);
  queue.Close();  // pops the emptied entry
  EXPECT_EQ(counts.runs, 0);
  EXPECT_EQ(counts.cancels, 1);
}

TEST(TaskHandle, CancelAfterTheTaskRanDoesNothing) {
  Counts counts;
  TaskQueue queue;
  auto [handle, queued] = queue.Schedule(counts.Make(), kGroup, milliseconds(0));
  queue.Close();
  ASSERT_EQ(counts.runs, 1);
  TaskHandle moved = std::move(handle);
  moved.Cancel();
  handle.Cancel();
  TaskHandle().Cancel();
  EXPECT_EQ(counts.cancels, 0);
}

TEST(TaskHandle, AssignmentCopiesOrMovesTheReference) {
  Counts counts;
  TaskQueue queue;
  auto [first, queued] = queue.Schedule(counts.Make(), kGroup, hours(1));
  TaskHandle copy;
  copy = first;
  copy = copy;
  TaskHandle moved;
  moved = std::move(first);
  first.Cancel();  // moved from: refers to nothing
  EXPECT_EQ(counts.cancels, 0);
  copy.Cancel();
  moved.Cancel();
  EXPECT_EQ(counts.cancels, 1);
  queue.Close();
  EXPECT_EQ(counts.runs, 0);
}

TEST(TaskHandle, RunAndCancelRaceSafely) {
  for (int round = 0; round < 200; ++round) {
    Counts counts;
    TaskQueue queue;
    TaskWorker worker(&queue, "test:race");
    worker.Start();
    auto [handle, queued] = queue.Schedule(counts.Make(), kGroup, milliseconds(0));
    handle.Cancel();
    queue.Close();
    worker.Stop();
    EXPECT_EQ(counts.runs + counts.cancels, 1);
  }
}

TEST(TaskQueue, CancelGroupLeavesOtherGroupsAndTheSizeAlone) {
  Counts mine, theirs;
  TaskQueue queue;
  for (int i = 0; i < 3; ++i) queue.Schedule(mine.Make(), TaskGroupId(7), hours(1));
  for (int i = 0; i < 2; ++i) queue.Schedule(theirs.Make(), TaskGroupId(8), hours(1));
  queue.CancelGroup(TaskGroupId(7));
  EXPECT_EQ(mine.cancels, 3);
  EXPECT_EQ(theirs.cancels, 0);
  EXPECT_EQ(queue.GetNumQueuedTasks(), 5u);
  queue.Close();
  EXPECT_EQ(mine.runs, 0);
  EXPECT_EQ(theirs.runs, 2);
}

TEST(TaskQueue, InactiveWaitGroupRefusesTheTask) {
  Counts counts;
  WaitGroup wg("kvstoreShutdownWg");
  TaskQueue queue;
  wg.Deactivate();
  EXPECT_FALSE(queue.Submit(counts.Make(&wg), kGroup));
  auto [handle, queued] = queue.Schedule(counts.Make(&wg), kGroup, hours(1));
  EXPECT_FALSE(queued);
  handle.Cancel();
  EXPECT_EQ(queue.GetNumQueuedTasks(), 0u);
  queue.Close();
  EXPECT_EQ(counts.runs + counts.cancels, 0);
  EXPECT_EQ(wg.Count(), 0);
}

// A task is counted in its wait group only once it is queued: a Schedule
// that runs out of memory on its way (the queue's first entry, or one that
// grows the heap) leaves nothing counted, so a waiter never waits for it.
TEST(TaskQueue, AScheduleThatRunsOutOfMemoryLeavesNothingToWaitFor) {
  Counts counts;
  WaitGroup wg("flushWg");
  TaskQueue queue;
  const Task task = counts.Make(&wg);
  for (uint64_t queued = 0; queued < 2; ++queued) {
    int failures = 0;
    for (bool done = false; !done; ++failures) {
      ASSERT_LT(failures, 16);
      allocationsBeforeFailure = failures;
      try {
        done = queue.Schedule(task, kGroup, hours(1)).second;
        ASSERT_TRUE(done);
      } catch (const std::bad_alloc&) {
        EXPECT_EQ(wg.Count(), static_cast<int64_t>(queued)) << "failed allocation " << failures;
        EXPECT_EQ(queue.GetNumQueuedTasks(), queued);
      }
      allocationsBeforeFailure = -1;
    }
    EXPECT_GT(failures, 2);
    EXPECT_EQ(wg.Count(), static_cast<int64_t>(queued + 1));
  }
  queue.Close();
  EXPECT_TRUE(wg.WaitFor(milliseconds(5000)));
  EXPECT_EQ(counts.runs, 2);
  EXPECT_EQ(counts.cancels, 0);
}

TEST(TaskQueue, CloseRunsAnEntryDueInAnHour) {
  Counts counts;
  {
    TaskQueue queue;
    TaskWorker worker(&queue, "test:close");
    worker.Start();
    queue.Schedule(counts.Make(), kGroup, hours(1));
    queue.Close();
    worker.Stop();
    EXPECT_EQ(counts.runs, 1);
  }
  // Without a worker the closing thread runs what is left.
  TaskQueue idle;
  idle.Schedule(counts.Make(), kGroup, hours(1));
  idle.Close();
  EXPECT_EQ(counts.runs, 2);
}

TEST(TaskQueue, ScheduleAfterCloseFails) {
  Counts counts;
  WaitGroup wg;
  TaskQueue queue;
  queue.Close();
  try {
    queue.Submit(counts.Make(&wg), kGroup);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Queue already closed");
  }
  EXPECT_EQ(wg.Count(), 0);
}

TEST(TaskQueue, PreconditionsOnGroupAndPriority) {
  TaskQueue queue;
  const auto expect_precondition = [](auto&& call, const std::string& expression) {
    try {
      call();
      ADD_FAILURE() << "no exception for " << expression;
    } catch (const hd::PreconditionError& e) {
      const std::string prefix =
          "GSL: Precondition failure: '" + expression + "' at util/worker.cc:";
      EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
    }
  };
  expect_precondition([&] { queue.Submit(Task{}, TaskGroupId()); }, "groupId.IsInitialized()");
  expect_precondition([&] { queue.CancelGroup(TaskGroupId(-5)); }, "groupId.IsInitialized()");
  Task high;
  high.priority = Task::High;
  expect_precondition([&] { queue.Schedule(high, kGroup, milliseconds(5)); },
                      "interval == std::chrono::milliseconds{0}");
  EXPECT_EQ(queue.GetNumQueuedTasks(), 0u);
}

TEST(TaskQueue, ThrowingTaskIsLoggedAndTheWorkerGoesOn) {
  WaitGroup wg("flusherWg");
  Counts counts;
  TaskQueue queue;
  TaskWorker worker(&queue, "test:throws");
  worker.Start();
  Task bad;
  bad.run = [] { throw std::runtime_error("disk on fire"); };
  bad.waitGroup = &wg;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(queue.Submit(bad, kGroup));
  ASSERT_TRUE(queue.Submit(counts.Make(&wg), kGroup));
  wg.Wait();
  queue.Close();
  worker.Stop();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(counts.runs, 1);
  EXPECT_NE(err.find("[error]: Background task run failed with an exception: disk on fire"),
            std::string::npos)
      << err;
}

TEST(TaskWorker, StopBeforeStartFails) {
  TaskQueue queue;
  TaskWorker worker(&queue, "test:idle");
  try {
    worker.Stop();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "worker was never started");
  }
}

TEST(TaskWorker, CountsOnePassPerEntryAndTheFinalOne) {
  TaskQueue queue;
  TaskWorker worker(&queue, "test:count");
  worker.Start();
  for (int i = 0; i < 5; ++i) queue.Submit(Task{}, kGroup);
  queue.Close();
  worker.Stop();
  // The final pass happens only when the stop flag finds the worker waiting.
  EXPECT_GE(worker.executed(), 5u);
  EXPECT_LE(worker.executed(), 6u);
}

TEST(TaskQueue, DrainingThroughAWaitGroupNeverRunsATaskAfterWaitReturns) {
  WaitGroup wg("lsmFlusherWg");
  std::atomic<bool> drained{false};
  std::atomic<int> late{0}, ran{0};
  TaskQueue queue;
  std::vector<std::unique_ptr<TaskWorker>> workers;
  for (int i = 0; i < 3; ++i) {
    workers.push_back(std::make_unique<TaskWorker>(&queue, "test:drain"));
    workers.back()->Start();
  }
  Task task;
  task.run = [&] {
    if (drained) ++late;
    ++ran;
  };
  task.cancel = [&] {
    if (drained) ++late;
  };
  task.waitGroup = &wg;
  int accepted = 0;
  for (int i = 0; i < 200; ++i) {
    if (queue.Schedule(task, kGroup, milliseconds(i % 4)).second) ++accepted;
    if (i == 100) wg.Deactivate();
  }
  wg.Wait();
  drained = true;
  queue.Close();
  for (auto& w : workers) w->Stop();
  EXPECT_EQ(accepted, 101);
  EXPECT_EQ(ran, 101);
  EXPECT_EQ(late, 0);
}

}  // namespace
}  // namespace larch
