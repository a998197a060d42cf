#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "lsm/sstable/block.h"
#include "lsm/sstable/table.h"
#include "lsm/sstable/table_format.h"
#include "util/compression.h"
#include "util/managed_file.h"

namespace larch {

class BloomFilter;
class DerivedEncryptionKey;

// The reader of one version of one table file. Opened once, then used by
// any number of threads.
class SSTable : public Table {
 public:
  // From a descriptor (or a JSON entry): nothing is read until Open.
  SSTable(const SSTableConfig* config, const TableMeta& meta, std::shared_ptr<FileGuard> guard);
  // From the writer, which hands over everything it knows.
  SSTable(const SSTableConfig* config, const TableMeta& meta, Slice bloomBody,
          std::string userStats, std::shared_ptr<FileGuard> guard,
          std::shared_ptr<DerivedEncryptionKey> key);
  // From a file number alone: Open searches the footer from the end.
  SSTable(const SSTableConfig* config, uint64_t tableId);
  ~SSTable() override;

  uint64_t GetFileSize() override { return fileSize; }
  uint64_t GetDataFileSize() override;
  uint64_t GetItemCount() override { return meta.ItemCount; }
  uint64_t GetLogicalSize() override;
  uint64_t GetRecordedLogicalSize() override { return meta.LogicalSize; }
  uint64_t GetExtraFileBytes() override;
  uint64_t GetDataBlocksSize() override { return meta.DataBlocksLen; }
  uint64_t GetDataBlocksCompressedSize() override { return meta.DataBlocksCompressLen; }
  uint64_t GetBloomFilterSize() override;
  uint64_t GetBloomFilterMemUsed() override;
  void DropBloomFilter() override;
  bool HasBloomFilter() override { return bloomState.load() != kBloomNone; }
  std::string EncodeDescriptor() override;
  uint64_t GetIndexBlocksSize() override { return meta.TotalIndexLen; }
  uint64_t GetIndexBlocksUncompressedSize() override { return meta.TotalIndexUncompressedLen; }
  Slice GetMinKey() override { return Slice(meta.MinKey); }
  Slice GetMaxKey() override { return Slice(meta.MaxKey); }
  uint64_t GetID() override { return meta.TableID; }
  Slice GetEncryptionKeyID() override { return Slice(meta.KeyId); }
  void Evict() override;
  TableState GetState() override { return static_cast<TableState>(state.load()); }
  void SetState(TableState s) override;
  std::unique_ptr<Iterator> NewIterator() override;
  std::string ToString() override;
  std::pair<Slice, Status> GetUserStats(ReaderStats& stats) override;
  Status GetCachedSize(uint64_t& cached, uint64_t& size) override;
  int64_t GetHistoryLowTimestamp() override { return meta.HistoryLowTimestamp; }
  int64_t GetHistoryHighTimestamp() override { return meta.HistoryHighTimestamp; }
  std::string GetFileName() override { return TableFileName(meta.TableID); }
  std::string GetAttr() override { return std::to_string(meta.FooterOffset); }
  Status Open(ReaderStats& stats) override;
  std::shared_ptr<FileGuard> GetFileGuard() override { return guard; }
  Status KeyMayExist(uint32_t hash, bool& mayExist, ReaderStats* stats, bool loadFilter) override;
  Status PointRead(const Slice& key, Iterator::CachingMode mode, const PointReadFn& use) override;
  void PrefetchFilter(uint32_t hash) override;
  void ReadAheadFor(const Slice& key) override;

  // Reads and decodes the block at `pointer` into `block`, acquiring a file
  // handle for the read.
  Status readBlock(const BlockPointer& pointer, Block* block, ReaderStats& stats,
                   Iterator::CachingMode mode, BufferedFileReader* reader);
  // The same with a handle the caller holds.
  Status readBlock(const std::shared_ptr<File>& handle, const BlockPointer& pointer, Block* block,
                   ReaderStats& stats, Iterator::CachingMode mode, BufferedFileReader* reader);

  // A copy of the root index block, read through `handle` on first use and
  // kept until the table is evicted: fresh iterators (one per point read)
  // then start without a read. The copy shares the bytes.
  Status GetRootIndex(const std::shared_ptr<File>& handle, Block& out, ReaderStats& stats,
                      Iterator::CachingMode mode);

  const TableMeta& GetMeta() const { return meta; }
  const SSTableConfig* GetConfig() const { return config; }
  TableCounters* GetCounters() const { return counters.get(); }
  ManagedFile* GetManagedFile() { return file.get(); }
  // The writer's reserved file id, under which it admitted blocks into the
  // block cache: Open's managed file takes it.
  void AdoptCachedFileId(uint64_t id) { cachedFileId = id; }
  std::string GetPath() const { return config->TablePath(meta.TableID); }

 private:
  static constexpr uint8_t kBloomInMemory = 0;
  static constexpr uint8_t kBloomOnDisk = 1;
  static constexpr uint8_t kBloomNone = 2;

  Status openFromFooter(ReaderStats& stats);
  Status deriveTableKey(const std::string& keyId, const std::string& keyContext);
  Status makeCompressors();
  Status loadBloomFilter(ReaderStats* stats);
  // REQUIRES: bloomLock held exclusively.
  Status setBloomFilter(const Block& block);
  // REQUIRES: bloomLock held exclusively.
  void releaseBloomFilter();
  Status loadUserStats();
  uint64_t metaMemory() const;

  uint64_t fileSize = 0;
  bool isOpen = false;
  bool metaKnown = false;
  bool madeFile = false;
  std::optional<uint64_t> cachedFileId;  // until Open's managed file takes it
  const SSTableConfig* config;
  // Held so that a table released after its tree still counts somewhere.
  std::shared_ptr<TableCounters> counters;
  TableMeta meta;
  std::atomic<uint32_t> state{0};
  std::atomic<uint8_t> bloomState{kBloomNone};
  // Guards bloomFilter, the bloomState changes that load or free it, and
  // userStats.
  mutable std::shared_mutex bloomLock;
  std::unique_ptr<BloomFilter> bloomFilter;
  // bloomFilter's MemoryUsage, 0 without one; changed under bloomLock.
  std::atomic<uint64_t> bloomMemUsed{0};
  std::string userStats;
  std::unique_ptr<Compressor> indexCompressor;
  std::unique_ptr<Compressor> dataCompressor;
  std::shared_ptr<FileGuard> guard;
  std::unique_ptr<ManagedFile> file;
  std::shared_ptr<DerivedEncryptionKey> key;
  // Guards rootIndex and rootLoaded.
  std::mutex rootLock;
  Block rootIndex;
  bool rootLoaded = false;
};

// The table loader's record of one table file.
struct SSTableLoaderEntry {
  std::shared_ptr<FileGuard> guard;
  std::vector<std::shared_ptr<Table>> tables;
};

// The table of `meta`'s version, made once per version; false when it was
// already there. Throws std::invalid_argument when the entry's guard names
// another file.
std::pair<bool, std::shared_ptr<Table>> NewSSTable(SSTableLoaderEntry& entry,
                                                   const SSTableConfig* config,
                                                   const TableMeta& meta);
// After the entry's tables are open: drops bytes after the largest version
// in use (unless read-only, and never past a valid newer footer) and records
// the file's size.
Status LoadSSTable(SSTableLoaderEntry& entry);

}  // namespace larch
