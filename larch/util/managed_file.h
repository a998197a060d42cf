#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "util/block_cache.h"
#include "util/cache.h"
#include "util/file_system.h"

namespace larch {

class ManagedFile;

// The process-wide cache of open files, keyed by managed-file id. Created at
// first use; shared by every engine instance in the process.
using OpenFileCacheShard = Cache<unsigned long, File, ManagedFile>;
using OpenFileCache = ShardedCache<OpenFileCacheShard>;

// A file the engine uses for a long time without keeping it open: every
// operation acquires the open File from the open-file cache (opening it on a
// miss), performs one File operation and releases it. Thread-safe.
class ManagedFile {
 public:
  using PathFn = std::function<std::string()>;

  ManagedFile(FileSystem::FileConstructor fileConstructor, PathFn pathFn, BlockCache* blockCache);
  // With an id from ReserveId, under which blocks may be cached already.
  ManagedFile(FileSystem::FileConstructor fileConstructor, PathFn pathFn, BlockCache* blockCache,
              uint64_t reservedId);
  // An id no managed file has, for a file whose writer admits its blocks
  // into the block cache before its reader exists.
  static uint64_t ReserveId();
  // Demotes the file's cached blocks and drops its open-file cache entry; a
  // user still holding the File keeps it open until released.
  ~ManagedFile();

  ManagedFile(const ManagedFile&) = delete;
  ManagedFile& operator=(const ManagedFile&) = delete;

  // Records the mode for later opens; opens nothing.
  Status Open(uint32_t mode);
  void SetAccessHint(int hint) { accessHint_ = hint; }
  std::string GetPath() const { return pathFn_(); }
  uint64_t GetId() const { return id_; }

  std::pair<Status, std::shared_ptr<File>> Acquire();
  // Drops the handle under the default execution environment.
  static void ReleaseHandle(std::shared_ptr<File>& handle);

  Status Sync();
  Status GetSize(uint64_t& size);
  void ReadAhead(uint64_t offset, uint64_t length);
  Status CachedSize(uint64_t offset, uint64_t length, uint64_t& bytes);
  // Drops the open-file entry, then removes the path (blocking).
  Status Remove(const FileSystem& fs);

  // One block through the block cache (directly without one, or in Bypass).
  // `bytesRead` is 0 for a cache hit.
  Status Read(
      int64_t offset, uint64_t length, std::shared_ptr<BlockData>& block, uint64_t& bytesRead,
      CacheReadMode mode, const DecodeFn& decode, BufferedFileReader* reader,
      const TrackingCallback& tracking = [](unsigned long, bool) {});
  Status ReadThroughCache(
      const std::shared_ptr<File>& handle, int64_t offset, uint64_t length,
      std::shared_ptr<BlockData>& block, uint64_t& bytesRead, CacheReadMode mode,
      const DecodeFn& decode, BufferedFileReader* reader,
      const TrackingCallback& tracking = [](unsigned long, bool) {});
  // Demotes this file's blocks in the block cache.
  void Evict();

  // The open-file cache's view of a managed file.
  using KeyHash = std::hash<unsigned long>;
  unsigned long GetKey() const { return id_; }
  std::pair<Status, std::unique_ptr<File>> operator()();
  TrackingCallback getObjectTrackingCallback() const {
    return [](unsigned long, bool) {};
  }
  static uint64_t GroupId(unsigned long) { return 0; }
  static uint64_t Size(const File&) { return 1; }
  static uint64_t AllocatedSize(const File&) { return 1; }

  // Pause between attempts to open a file that answers TransientIO.
  static constexpr int kTransientRetries = 10;
  static constexpr int kTransientRetryPauseMs = 100;

 private:
  int accessHint_ = 0;
  uint32_t openMode_ = OpenMode::ReadOnly;
  FileSystem::FileConstructor fileConstructor_;
  PathFn pathFn_;
  BlockCache* blockCache_;
  OpenFileCache* openFileCache_;
  uint64_t id_;
};

// Files open in the process through managed files, cached or held.
uint64_t GetNumOpenFiles();
// The capacities summed over the shards.
uint64_t GetMaxOpenFiles();
// Sets the process-wide limit, clamped below RLIMIT_NOFILE so that the
// cache never takes the descriptors the rest of the process needs.
void SetMaxOpenFiles(unsigned long limit, bool trim);
// The shard count of a cache created later (at least 1).
void SetOpenFileCacheShards(uint64_t shards);
// min(limit, the soft RLIMIT_NOFILE less a reserve of a quarter, at most
// 1024 descriptors).
uint64_t ClampToDescriptorLimit(uint64_t limit);

}  // namespace larch
