#include "util/managed_file.h"

#include <sys/resource.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "util/execution_env.h"

namespace larch {
namespace {

constexpr uint64_t kDefaultMaxOpenFiles = 64000;

std::atomic<uint64_t> nextManagedFileId{0};
std::atomic<uint64_t> defaultShardCount{64};

OpenFileCache& TheOpenFileCache() {
  static OpenFileCache* cache = [] {
    ExecutionEnvGuard guard(DefaultExecutionEnv());
    // Lives until process exit: managed files may be destroyed by static
    // destructors of their owners.
    return new OpenFileCache(defaultShardCount.load(), ClampToDescriptorLimit(kDefaultMaxOpenFiles),
                             OpenFileCacheShard::Mode::Count);
  }();
  return *cache;
}

}  // namespace

uint64_t ClampToDescriptorLimit(uint64_t limit) {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return limit;
  const uint64_t soft = rl.rlim_cur;
  const uint64_t usable = soft - std::min<uint64_t>(soft / 4, 1024);
  return std::min(limit, usable);
}

ManagedFile::ManagedFile(FileSystem::FileConstructor fileConstructor, PathFn pathFn,
                         BlockCache* blockCache)
    : ManagedFile(std::move(fileConstructor), std::move(pathFn), blockCache, ReserveId()) {}

ManagedFile::ManagedFile(FileSystem::FileConstructor fileConstructor, PathFn pathFn,
                         BlockCache* blockCache, uint64_t reservedId)
    : fileConstructor_(std::move(fileConstructor)),
      pathFn_(std::move(pathFn)),
      blockCache_(blockCache),
      openFileCache_(&TheOpenFileCache()),
      id_(reservedId) {}

uint64_t ManagedFile::ReserveId() { return nextManagedFileId.fetch_add(1); }

ManagedFile::~ManagedFile() {
  Evict();
  ExecutionEnvGuard guard(DefaultExecutionEnv());
  OpenFileCacheShard& shard = openFileCache_->ShardAt(id_);
  std::lock_guard<std::mutex> lock(shard.mutex());
  shard.Evict(id_);
}

Status ManagedFile::Open(uint32_t mode) {
  openMode_ = mode;
  return Status();
}

std::pair<Status, std::unique_ptr<File>> ManagedFile::operator()() {
  std::unique_ptr<File> file = fileConstructor_(pathFn_());
  Status s = file->Open(openMode_);
  for (int i = 0; i < kTransientRetries && s.code() == Status::TransientIO; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kTransientRetryPauseMs));
    s = file->Open(openMode_);
  }
  if (!s.ok()) return {s, nullptr};
  file->Advise(accessHint_);
  return {Status(), std::move(file)};
}

std::pair<Status, std::shared_ptr<File>> ManagedFile::Acquire() {
  ExecutionEnvGuard guard(DefaultExecutionEnv());
  return openFileCache_->ShardAt(id_).AcquireObject(*this, true);
}

void ManagedFile::ReleaseHandle(std::shared_ptr<File>& handle) {
  ExecutionEnvGuard guard(DefaultExecutionEnv());
  handle.reset();
}

namespace {

// Runs one File operation on an acquired handle.
template <typename F>
Status WithFile(ManagedFile& mf, F f) {
  auto [s, handle] = mf.Acquire();
  if (!s.ok()) return s;
  s = f(*handle);
  ManagedFile::ReleaseHandle(handle);
  return s;
}

}  // namespace

Status ManagedFile::Sync() {
  return WithFile(*this, [](File& f) { return f.Sync(); });
}

Status ManagedFile::GetSize(uint64_t& size) {
  return WithFile(*this, [&](File& f) { return f.GetSize(size); });
}

void ManagedFile::ReadAhead(uint64_t offset, uint64_t length) {
  (void)WithFile(*this, [&](File& f) {
    f.ReadAhead(offset, length);
    return Status();
  });
}

Status ManagedFile::CachedSize(uint64_t offset, uint64_t length, uint64_t& bytes) {
  return WithFile(*this, [&](File& f) { return f.CachedSize(offset, length, bytes); });
}

Status ManagedFile::Remove(const FileSystem& fs) {
  {
    ExecutionEnvGuard guard(DefaultExecutionEnv());
    OpenFileCacheShard& shard = openFileCache_->ShardAt(id_);
    std::lock_guard<std::mutex> lock(shard.mutex());
    shard.Evict(id_);
  }
  return fs.RemoveAll(GetPath(), true);
}

Status ManagedFile::Read(int64_t offset, uint64_t length, std::shared_ptr<BlockData>& block,
                         uint64_t& bytesRead, CacheReadMode mode, const DecodeFn& decode,
                         BufferedFileReader* reader, const TrackingCallback& tracking) {
  auto [s, handle] = Acquire();
  if (!s.ok()) return s;
  struct Releaser {
    std::shared_ptr<File>& h;
    ~Releaser() { ManagedFile::ReleaseHandle(h); }
  } releaser{handle};
  return ReadThroughCache(handle, offset, length, block, bytesRead, mode, decode, reader, tracking);
}

Status ManagedFile::ReadThroughCache(const std::shared_ptr<File>& handle, int64_t offset,
                                     uint64_t length, std::shared_ptr<BlockData>& block,
                                     uint64_t& bytesRead, CacheReadMode mode,
                                     const DecodeFn& decode, BufferedFileReader* reader,
                                     const TrackingCallback& tracking) {
  bytesRead = 0;
  if (blockCache_ != nullptr && mode != CacheReadMode::Bypass) {
    BlockCache::BlockCtor ctor{handle.get(), id_,     static_cast<uint64_t>(offset), length, decode,
                               reader,       tracking};
    auto [s, data] =
        blockCache_->ShardOf(ctor.GetKey()).AcquireObject(ctor, mode == CacheReadMode::Insert);
    if (!s.ok()) return s;
    block = std::move(data);
    bytesRead = ctor.bytesRead;
    return Status();
  }
  FixedBuffer buffer;
  Status s = ReadBlock(*handle, offset, length, decode, buffer, bytesRead, reader);
  block = std::make_shared<BlockData>(std::move(buffer));
  return s;
}

void ManagedFile::Evict() {
  if (blockCache_ != nullptr) blockCache_->OrphanFile(id_);
}

uint64_t GetNumOpenFiles() {
  return TheOpenFileCache().Sum([](const OpenFileCacheShard& s) { return s.Live(); });
}

uint64_t GetMaxOpenFiles() {
  return TheOpenFileCache().Sum([](const OpenFileCacheShard& s) { return s.Capacity(); });
}

void SetMaxOpenFiles(unsigned long limit, bool trim) {
  ExecutionEnvGuard guard(DefaultExecutionEnv());
  TheOpenFileCache().SetCapacity(ClampToDescriptorLimit(limit), trim);
}

void SetOpenFileCacheShards(uint64_t shards) {
  if (shards >= 1) defaultShardCount.store(shards);
}

}  // namespace larch
