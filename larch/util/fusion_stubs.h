#pragma once

// The fusion file system (syncing a KV store's files to a remote log and
// metadata store, and hydrating from them) is not available in this library.
// Every entry point answers a fixed result and contacts nothing: setters do
// nothing, queries answer zero, false or empty, and real work answers
// Invalid "FusionFileSystem is unsupported". The KV store's own fusion
// component and statistics record are passed through as template
// arguments: the stubs ignore them.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "util/file_system.h"
#include "util/status.h"

namespace larch {
namespace FusionStubs {

inline constexpr char kUnsupported[] = "FusionFileSystem is unsupported";

inline Status Unsupported() { return Status(Status::Invalid, kUnsupported); }

inline void SetMigrationRateLimit(uint64_t) {}
inline void SetSyncRateLimit(uint64_t) {}
inline void SetMinUploadThreshold(uint64_t, double) {}

std::pair<nlohmann::json, Status> GetNamespaces(const std::string&, const std::string&, uint64_t);
inline Status DeleteNamespace(const std::string&, const std::string&) { return Unsupported(); }
// (log-store path, metadata-store path, store path, snapshot id, valid-till
// time in nanoseconds, auth token).
std::pair<nlohmann::json, Status> GetStorageSnapshot(const std::string&, const std::string&,
                                                     const std::string&, const std::string&,
                                                     uint64_t, const std::string&);
// (metadata-store path, snapshot id, auth token).
inline Status ReleaseStorageSnapshot(const std::string&, const std::string&, const std::string&) {
  return Unsupported();
}

// Resets the component: callbacks unset, texts empty, numbers 0.
template <typename Component>
void InitStats(Component& c) {
  c = Component{};
}
template <typename Component>
Status MountKVStore(Component&, const FileSystem&) {
  return Unsupported();
}
// An empty context joined to the message: ": FusionFileSystem is unsupported".
template <typename Component>
Status OpenForKVStore(Component&) {
  return Status(Unsupported(), "");
}
template <typename Component>
Status OpenForMount(Component&) {
  return Status(Unsupported(), "");
}
template <typename Component>
std::pair<bool, Status> IsHydrationNeeded(const Component&) {
  return {false, Status()};
}
template <typename Component>
void NoOp(Component&) {}
template <typename Component>
bool IsUploader(const Component&) {
  return false;
}
template <typename Component>
uint64_t GetUploaderTerm(const Component&) {
  return 0;
}
template <typename Component>
Status StartUploader(Component&, uint64_t) {
  return Unsupported();
}
template <typename Component>
void StopUploader(Component&) {}
template <typename Component, typename Arg>
Status CreateCheckpoint(Component&, const Arg&) {
  return Unsupported();
}
std::pair<nlohmann::json, Status> NullSyncInfo();
template <typename Component>
std::pair<nlohmann::json, Status> GetSyncInfo(const Component&) {
  return NullSyncInfo();
}
template <typename Component, typename Arg>
std::pair<uint64_t, Status> GetPendingSyncBytes(const Component&, const Arg&) {
  return {0, Status()};
}
template <typename Component>
std::vector<std::string> GetActiveGuestVolumes(const Component&) {
  return {};
}
// The statistics record as constructed: every field 0.
template <typename Stats, typename Component>
Stats GetFileSystemStats(const Component&) {
  return Stats{};
}
template <typename Component>
void SetLogCheckpointInterval(Component&, uint64_t) {}
template <typename Component>
void SetLogStoreFragmentationThreshold(Component&, double) {}
template <typename Component>
void SetLogStoreURI(Component&, const std::string&) {}
template <typename Component>
void SetMetadataStoreURI(Component&, const std::string&) {}

}  // namespace FusionStubs

inline uint64_t GetFusionMigrationRateLimit() { return 0; }
inline uint64_t GetFusionSyncRateLimit() { return 0; }

}  // namespace larch
