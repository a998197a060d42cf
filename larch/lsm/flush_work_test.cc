#include "lsm/flush_work.h"

#include <gtest/gtest.h>

#include "lsm/checkpoint_test_util.h"
#include "util/wait_group.h"

namespace larch {
namespace {

class FlushWorkTest : public TreeFixture {
 protected:
  FlushWorkTest() { manager = NewManager(); }

  // A work whose flush opens a transaction on a fresh snapshot, or fails.
  FlushWork Work(Status flushStatus = Status()) {
    return FlushWork(
        [this, flushStatus]() -> std::pair<CheckpointTxn, Status> {
          flushes++;
          if (!flushStatus.ok()) return {CheckpointTxn(), flushStatus};
          auto s = Active({});
          s->maxSn = 9;
          return {manager->BeginTxn(s), Status()};
        },
        [this] { cancels++; }, nullptr, &wg);
  }

  WaitGroup wg{"lsmFlusherWg"};
  int flushes = 0;
  int cancels = 0;
};

TEST_F(FlushWorkTest, CompleteCancelsOnlyAWorkThatNeverRan) {
  {
    FlushWork w = Work();
    EXPECT_TRUE(w.IsRegistered());
    EXPECT_EQ(wg.Count(), 1);
    w.Complete();
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(flushes, 0);
  }
  EXPECT_EQ(wg.Count(), 0);
  FlushWork w = Work();
  ASSERT_TRUE(w.Run().ok());
  w.Complete();
  EXPECT_EQ(cancels, 1);
  // The transaction is closed: another may begin at once.
  CheckpointTxn next = manager->BeginTxn(Active({}));
  EXPECT_TRUE(next.IsActive());
}

// A work dropped before it ran (a throw between its making and its run) is
// cancelled, once, so that its tree's flush slot does not stay taken; one
// that ran or was cancelled already is not cancelled again.
TEST_F(FlushWorkTest, DroppingAWorkThatNeverRanCancelsItOnce) {
  { FlushWork dropped = Work(); }
  EXPECT_EQ(cancels, 1);
  {
    FlushWork cancelled = Work();
    cancelled.Complete();
    cancelled.Complete();
  }
  EXPECT_EQ(cancels, 2);
  {
    FlushWork ran = Work();
    ASSERT_TRUE(ran.Run().ok());
  }
  {
    FlushWork source = Work();
    FlushWork moved(std::move(source));
  }
  EXPECT_EQ(cancels, 3);
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(wg.Count(), 0);
}

TEST_F(FlushWorkTest, AFailedFlushWritesNothing) {
  FlushWork w = Work(Status(Status::IOError, "disk"));
  EXPECT_EQ(w.Run().code(), Status::IOError);
  EXPECT_EQ(w.WriteTreeState(3, TreeSnapshot::Type::Rollback, false).code(), Status::IOError);
  w.AddSnapshot();
  w.Complete();
  EXPECT_FALSE(Exists(StateName(3)));
  EXPECT_EQ(manager->GetNumCheckpoints(), 0u);
}

TEST_F(FlushWorkTest, DestructionAddsTheWrittenStateWithItsParent) {
  for (bool parentOne : {false, true}) {
    {
      FlushWork w = Work();
      ASSERT_TRUE(w.Run().ok());
      const uint64_t gen = parentOne ? 6 : 5;
      ASSERT_TRUE(w.WriteTreeState(gen, TreeSnapshot::Type::Rollback, parentOne).ok());
      EXPECT_EQ(w.NewSnapshot()->bound, 9);
    }
    auto latest = manager->GetLatestCheckpoint();
    ASSERT_NE(latest, nullptr);
    EXPECT_EQ(latest->parent, parentOne ? 1u : 5u);
  }
  // Parent 1 pruned every earlier checkpoint.
  EXPECT_EQ(manager->GetNumCheckpoints(), 1u);
}

TEST_F(FlushWorkTest, MembershipFollowsTheWork) {
  wg.Deactivate();
  {
    FlushWork w = Work();
    EXPECT_FALSE(w.IsRegistered());
  }
  EXPECT_EQ(wg.Count(), 0);
  wg.Activate();
  FlushWork target = Work();
  {
    FlushWork source = Work();
    ASSERT_TRUE(source.Run().ok());
    EXPECT_EQ(wg.Count(), 2);
    target = std::move(source);
    EXPECT_TRUE(target.HasRun());
    EXPECT_TRUE(target.GetTxn().IsActive());
  }
  // The swapped-out work went with the source.
  EXPECT_EQ(wg.Count(), 1);
  FlushWork moved(std::move(target));
  EXPECT_EQ(wg.Count(), 1);
  EXPECT_TRUE(moved.GetTxn().IsActive());
}

TEST_F(FlushWorkTest, EmptyCallablesThrow) {
  FlushWork w(nullptr, nullptr, nullptr, nullptr);
  EXPECT_THROW(w.Run(), std::bad_function_call);
  EXPECT_THROW(w.Complete(), std::bad_function_call);
}

}  // namespace
}  // namespace larch
