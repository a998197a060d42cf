#include "lsm/sstable/sstable_writer.h"

#include <cstring>
#include <exception>

#include "platform/crc32c.h"
#include "util/bloom_filter.h"
#include "util/encryption/encryption_manager.h"

namespace larch {

namespace {

const char kZeros[kPageSize] = {};

uint64_t RoundUpToPage(uint64_t n) { return (n + kPageSize - 1) & ~(kPageSize - 1); }

}  // namespace

// The multi-level index: level 0 points to data and value blocks, each
// higher level to the blocks of the level below. Every level but the top
// one writes its block when it fills and passes the block's first key up;
// the top level is one block however large. Entries stay in the builders
// across versions, so a later version rewrites every partial block.
class SSTableWriter::IndexBuilder {
 public:
  using WriteFn = std::function<std::pair<Status, BlockPointer>(const IOBuf&, BlockType)>;

  IndexBuilder(const SSTableConfig* config, Buffer* output, WriteFn write)
      : config(config), output(output), write(std::move(write)) {}

  uint64_t depth = 0;

  Status Add(const std::string& key, const BlockPointer& pointer) {
    if (levels.empty()) {
      for (uint64_t i = 0; i < config->indexLevels; ++i) {
        levels.push_back(std::make_unique<GenericBlockBuilder>(config->indexBlockSize(),
                                                               BlockType::Index, output));
      }
    }
    if (levels.empty()) return Status();
    std::string entryKey = key;
    BlockPointer entryPointer = pointer;
    for (uint64_t n = 0;; ++n) {
      if (n == depth) depth = n + 1;
      GenericBlockBuilder& level = *levels[n];
      const std::string packed = entryPointer.Encode();
      if (n + 1 == levels.size() || level.HasRoom(entryKey, packed, config->indexBlockSize())) {
        level.Add(entryKey, Slice(packed));
        return Status();
      }
      std::string first = level.FirstKey();
      auto [s, written] = write(*level.Finish(), BlockType::Index);
      if (!s.ok()) return s;
      level.Reset();
      level.Add(entryKey, Slice(packed));
      entryKey = std::move(first);
      entryPointer = written;
    }
  }

  std::pair<BlockPointer, Status> Finish() {
    BlockPointer root;
    std::string previousKey;
    BlockPointer previous;
    for (uint64_t n = 0; n < depth; ++n) {
      GenericBlockBuilder& level = *levels[n];
      if (n > 0) level.Add(previousKey, Slice(previous.Encode()));
      previousKey = level.FirstKey();
      auto [s, written] = write(*level.Finish(), BlockType::Index);
      if (n > 0) level.RemoveLast();
      if (!s.ok()) return {root, s};
      level.ShrinkToFit();
      previous = written;
      root = written;
    }
    return {root, Status()};
  }

