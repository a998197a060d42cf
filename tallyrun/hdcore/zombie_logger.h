#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "hdcore/memd/packet.h"
#include "hdcore/memd_op_queue.h"

namespace hdcore {

struct ZombieLogEntry {
  std::string connectionID;
  std::string operationID;  // "0x" and the opaque in hex
  std::string remoteSocket;
  std::string localSocket;
  std::chrono::nanoseconds serverDuration{0};
  std::chrono::nanoseconds totalServerDuration{0};
  std::chrono::nanoseconds totalDuration{0};
  std::string operationName;
};

// Keeps the slowest orphaned responses since the last report and logs them
// as JSON on an interval.
class ZombieLogger {
 public:
  // Non-positive settings take 10 s and 10.
  ZombieLogger(std::chrono::nanoseconds interval, int sample_size);

  // The report loop; returns after Stop.
  void Start();
  void Stop() { stop_(); }

  void RecordZombieResponse(const MemdOpTombstone& tombstone, const memd::Packet& resp,
                            const std::string& conn_id, const std::string& local_addr,
                            const std::string& remote_addr);
  void RecordTombstoneEviction() { evicted_.fetch_add(1); }

  // Takes the sample; the JSON report, or "" when there was nothing.
  std::string TakeReport();
  // One pass of the loop without the wait: logs a report when there is one.
  void ReportOnce();

 private:
  void Offer(ZombieLogEntry entry);

  const std::chrono::nanoseconds interval_;
  const size_t sample_size_;
  base::Context stop_ctx_;
  base::CancelFunc stop_;
  std::shared_mutex lock_;           // guards ops_
  std::vector<ZombieLogEntry> ops_;  // ascending totalDuration
  std::atomic<uint32_t> evicted_{0};
};

}  // namespace hdcore
