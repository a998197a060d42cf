#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace hdcore {

// Which server holds each copy of each vbucket. Immutable once built.
class VbucketMap {
 public:
  // entries[vb] = active server index, then one index per replica; -1 is
  // a copy without a server.
  VbucketMap(std::vector<std::vector<int>> entries, int num_replicas)
      : entries_(std::move(entries)), numReplicas_(num_replicas) {}

  bool IsValid() const { return !entries_.empty() && !entries_[0].empty(); }
  int NumVbuckets() const { return static_cast<int>(entries_.size()); }
  int NumReplicas() const { return numReplicas_; }
  const std::vector<std::vector<int>>& entries() const { return entries_; }

  // CRC-32 of the key, bits 16 to 30, modulo the vbucket count.
  uint16_t VbucketByKey(std::string_view key) const;
  // Copy 0 is the active one. The result may be -1.
  base::Result<int> NodeByVbucket(uint16_t vb_id, uint32_t replica_id) const;
  base::Result<int> NodeByKey(std::string_view key, uint32_t replica_id) const;
  // Per server index, the vbuckets whose copy `replica_id` it holds.
  base::Result<std::vector<std::vector<uint16_t>>> VbucketsByServer(int replica_id) const;
  // The vbuckets whose active copy `server` holds.
  base::Result<std::vector<uint16_t>> VbucketsOnServer(int server) const;

  // "{entries:[[0 1] [1 0]] numReplicas:1}".
  std::string DebugString() const;

 private:
  std::vector<std::vector<int>> entries_;
  int numReplicas_;
};

}  // namespace hdcore
