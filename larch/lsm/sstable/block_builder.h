#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lsm/sstable/block_format.h"
#include "util/buffer.h"
#include "util/iobuf.h"
#include "util/slice.h"

namespace larch {

// Builds the body of one block.
class BlockBuilder {
 public:
  virtual ~BlockBuilder() = default;
  // The finished body; valid until the builder or its output buffer changes.
  virtual std::unique_ptr<IOBuf> Finish() = 0;
  // Throws std::invalid_argument when there is no entry.
  virtual std::string FirstKey() const = 0;
  virtual int NumEntries() const = 0;
  virtual void Reset() = 0;
  virtual BlockType GetType() const = 0;
};

// The body of Index, Data and Meta blocks:
//
//   entries  n x { u16 suffix length s, s suffix bytes, value bytes }
//   offsets  n x u32 offset of each entry from the start of the body
//   count    u32 n
//   prefix   p bytes shared by every key
//   u16 p
//   u8  BlockType
//
// p is 0 for up to 4 entries, else the common prefix of the first and last
// key. A value runs to the next entry (the offsets array for the last).
class GenericBlockBuilder : public BlockBuilder {
 public:
  GenericBlockBuilder(uint64_t initialCapacity, BlockType type, Buffer* output);
  explicit GenericBlockBuilder(Buffer* output);

  static constexpr uint64_t kMaxKeyLength = 65535;

  // REQUIRES: key.size() <= kMaxKeyLength; keys ascend.
  void Add(Slice key, const IOBuf& value);
  void Add(Slice key, Slice value);
  void RemoveLast();
  // Throws std::invalid_argument("invalid index i >= n").
  std::pair<Slice, Slice> GetEntry(uint64_t index) const;
  uint64_t EstimatedSize() const;
  // REQUIRES: at least one entry.
  uint64_t EstimatedSizeWithPrefix() const;
  // Whether the entry fits within `limit`; a first entry always does.
  bool HasRoom(Slice key, Slice value, uint64_t limit);
  void ShrinkToFit() { entryBuffer.ShrinkToFit(); }

  std::unique_ptr<IOBuf> Finish() override;
  std::string FirstKey() const override;
  int NumEntries() const override { return static_cast<int>(offsets.size()); }
  void Reset() override;
  BlockType GetType() const override { return blockType; }

 private:
  uint64_t commonPrefix() const;

  Buffer entryBuffer;
  Buffer* outputBuffer;
  uint64_t entryBytes = 0;
  std::vector<uint32_t> offsets;
  BlockType blockType;
};

// The body of a Value block, one item with a large value:
//
//   u16 k, k key bytes, u32 v, v value bytes, u8 5
//
// Neither key nor value is copied: both must outlive the finished chain.
class ValueBlockBuilder : public BlockBuilder {
 public:
  ValueBlockBuilder(Slice key, const IOBuf& value);

  std::unique_ptr<IOBuf> Finish() override;
  std::string FirstKey() const override { return key.ToString(); }
  int NumEntries() const override { return 1; }
  void Reset() override {}
  BlockType GetType() const override { return BlockType::Value; }

 private:
  Slice key;
  std::vector<Slice> value;
  uint32_t keyLength;
  uint32_t valueLength;
  char lengths[6];
};

}  // namespace larch
