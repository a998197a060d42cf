#include "lsm/table_loader.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lsm/sstable/sstable_test_util.h"
#include "util/thread_pool.h"
#include "util/wait_group.h"

namespace larch {
namespace {

Items MakeItems(int n, char tag) {
  Items items;
  for (int i = 0; i < n; i++) {
    items[fmt::format("{}{:05}", tag, i)] = std::string(20, tag);
  }
  return items;
}

class TableLoaderTest : public TableFixture {
 protected:
  nlohmann::json Entry(uint64_t id, const std::string& attr) {
    return nlohmann::json{{"tabid", id}, {"attr", attr}};
  }
};

TEST_F(TableLoaderTest, SameVersionSharesOneTableOpenedOnce) {
  const Items items = MakeItems(200, 'a');
  auto written = Write(4, items);
  const std::string desc = written->EncodeDescriptor();

  SSTableLoader loader(&config, DefaultExecutionEnv(), nullptr, TaskGroupId());
  auto [t1, s1] = loader.LoadTableFromDescriptor(Slice(desc));
  ASSERT_TRUE(s1.ok()) << s1.String();
  ASSERT_TRUE(loader.Load().ok());
  // A second state naming the same version gets the same, already open, table.
  auto [t2, s2] = loader.LoadTableFromJSON(Entry(4, written->GetAttr()));
  ASSERT_TRUE(s2.ok()) << s2.String();
  EXPECT_EQ(t1.get(), t2.get());
  EXPECT_TRUE(loader.Load().ok());
  EXPECT_TRUE(loader.HasTable(4));
  EXPECT_FALSE(loader.HasTable(5));
  EXPECT_EQ(loader.GetMaxTableNumber(), 4u);
  EXPECT_TRUE(Verify(*t1, items, true).ok());
  EXPECT_EQ(loader.Entries().at(4).tables.size(), 1u);
}

TEST_F(TableLoaderTest, OtherVersionGetsOwnTableOverOneGuard) {
  auto written = Write(4, MakeItems(50, 'b'));
  SSTableLoader loader(&config, DefaultExecutionEnv(), nullptr, TaskGroupId());
  auto [t1, s1] = loader.LoadTableFromJSON(Entry(4, written->GetAttr()));
  auto [t2, s2] = loader.LoadTableFromJSON(Entry(4, "409600000"));
  ASSERT_TRUE(s1.ok() && s2.ok());
  EXPECT_NE(t1.get(), t2.get());
  EXPECT_EQ(t1->GetFileGuard().get(), t2->GetFileGuard().get());
  // No footer lies at that offset: its open failure is the result.
  EXPECT_FALSE(loader.Load().ok());
}

TEST_F(TableLoaderTest, OpensInParallelOnPoolAndSumsStats) {
  std::vector<Items> all;
  std::vector<std::string> descs;
  for (uint64_t id = 1; id <= 6; id++) {
    all.push_back(MakeItems(100, static_cast<char>('a' + id)));
    descs.push_back(Write(id, all.back())->EncodeDescriptor());
  }
  config.fullDescriptors = false;
  auto pool = ThreadPool::GetOrCreate(2, 2, 0, 0);
  SSTableLoader loader(&config, DefaultExecutionEnv(), pool.get(), pool->NewGroupId());
  std::vector<std::shared_ptr<Table>> tables;
  for (const auto& d : descs) {
    auto [t, s] = loader.LoadTableFromDescriptor(Slice(d));
    ASSERT_TRUE(s.ok()) << s.String();
    tables.push_back(t);
  }
  Status s = loader.Load();
  ASSERT_TRUE(s.ok()) << s.String();
  // Without full descriptors each open read its footer and meta block.
  EXPECT_GT(loader.GetStats().NReadIOs, 0u);
  for (size_t i = 0; i < tables.size(); i++) {
    EXPECT_EQ(tables[i]->GetItemCount(), all[i].size());
    EXPECT_TRUE(Verify(*tables[i], all[i], true).ok());
  }
  EXPECT_EQ(loader.GetMaxTableNumber(), 6u);
}

TEST_F(TableLoaderTest, BadEntriesAreCorruption) {
  SSTableLoader loader(&config, DefaultExecutionEnv(), nullptr, TaskGroupId());
  struct Case {
    std::string name;
    std::function<Status()> load;
  } cases[] = {
      {"empty descriptor", [&] { return loader.LoadTableFromDescriptor(Slice()).second; }},
      {"garbage descriptor",
       [&] { return loader.LoadTableFromDescriptor(Slice("\xff\x01garbage")).second; }},
      {"json without tabid",
       [&] {
         return loader.LoadTableFromJSON(nlohmann::json{{"attr", "1"}}).second;
       }},
      {"json of wrong type",
       [&] {
         return loader.LoadTableFromJSON(nlohmann::json{{"tabid", "x"}}).second;
       }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.load().code(), Status::Corruption) << c.name;
  EXPECT_TRUE(loader.Load().ok());
}

TEST_F(TableLoaderTest, CancelledGroupCancelsPendingOpens) {
  auto written = Write(9, MakeItems(10, 'c'));
  auto pool = ThreadPool::GetOrCreate(1, 1, 0, 0);
  // Hold every worker so the loader's tasks stay queued.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  WaitGroup blockers("blockers");
  Task block;
  std::atomic<uint64_t> started{0};
  block.run = [&] {
    started++;
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return release; });
  };
  block.waitGroup = &blockers;
  const TaskGroupId other = pool->NewGroupId();
  const uint64_t flushers = pool->GetNumWorkers(ThreadPool::WorkerType::Flusher);
  const uint64_t compactors = pool->GetNumWorkers(ThreadPool::WorkerType::Compactor);
  for (uint64_t i = 0; i < flushers; i++)
    pool->Submit(ThreadPool::WorkerType::Flusher, block, other);
  for (uint64_t i = 0; i < compactors; i++) {
    pool->Submit(ThreadPool::WorkerType::Compactor, block, other);
  }

  // Every worker must be held before the loader queues its task.
  for (int i = 0; i < 10000 && started.load() < flushers + compactors; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const TaskGroupId group = pool->NewGroupId();
  SSTableLoader loader(&config, DefaultExecutionEnv(), pool.get(), group);
  ASSERT_TRUE(loader.LoadTableFromJSON(Entry(9, written->GetAttr())).second.ok());
  auto result = std::async(std::launch::async, [&] { return loader.Load(); });
  auto queued = [&] {
    return pool->GetNumQueuedTasks(ThreadPool::WorkerType::Flusher) +
           pool->GetNumQueuedTasks(ThreadPool::WorkerType::Compactor);
  };
  for (int i = 0; i < 10000 && queued() == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool wasQueued = queued() != 0;
  pool->CancelGroup(group);
  if (!wasQueued) {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  Status s = result.get();
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  blockers.Wait();
  ASSERT_TRUE(wasQueued);
  EXPECT_EQ(s.code(), Status::Cancelled);
  EXPECT_EQ(s.Message(), "Table loader cancelled");
}

}  // namespace
}  // namespace larch
