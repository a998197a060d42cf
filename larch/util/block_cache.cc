#include "util/block_cache.h"

#include <algorithm>
#include <cstring>

namespace larch {

Status ReadBlock(File& file, int64_t offset, uint64_t length, const DecodeFn& decode,
                 FixedBuffer& out, uint64_t& bytesRead, BufferedFileReader* reader) {
  // Without a reader of the caller's and without alignment, the range goes
  // straight into the buffer that is handed out: no copy on the way.
  if (reader == nullptr && file.GetAlignment() <= 1) {
    FixedBuffer raw(length);
    uint64_t n = 0;
    Status s = length == 0 ? Status() : file.Read(offset, length, raw.Data(), &n);
    if (!s.ok()) return s;
    bytesRead = n;
    if (n < length) return ShortReadError(file, offset, length);
    out = std::move(raw);
    if (!decode) return Status();
    s = decode(out.Data(), length, out);
    if (!s.ok()) out = FixedBuffer();
    return s;
  }
  // The inline reader keeps the raw bytes of a read that fits 32 KiB on
  // this frame instead of the heap.
  BufferedFileReader localReader;
  if (reader == nullptr) reader = &localReader;
  Slice raw;
  Status s = reader->Read(&file, offset, length, raw, bytesRead);
  if (!s.ok()) return s;
  if (decode) return decode(raw.data(), raw.size(), out);
  FixedBuffer copy(length);
  if (length > 0) std::memcpy(copy.Data(), raw.data(), length);
  out = std::move(copy);
  return Status();
}

std::pair<std::unique_ptr<BlockCache>, Status> BlockCache::Create(uint64_t shardCount,
                                                                  uint64_t totalCapacity) {
  if (shardCount == 0) {
    return {nullptr, Status(Status::Invalid, "BlockCacheNumPartitions must be at least 1")};
  }
  return {std::make_unique<BlockCache>(shardCount, totalCapacity), Status()};
}

void BlockCache::Admit(uint64_t fileId, uint64_t offset, FixedBuffer block,
                       const TrackingCallback& tracking, bool intoRoom) {
  const DecodeFn none;
  const uint64_t size = block.Size();
  BlockCtor ctor{nullptr, fileId, offset, size, none, nullptr, tracking};
  ctor.written = &block;
  (void)ShardOf(ctor.GetKey()).Admit(ctor, intoRoom ? std::max<uint64_t>(size, 1) : 0);
}

std::pair<Status, std::unique_ptr<BlockData>> BlockCache::BlockCtor::operator()() {
  if (written != nullptr) return {Status(), std::make_unique<BlockData>(std::move(*written))};
  FixedBuffer buffer;
  uint64_t n = 0;
  Status s = ReadBlock(*file, static_cast<int64_t>(offset), length, decode, buffer, n, reader);
  if (!s.ok()) return {s, nullptr};
  bytesRead = n;
  return {Status(), std::make_unique<BlockData>(std::move(buffer))};
}

}  // namespace larch
