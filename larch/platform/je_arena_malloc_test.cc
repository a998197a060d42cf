#include "platform/je_arena_malloc.h"

#include <gtest/gtest.h>
#include <jemalloc/jemalloc.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/hd_malloc.h"

namespace hd {
namespace {

// Registers a client for the test and leaves the thread with no client.
class ArenaClientTest : public ::testing::Test {
 protected:
  void SetUp() override { client = JEArenaMalloc::registerClient(true); }
  void TearDown() override {
    JEArenaMalloc::switchFromClient();
    JEArenaMalloc::unregisterClient(client);
  }
  ArenaClient client;
};

TEST(ArenaAllocatorTest, NewThreadHasNoClientAndChargesNobody) {
  std::thread([] {
    EXPECT_EQ(JEArenaMalloc::getCurrentClientIndex(), NoClientIndex);
    EXPECT_EQ(JEArenaMalloc::getCurrentArena(), 0);
    void* p = hd_malloc(1000);
    EXPECT_NE(p, nullptr);
    hd_free(p);
  }).join();
}

TEST_F(ArenaClientTest, ChargesFollowAllocationsAndReleases) {
  EXPECT_NE(client.arenas[0], 0);
  EXPECT_EQ(client.arenas[0], client.arenas[1]);
  JEArenaMalloc::switchToClient(client);
  EXPECT_EQ(JEArenaMalloc::getCurrentArena(), client.arenas[0]);
  void* p = hd_malloc(1000);
  size_t usable = nallocx(1000, 0);
  EXPECT_EQ(JEArenaMalloc::getExactAllocated(client), usable);
  EXPECT_EQ(JEArenaMalloc::getExactAllocated(client, AllocationDomain::Primary), usable);
  EXPECT_EQ(JEArenaMalloc::getExactAllocated(client, AllocationDomain::Secondary), 0u);
  hd_free(p);
  EXPECT_EQ(JEArenaMalloc::getExactAllocated(client), 0u);
}

TEST_F(ArenaClientTest, ApproximateFigureMovesOnlyPastTheFoldThreshold) {
  // Pin to one CPU so that every update lands in the same cell.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  cpu_set_t old;
  sched_getaffinity(0, sizeof(old), &old);
  sched_setaffinity(0, sizeof(one), &one);
  JEArenaMalloc::switchToClient(client);
  std::vector<void*> blocks;
  // 25 blocks of 4096 usable bytes: exactly 102400, not above the threshold.
  for (int i = 0; i < 25; ++i) blocks.push_back(hd_malloc(4096));
  EXPECT_EQ(JEArenaMalloc::getApproxAllocated(client), 0u);
  blocks.push_back(hd_malloc(4096));
  EXPECT_EQ(JEArenaMalloc::getApproxAllocated(client), 26u * 4096);
  EXPECT_EQ(JEArenaMalloc::getExactAllocated(client), 26u * 4096);
  for (void* b : blocks) hd_free(b);
  EXPECT_EQ(JEArenaMalloc::getExactAllocated(client), 0u);
  sched_setaffinity(0, sizeof(old), &old);
}

TEST_F(ArenaClientTest, SecondaryDomainWithoutThreadCache) {
  JEArenaMalloc::switchToClient(client, AllocationDomain::Secondary, false);
  void* p = hd_malloc(500);
  EXPECT_EQ(JEArenaMalloc::getExactAllocated(client, AllocationDomain::Secondary), nallocx(500, 0));
  EXPECT_EQ(JEArenaMalloc::getExactAllocated(client, AllocationDomain::Primary), 0u);
  ThreadAllocState state = JEArenaMalloc::switchFromClient();
  EXPECT_EQ(state.tcacheFlags, uint32_t(MALLOCX_TCACHE_NONE));
  EXPECT_EQ(state.domain, uint8_t(AllocationDomain::Secondary));
  JEArenaMalloc::switchToClient(state);
  hd_free(p);
  EXPECT_EQ(JEArenaMalloc::getExactAllocated(client), 0u);
}

TEST_F(ArenaClientTest, BadDomainThrowsAndChangesNothing) {
  JEArenaMalloc::switchToClient(client);
  ThreadAllocState before = JEArenaMalloc::switchToClient(client);
  EXPECT_THROW(JEArenaMalloc::switchToClient(client, AllocationDomain::None, true),
               std::out_of_range);
  ThreadAllocState after = JEArenaMalloc::switchFromClient();
  JEArenaMalloc::switchToClient(after);
  EXPECT_EQ(after.clientIndex, client.index);
  EXPECT_EQ(after.arena, client.arenas[0]);
  EXPECT_EQ(after.domain, uint8_t(AllocationDomain::Primary));
  (void)before;
}

TEST_F(ArenaClientTest, SwitchFromAndBackRestoresExactly) {
  JEArenaMalloc::switchToClient(client, AllocationDomain::Secondary, true);
  ThreadAllocState saved = JEArenaMalloc::switchFromClient();
  EXPECT_EQ(JEArenaMalloc::getCurrentClientIndex(), NoClientIndex);
  void* p = hd_malloc(100);  // charged to nobody
  hd_free(p);
  JEArenaMalloc::switchToClient(saved);
  ThreadAllocState now = JEArenaMalloc::switchFromClient();
  EXPECT_EQ(now.tcacheFlags, saved.tcacheFlags);
  EXPECT_EQ(now.arena, saved.arena);
  EXPECT_EQ(now.clientIndex, saved.clientIndex);
  EXPECT_EQ(now.domain, saved.domain);
  EXPECT_EQ(JEArenaMalloc::getExactAllocated(client), 0u);
}

TEST_F(ArenaClientTest, SetDomainReadsTheSlotsArena) {
  JEArenaMalloc::switchToClient(client);
  EXPECT_EQ(JEArenaMalloc::setDomain(AllocationDomain::Secondary), AllocationDomain::Primary);
  EXPECT_EQ(JEArenaMalloc::getCurrentArena(), client.arenas[1]);
  EXPECT_THROW(JEArenaMalloc::setDomain(AllocationDomain::None), std::out_of_range);
}

TEST_F(ArenaClientTest, ReleaseByAnotherClientMovesTheCharge) {
  JEArenaMalloc::switchToClient(client);
  void* p = hd_malloc(2000);
  JEArenaMalloc::switchFromClient();
  hd_free(p);  // released with no client: the charge stays with `client`
  EXPECT_EQ(JEArenaMalloc::getExactAllocated(client), nallocx(2000, 0));
}

TEST_F(ArenaClientTest, FailedAllocationLeavesNoCharge) {
  JEArenaMalloc::switchToClient(client);
  EXPECT_EQ(hd_malloc(size_t{1} << 62), nullptr);
  EXPECT_EQ(hd_aligned_alloc(4096, size_t{1} << 62), nullptr);
  void* p = hd_malloc(64);
  EXPECT_EQ(hd_realloc(p, size_t{1} << 62), nullptr);
  EXPECT_EQ(JEArenaMalloc::getExactAllocated(client), nallocx(64, 0));
  hd_free(p);
  EXPECT_EQ(JEArenaMalloc::getExactAllocated(client), 0u);
}

TEST(ArenaAllocatorTest, RegistryFillsUpAndReusesSlots) {
  std::vector<ArenaClient> clients;
  for (size_t i = 0; i < MaxArenaClients; ++i)
    clients.push_back(JEArenaMalloc::registerClient(false));
  try {
    JEArenaMalloc::registerClient(false);
    ADD_FAILURE() << "101st registration succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "JEArenaMalloc::registerClient all available arenas are allocated to clients");
  }
  ArenaClient freed = clients[42];
  JEArenaMalloc::unregisterClient(freed);
  ArenaClient again = JEArenaMalloc::registerClient(false);
  EXPECT_EQ(again.index, freed.index);
  EXPECT_EQ(again.arenas[0], freed.arenas[0]);
  clients[42] = again;
  for (auto& c : clients) JEArenaMalloc::unregisterClient(c);
}

TEST(ArenaAllocatorTest, UnregisteringTwiceThrows) {
  ArenaClient c = JEArenaMalloc::registerClient(true);
  JEArenaMalloc::unregisterClient(c);
  try {
    JEArenaMalloc::unregisterClient(c);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "JEArenaMalloc::unregisterClient the client is not in-use client.index:" +
                  std::to_string(c.index));
  }
}

TEST(ArenaAllocatorTest, ThreadCacheSwitchAffectsRegistration) {
  EXPECT_TRUE(JEArenaMalloc::setThreadCachesEnabled(false));
  ArenaClient c = JEArenaMalloc::registerClient(true);
  EXPECT_FALSE(c.threadCache);
  JEArenaMalloc::unregisterClient(c);
  EXPECT_FALSE(JEArenaMalloc::setThreadCachesEnabled(true));
}

TEST(ArenaAllocatorTest, FoldThresholdFromBudget) {
  ArenaClient c;
  c.setFoldThreshold(10'000'000'000, 1.0f);
  EXPECT_EQ(c.foldThreshold, uint32_t(100'000'000 / sysconf(_SC_NPROCESSORS_CONF)));
  c.setFoldThreshold(SIZE_MAX, 100.0f);
  EXPECT_EQ(c.foldThreshold, UINT32_MAX);
}

TEST(ArenaAllocatorTest, StatisticsAndPrinting) {
  std::map<std::string, uint64_t> stats;
  EXPECT_FALSE(JEArenaMalloc::getGlobalArenaStats(stats));
  EXPECT_EQ(stats["arena"], 0u);
  EXPECT_EQ(stats["allocated"], stats["small.allocated"] + stats["large.allocated"]);
  EXPECT_TRUE(stats.count("fragmentation_size"));
  EXPECT_EQ(JEArenaMalloc::purgeAllArenas(), 0);
  uint32_t narenas = 0;
  EXPECT_FALSE(JEArenaMalloc::readControl("opt.narenas", &narenas));
  EXPECT_TRUE(JEArenaMalloc::readControl("no.such.control", &narenas));
  EXPECT_NE(JEArenaMalloc::getAllocatorReport().find("jemalloc"), std::string::npos);

  std::ostringstream empty;
  empty << ArenaFragmentation{0, 0};
  EXPECT_EQ(empty.str().rfind("allocated:0, resident:0, fragmentation:", 0), 0u);
  std::ostringstream os;
  os << ArenaFragmentation{75, 100};
  EXPECT_EQ(os.str(), "allocated:75, resident:100, fragmentation:0.25");
  std::ostringstream d;
  d << AllocationDomain::Primary << AllocationDomain::Secondary << AllocationDomain::None;
  EXPECT_EQ(d.str(), "PrimarySecondaryNone");
}

}  // namespace
}  // namespace hd
