#include "util/coroutine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/stack_test_util.h"
#include "util/thread_pool.h"

namespace larch {
namespace {

constexpr uint64_t kStack = 256 * 1024;

TEST(CoroutineRuntime, NoRoutinesReturnsAndOneRunsInline) {
  CoroutineRuntime runtime(kStack);
  runtime.Run();
  bool ran = false, in_routine = true;
  runtime.AddRoutine([&] {
    ran = true;
    in_routine = CoroutineRuntime::InRoutine();
    // Outside a scheduled routine waiting returns without asking.
    CoroutineRuntime::WaitUntil([](bool) -> bool { std::abort(); });
  });
  runtime.Run();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(in_routine);
  EXPECT_FALSE(CoroutineRuntime::InRoutine());
  EXPECT_EQ(runtime.NumKeptRoutines(), 0u);
}

TEST(CoroutineRuntime, ParkedRoutineResumesOnceItsFlagIsSet) {
  CoroutineRuntime runtime(kStack);
  std::vector<std::string> events;
  bool flag = false;
  runtime.AddRoutine([&] {
    events.push_back("first starts");
    EXPECT_TRUE(CoroutineRuntime::InRoutine());
    CoroutineRuntime::WaitUntil([&](bool may_block) {
      events.push_back(std::string("poll ") + (may_block ? "blocking" : "quick"));
      return flag;
    });
    events.push_back("first ends");
  });
  runtime.AddRoutine([&] {
    events.push_back("second runs");
    flag = true;
  });
  runtime.Run();
  EXPECT_FALSE(CoroutineRuntime::InRoutine());
  EXPECT_EQ(events,
            (std::vector<std::string>{"first starts", "second runs", "poll quick", "first ends"}));
}

TEST(CoroutineRuntime, PredicateTrueOnlyWhenAllowedToBlockResumesFromTheSecondPass) {
  CoroutineRuntime runtime(kStack);
  std::vector<bool> polls;
  bool resumed = false;
  runtime.AddRoutine([&] {
    CoroutineRuntime::WaitUntil([&](bool may_block) {
      polls.push_back(may_block);
      return may_block;
    });
    resumed = true;
  });
  runtime.AddRoutine([] {});
  runtime.Run();
  EXPECT_TRUE(resumed);
  EXPECT_EQ(polls, (std::vector<bool>{false, true}));
}

TEST(CoroutineRuntime, YieldLetsTheOtherRoutinesRunFirst) {
  CoroutineRuntime runtime(kStack);
  std::string order;
  runtime.AddRoutine([&] {
    order += "a";
    CoroutineRuntime::Yield();
    order += "A";
  });
  runtime.AddRoutine([&] { order += "b"; });
  runtime.AddRoutine([&] { order += "c"; });
  runtime.Run();
  EXPECT_EQ(order, "abcA");
}

struct Tag : CoroutineRuntime::RoutineLocalObject {
  explicit Tag(int id) : id(id) {}
  int id;
};

TEST(CoroutineRuntime, KeptRecordsAreReusedWithTheirLocalObjects) {
  CoroutineRuntime runtime(kStack);
  for (int i = 0; i < 100; ++i) {
    runtime.AddRoutine([i] {
      EXPECT_EQ(CoroutineRuntime::GetRoutineLocalObject(), nullptr);
      CoroutineRuntime::SetRoutineLocalObject(std::make_unique<Tag>(i));
    });
  }
  runtime.Run();
  EXPECT_EQ(runtime.NumKeptRoutines(), 64u);
  std::vector<int> seen;
  for (int i = 0; i < 10; ++i) {
    runtime.AddRoutine([&] {
      auto* tag = dynamic_cast<Tag*>(CoroutineRuntime::GetRoutineLocalObject());
      seen.push_back(tag == nullptr ? -1 : tag->id);
    });
  }
  EXPECT_EQ(runtime.NumKeptRoutines(), 54u);
  runtime.Run();
  EXPECT_EQ(runtime.NumKeptRoutines(), 64u);
  // The oldest kept records, those of the first routines to finish.
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(CoroutineRuntime::GetRoutineLocalObject(), nullptr);
}

TEST(CoroutineRuntime, ManyRoutinesReadAFileThroughABackgroundWorker) {
  // A file of numbered 4 KiB blocks; each routine submits the read of one
  // block to an I/O worker and parks until it completes, as the file layer
  // does with asynchronous reads.
  char path[] = "/tmp/larch_coroutine_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  constexpr int kBlocks = 200;
  constexpr size_t kBlockSize = 4096;
  for (int b = 0; b < kBlocks; ++b) {
    const std::string block(kBlockSize, static_cast<char>('A' + b % 26));
    ASSERT_EQ(pwrite(fd, block.data(), kBlockSize, b * kBlockSize),
              static_cast<ssize_t>(kBlockSize));
  }

  struct Read {
    std::string data = std::string(kBlockSize, '\0');
    std::atomic<bool> done{false};
    ssize_t result = 0;
  };
  std::vector<Read> reads(kBlocks);
  TaskQueue io;
  TaskWorker io_worker(&io, "test:io");
  io_worker.Start();

  CoroutineRuntime& runtime = CoroutineRuntime::ForThisThread(kStack);
  int max_parked = 0, parked = 0;
  for (int b = 0; b < kBlocks; ++b) {
    runtime.AddRoutine([&, b] {
      Read& read = reads[b];
      Task task;
      task.run = [&read, fd, b] {
        read.result = pread(fd, read.data.data(), kBlockSize, b * kBlockSize);
        read.done.store(true, std::memory_order_release);
      };
      io.Submit(task, TaskGroupId(0));
      ++parked;
      max_parked = std::max(max_parked, parked);
      CoroutineRuntime::WaitUntil([&read](bool may_block) {
        if (may_block && !read.done.load(std::memory_order_acquire)) std::this_thread::yield();
        return read.done.load(std::memory_order_acquire);
      });
      --parked;
    });
  }
  runtime.Run();
  io.Close();
  close(fd);
  unlink(path);
  EXPECT_GT(max_parked, 1);
  for (int b = 0; b < kBlocks; ++b) {
    ASSERT_EQ(reads[b].result, static_cast<ssize_t>(kBlockSize)) << b;
    EXPECT_EQ(reads[b].data, std::string(kBlockSize, static_cast<char>('A' + b % 26))) << b;
  }
}

TEST(CoroutineRuntime, ExceptionsCaughtInsideARoutineAreFine) {
  CoroutineRuntime runtime(kStack);
  int caught = 0;
  for (int i = 0; i < 4; ++i) {
    runtime.AddRoutine([&] {
      CoroutineRuntime::Yield();
      try {
        throw std::runtime_error("inside");
      } catch (const std::runtime_error&) {
        ++caught;
      }
      CoroutineRuntime::WaitUntil([](bool) { return true; });
    });
  }
  runtime.Run();
  EXPECT_EQ(caught, 4);
}

TEST(CoroutineRuntime, RepeatedBatchesOnOneThread) {
  CoroutineRuntime runtime(kStack);
  for (int round = 0; round < 50; ++round) {
    int done = 0;
    int turn = 0;
    for (int i = 0; i < 5; ++i) {
      runtime.AddRoutine([&, i] {
        // Each routine waits for its turn, so they finish in order 0..4.
        CoroutineRuntime::WaitUntil([&, i](bool) { return turn == i; });
        ++turn;
        ++done;
      });
    }
    runtime.Run();
    ASSERT_EQ(done, 5);
  }
}

TEST(CoroutineRuntime, EachStackSizeHasARuntimeOfItsOwnOnAThread) {
  std::thread([] {
    CoroutineRuntime& small = CoroutineRuntime::ForThisThread(kStack);
    CoroutineRuntime& big = CoroutineRuntime::ForThisThread(8 * kStack);
    EXPECT_NE(&small, &big);
    EXPECT_EQ(small.StackSize(), kStack);
    EXPECT_EQ(big.StackSize(), 8 * kStack);
    EXPECT_EQ(&CoroutineRuntime::ForThisThread(kStack), &small);
    // Sizes beyond the kept runtimes drop the least recently used.
    for (uint64_t i = 1; i < CoroutineRuntime::kMaxRuntimesPerThread; ++i) {
      EXPECT_EQ(CoroutineRuntime::ForThisThread(kStack + i * 4096).StackSize(), kStack + i * 4096);
    }
    EXPECT_EQ(CoroutineRuntime::ForThisThread(8 * kStack).StackSize(), 8 * kStack);
  }).join();
}

TEST(CoroutineRuntime, StacksThatCannotBeMappedAnswerRetryLaterAndRunNothing) {
  // Larger than any address space.
  CoroutineRuntime runtime(uint64_t{1} << 60);
  int ran = 0;
  const Status s = ForEachOnRoutines<int>(
      runtime, 4, 10, [&](size_t, int&) { ++ran; }, [] { return false; });
  EXPECT_EQ(s.code(), Status::RetryLater) << s.String();
  EXPECT_EQ(s.Message(), "Unable to allocate 4 coroutine stacks of 1152921504606846976 bytes");
  runtime.Run();
  EXPECT_EQ(ran, 0);
}

TEST(CoroutineRuntimeDeathTest, ARoutineThatOverrunsItsStackFaultsAtTheGuard) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        CoroutineRuntime runtime(64 * 1024);
        for (int i = 0; i < 2; ++i) runtime.AddRoutine([] { UseStack(1024 * 1024); });
        runtime.Run();
      },
      "");
}

}  // namespace
}  // namespace larch
