#include "hdcore/zombie_logger.h"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "hdcore/logging.h"

namespace hdcore {

ZombieLogger::ZombieLogger(std::chrono::nanoseconds interval, int sample_size)
    : interval_(interval.count() < 1 ? std::chrono::seconds(10) : interval),
      sample_size_(sample_size < 1 ? 10 : static_cast<size_t>(sample_size)) {
  std::tie(stop_ctx_, stop_) = base::WithCancel(base::Context::Background());
  ops_.reserve(sample_size_);
}

void ZombieLogger::RecordZombieResponse(const MemdOpTombstone& tombstone, const memd::Packet& resp,
                                        const std::string& conn_id, const std::string& local_addr,
                                        const std::string& remote_addr) {
  ZombieLogEntry e;
  e.connectionID = conn_id;
  e.operationID = fmt::format("0x{:x}", resp.Opaque);
  e.remoteSocket = remote_addr;
  e.localSocket = local_addr;
  e.totalServerDuration = tombstone.totalServerDuration;
  if (resp.ServerDuration) {
    e.serverDuration = resp.ServerDuration->ServerDuration;
    e.totalServerDuration += e.serverDuration;
  }
  e.totalDuration = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now() - tombstone.dispatchTime);
  e.operationName = memd::CmdName(resp.Command);
  Offer(std::move(e));
}

void ZombieLogger::Offer(ZombieLogEntry entry) {
  {
    std::shared_lock<std::shared_mutex> read(lock_);
    if (ops_.size() == sample_size_ && entry.totalDuration < ops_.front().totalDuration) return;
  }
  std::unique_lock<std::shared_mutex> write(lock_);
  if (ops_.size() == sample_size_ && entry.totalDuration < ops_.front().totalDuration) return;
  size_t idx = 0;
  while (idx < ops_.size() && ops_[idx].totalDuration <= entry.totalDuration) ++idx;
  if (ops_.size() < sample_size_) {
    ops_.insert(ops_.begin() + static_cast<ptrdiff_t>(idx), std::move(entry));
    return;
  }
  // Full: the fastest goes, the new one lands just before the insertion point.
  ops_.erase(ops_.begin());
  ops_.insert(ops_.begin() + static_cast<ptrdiff_t>(idx - 1), std::move(entry));
}

std::string ZombieLogger::TakeReport() {
  std::vector<ZombieLogEntry> taken;
  {
    std::unique_lock<std::shared_mutex> write(lock_);
    taken.swap(ops_);
    ops_.reserve(sample_size_);
  }
  if (taken.empty()) return "";
  nlohmann::ordered_json top = nlohmann::ordered_json::array();
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    nlohmann::ordered_json o;
    o["last_local_id"] = it->connectionID;
    o["operation_id"] = it->operationID;
    if (!it->remoteSocket.empty()) o["last_remote_socket"] = it->remoteSocket;
    if (!it->localSocket.empty()) o["last_local_socket"] = it->localSocket;
    auto us = [](std::chrono::nanoseconds d) { return static_cast<uint64_t>(d.count() / 1000); };
    if (us(it->serverDuration) != 0) o["last_server_duration_us"] = us(it->serverDuration);
    if (us(it->totalServerDuration) != 0) {
      o["total_server_duration_us"] = us(it->totalServerDuration);
    }
    if (us(it->totalDuration) != 0) o["total_duration_us"] = us(it->totalDuration);
    o["operation_name"] = it->operationName;
    top.push_back(std::move(o));
  }
  nlohmann::ordered_json kv;
  kv["total_count"] = taken.size();
  kv["top_requests"] = std::move(top);
  nlohmann::ordered_json doc;
  doc["kv"] = std::move(kv);
  try {
    return doc.dump();
  } catch (const nlohmann::json::exception& e) {
    LogExf(LogDebug, 1, "Failed to generate zombie logging JSON: {}", e.what());
    return "";
  }
}

void ZombieLogger::ReportOnce() {
  const std::string report = TakeReport();
  if (report.empty()) return;
  LogExf(LogWarn, 1, "Orphaned responses observed:\n {}", report);
  const uint32_t evicted = evicted_.exchange(0);
  if (evicted != 0) {
    LogExf(LogWarn, 1,
           "{} request tombstones have been evicted from the cache. It is possible some orphaned "
           "responses are missing from the output.",
           evicted);
  }
}

void ZombieLogger::Start() {
  while (!stop_ctx_.WaitFor(interval_)) ReportOnce();
}

}  // namespace hdcore
