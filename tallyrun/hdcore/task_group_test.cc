#include "hdcore/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

namespace hdcore {
namespace {

TEST(TaskGroupTest, JoinWaitsForEveryTask) {
  TaskGroup group;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    group.Go([gate, &ended] {
      gate.wait();
      ended.fetch_add(1);
    });
  }
  std::thread opener([&] { release.set_value(); });
  group.Join();
  EXPECT_EQ(ended.load(), 3);
  opener.join();
  group.Join();  // nothing left: returns at once
}

TEST(TaskGroupTest, TasksStartedByTasksAreWaitedFor) {
  TaskGroup group;
  std::atomic<bool> inner{false};
  std::promise<void> started;
  group.Go([&] {
    group.Go([&] { inner.store(true); });
    started.set_value();
  });
  started.get_future().wait();
  group.Join();
  EXPECT_TRUE(inner.load());
}

TEST(TaskGroupTest, JoinFromATaskWaitsForTheOthers) {
  TaskGroup group;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> other_ended{false};
  std::atomic<bool> saw_other_ended{false};
  group.Go([gate, &other_ended] {
    gate.wait();
    other_ended.store(true);
  });
  group.Go([&] {
    group.Join();
    saw_other_ended.store(other_ended.load());
  });
  release.set_value();
  group.Join();
  EXPECT_TRUE(saw_other_ended.load());
}

TEST(TaskGroupTest, TwoTasksJoiningNeverWaitOnEachOther) {
  TaskGroup group;
  std::promise<void> both_started;
  std::atomic<int> started{0};
  std::shared_future<void> gate = both_started.get_future().share();
  auto task = [&, gate] {
    if (started.fetch_add(1) == 1) both_started.set_value();
    gate.wait();
    group.Join();
  };
  group.Go(task);
  group.Go(task);
  group.Join();
  EXPECT_EQ(started.load(), 2);
}

// Says when it is destroyed.
struct Signal {
  std::promise<void>* gone;
  ~Signal() { gone->set_value(); }
};

// The owner of a group held only by its task goes with that task. The
// signal is destroyed after the group.
struct Owner {
  explicit Owner(std::promise<void>* gone) : signal{gone} {}
  Signal signal;
  TaskGroup tasks;
};

TEST(TaskGroupTest, DestroyedFromItsOwnTask) {
  std::promise<void> gone;
  auto owner = std::make_shared<Owner>(&gone);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  owner->tasks.Go([owner, gate] { gate.wait(); });
  owner.reset();
  release.set_value();
  gone.get_future().wait();
}

// Slow to go.
struct SlowToRelease {
  std::atomic<bool>* released;
  ~SlowToRelease() {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    released->store(true);
  }
};
// Destroyed in the reverse order: the group, then the signal, then the slow
// part.
struct SlowOwner {
  SlowOwner(std::atomic<bool>* released, std::promise<void>* group_gone)
      : slow{released}, signal{group_gone} {}
  SlowToRelease slow;
  Signal signal;
  TaskGroup tasks;
};

// An owner whose close must leave no thread running waits for the thread
// a group let go until that thread has released everything.
TEST(TaskGroupTest, WaitForDetachedWaitsForLetGoThreadsToRelease) {
  std::atomic<bool> released{false};
  std::promise<void> group_gone;
  auto owner = std::make_shared<SlowOwner>(&released, &group_gone);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  owner->tasks.Go([owner, gate] { gate.wait(); });
  owner.reset();
  release.set_value();
  group_gone.get_future().wait();  // the thread is let go, still releasing
  TaskGroup::WaitForDetached();
  EXPECT_TRUE(released.load());
}

}  // namespace
}  // namespace hdcore
