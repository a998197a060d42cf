#include "util/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <stdexcept>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "util/wait_group.h"

namespace larch {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using Type = ThreadPool::WorkerType;

// Worker names do not depend on process state.
TEST(ThreadPoolNames, FitFifteenBytesAndNeverRepeat) {
  EXPECT_EQ(ThreadPool::WorkerName(Type::Flusher, 0), "ts:flusher:0");
  EXPECT_EQ(ThreadPool::WorkerName(Type::Compactor, 10), "ts:compactor:10");
  EXPECT_EQ(ThreadPool::WorkerName(Type::Compactor, 100), "ts:c:100");
  EXPECT_EQ(ThreadPool::WorkerName(Type::FusionUploader, 7), "fus:uploader:7");
  std::set<std::string> names;
  for (uint8_t type = 0; type < 4; ++type) {
    for (uint64_t n = 0; n < 3000; ++n) {
      const std::string name = ThreadPool::WorkerName(static_cast<Type>(type), n);
      EXPECT_LE(name.size(), 15u) << name;
      EXPECT_TRUE(names.insert(name).second) << name;
    }
  }
  EXPECT_THROW(ThreadPool::WorkerName(Type::FlusherOrCompactor, 0), std::runtime_error);
}

// The pool and its configured counts are process-wide: every scenario below
// runs in a fresh child process.
class ThreadPoolDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

#define CHILD_CHECK(cond)                                                     \
  do {                                                                        \
    if (!(cond)) {                                                            \
      std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond); \
      std::exit(1);                                                           \
    }                                                                         \
  } while (0)

