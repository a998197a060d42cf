#include "lsm/sstable/block.h"

#include <cstring>

namespace larch {

Block::Block(Slice body) {
  data = body.data();
  size = body.size();
  if (size > 0 && !parse(false).ok()) {
    count = 0;
  }
}

Status Block::Init(Slice body, std::shared_ptr<BlockData> h) {
  cachedKeyIndex = -1;
  if (body.empty()) return Status();
  data = body.data();
  size = body.size();
  holder = std::move(h);
  // The bytes of a held block never change: once its entries passed the
  // check, a later reader of the same cached block needs only the trailer.
  const bool checked = holder != nullptr && holder->checkedBody.load() == data;
  Status s = parse(checked);
  if (!s.ok()) {
    count = 0;
  } else if (holder != nullptr && !checked) {
    holder->checkedBody.store(data);
  }
  return s;
}

// Checks every bound the accessors rely on, so that a body that passed the
// block checksum but was laid out wrongly never makes a read leave it.
// `entriesChecked`: the entry walk already passed for these bytes.
Status Block::parse(bool entriesChecked) {
  cachedKeyIndex = -1;
  count = 0;
  prefixLength = 0;
  keyScratch.clear();
  type = static_cast<BlockType>(static_cast<uint8_t>(data[size - 1]));
  if (type == BlockType::Value) {
    // u16 k, key, u32 v, value, type byte.
    if (size < 7 || 2 + uint64_t{GetFixed16(data)} + 4 + 1 > size) {
      return Status(Status::Corruption, "malformed value block body");
    }
    count = 1;
    entriesEnd = size - 1;
    return Status();
  }
  if (size < 7) return Status(Status::Corruption, "block body too short");
  const uint64_t p = GetFixed16(data + size - 3);
  if (p + 7 > size) return Status(Status::Corruption, "block prefix past body");
  const uint64_t prefixStart = size - 3 - p;
  const uint64_t n = GetFixed32(data + prefixStart - 4);
  if (n * 4 + 4 > prefixStart) return Status(Status::Corruption, "block offsets past body");
  const uint64_t end = prefixStart - 4 - n * 4;
  const char* offs = data + end;
  uint64_t previous = 0;
  for (uint64_t i = 0; i < n && !entriesChecked; ++i) {
    const uint64_t o = GetFixed32(offs + 4 * i);
    if (o < previous || o + 2 > end || (i == 0 && o != 0)) {
      return Status(Status::Corruption, "block entry offset out of order");
    }
    const uint64_t next = i + 1 < n ? GetFixed32(offs + 4 * (i + 1)) : end;
    if (next > end || o + 2 + GetFixed16(data + o) > next) {
      return Status(Status::Corruption, "block entry past its end");
    }
    previous = o;
  }
  prefixLength = p;
  prefixData = data + prefixStart;
  if (p <= kInlineKey) std::memcpy(keyInline, prefixData, p);
  offsets = offs;
  entriesEnd = end;
  count = n;
  return Status();
}

uint64_t Block::entryStart(uint64_t index) const {
  return type == BlockType::Value ? 0 : GetFixed32(offsets + 4 * index);
}

uint64_t Block::entryEnd(uint64_t index) const {
  return index + 1 == count ? entriesEnd : GetFixed32(offsets + 4 * (index + 1));
}

uint32_t Block::EntryOffset(uint64_t index) const {
  return static_cast<uint32_t>(entryStart(index));
}

Slice Block::Key(uint64_t index) const {
  const uint64_t o = entryStart(index);
  const uint16_t s = GetFixed16(data + o);
  if (prefixLength == 0) return Slice(data + o + 2, s);
  const bool inlined = prefixLength + s <= kInlineKey;
  if (static_cast<int64_t>(index) != cachedKeyIndex) {
    cachedKeyIndex = static_cast<int64_t>(index);
    if (inlined) {
      std::memcpy(keyInline + prefixLength, data + o + 2, s);
    } else {
      keyScratch.assign(prefixData, prefixLength);
      keyScratch.append(data + o + 2, s);
    }
  }
  return inlined ? Slice(keyInline, prefixLength + s) : Slice(keyScratch);
}

Slice Block::Value(uint64_t index) const {
  const uint64_t o = entryStart(index);
  const uint64_t s = GetFixed16(data + o);
  const uint64_t start = o + 2 + s + (type == BlockType::Value ? 4 : 0);
  return Slice(data + start, entryEnd(index) - start);
}

void Block::Prefetch() const {
  constexpr uint64_t kLine = 64;
  // A large block (a root index may grow without bound) gets its offset
  // array only: its probes touch few of its lines.
  constexpr uint64_t kWhole = 8192;
  // One entry (a value block has one) needs no search.
  if (count <= 1) return;
  const char* from = size <= kWhole ? data : offsets;
  const char* end = data + size;
  for (const char* p = from; p < end; p += kLine) __builtin_prefetch(p);
  __builtin_prefetch(end - 1);
}

std::unique_ptr<Iterator> Block::NewIterator(KeyComparator comparator) const {
  return std::make_unique<BlockIterator>(this, std::move(comparator));
}

BlockIterator::BlockIterator(const Block* block, KeyComparator comparator)
    : block(block), owned(std::make_unique<KeyComparator>(std::move(comparator))) {
  this->comparator = owned.get();
}

void BlockIterator::Seek(const Slice& target) {
  index = 0;
  if (target.empty()) return;
  int64_t lo = 0;
  int64_t hi = static_cast<int64_t>(block->NumEntries()) - 1;
  // A block long unused is not in the processor's cache, and each probe's
  // two loads (offset, then entry) would wait on the last probe's: loading
  // the whole block at once costs about one wait. At each probe both entries
  // the next probe may be are asked for first.
  block->Prefetch();
  while (lo <= hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (lo < mid) block->PrefetchEntry(lo + (mid - 1 - lo) / 2);
    if (mid < hi) block->PrefetchEntry(mid + 1 + (hi - mid - 1) / 2);
    const int c = (*comparator)(block->Key(mid), target);
    if (c == 0) {
      index = mid;
      return;
    }
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  index = hi >= 0 ? hi : 0;
}

}  // namespace larch
