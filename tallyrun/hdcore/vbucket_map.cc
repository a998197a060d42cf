#include "hdcore/vbucket_map.h"

#include <fmt/format.h>
#include <zlib.h>

#include "hdcore/errors.h"

namespace hdcore {

uint16_t VbucketMap::VbucketByKey(std::string_view key) const {
  // An empty map has no vbucket to pick; NodeByVbucket then refuses 0.
  if (entries_.empty()) return 0;
  const uint32_t crc = static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(key.data()), static_cast<uInt>(key.size())));
  const uint32_t v = (crc >> 16) & 0x7fff;
  return static_cast<uint16_t>(v % static_cast<uint32_t>(entries_.size()));
}

base::Result<int> VbucketMap::NodeByVbucket(uint16_t vb_id, uint32_t replica_id) const {
  if (vb_id >= static_cast<uint16_t>(entries_.size())) return Twin(ErrInvalidVBucket);
  const auto& entry = entries_[vb_id];
  if (replica_id >= static_cast<uint32_t>(entry.size())) return Twin(ErrInvalidServerIndex);
  return entry[replica_id];
}

base::Result<int> VbucketMap::NodeByKey(std::string_view key, uint32_t replica_id) const {
  return NodeByVbucket(VbucketByKey(key), replica_id);
}

base::Result<std::vector<std::vector<uint16_t>>> VbucketMap::VbucketsByServer(
    int replica_id) const {
  if (replica_id < 0) return Twin(ErrInvalidServerIndex);
  std::vector<std::vector<uint16_t>> by_server;
  for (size_t vb = 0; vb < entries_.size(); ++vb) {
    const auto& entry = entries_[vb];
    if (static_cast<int>(entry.size()) <= replica_id) continue;
    const int server = entry[replica_id];
    if (server < 0) continue;
    if (by_server.size() < static_cast<size_t>(server) + 1) by_server.resize(server + 1);
    by_server[server].push_back(static_cast<uint16_t>(vb));
  }
  return by_server;
}

base::Result<std::vector<uint16_t>> VbucketMap::VbucketsOnServer(int server) const {
  auto by_server = VbucketsByServer(0);
  if (!by_server.ok()) return by_server.error();
  if (server < 0 || static_cast<size_t>(server) >= by_server->size()) {
    return Twin(ErrInvalidServerIndex);
  }
  return std::move((*by_server)[server]);
}

std::string VbucketMap::DebugString() const {
  std::string out = "{entries:[";
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i > 0) out += ' ';
    out += fmt::format("[{}]", fmt::join(entries_[i], " "));
  }
  out += fmt::format("] numReplicas:{}}}", numReplicas_);
  return out;
}

}  // namespace hdcore
