#include "util/execution_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "platform/precondition.h"
#include "util/thread_pool.h"
#include "util/wait_group.h"

namespace larch {
namespace {

// The registry is process-wide and can be initialized only once, so each
// scenario runs in a freshly started copy of this test program.
class ExecutionEnvDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ExecutionEnvDeathTest, GuardBeforeInitFailsThePrecondition) {
  EXPECT_EXIT(
      {
        try {
          ExecutionEnvGuard guard(DefaultExecutionEnv());
        } catch (const hd::PreconditionError& e) {
          const std::string what = e.what();
          if (what.rfind("GSL: Precondition failure: 'initialized' at util/execution_env.cc:", 0) ==
              0)
            std::exit(3);
        }
        std::exit(1);
      },
      ::testing::ExitedWithCode(3), "");
}

thread_local ExecutionEnv current_env;
std::vector<int> switches;

ExecutionEnv RecordingSwitch(ExecutionEnv env) {
  switches.push_back(env.id);
  ExecutionEnv before = current_env;
  current_env = env;
  return before;
}

TEST_F(ExecutionEnvDeathTest, FirstInitWinsAndGuardsNest) {
  EXPECT_EXIT(
      {
        ExecutionEnvRegistry::Init(RecordingSwitch);
        ExecutionEnvRegistry::Init([](ExecutionEnv) -> ExecutionEnv { std::exit(1); });
        if (!ExecutionEnvRegistry::IsInitialized()) std::exit(1);
        {
          ExecutionEnvGuard outer(ExecutionEnv{nullptr, 1});
          ExecutionEnvGuard inner(ExecutionEnv{nullptr, 2});
          if (current_env.id != 2 || inner.previous().id != 1) std::exit(1);
        }
        // entered 1, entered 2, restored 1, restored 0
        if (switches != std::vector<int>{1, 2, 1, 0} || current_env.id != 0) std::exit(1);
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "");
}

// The host's view of one thread: the environment in force.
thread_local ExecutionEnv thread_env;

ExecutionEnv ThreadSwitch(ExecutionEnv env) {
  const ExecutionEnv before = thread_env;
  thread_env = env;
  return before;
}

int TaskRunsUnderItsCreatorsEnvironment() {
  ExecutionEnvRegistry::Init(ThreadSwitch);
  const ExecutionEnv client{&thread_env, 9};
  thread_env = client;  // the submitting thread works for a client
  ExecutionEnv seen_by_run{}, seen_by_cancel{};
  WaitGroup wg("envWg");
  TaskQueue queue;
  TaskWorker worker(&queue, "test:env");
  worker.Start();
  Task task;
  task.env = client;
  task.run = [&] { seen_by_run = thread_env; };
  task.waitGroup = &wg;
  Task cancelled = task;
  cancelled.env = ExecutionEnv{nullptr, 4};
  cancelled.cancel = [&] { seen_by_cancel = thread_env; };
  auto [handle, queued] = queue.Schedule(cancelled, TaskGroupId(1), std::chrono::hours(1));
  queue.Submit(task, TaskGroupId(1));
  handle.Cancel();
  wg.Wait();
  // The queue's bookkeeping restored the submitter's environment.
  if (thread_env != client) return 1;
  if (seen_by_run != client) return 1;
  if (seen_by_cancel.id != 4) return 1;
  return 3;
}

TEST_F(ExecutionEnvDeathTest, TaskRunsUnderItsCreatorsEnvironment) {
  EXPECT_EXIT(std::exit(TaskRunsUnderItsCreatorsEnvironment()), ::testing::ExitedWithCode(3), "");
}

TEST(ExecutionEnv, IdentitySwitchKeepsTheGivenEnvironment) {
  ExecutionEnvRegistry::InitDefault();
  int marker = 0;
  const ExecutionEnv env{&marker, 7};
  ExecutionEnvGuard guard(env);
  EXPECT_EQ(guard.previous(), env);
  EXPECT_EQ(ExecutionEnvRegistry::Switch(DefaultExecutionEnv()), DefaultExecutionEnv());
}

}  // namespace
}  // namespace larch
