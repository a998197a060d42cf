#include "hdsdk/range_scan_load_balancer.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace hdsdk {
namespace {

// Three servers holding vbuckets round robin, as 1024 over three nodes are.
std::map<int, std::vector<uint16_t>> RoundRobin(int servers, int vbuckets) {
  std::map<int, std::vector<uint16_t>> out;
  for (int s = 0; s < servers; ++s) out[s];
  for (int vb = 0; vb < vbuckets; ++vb) out[vb % servers].push_back(static_cast<uint16_t>(vb));
  return out;
}

TEST(RangeScanLoadBalancer, OneRunnerDrainsTheLowestServerFirst) {
  auto layout = RoundRobin(3, 1024);
  ASSERT_EQ(layout[0].size(), 342u);
  ASSERT_EQ(layout[1].size(), 341u);
  RangeScanLoadBalancer lb(layout, 7);
  std::vector<int> servers;
  std::set<uint16_t> seen;
  while (auto sel = lb.selectVbucket()) {
    servers.push_back(sel->server);
    EXPECT_TRUE(seen.insert(sel->vbucket).second);
    EXPECT_EQ(sel->vbucket % 3, sel->server);
    lb.scanEnded(sel->vbucket, sel->server);
  }
  ASSERT_EQ(seen.size(), 1024u);
  for (size_t i = 0; i < servers.size(); ++i) {
    EXPECT_EQ(servers[i], i < 342 ? 0 : i < 683 ? 1 : 2) << i;
  }
}

TEST(RangeScanLoadBalancer, RunningScansSpreadOverServers) {
  RangeScanLoadBalancer lb(RoundRobin(3, 1024), 7);
  std::vector<int> first;
  for (int i = 0; i < 3; ++i) first.push_back(lb.selectVbucket()->server);
  EXPECT_EQ(first, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(lb.activeScans(1), 1u);
}

TEST(RangeScanLoadBalancer, EmptyQueueIsNeverChosen) {
  std::map<int, std::vector<uint16_t>> layout = {{0, {}}, {1, {5}}, {2, {}}};
  RangeScanLoadBalancer lb(layout, 1);
  auto a = lb.selectVbucket();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->server, 1);
  EXPECT_EQ(a->vbucket, 5);
  EXPECT_FALSE(lb.selectVbucket());
}

TEST(RangeScanLoadBalancer, OneSeedGivesOneOrder) {
  auto order = [](uint64_t seed) {
    RangeScanLoadBalancer lb(RoundRobin(3, 30), seed);
    std::vector<uint16_t> out;
    while (auto sel = lb.selectVbucket()) {
      out.push_back(sel->vbucket);
      lb.scanEnded(sel->vbucket, sel->server);
    }
    return out;
  };
  EXPECT_EQ(order(42), order(42));
  EXPECT_NE(order(42), order(43));
}

TEST(RangeScanLoadBalancer, GivenBackVbucketComesAfterTheRest) {
  std::map<int, std::vector<uint16_t>> layout = {{0, {1, 2, 3}}};
  RangeScanLoadBalancer lb(layout, 3);
  auto first = lb.selectVbucket();
  lb.scanEnded(first->vbucket, 0);
  lb.giveBack(first->vbucket, 0);
  std::vector<uint16_t> rest;
  while (auto sel = lb.selectVbucket()) {
    rest.push_back(sel->vbucket);
    lb.scanEnded(sel->vbucket, 0);
  }
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest.back(), first->vbucket);
}

TEST(RangeScanLoadBalancer, ClosedQueuesSelectNothing) {
  RangeScanLoadBalancer lb(RoundRobin(2, 8), 1);
  lb.closeQueues();
  EXPECT_FALSE(lb.selectVbucket());
}

// Runners selecting at once never take one vbucket twice.
TEST(RangeScanLoadBalancer, ConcurrentRunnersTakeEachVbucketOnce) {
  RangeScanLoadBalancer lb(RoundRobin(3, 1024), 11);
  std::mutex mu;
  std::multiset<uint16_t> seen;
  std::vector<std::thread> runners;
  for (int t = 0; t < 8; ++t) {
    runners.emplace_back([&] {
      while (auto sel = lb.selectVbucket()) {
        {
          std::lock_guard<std::mutex> lock(mu);
          seen.insert(sel->vbucket);
        }
        lb.scanEnded(sel->vbucket, sel->server);
      }
    });
  }
  for (auto& r : runners) r.join();
  EXPECT_EQ(seen.size(), 1024u);
  EXPECT_EQ(std::set<uint16_t>(seen.begin(), seen.end()).size(), 1024u);
  for (int s = 0; s < 3; ++s) EXPECT_EQ(lb.activeScans(s), 0u);
}

}  // namespace
}  // namespace hdsdk
