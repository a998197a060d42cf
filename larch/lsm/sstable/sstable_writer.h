#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lsm/sstable/block_builder.h"
#include "lsm/sstable/sstable.h"
#include "lsm/sstable/table_format.h"
#include "statistics/lsm_tree_stats.h"
#include "util/buffer.h"
#include "util/buffered_file.h"
#include "util/compression.h"

namespace larch {

class DerivedEncryptionKey;

// The table writer's compression setting.
struct SSTableCompression {
  bool useCompression = false;
  uint8_t compressionAlgo = CompressionAlgo::None;
  uint8_t dataCompressionAlgo = CompressionAlgo::None;
};

// Turns items in ascending key order into one table file. Each Finish
// closes one version of the table (index, meta, bloom filter, footer after
// everything written so far) and returns its SSTable; more items may follow
// and be finished again. One thread at a time.
class SSTableWriter {
 public:
  SSTableWriter(const SSTableConfig* config, SSTableCompression compression, uint64_t tableNumber,
                TableState finalState, uint64_t expectedSize, double bloomAccuracy,
                int64_t creationTime);
  ~SSTableWriter();
  SSTableWriter(const SSTableWriter&) = delete;
  SSTableWriter& operator=(const SSTableWriter&) = delete;

  // Creates the file (exclusively) and writes the table header. A failure
  // removes whatever file it created.
  Status Init();
  // Keys must ascend under the data comparator; an item that does not is
  // refused (Invalid) and not counted. `mayEndBlock` false keeps the item in
  // the current data block.
  Status AddKV(const Slice& key, const IOBuf& value, bool mayEndBlock = true);
  // {none, OK} when nothing was ever added.
  std::pair<std::shared_ptr<SSTable>, Status> Finish();
  Status Close();
  bool IsEncrypted() const;
  // The table file exists (the first item was added).
  bool HasOpenFile() const { return initialized; }
  // Bytes written to the file so far; 0 before it exists.
  uint64_t BytesAppended() const;
  // The logical size of the items added so far (the tree's item sizes).
  uint64_t LogicalBytesAdded() const { return kvStats.LogicalSize; }
  TableState FinalState() const { return finalState; }
  // The source key id of the table's key; empty when not encrypted.
  std::string EncryptionKeyID() const;

  WriterStats stats;

 private:
  class IndexBuilder;

  std::pair<Status, BlockPointer> writeBlockToFile(const IOBuf& body, BlockType type);
  // Caches a block just written as a read through the cache would decode it.
  void admitBlock(const BlockPointer& pointer, const IOBuf& plain, bool isCompressed);
  Status padToPage(bool flush);
  Status finishDataBlock(BlockBuilder& builder);
  std::unique_ptr<IOBuf> buildMetaBlock(GenericBlockBuilder& builder);
  Status writeFooter(uint64_t& offset);
  void addStats(const Slice& key, const IOBuf& value);
  // Closes the file (without writing anything unless `mayWrite`) and gives
  // the tables their final state; removes a file no version completed.
  void release(bool mayWrite);

  const SSTableConfig* config;
  SSTableCompression compression;
  uint64_t tableNumber;
  TableState finalState;
  uint64_t expectedSize;
  double bloomAccuracy;
  int64_t creationTime;

  std::unique_ptr<BufferedFileWriter> file;
  std::unique_ptr<GenericBlockBuilder> dataBuilder;
  Buffer outputBuffer;
  Buffer compressionBuffer;
  Buffer encryptionBuffer;
  Compressor indexCompressor;
  Compressor dataCompressor;
  std::unique_ptr<IndexBuilder> indexBuilder;
  TableMeta meta;
  KVAggregatedStats kvStats;
  std::unique_ptr<SSTableUserStatsBuilder> userStatsBuilder;
  std::string userStats;
  std::vector<uint32_t> keyHashes;
  std::shared_ptr<DerivedEncryptionKey> key;
  std::shared_ptr<FileGuard> guard;
  std::vector<std::weak_ptr<SSTable>> tables;
  // Blocks written go into the block cache under this id until the first
  // table finished takes it (reads of later versions use fresh ids).
  bool admitting = false;
  uint64_t cachedFileId = 0;
  bool initialized = false;
  bool finished = false;
  bool createdFile = false;
};

}  // namespace larch
