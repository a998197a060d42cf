#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/channel.h"

namespace hdsdk {

// Decides which vbucket a scan runner takes next: one shuffled queue of
// vbuckets per server, and always the server with the fewest scans running
// among those with vbuckets left (ties go to the lower index), so the
// runners spread over the nodes.
//
// Thread-safe: any number of runners select, start, end and give back.
class RangeScanLoadBalancer {
 public:
  struct Selection {
    uint16_t vbucket = 0;
    int server = 0;
  };

  // `server_to_vbuckets`: server index -> the vbuckets active there. Each
  // server's list is shuffled by a generator seeded with `seed` afresh, so
  // one seed always gives one order.
  RangeScanLoadBalancer(const std::map<int, std::vector<uint16_t>>& server_to_vbuckets,
                        uint64_t seed);

  // The next vbucket to scan, counted as started on its server; none when
  // every queue is empty or closed.
  std::optional<Selection> selectVbucket();
  void scanStarting(uint16_t vbucket, int server);
  void scanEnded(uint16_t vbucket, int server);
  // Puts a vbucket back at the end of its server's queue (after a busy or
  // temporarily failing server). Never blocks: a queue holds all of its
  // server's vbuckets.
  void giveBack(uint16_t vbucket, int server);
  // Once the last runner has stopped.
  void closeQueues();
  // The scans running on a server now.
  uint32_t activeScans(int server) const;

 private:
  std::atomic<uint32_t>* counter(int server) const;

  std::map<int, std::shared_ptr<base::Channel<uint16_t>>> vbucketChannels_;  // fixed after ctor
  std::vector<int> servers_;
  std::map<int, std::unique_ptr<std::atomic<uint32_t>>> activeScansPerNode_;  // fixed after ctor
  std::mutex selectLock_;  // serialises selectVbucket
};

}  // namespace hdsdk
