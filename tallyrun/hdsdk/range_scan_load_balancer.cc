#include "hdsdk/range_scan_load_balancer.h"

#include <limits>
#include <random>

#include "hdsdk/logging.h"

namespace hdsdk {

RangeScanLoadBalancer::RangeScanLoadBalancer(
    const std::map<int, std::vector<uint16_t>>& server_to_vbuckets, uint64_t seed) {
  for (const auto& [server, vbuckets] : server_to_vbuckets) {
    servers_.push_back(server);
    auto queue = std::make_shared<base::Channel<uint16_t>>(std::max<size_t>(vbuckets.size(), 1));
    std::vector<uint16_t> shuffled = vbuckets;
    // Fisher-Yates with the standard engine: the same seed gives the same
    // permutation on every platform.
    std::mt19937_64 rng(seed);
    for (size_t i = shuffled.size(); i > 1; --i) {
      const size_t j = static_cast<size_t>(rng() % i);
      std::swap(shuffled[i - 1], shuffled[j]);
    }
    for (uint16_t vb : shuffled) queue->TrySend(vb);
    vbucketChannels_[server] = std::move(queue);
    activeScansPerNode_[server] = std::make_unique<std::atomic<uint32_t>>(0);
  }
}

std::atomic<uint32_t>* RangeScanLoadBalancer::counter(int server) const {
  auto it = activeScansPerNode_.find(server);
  return it == activeScansPerNode_.end() ? nullptr : it->second.get();
}

std::optional<RangeScanLoadBalancer::Selection> RangeScanLoadBalancer::selectVbucket() {
  std::lock_guard<std::mutex> lock(selectLock_);
  std::optional<int> chosen;
  uint32_t fewest = std::numeric_limits<uint32_t>::max();
  // Server indexes 0 .. n-1, not the walk order of the input.
  for (int i = 0; i < static_cast<int>(servers_.size()); ++i) {
    auto it = vbucketChannels_.find(i);
    if (it == vbucketChannels_.end() || it->second->size() == 0) continue;
    const uint32_t active = counter(i)->load();
    if (active < fewest) {
      fewest = active;
      chosen = i;
    }
  }
  if (!chosen) return std::nullopt;
  const auto& queue = vbucketChannels_.find(*chosen)->second;
  std::optional<uint16_t> vb = queue->closed() ? std::nullopt : queue->TryRecv();
  if (!vb) {
    LogExf(LogWarn, 0, "Vbucket channel has been closed before the range scan has finished");
    return std::nullopt;
  }
  scanStarting(*vb, *chosen);
  return Selection{*vb, *chosen};
}

void RangeScanLoadBalancer::scanStarting(uint16_t, int server) {
  if (auto* c = counter(server)) c->fetch_add(1);
}

void RangeScanLoadBalancer::scanEnded(uint16_t, int server) {
  if (auto* c = counter(server)) c->fetch_sub(1);
}

void RangeScanLoadBalancer::giveBack(uint16_t vbucket, int server) {
  auto it = vbucketChannels_.find(server);
  if (it != vbucketChannels_.end()) it->second->TrySend(vbucket);
}

void RangeScanLoadBalancer::closeQueues() {
  for (auto& [server, queue] : vbucketChannels_) queue->Close();
}

uint32_t RangeScanLoadBalancer::activeScans(int server) const {
  auto* c = counter(server);
  return c ? c->load() : 0;
}

}  // namespace hdsdk
