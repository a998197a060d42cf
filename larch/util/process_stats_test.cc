#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "platform/je_arena_malloc.h"
#include "util/process_stats.h"
#include "util/random.h"

namespace larch {
namespace {

// A file of `text` in the temp directory, removed with the object.
class Fixture {
 public:
  Fixture(const std::string& name, const std::string& text)
      : path(::testing::TempDir() + "/" + name + "-" + std::to_string(getpid())) {
    std::ofstream(path) << text;
  }
  ~Fixture() { std::remove(path.c_str()); }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;
  operator const std::string&() const { return path; }

 private:
  const std::string path;
};

TEST(RandomTest, Ranges) {
  EXPECT_EQ(GetRandomString(0, false), "");
  std::string s = GetRandomString(1000, false);
  ASSERT_EQ(s.size(), 1000u);
  EXPECT_EQ(s.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  std::set<char> raw;
  for (char c : GetRandomString(4000, true)) raw.insert(c);
  EXPECT_GT(raw.size(), 200u);
  EXPECT_EQ(GetRandomInt(7, 7), 7u);
  EXPECT_EQ(GetRandomUpTo(0), 0u);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(GetRandomBool(1.0));
    EXPECT_FALSE(GetRandomBool(-0.5));
    float d = GetRandomDouble();
    ASSERT_GE(d, 0.0f);
    ASSERT_LE(d, 1.0f);
    uint64_t v = GetRandomInt(10, 20);
    ASSERT_GE(v, 10u);
    ASSERT_LE(v, 20u);
  }
  std::set<uint64_t> wide;
  for (int i = 0; i < 100; ++i) wide.insert(GetRandomUInt64());
  EXPECT_GT(wide.size(), 95u);
}

TEST(RandomTest, LeavesTheThreadsClientInPlace) {
  hd::ArenaClient client = hd::ArenaAllocator::registerClient(false);
  hd::ArenaAllocator::switchToClient(client);
  std::thread([] { (void)GetRandomString(10, false); }).join();
  (void)GetRandomString(100, false);
  EXPECT_EQ(hd::ArenaAllocator::getCurrentClientIndex(), client.index);
  hd::ArenaAllocator::switchFromClient();
  hd::ArenaAllocator::unregisterClient(client);
}

TEST(ProcessStatsTest, MemoryUsageFromStatus) {
  const Fixture path("status", "Name:\tx\nVmHWM:\t   4096 kB\nVmRSS:\t    2048 kB\n");
  ProcessMemoryUsage u = GetProcessMemoryUsage(path);
  EXPECT_EQ(u.rss, 2097152u);
  EXPECT_EQ(u.peakRss, 4194304u);
  EXPECT_EQ(GetProcessMemoryUsage("/nonexistent/status").rss, 0u);
  EXPECT_GT(GetProcessMemoryUsage().rss, 0u);
}

TEST(ProcessStatsTest, AvailableMemory) {
  uint64_t v = 77;
  const Fixture none("meminfo-none", "MemTotal: 100 kB\nMemAvailableX: 5 kB\n");
  EXPECT_TRUE(GetAvailableMemory(v, none));
  EXPECT_EQ(v, 77u);
  const Fixture some("meminfo", "MemTotal: 100 kB\nMemAvailable: 5 kB\n");
  EXPECT_TRUE(GetAvailableMemory(v, some));
  EXPECT_EQ(v, 5120u);
}

TEST(ProcessStatsTest, CpuTime) {
  std::string fields = "1 (x) S";
  for (int i = 4; i <= 13; ++i) fields += " 0";
  const Fixture path("stat", fields + " 250 130 0 0\n");
  ProcessCpuTime t = GetProcessCpuTime(path, 100);
  EXPECT_EQ(t.user, 2);
  EXPECT_EQ(t.system, 1);
  EXPECT_EQ(t.total, 3);
  EXPECT_EQ(GetProcessCpuTime(Fixture("short", "1 2 3\n"), 100).total, 0);
  EXPECT_EQ(GetProcessCpuTime("/nonexistent", 100).total, 0);
  EXPECT_THROW(GetProcessCpuTime(Fixture("bad", fields + " x 130 0\n"), 100),
               std::invalid_argument);
}

TEST(ProcessStatsTest, LockMemoryReplacesTheBuffer) {
  // Locking may be refused by RLIMIT_MEMLOCK; both calls must still return.
  bool first = LockMemory(4096);
  bool second = LockMemory(8192);
  EXPECT_EQ(first, second);
}

}  // namespace
}  // namespace larch