 private:
  const SSTableConfig* config;
  Buffer* output;
  WriteFn write;
  std::vector<std::unique_ptr<GenericBlockBuilder>> levels;
};

SSTableWriter::SSTableWriter(const SSTableConfig* c, SSTableCompression comp, uint64_t number,
                             TableState final, uint64_t expected, double accuracy, int64_t created)
    : config(c),
      compression(comp),
      tableNumber(number),
      finalState(final),
      expectedSize(expected),
      bloomAccuracy(accuracy),
      creationTime(created),
      outputBuffer(0, 1, c->writerMemoryCallback),
      compressionBuffer(0, 1, c->writerMemoryCallback),
      indexCompressor(static_cast<CompressionAlgo>(comp.compressionAlgo)),
      dataCompressor(static_cast<CompressionAlgo>(comp.dataCompressionAlgo)),
      guard(std::make_shared<FileGuard>(c, number)) {
  indexBuilder = std::make_unique<IndexBuilder>(
      config, &outputBuffer,
      [this](const IOBuf& body, BlockType type) { return writeBlockToFile(body, type); });
  meta.TableID = tableNumber;
  meta.CompressionAlgo = compression.compressionAlgo;
  meta.DataCompressionAlgo = compression.dataCompressionAlgo;
}

SSTableWriter::~SSTableWriter() {
  // Writes nothing while an exception unwinds (a second throw would end the
  // process), and lets no exception escape.
  try {
    release(std::uncaught_exceptions() == 0);
  } catch (...) {
    // The file is then closed without writing, and removed when no version
    // completed.
    try {
      release(false);
    } catch (...) {
    }
  }
}

bool SSTableWriter::IsEncrypted() const {
  return key != nullptr && key->getCipher() != hd::crypto::Cipher::None;
}

uint64_t SSTableWriter::BytesAppended() const { return file ? file->GetOffset() : 0; }

std::string SSTableWriter::EncryptionKeyID() const {
  return key ? std::string(key->getId()) : std::string();
}

Status SSTableWriter::Init() {
  if (initialized) return Status();
  for (uint8_t algo : {compression.compressionAlgo, compression.dataCompressionAlgo}) {
    auto [s, c] = Compressor::Create(algo);
    if (!s.ok()) return s;
  }
  kvStats = KVAggregatedStats();
  if (config->userStatsFactory) userStatsBuilder = config->userStatsFactory(creationTime);
  dataBuilder = std::make_unique<GenericBlockBuilder>(config->dataBlockSize(), BlockType::Data,
                                                      &outputBuffer);
  const std::string path = config->TablePath(tableNumber);
  // Exclusive creation: an existing file is refused by the open itself, with
  // no window between a check and the create.
  uint32_t mode = OpenMode::WriteOnly | OpenMode::Create | OpenMode::Exclusive;
  if (config->directWrites) mode |= OpenMode::DirectIO;
  TableCounters* counters = config->counters.get();
  file = std::make_unique<BufferedFileWriter>(
      config->fs.fileConstructor, path, mode, config->writerMemoryCallback,
      [counters](int64_t delta) {
        if (counters != nullptr) AddSaturating(counters->fileBytes, delta);
      },
      true);
  if (config->preallocate && expectedSize != 0) file->SetPreallocationLimit(expectedSize + 4096);
  file->SetBufferSize(config->writeBufferSize);
  Status s = file->Open();
  if (!s.ok()) {
    file.reset();
    if (PathExists(config->fs, path).ok()) return Status(Status::Invalid, "SSTable already exists");
    return s;
  }
  createdFile = true;
  admitting = config->blockCache != nullptr && config->blockCache->Capacity() != 0;
  if (admitting) cachedFileId = ManagedFile::ReserveId();
  auto fail = [&](Status failure) {
    // Nothing of this table is usable: take the file away again so that the
    // table number can be used once more.
    (void)file->Close();
    guard->SetFileSize(static_cast<int64_t>(file->GetTrackedSize()));
    file.reset();
    guard->destroy(true);
    createdFile = false;
    return failure;
  };
  if (config->encryptionManager != nullptr) {
    auto [derived, ks] = config->encryptionManager->NewDerivedKey();
    if (!ks.ok()) return fail(ks);
    key = std::move(derived);
  }
  if (key != nullptr) {
    meta.KeyId = std::string(key->getSourceKeyId());
    meta.KeyContext = std::string(key->getContext());
  }
  const std::string payload = EncodeHeaderPayload(FooterFormatOf(meta));
  BlockHeader header;
  header.length = static_cast<uint32_t>(payload.size());
  header.flags = BlockHeader::MakeFlags(BlockType::SSTableHeader, false);
  header.checksum = BlockChecksum(header, Slice(payload));
  char raw[kBlockHeaderSize];
  header.Encode(raw);
  s = file->Write(raw, sizeof(raw), false);
  if (s.ok()) s = file->Write(payload.data(), payload.size(), false);
  if (!s.ok()) return fail(s);
  initialized = true;
  return Status();
}

void SSTableWriter::addStats(const Slice& key, const IOBuf& value) {
  const Operation op = config->operationOf(key);
  uint64_t* counter = nullptr;
  switch (op) {
    case Operation::Update:
      counter = &kvStats.updates;
      break;
    case Operation::Delete:
      counter = &kvStats.deletes;
      break;
    case Operation::Delta:
      counter = &kvStats.deltas;
      break;
    default:
      break;
  }
  if (counter == nullptr) return;
  *counter += 1;
  if (!config->itemSize) return;
  const uint64_t size = op == Operation::Delete ? key.size() + value.computeChainDataLength()
                                                : config->itemSize(key, value);
  kvStats.LogicalSize += size;
  if (config->valuePredicate && config->valuePredicate(value)) kvStats.FilteredSize += size;
}

Status SSTableWriter::AddKV(const Slice& key, const IOBuf& value, bool mayEndBlock) {
  Status s = Init();
  if (!s.ok()) return s;
  if (key.size() > GenericBlockBuilder::kMaxKeyLength) {
    return Status(Status::Invalid, "SSTableWriter::AddKV " + config->dirPath + " key of " +
                                       std::to_string(key.size()) + " bytes is too long");
  }
  // Every item is checked: unsorted input would make a table whose index
  // and seeks silently miss keys.
  const bool first = stats.NInserts == 0;
  if (!first && config->dataComparator(Slice(meta.MaxKey), key) >= 0) {
    return Status(Status::Invalid, "SSTableWriter::AddKV " + config->dirPath + " added key " +
                                       config->keyToString(key) + " < " +
                                       config->keyToString(Slice(meta.MaxKey)));
  }
  if (config->keepEqualKeysTogether &&
      (first || config->indexComparator(Slice(meta.MaxKey), key) == 0)) {
    mayEndBlock = false;
  }
  const uint64_t valueLength = value.computeChainDataLength();
  const bool large = (config->valueSizeFn && valueLength > config->valueSizeFn()) ||
                     valueLength > config->maxValueSize;
  if (large) {
    s = finishDataBlock(*dataBuilder);
    if (!s.ok()) return s;
    ValueBlockBuilder builder(key, value);
    auto [ws, pointer] = writeBlockToFile(*builder.Finish(), BlockType::Value);
    if (!ws.ok()) return ws;
    s = indexBuilder->Add(key.ToString(), pointer);
    if (!s.ok()) return s;
  } else {
    const uint64_t limit = config->dataBlockSize();
    if (mayEndBlock && dataBuilder->EstimatedSize() > limit &&
        dataBuilder->EstimatedSizeWithPrefix() > limit) {
      s = finishDataBlock(*dataBuilder);
      if (!s.ok()) return s;
    }
    dataBuilder->Add(key, value);
  }
  if (meta.MinKey.empty()) meta.MinKey = key.ToString();
  // Assigned in place: the key outgrows the short-string buffer (seq-index
  // keys are 17 bytes), and a fresh string per item is an allocation per
  // item of every flush and compaction.
  meta.MaxKey.assign(key.data(), key.size());
  if (config->historyTimestamp) {
    const int64_t t = config->historyTimestamp(value);
    if (t >= meta.HistoryHighTimestamp) meta.HistoryHighTimestamp = t;
    if (meta.HistoryLowTimestamp <= 0 || t <= meta.HistoryLowTimestamp) {
      meta.HistoryLowTimestamp = t;
    }
  }
  addStats(key, value);
  if (userStatsBuilder != nullptr) {
    if (value.isChained()) {
      std::string flat;
      for (const IOBuf* b = &value; b != nullptr; b = b->next()) {
        flat.append(reinterpret_cast<const char*>(b->data()), b->length());
      }
      userStatsBuilder->Add(key, Slice(flat));
    } else {
      userStatsBuilder->Add(key, Slice(value.data(), value.length()));
    }
  }
  if (bloomAccuracy > 0) {
    const uint32_t h = config->keyHash(key);
    if (keyHashes.empty() || keyHashes.back() != h) keyHashes.push_back(h);
  }
  stats.NInserts += 1;
  stats.NBytesIncoming += key.size() + valueLength;
  return Status();
}

Status SSTableWriter::finishDataBlock(BlockBuilder& builder) {
  if (builder.NumEntries() == 0) return Status();
  const std::string firstKey = builder.FirstKey();
  auto [s, pointer] = writeBlockToFile(*builder.Finish(), builder.GetType());
  if (!s.ok()) return s;
  s = indexBuilder->Add(firstKey, pointer);
  if (!s.ok()) return s;
  builder.Reset();
  return Status();
}

std::pair<Status, BlockPointer> SSTableWriter::writeBlockToFile(const IOBuf& body, BlockType type) {
  BlockPointer pointer;
  const uint64_t original = body.computeChainDataLength();
  // The payload as stored, as one chain; a single-segment body stays as is.
  const IOBuf* payload = &body;
  IOBuf compressed;
  bool isCompressed = false;
  std::string flat;
  if (compression.useCompression && type != BlockType::Footer && type != BlockType::Value) {
    const Compressor& compressor = type == BlockType::Data ? dataCompressor : indexCompressor;
    Slice input(body.data(), body.length());
    if (body.isChained()) {
      for (const IOBuf* b = &body; b != nullptr; b = b->next()) {
        flat.append(reinterpret_cast<const char*>(b->data()), b->length());
      }
      input = Slice(flat);
    }
    const uint64_t bound = compressor.MaxCompressedLength(input.size());
    if (bound > 0) {
      compressionBuffer.Reserve(bound, 0, true, 1.0);
      auto [s, out] = compressor.Compress(input, compressionBuffer.Data(), bound);
      if (!s.ok()) return {s, pointer};
      if (out.size() < original) {
        compressed = IOBuf::WrapBufferAsValue(out.data(), out.size());
        payload = &compressed;
        isCompressed = true;
      }
    }
  }
  const IOBuf* plain = payload;
  IOBuf encrypted;
  if (IsEncryptedBlockType(type) && IsEncrypted()) {
    std::string plain;
    for (const IOBuf* b = payload; b != nullptr; b = b->next()) {
      plain.append(reinterpret_cast<const char*>(b->data()), b->length());
    }
    encryptionBuffer.Reset();
    Slice result;
    Status s = config->encryptionManager->Encrypt(*key, Slice(plain), encryptionBuffer, result,
                                                  file->GetOffset());
    if (!s.ok()) return {s, pointer};
    encrypted = IOBuf::WrapBufferAsValue(result.data(), result.size());
    payload = &encrypted;
  }
  const uint64_t n = payload->computeChainDataLength();
  if (n > UINT32_MAX) return {Status(Status::Invalid, "block larger than 4 GiB"), pointer};
  if (type == BlockType::Index) {
    stats.NIndexBlockWrites += 1;
    meta.TotalIndexLen += n;
    meta.TotalIndexUncompressedLen += original;
  } else if (IsDataBlockType(type)) {
    meta.NumDataBlocks += 1;
    meta.DataBlocksLen += original;
    meta.DataBlocksCompressLen += n;
    (type == BlockType::Data ? stats.NDataBlockWrites : stats.NValueBlockWrites) += 1;
  }
  BlockHeader header;
  header.length = static_cast<uint32_t>(n);
  header.flags = BlockHeader::MakeFlags(type, isCompressed);
  header.checksum = BlockChecksum(header, *payload);
  pointer.offset = file->GetOffset();
  pointer.type = type;
  pointer.size = header.length;
  char raw[kBlockHeaderSize];
  header.Encode(raw);
  Status s = file->Write(raw, sizeof(raw), false);
  if (s.ok()) s = file->WriteIOBuf(*payload, false);
  if (s.ok() && type == BlockType::Value) {
    char trailer[kValueTrailerSize];
    PutFixed32(trailer, ValueBlockChecksum(*payload));
    s = file->Write(trailer, sizeof(trailer), false);
  }
  if (s.ok() && config->alignBlocks) s = padToPage(false);
  if (s.ok() && admitting) admitBlock(pointer, *plain, isCompressed);
  return {s, pointer};
}

void SSTableWriter::admitBlock(const BlockPointer& pointer, const IOBuf& plain, bool isCompressed) {
  // Only what reads insert: index blocks, and data blocks when cached.
  if (pointer.type != BlockType::Index &&
      !(IsDataBlockType(pointer.type) && config->cacheDataBlocks)) {
    return;
  }
  // Speeds up reads beside flushes and compactions: what reads cached stays.
  // Data blocks only fill free room: a flush or compaction writes far more
  // than the cache holds, and each block displacing the least recently read
  // one would copy every block into the cache only to churn it, pushing out
  // the index and key blocks that reads come back to.
  const bool intoRoom = pointer.type != BlockType::Index;
  const uint64_t length = 1 + plain.computeChainDataLength();
  if (intoRoom && !config->blockCache->HasRoomFor(cachedFileId, pointer.offset, length)) return;
  // A read's decode keeps a compressed body as is, behind a flag byte.
  FixedBuffer block(length);
  block.Data()[0] = isCompressed ? 1 : 0;
  uint64_t at = 1;
  for (const IOBuf* b = &plain; b != nullptr; b = b->next()) {
    std::memcpy(block.Data() + at, b->data(), b->length());
    at += b->length();
  }
  config->blockCache->Admit(cachedFileId, pointer.offset, std::move(block), config->trackingCb,
                            intoRoom);
}

Status SSTableWriter::padToPage(bool flush) {
  const uint64_t end = file->GetOffset();
  uint64_t length = 0;
  if (end % kPageSize != 0) {
    length = RoundUpToPage(end + kBlockHeaderSize) - end - kBlockHeaderSize;
    BlockHeader header;
    header.length = static_cast<uint32_t>(length);
    header.flags = BlockHeader::MakeFlags(BlockType::Padding, false);
    header.checksum = BlockChecksum(header, Slice(kZeros, length));
    char raw[kBlockHeaderSize];
    header.Encode(raw);
    Status s = file->Write(raw, sizeof(raw), false);
    if (!s.ok()) return s;
  }
  return file->Write(kZeros, length, flush);
}

std::unique_ptr<IOBuf> SSTableWriter::buildMetaBlock(GenericBlockBuilder& b) {
  b.Add(Slice(meta.MinKey), Slice(meta.MaxKey));
  const std::string kvs = kvStats.Encode();
  b.Add(Slice("kvs"), Slice(kvs));
  if (userStatsBuilder != nullptr) {
    userStats = userStatsBuilder->Finish().ToString();
    meta.HasUserStats = !userStats.empty();
  }
  b.Add(Slice("stats"), Slice(userStats));
  auto num = [&](const char* name, const std::string& v) { b.Add(Slice(name), Slice(v)); };
  num("totalIndexLen", std::to_string(meta.TotalIndexLen));
  num("indexDepth", std::to_string(meta.IndexDepth));
  num("numDataBlocks", std::to_string(meta.NumDataBlocks));
  num("dataBlocksLen", std::to_string(meta.DataBlocksLen));
  num("dataBlocksCompressLen", std::to_string(meta.DataBlocksCompressLen));
  num("historyLowTimestamp", std::to_string(meta.HistoryLowTimestamp));
  num("historyHighTimestamp", std::to_string(meta.HistoryHighTimestamp));
  num("totalIndexUncompressedLen", std::to_string(meta.TotalIndexUncompressedLen));
  return b.Finish();
}

Status SSTableWriter::writeFooter(uint64_t& offset) {
  Status s = padToPage(false);
  if (!s.ok()) return s;
  const std::string payload = EncodeFooterPayload(FooterFormatOf(meta));
  // The whole block's length, as a footer search records it: the file
  // extent must cover the footer block even when its payload nears 4 KiB.
  meta.FooterSize = static_cast<uint32_t>(payload.size() + kBlockHeaderSize);
  IOBuf body = IOBuf::WrapBufferAsValue(payload.data(), payload.size());
  auto [ws, pointer] = writeBlockToFile(body, BlockType::Footer);
  if (!ws.ok()) return ws;
  offset = pointer.offset;
  return padToPage(true);
}

std::pair<std::shared_ptr<SSTable>, Status> SSTableWriter::Finish() {
  // A table without items has nothing to describe; a writer that never got
  // one leaves no file behind.
  if (dataBuilder == nullptr || !initialized || stats.NInserts == 0) return {nullptr, Status()};
  Status s = finishDataBlock(*dataBuilder);
  if (!s.ok()) return {nullptr, s};
  const uint64_t indexLenBefore = meta.TotalIndexLen;
  auto [root, is] = indexBuilder->Finish();
  if (!is.ok()) return {nullptr, is};
  meta.IndexDepth = indexBuilder->depth;
  meta.IndexBlock = root;

  GenericBlockBuilder metaBuilder(config->dataBlockSize(), BlockType::Meta, &outputBuffer);
  auto [ms, metaPointer] = writeBlockToFile(*buildMetaBlock(metaBuilder), BlockType::Meta);
  if (!ms.ok()) return {nullptr, ms};
  meta.MetaBlock = metaPointer;

  std::string bloomBody;
  meta.BloomBlock = BlockPointer{0, BlockType::Meta, 0};
  if (bloomAccuracy > 0 && !keyHashes.empty()) {
    BloomFilterBuilder bloom(keyHashes.size(), 1.0 - bloomAccuracy);
    for (uint32_t h : keyHashes) bloom.AddHash(h);
    GenericBlockBuilder bloomBuilder(config->dataBlockSize(), BlockType::Meta, &outputBuffer);
    bloomBuilder.Add(Slice("bf"), bloom.Finish());
    auto body = bloomBuilder.Finish();
    bloomBody.assign(reinterpret_cast<const char*>(body->data()), body->length());
    auto [bs, bloomPointer] = writeBlockToFile(*body, BlockType::Meta);
    if (!bs.ok()) return {nullptr, bs};
    meta.BloomBlock = bloomPointer;
  }
  meta.TableID = tableNumber;
  meta.LogicalSize = kvStats.LogicalSize;
  meta.FilteredSize = kvStats.FilteredSize;
  meta.ItemCount = kvStats.ItemCount();
  meta.HasMeta = true;

  uint64_t footerOffset = 0;
  s = writeFooter(footerOffset);
  std::shared_ptr<SSTable> table;
  if (s.ok()) {
    meta.FooterOffset = footerOffset;
    table = std::make_shared<SSTable>(config, meta, Slice(bloomBody), userStats, guard, key);
    if (admitting) {
      table->AdoptCachedFileId(cachedFileId);
      admitting = false;
    }
    finished = true;
    table->SetState(TableState::Writing);
    tables.push_back(table);
    auto [size, gs] = file->GetFileSize();
    if (!gs.ok()) {
      s = gs;
    } else if (size != file->GetOffset()) {
      s = Status(Status::Corruption, "Concurrent writes to file detected expectedFileSize:" +
                                         std::to_string(file->GetOffset()) +
                                         " actualFileSize:" + std::to_string(size));
    }
  }
  meta.TotalIndexLen = indexLenBefore;
  file->DiscardBuffer();
  outputBuffer.Free();
  compressionBuffer.Free();
  encryptionBuffer.Free();
  dataBuilder->Reset();
  dataBuilder->ShrinkToFit();
  stats.NWriteIOs = file->GetNumWrites();
  stats.NWriteBytes = file->GetBytesWritten();
  stats.NSyncs = file->GetNumSyncs();
  std::erase_if(tables, [](const std::weak_ptr<SSTable>& t) { return t.expired(); });
  return {table, s};
}

Status SSTableWriter::Close() {
  Status s;
  if (initialized) s = Finish().second;
  release(true);
  return s;
}

void SSTableWriter::release(bool mayWrite) {
  if (!initialized) return;
  if (mayWrite) {
    (void)file->Close();
  } else {
    file->Abandon();
  }
  guard->SetFileSize(static_cast<int64_t>(file->GetTrackedSize()));
  // No table took the blocks admitted so far.
  if (admitting) config->blockCache->OrphanFile(cachedFileId);
  admitting = false;
  if (!finished) guard->destroy(true);
  file.reset();
  for (auto& weak : tables) {
    if (auto t = weak.lock()) t->SetState(finalState);
  }
  tables.clear();
  guard.reset();
  initialized = false;
}

}  // namespace larch
