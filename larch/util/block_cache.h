#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/murmurhash3.h"
#include "util/buffer.h"
#include "util/buffered_file.h"
#include "util/cache.h"
#include "util/file_system.h"

namespace larch {

// How a block read uses the block cache.
enum class CacheReadMode : int {
  Insert = 0,      // look up; on a miss read and insert
  LookupOnly = 1,  // look up without refreshing; on a miss read, do not insert
  Bypass = 2,      // always read and decode directly
};

// One decoded, immutable block.
struct BlockData {
  explicit BlockData(FixedBuffer b) : buffer(std::move(b)) {}
  BlockData() = default;
  BlockData(const BlockData&) = delete;
  BlockData& operator=(const BlockData&) = delete;
  FixedBuffer buffer;
  // The start of a body inside `buffer` whose layout a reader has already
  // checked, so that later readers of the cached block skip the check.
  mutable std::atomic<const char*> checkedBody{nullptr};
};

// Turns the raw bytes of a range into a decoded block. The bytes are valid
// only during the call. When they were read into a buffer of their own,
// `out` arrives holding them (`data` == out.Data()) and a decoder may keep
// them there, trimmed with DropFront, instead of copying; a decoder that
// builds another buffer must be done with `data` before assigning it.
using DecodeFn = std::function<Status(const char* data, uint64_t length, FixedBuffer& out)>;

// Reads [offset, offset + length) of `file` through `reader` (a call-local
// reader when null) and decodes it (a copy without a decode function).
Status ReadBlock(File& file, int64_t offset, uint64_t length, const DecodeFn& decode,
                 FixedBuffer& out, uint64_t& bytesRead, BufferedFileReader* reader);

class BlockCache {
 public:
  struct BlockID {
    uint64_t fileId;
    uint64_t offset;
    friend bool operator==(const BlockID&, const BlockID&) = default;
  };
  struct BlockIDHash {
    size_t operator()(const BlockID& id) const {
      return std::hash<uint64_t>()(id.fileId * 0x9E3779B97F4A7C15ull ^ id.offset);
    }
  };

  // The constructor object of one cached read. It borrows the decode
  // function and the tracking callback for the duration of the read.
  struct BlockCtor {
    using KeyHash = BlockIDHash;

    File* file;
    uint64_t fileId;
    uint64_t offset;
    uint64_t length;
    const DecodeFn& decode;
    BufferedFileReader* reader;
    const TrackingCallback& tracking;
    uint64_t bytesRead = 0;
    // A block its writer hands in (Admit): taken instead of a read.
    FixedBuffer* written = nullptr;

    BlockID GetKey() const { return {fileId, offset}; }
    std::pair<Status, std::unique_ptr<BlockData>> operator()();
    TrackingCallback getObjectTrackingCallback() const { return tracking; }
    static uint64_t GroupId(const BlockID& id) {
      return id.fileId == UINT64_MAX ? 0 : id.fileId + 1;
    }
    static uint64_t Size(const BlockData& b) { return b.buffer.Size(); }
    static uint64_t AllocatedSize(const BlockData& b) { return b.buffer.AllocatedSize(); }
    // A reader looks at the flag byte first, then at the body's trailer.
    static std::pair<const void*, const void*> Hints(const BlockData& b) {
      const uint64_t n = b.buffer.Size();
      if (n == 0) return {nullptr, nullptr};
      return {b.buffer.Data(), b.buffer.Data() + n - 1};
    }
  };

  using Shard = Cache<BlockID, BlockData, BlockCtor>;

  // Every shard starts empty, in byte mode, with capacity total / shardCount.
  // REQUIRES: shardCount >= 1.
  BlockCache(uint64_t shardCount, uint64_t totalCapacity)
      : shards_(shardCount, totalCapacity, Shard::Mode::Bytes) {}
  // The engine's cache: Invalid for a shard count of 0.
  static std::pair<std::unique_ptr<BlockCache>, Status> Create(uint64_t shardCount,
                                                               uint64_t totalCapacity);

  // Speeds up cached reads of a large file: its blocks use every shard.
  // (file id XOR offset), mixed: block offsets are often multiples of 4096,
  // and taken modulo a power-of-two shard count unmixed they would put every
  // block of a file into one shard, capping a file at 1/shards of the cache.
  Shard& ShardOf(const BlockID& id) { return shards_.ShardAt(hd::Fmix64(id.fileId ^ id.offset)); }
  ShardedCache<Shard>& shards() { return shards_; }
  void SetCapacity(uint64_t total, bool trim) { shards_.SetCapacity(total, trim); }
  // The heartbeat's pass over every shard in order: back under its capacity,
  // then up to kHeartbeatOrphanEvictions blocks of closed files more.
  void HeartbeatTrim() {
    shards_.ForEach([](Shard& s) { s.TrimOrphans(kHeartbeatOrphanEvictions); });
  }
  static constexpr uint64_t kHeartbeatOrphanEvictions = 100;

  // Figures summed over the shards without their mutexes; the sums are not
  // one consistent snapshot.
  uint64_t Capacity() const { return shards_.TotalCapacity(); }
  uint64_t MemUsed() const {
    return shards_.Sum([](const Shard& s) { return s.Usage(); });
  }
  uint64_t BlockBytes() const {
    return shards_.Sum([](const Shard& s) { return s.Weight(); });
  }
  uint64_t Hits() const {
    return shards_.Sum([](const Shard& s) { return s.Hits(); });
  }
  uint64_t Misses() const {
    return shards_.Sum([](const Shard& s) { return s.Misses(); });
  }
  // Blocks held, and those of them waiting on the dropped (orphan) lists.
  uint64_t NBlocksCached() const {
    return shards_.Sum([](const Shard& s) { return s.PublishedCachedCount(); });
  }
  uint64_t NBlocksDropped() const {
    return shards_.Sum([](const Shard& s) { return s.OrphanCount(); });
  }
  // Caches a block its writer has just written: `block` is what a read of
  // [offset, ...) through the cache would have decoded. The shard evicts as
  // a read's insert would, or with `intoRoom` only orphans, leaving the
  // block out when it does not fit beside the live ones; a block already
  // cached stays.
  void Admit(uint64_t fileId, uint64_t offset, FixedBuffer block, const TrackingCallback& tracking,
             bool intoRoom = false);
  // Whether a block of `bytes` at [offset, ...) of the file would go in
  // without displacing a live block (a hint, read without the shard's lock).
  bool HasRoomFor(uint64_t fileId, uint64_t offset, uint64_t bytes) {
    return ShardOf(BlockID{fileId, offset}).HasRoomFor(bytes);
  }

  // Demotes every cached block of the file in every shard.
  void OrphanFile(uint64_t fileId) {
    shards_.ForEach([&](Shard& s) { s.OrphanGroup(fileId + 1); });
  }

 private:
  ShardedCache<Shard> shards_;
};

}  // namespace larch
