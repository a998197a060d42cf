#pragma once

// The KV store's side of fusion: the options its fusion file system is made
// from, that file system's object, and the files a fusion sync covers. The
// fusion file system of this library is inert (util/fusion_stubs.h): the
// store's fusion operations pass its answers on.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace larch {

class Logger;

// Fixed when the store is constructed; only the token stays a callback.
struct KVStoreFusionOptions {
  std::string FusionPath;              // "<prefix>/kvstore-<vbid>", "" without a prefix
  std::string StorePath;               // the store directory
  std::string LogStorePath;            // "<log-store URI>/<fusion path>", "" without a URI
  std::string MetadataPath;            // "<metadata-store URI>/<fusion path>", "" without a URI
  uint64_t LogCheckpointInterval = 0;  // seconds
  std::shared_ptr<larch::Logger> Log;
  std::function<std::string()> GetAuthToken;
};

// "{prefix}/kvstore-{vbid}", or "" when the prefix is empty.
std::string FusionKVStorePath(const std::string& prefix, uint16_t vbid);
// "{uri}/{path}", or "" when the URI is empty.
std::string FusionLogStorePath(const std::string& uri, const std::string& path);
std::string FusionMetadataPath(const std::string& uri, const std::string& path);

// The store's fusion file system. The inert one keeps nothing of its
// options.
struct KVStoreFusionFS {
  KVStoreFusionFS() = default;
  explicit KVStoreFusionFS(const KVStoreFusionOptions&) {}
};

// A file a fusion sync covers: its path relative to the store directory.
struct FusionSyncFile {
  std::string path;
  uint64_t size = 0;
  bool operator==(const FusionSyncFile&) const = default;
};

}  // namespace larch