// Runs `body` in a child process, which passes by returning.
void InFreshProcess(const std::function<void()>& body) {
  EXPECT_EXIT(
      {
        body();
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "");
}

TEST_F(ThreadPoolDeathTest, ConfiguredCountsWinOverTheArguments) {
  InFreshProcess([] {
    CHILD_CHECK(ThreadPool::GetNumThreads(Type::Flusher) == 0);
    CHILD_CHECK(ThreadPool::GetNumRunningThreads(Type::Flusher) == 0);
    ThreadPool::SetNumThreads(Type::Flusher, 4);
    auto pool = ThreadPool::GetOrCreate(2, 2, 1, 1);
    CHILD_CHECK(pool->GetNumWorkers(Type::Flusher) == 4);
    CHILD_CHECK(pool->GetNumWorkers(Type::Compactor) == 2);
    CHILD_CHECK(pool->GetNumWorkers(Type::FusionUploader) == 0);
    CHILD_CHECK(pool->GetNumWorkers(Type::FusionMigrator) == 0);
    CHILD_CHECK(pool->GetTotalNumWorkers() == 6);
    CHILD_CHECK(ThreadPool::GetNumLiveWorkers() == 6);
    CHILD_CHECK(ThreadPool::GetNumThreads(Type::Flusher) == 4);
    CHILD_CHECK(ThreadPool::GetNumThreads(Type::Compactor) == 2);
    CHILD_CHECK(ThreadPool::GetNumRunningThreads(Type::Flusher) == 4);
    CHILD_CHECK(
        pool->GetWorkerNames(Type::Flusher) ==
        (std::vector<std::string>{"ts:flusher:0", "ts:flusher:1", "ts:flusher:2", "ts:flusher:3"}));
    // A second engine with other counts gets the same pool, unchanged.
    auto again = ThreadPool::GetOrCreate(8, 8, 0, 0);
    CHILD_CHECK(again == pool);
    CHILD_CHECK(pool->GetNumWorkers(Type::Flusher) == 4);
    CHILD_CHECK(pool->GetNumWorkers(Type::Compactor) == 2);
    again.reset();
    pool.reset();
    CHILD_CHECK(ThreadPool::GetNumLiveWorkers() == 0);
    CHILD_CHECK(ThreadPool::GetNumRunningThreads(Type::Flusher) == 0);
    // A later pool starts with the configured counts.
    pool = ThreadPool::GetOrCreate(1, 1, 0, 0);
    CHILD_CHECK(pool->GetNumWorkers(Type::Flusher) == 4);
    CHILD_CHECK(pool->GetWorkerNames(Type::Flusher).front() == "ts:flusher:0");
  });
}

TEST_F(ThreadPoolDeathTest, ZeroCompactorsStoresOneAndLeavesOne) {
  InFreshProcess([] {
    auto pool = ThreadPool::GetOrCreate(1, 3, 0, 0);
    CHILD_CHECK(pool->GetNumWorkers(Type::Compactor) == 3);
    ThreadPool::SetNumThreads(Type::Compactor, 0);
    CHILD_CHECK(ThreadPool::GetNumThreads(Type::Compactor) == 1);
    CHILD_CHECK(pool->GetNumWorkers(Type::Compactor) == 1);
    // The oldest workers went first.
    CHILD_CHECK(pool->GetWorkerNames(Type::Compactor) ==
                std::vector<std::string>{"ts:compactor:2"});
    ThreadPool::SetNumThreads(Type::FusionMigrator, 0);
    CHILD_CHECK(pool->GetNumWorkers(Type::FusionMigrator) == 0);
    ThreadPool::SetNumThreads(Type::FusionMigrator, 2);
    CHILD_CHECK(pool->GetNumWorkers(Type::FusionMigrator) == 2);
    pool->Resize(Type::Compactor, 12);
    CHILD_CHECK(pool->GetWorkerNames(Type::Compactor).back() == "ts:compactor:13");
    CHILD_CHECK(ThreadPool::GetNumLiveWorkers() == 15);
  });
}

TEST_F(ThreadPoolDeathTest, EitherTypeGoesToTheLessLoadedQueueTiesToCompactors) {
  InFreshProcess([] {
    std::atomic<int> runs{0};
    Task task;
    task.run = [&] { ++runs; };
    auto pool = ThreadPool::GetOrCreate(1, 2, 0, 0);
    const TaskGroupId group = pool->NewGroupId();
    CHILD_CHECK(group.value == 1);
    CHILD_CHECK(pool->NewGroupId().value == 2);
    for (int i = 0; i < 2; ++i) pool->Schedule(Type::Flusher, task, group, hours(1));
    for (int i = 0; i < 4; ++i) pool->Schedule(Type::Compactor, task, group, hours(1));
    pool->Schedule(Type::FlusherOrCompactor, task, group, hours(1));
    CHILD_CHECK(pool->GetNumQueuedTasks(Type::Flusher) == 2);
    CHILD_CHECK(pool->GetNumQueuedTasks(Type::Compactor) == 5);
    // With 6 compactor tasks on 2 workers (3 each), 2 flusher tasks on one
    // worker are the lighter load.
    pool->Schedule(Type::Compactor, task, group, hours(1));
    pool->Schedule(Type::FlusherOrCompactor, task, group, hours(1));
    CHILD_CHECK(pool->GetNumQueuedTasks(Type::Flusher) == 3);
    CHILD_CHECK(pool->GetNumQueuedTasks(Type::Compactor) == 6);
    // Releasing the last owner runs everything, an hour ahead or not.
    pool.reset();
    CHILD_CHECK(runs == 9);
  });
}

TEST_F(ThreadPoolDeathTest, UnknownTypesAreRefused) {
  InFreshProcess([] {
    auto pool = ThreadPool::GetOrCreate(1, 1, 0, 0);
    const TaskGroupId group = pool->NewGroupId();
    const auto message = [](auto&& call) -> std::string {
      try {
        call();
      } catch (const std::runtime_error& e) {
        return e.what();
      }
      return "no exception";
    };
    CHILD_CHECK(message([&] { pool->Submit(static_cast<Type>(4), Task{}, group); }) ==
                "Unknown ThreadPool::WorkerType : 4");
    CHILD_CHECK(message([&] {
                  pool->Schedule(static_cast<Type>(200), Task{}, group, milliseconds(0));
                }) == "Unknown ThreadPool::WorkerType : 200");
    CHILD_CHECK(message([&] { pool->GetNumQueuedTasks(Type::FlusherOrCompactor); }) ==
                "Unknown ThreadPool::WorkerType : 5");
    CHILD_CHECK(message([&] { ThreadPool::GetNumRunningThreads(static_cast<Type>(4)); }) ==
                "Unknown ThreadPool::WorkerType : 4");
    CHILD_CHECK(message([&] { pool->Resize(static_cast<Type>(9), 1); }) ==
                "Unknown ThreadPool::WorkerType : 9");
  });
}

TEST_F(ThreadPoolDeathTest, GroupCancellationAndWaitGroupDrainOnThePool) {
  InFreshProcess([] {
    auto pool = ThreadPool::GetOrCreate(2, 2, 0, 0);
    WaitGroup wg("tableLoaderWg");
    std::atomic<int> runs{0}, cancels{0};
    Task task;
    task.run = [&] { ++runs; };
    task.cancel = [&] { ++cancels; };
    task.waitGroup = &wg;
    const TaskGroupId doomed = pool->NewGroupId();
    const TaskGroupId kept = pool->NewGroupId();
    for (int i = 0; i < 10; ++i) {
      pool->Schedule(Type::Flusher, task, doomed, hours(1));
      pool->Schedule(Type::Compactor, task, doomed, hours(1));
    }
    for (int i = 0; i < 10; ++i) pool->Submit(Type::FlusherOrCompactor, task, kept);
    pool->CancelGroup(doomed);
    CHILD_CHECK(cancels == 20);
    wg.Deactivate();
    wg.Wait();
    CHILD_CHECK(runs == 10);
    CHILD_CHECK(!pool->Submit(Type::Flusher, task, kept));
    pool.reset();
    CHILD_CHECK(runs == 10 && cancels == 20);
  });
}

TEST_F(ThreadPoolDeathTest, AThrowingTaskDoesNotEndTheProcess) {
  InFreshProcess([] {
    auto pool = ThreadPool::GetOrCreate(1, 1, 0, 0);
    WaitGroup wg("fileRemoverWg");
    Task bad;
    bad.run = [] { throw 42; };
    bad.waitGroup = &wg;
    std::atomic<int> runs{0};
    Task good;
    good.run = [&] { ++runs; };
    good.waitGroup = &wg;
    const TaskGroupId group = pool->NewGroupId();
    for (int i = 0; i < 3; ++i) {
      pool->Submit(Type::Compactor, bad, group);
      pool->Submit(Type::Compactor, good, group);
    }
    wg.Wait();
    CHILD_CHECK(runs == 3);
    CHILD_CHECK(pool->GetNumWorkers(Type::Compactor) == 1);
  });
}

// A forked child has none of its parent's workers: the pool it obtains is
// one of its own, whose workers run what it submits.
TEST_F(ThreadPoolDeathTest, AForkedChildGetsAPoolOfItsOwn) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "ThreadSanitizer does not follow threads that a forked child starts";
#endif
  InFreshProcess([] {
    auto parentPool = ThreadPool::GetOrCreate(1, 1, 0, 0);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    CHILD_CHECK(child >= 0);
    if (child == 0) {
      auto pool = ThreadPool::GetOrCreate(1, 1, 0, 0);
      std::atomic<bool> ran{false};
      Task task;
      task.run = [&ran] { ran.store(true); };
      pool->Submit(Type::Compactor, task, pool->NewGroupId());
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!ran.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(5));
      }
      std::_Exit(ran.load() && pool != parentPool ? 0 : 1);
    }
    int status = 0;
    CHILD_CHECK(::waitpid(child, &status, 0) == child);
    CHILD_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The parent's pool goes on.
    std::atomic<bool> ran{false};
    Task task;
    task.run = [&ran] { ran.store(true); };
    WaitGroup wg("forkTestWg");
    task.waitGroup = &wg;
    parentPool->Submit(Type::Flusher, task, parentPool->NewGroupId());
    wg.Wait();
    CHILD_CHECK(ran.load());
  });
}

}  // namespace
}  // namespace larch
