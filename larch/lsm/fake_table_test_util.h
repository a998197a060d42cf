#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "lsm/sstable/table.h"

namespace larch {

// A table with fixed figures and key range.
class FakeTable : public Table {
 public:
  FakeTable(uint64_t id, std::string minKey, std::string maxKey, uint64_t size)
      : id(id), minKey(std::move(minKey)), maxKey(std::move(maxKey)), size(size) {}

  uint64_t GetFileSize() override { return size; }
  uint64_t GetDataFileSize() override { return size; }
  uint64_t GetItemCount() override { return 10; }
  uint64_t GetLogicalSize() override { return logical >= 0 ? logical : size * 2; }
  uint64_t GetRecordedLogicalSize() override { return size * 3; }
  uint64_t GetExtraFileBytes() override { return wasted; }
  uint64_t GetDataBlocksSize() override { return dataBlocks >= 0 ? dataBlocks : size / 2; }
  uint64_t GetDataBlocksCompressedSize() override {
    return compressed >= 0 ? compressed : size / 4;
  }
  uint64_t GetBloomFilterSize() override { return 7; }
  uint64_t GetBloomFilterMemUsed() override { return 7; }
  void DropBloomFilter() override {}
  bool HasBloomFilter() override { return true; }
  std::string EncodeDescriptor() override { return "d" + std::to_string(id); }
  uint64_t GetIndexBlocksSize() override { return 5; }
  uint64_t GetIndexBlocksUncompressedSize() override { return 6; }
  Slice GetMinKey() override { return Slice(minKey); }
  Slice GetMaxKey() override { return Slice(maxKey); }
  uint64_t GetID() override { return id; }
  Slice GetEncryptionKeyID() override { return Slice(); }
  void Evict() override { evictions++; }
  TableState GetState() override { return state; }
  void SetState(TableState s) override { state = s; }
  std::unique_ptr<Iterator> NewIterator() override { return nullptr; }
  std::string ToString() override { return "table " + std::to_string(id); }
  std::pair<Slice, Status> GetUserStats(ReaderStats&) override { return {Slice(), Status()}; }
  Status GetCachedSize(uint64_t& cached, uint64_t& fs) override {
    cached = 0;
    fs = size;
    return Status();
  }
  int64_t GetHistoryLowTimestamp() override { return static_cast<int64_t>(id) * 100; }
  int64_t GetHistoryHighTimestamp() override { return 0; }
  std::string GetFileName() override { return "sstable." + std::to_string(id) + ".data"; }
  std::string GetAttr() override { return "0"; }
  Status Open(ReaderStats&) override { return Status(); }
  std::shared_ptr<FileGuard> GetFileGuard() override { return nullptr; }
  Status KeyMayExist(uint32_t, bool& mayExist, ReaderStats*, bool) override {
    mayExist = true;
    return Status();
  }

  uint64_t id;
  std::string minKey, maxKey;
  uint64_t size;
  // Figures that replace the defaults derived from `size` when not negative.
  int64_t logical = -1;
  int64_t dataBlocks = -1;
  int64_t compressed = -1;
  uint64_t wasted = 1;
  std::atomic<TableState> state{TableState::Available};
  std::atomic<int> evictions{0};
};

inline std::shared_ptr<FakeTable> T(uint64_t id, std::string lo, std::string hi,
                                    uint64_t size = 100) {
  return std::make_shared<FakeTable>(id, std::move(lo), std::move(hi), size);
}

}  // namespace larch
