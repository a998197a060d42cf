#include "lsm/sstable/sstable.h"

#include <cstring>
#include <sstream>
#include <stdexcept>

#include "lsm/sstable/sstable_iterator.h"
#include "platform/hdcrypto/errors.h"
#include "util/bloom_filter.h"
#include "util/encryption/encryption_manager.h"
#include "util/logger.h"

namespace larch {

namespace {

bool Encrypts(const DerivedEncryptionKey* key) {
  return key != nullptr && key->getCipher() != hd::crypto::Cipher::None;
}

// Decompresses `in` into a new buffer of `skip` spare leading bytes plus the
// announced length.
Status Decompress(const Compressor& c, Slice in, uint64_t skip, FixedBuffer& out, uint64_t& n) {
  auto [s, length] = c.GetUncompressedLength(in);
  if (!s.ok()) return s;
  FixedBuffer buffer(length + skip);
  auto [ds, produced] = c.Decompress(in, buffer.Data() + skip, length);
  if (!ds.ok()) return ds;
  if (produced.size() != length) {
    return Status(Status::Invalid, "Decompression expected " + std::to_string(length) +
                                       " bytes but got " + std::to_string(produced.size()));
  }
  n = length;
  out = std::move(buffer);
  return Status();
}

// Turns the raw bytes of one block into a flag byte (1: still compressed)
// followed by the decrypted body.
struct BlockDecoder {
  bool decompress;
  const Compressor* compressor;
  const DerivedEncryptionKey* key;
  EncryptionManager* encryptionManager;
  uint64_t offset;

  Status operator()(const char* data, uint64_t length, FixedBuffer& out) const {
    if (length < kBlockHeaderSize) return Status(Status::Corruption, "Invalid checksum");
    const BlockHeader header = BlockHeader::Decode(data);
    Slice payload(data + kBlockHeaderSize, length - kBlockHeaderSize);
    if (header.marker != kBlockMarker || header.length != payload.size() ||
        header.checksum != BlockChecksum(header, payload)) {
      return Status(Status::Corruption, "Invalid checksum");
    }
    Buffer plain;
    if (Encrypts(key) && IsEncryptedBlockType(header.type())) {
      if (encryptionManager == nullptr) {
        return Status(Status::Invalid, "encrypted block without an encryption manager");
      }
      Slice result;
      try {
        // The block passed its checksum: a tag that fails is a wrong key.
        Status s = encryptionManager->DecryptStored(*key, payload, plain, result, offset,
                                                    "the table block");
        if (!s.ok()) return s;
      } catch (const std::exception& e) {
        return Status(Status::Corruption, std::string("decryption failed: ") + e.what());
      }
      payload = result;
    }
    if (header.compressed() && decompress) {
      uint64_t n = 0;
      Status s = Decompress(*compressor, payload, 1, out, n);
      if (s.ok()) out.Data()[0] = 0;
      return s;
    }
    const char flag = header.compressed() ? 1 : 0;
    // The payload still follows its header in the read buffer: the flag
    // takes the header's last byte and the rest of the header is dropped.
    if (out.Data() == data && payload.data() == data + kBlockHeaderSize) {
      out.Data()[kBlockHeaderSize - 1] = flag;
      out.DropFront(kBlockHeaderSize - 1);
      return Status();
    }
    FixedBuffer buffer(payload.size() + 1);
    buffer.Data()[0] = flag;
    if (!payload.empty()) std::memcpy(buffer.Data() + 1, payload.data(), payload.size());
    out = std::move(buffer);
    return Status();
  }
};

std::string EncryptedWithoutManager(const std::string& path) {
  return "SSTable " + path + " has encrypted data but EncryptionManager is nullptr";
}

}  // namespace

SSTable::SSTable(const SSTableConfig* c, const TableMeta& m, std::shared_ptr<FileGuard> g)
    : config(c), counters(c->counters), meta(m), guard(std::move(g)) {
  if (counters != nullptr) counters->numTables.fetch_add(1);
  if (guard != nullptr) guard->AddTable();
  if (meta.HasMeta) {
    if (counters != nullptr) counters->bloomBytes.fetch_add(meta.BloomBlock.size);
    if (meta.BloomBlock.size != 0) {
      bloomState = kBloomOnDisk;
      if (counters != nullptr) {
        counters->bloomNonResidentBytes.fetch_add(meta.BloomBlock.size);
      }
    }
    (void)makeCompressors();
    metaKnown = true;
  }
}

SSTable::SSTable(const SSTableConfig* c, const TableMeta& m, Slice bloomBody, std::string stats,
                 std::shared_ptr<FileGuard> g, std::shared_ptr<DerivedEncryptionKey> k)
    : SSTable(c, m, std::move(g)) {
  userStats = std::move(stats);
  key = std::move(k);
  std::unique_lock<std::shared_mutex> l(bloomLock);
  if (meta.BloomBlock.size == 0 || bloomBody.empty()) {
    bloomState = kBloomNone;
  } else {
    (void)setBloomFilter(Block(bloomBody));
  }
}

SSTable::SSTable(const SSTableConfig* c, uint64_t tableId)
    : SSTable(
          c,
          [tableId] {
            TableMeta m;
            m.TableID = tableId;
            return m;
          }(),
          nullptr) {
  meta.HasMeta = false;
}

SSTable::~SSTable() {
  if (counters != nullptr) {
    counters->numTables.fetch_sub(1);
    std::unique_lock<std::shared_mutex> l(bloomLock);
    if (bloomFilter != nullptr) {
      counters->bloomMemBytes.fetch_sub(bloomFilter->MemoryUsage());
    } else if (bloomState == kBloomOnDisk ||
               (bloomState == kBloomNone && meta.BloomBlock.size != 0 && metaKnown)) {
      counters->bloomNonResidentBytes.fetch_sub(meta.BloomBlock.size);
    }
    if (metaKnown) counters->bloomBytes.fetch_sub(meta.BloomBlock.size);
    if (madeFile) counters->numOpenedFiles.fetch_sub(1);
    if (isOpen) {
      counters->indexBytes.fetch_sub(meta.TotalIndexLen);
      counters->indexUncompressedBytes.fetch_sub(meta.TotalIndexUncompressedLen);
      counters->dataBytes.fetch_sub(meta.DataBlocksLen);
      counters->dataCompressedBytes.fetch_sub(meta.DataBlocksCompressLen);
      counters->tableMetaBytes.fetch_sub(metaMemory());
      counters->numItems.fetch_sub(meta.ItemCount);
    }
  }
  // Blocks admitted for a reader that never opened.
  if (cachedFileId && config->blockCache != nullptr) config->blockCache->OrphanFile(*cachedFileId);
  if (guard != nullptr) guard->RemoveTable(GetState());
}

uint64_t SSTable::metaMemory() const {
  return meta.MinKey.size() + meta.MaxKey.size() + meta.KeyId.size() + meta.KeyContext.size() +
         userStats.size() + sizeof(TableMeta);
}

Status SSTable::makeCompressors() {
  auto [s1, index] = Compressor::Create(meta.CompressionAlgo);
  if (!s1.ok()) return Status(s1, "Footer::Compression Algo invalid");
  auto [s2, data] = Compressor::Create(meta.DataCompressionAlgo);
  if (!s2.ok()) return Status(s2, "Footer::Data Compression Algo invalid");
  indexCompressor = std::make_unique<Compressor>(index);
  dataCompressor = std::make_unique<Compressor>(data);
  return Status();
}

uint64_t SSTable::GetLogicalSize() {
  if (meta.LogicalSize != 0) return meta.LogicalSize;
  return meta.TotalIndexLen + meta.DataBlocksCompressLen + meta.BloomBlock.size +
         meta.MetaBlock.size + 8192;
}

uint64_t SSTable::GetDataFileSize() {
  const uint64_t logical = GetLogicalSize();
  if (logical == 0) return 0;
  return GetRecordedLogicalSize() / logical * GetFileSize();
}

uint64_t SSTable::GetExtraFileBytes() {
  const uint64_t used = meta.TotalIndexLen + meta.DataBlocksCompressLen + meta.BloomBlock.size +
                        meta.MetaBlock.size + 8192;
  return fileSize > used ? fileSize - used : 0;
}

uint64_t SSTable::GetBloomFilterSize() {
  std::shared_lock<std::shared_mutex> l(bloomLock);
  return meta.BloomBlock.size;
}

uint64_t SSTable::GetBloomFilterMemUsed() {
  // Without the lock: every point read asks, for every table it visits.
  return bloomMemUsed.load(std::memory_order_acquire);
}

void SSTable::PrefetchFilter(uint32_t hash) {
  if (bloomState.load(std::memory_order_acquire) != kBloomInMemory) return;
  std::shared_lock<std::shared_mutex> l(bloomLock);
  if (bloomState.load() == kBloomInMemory) bloomFilter->Prefetch(hash);
}

void SSTable::releaseBloomFilter() {
  if (bloomFilter == nullptr) return;
  if (counters != nullptr) {
    counters->bloomMemBytes.fetch_sub(bloomFilter->MemoryUsage());
    counters->bloomNonResidentBytes.fetch_add(meta.BloomBlock.size);
  }
  bloomState = kBloomOnDisk;
  bloomFilter.reset();
  bloomMemUsed.store(0, std::memory_order_release);
}

void SSTable::DropBloomFilter() {
  std::unique_lock<std::shared_mutex> l(bloomLock);
  releaseBloomFilter();
  bloomState = kBloomNone;
}

void SSTable::Evict() {
  if (file != nullptr) file->Evict();
  {
    std::lock_guard<std::mutex> r(rootLock);
    rootIndex = Block();
    rootLoaded = false;
  }
  std::unique_lock<std::shared_mutex> l(bloomLock);
  releaseBloomFilter();
}

std::string SSTable::EncodeDescriptor() {
  return EncodeTableDescriptor(meta, config->fullDescriptors);
}

void SSTable::SetState(TableState s) {
  if (s == TableState::Compacting && GetState() == TableState::Writing) {
    throw std::invalid_argument(GetPath() + ": invalid state transition from " +
                                TableStateName(GetState()) + " to compacting");
  }
  if (guard != nullptr) {
    guard->ChangeState(state, s);
  } else {
    state.store(static_cast<uint32_t>(s));
  }
}

std::unique_ptr<Iterator> SSTable::NewIterator() { return std::make_unique<SSTableIterator>(this); }

Status SSTable::PointRead(const Slice& key, Iterator::CachingMode mode, const PointReadFn& use) {
  SSTableIterator it(this);
  if (mode != Iterator::CacheDefault) it.SetCachingMode(mode);
  it.PointSeek(key);
  return use(it);
}

void SSTable::ReadAheadFor(const Slice& key) {
  if (file == nullptr) return;
  auto [s, handle] = file->Acquire();
  if (!s.ok()) return;
  ReaderStats stats;
  Block index;
  s = GetRootIndex(handle, index, stats, Iterator::CacheDefault);
  // The same descent as the iterator's, down to the data block's pointer.
  for (int depth = 0; s.ok() && depth < 64; ++depth) {
    BlockIterator it(&index, &config->indexComparator);
    it.Seek(key);
    if (!it.Valid() || it.Value().size() < BlockPointer::kPackedSize) break;
    const BlockPointer pointer = BlockPointer::DecodeFrom(it.Value().data());
    if (IsDataBlockType(pointer.type)) {
      handle->ReadAhead(pointer.offset, pointer.size + kBlockHeaderSize);
      break;
    }
    if (pointer.type != BlockType::Index) break;
    Block next;
    s = readBlock(handle, pointer, &next, stats, Iterator::CacheDefault, nullptr);
    index = std::move(next);
  }
  ManagedFile::ReleaseHandle(handle);
}

std::string SSTable::ToString() {
  std::ostringstream os;
  const float avgBlock =
      meta.NumDataBlocks == 0 ? 0 : float(meta.DataBlocksCompressLen) / float(meta.NumDataBlocks);
  const float ratio = meta.DataBlocksCompressLen == 0 || meta.NumDataBlocks == 0
                          ? 0
                          : float(meta.DataBlocksLen) / float(meta.DataBlocksCompressLen);
  os << "ID:" << GetPath() << " Range:(" << config->keyToString(Slice(meta.MinKey)) << ", "
     << config->keyToString(Slice(meta.MaxKey)) << ") Size:" << GetFileSize()
     << " LogicalSize:" << GetLogicalSize() << " DataBlocksSize:" << meta.DataBlocksLen
     << " DataBlocksCompressedSize:" << meta.DataBlocksCompressLen
     << " IndexBlocksCompressedSize:" << meta.TotalIndexLen
     << " IndexBlocksUncompressedSize:" << meta.TotalIndexUncompressedLen
     << " AvgDataBlockSize:" << avgBlock << " CompressionRatio:" << ratio
     << " FileSize:" << GetFileSize() << " ItemCount:" << meta.ItemCount
     << " State:" << TableStateName(GetState())
     << " HistoryLowTimestamp:" << meta.HistoryLowTimestamp
     << " HistoryHighTimestamp:" << meta.HistoryHighTimestamp;
  return os.str();
}

Status SSTable::loadUserStats() {
  Block block;
  ReaderStats stats;
  Status s = readBlock(meta.MetaBlock, &block, stats, Iterator::LookupOnly, nullptr);
  if (!s.ok()) return s;
  std::unique_lock<std::shared_mutex> l(bloomLock);
  if (meta.HasUserStats && userStats.empty() && block.NumEntries() > 2) {
    userStats = block.Value(2).ToString();
  }
  // Loaded once, even when the meta block's text turned out empty.
  meta.HasUserStats = !userStats.empty();
  return Status();
}

std::pair<Slice, Status> SSTable::GetUserStats(ReaderStats&) {
  if (!meta.HasUserStats) return {Slice(), Status()};
  {
    std::shared_lock<std::shared_mutex> l(bloomLock);
    if (!userStats.empty()) return {Slice(userStats), Status()};
  }
  Status s = loadUserStats();
  if (!s.ok()) return {Slice(), s};
  std::shared_lock<std::shared_mutex> l(bloomLock);
  return {Slice(userStats), Status()};
}

Status SSTable::GetCachedSize(uint64_t& cached, uint64_t& size) {
  if (file == nullptr) return Status(Status::Invalid, "SSTable:" + GetPath() + " not open");
  Status s = file->GetSize(size);
  if (!s.ok()) return s;
  return file->CachedSize(0, size, cached);
}

Status SSTable::deriveTableKey(const std::string& keyId, const std::string& keyContext) {
  if (config->encryptionManager == nullptr) {
    // Reading cipher text as if it were plain would hand out garbage.
    if (!keyId.empty() || !keyContext.empty()) {
      return Status(Status::Invalid, EncryptedWithoutManager(GetPath()));
    }
    return Status();
  }
  if (keyId.empty() && !keyContext.empty()) {
    return Status(Status::Corruption, "SSTable " + GetPath() + ": key context without a key id");
  }
  auto [derived, s] = config->encryptionManager->GetDerivedKey(keyId, keyContext);
  if (!s.ok()) return s;
  key = std::move(derived);
  return Status();
}

Status SSTable::Open(ReaderStats& stats) {
  if (isOpen) return Status(Status::Invalid, "SSTable:" + GetPath() + " already open");
  const std::string path = GetPath();
  if (file == nullptr) {
    const uint64_t id = cachedFileId ? *cachedFileId : ManagedFile::ReserveId();
    cachedFileId.reset();
    file = std::make_unique<ManagedFile>(
        config->fs.fileConstructor, [path] { return path; }, config->blockCache, id);
    madeFile = true;
    if (counters != nullptr) counters->numOpenedFiles.fetch_add(1);
  }
  Status s = file->Open(config->directReads ? OpenMode::ReadOnly | OpenMode::DirectIO
                                            : OpenMode::ReadOnly);
  if (!s.ok()) return s;
  file->SetAccessHint(AccessHint::Random);
  if (metaKnown) {
    s = deriveTableKey(meta.KeyId, meta.KeyContext);
  } else {
    s = openFromFooter(stats);
    metaKnown = true;
  }
  if (!s.ok()) return s;
  if (meta.FooterSize == 0) {
    return Status(Status::Corruption, "SSTable:" + path + " has no footer size");
  }
  fileSize = meta.FileSize();
  // A file cut short by a crash or a copy must fail here, not as a short
  // read in the middle of a scan.
  uint64_t actual = 0;
  s = file->GetSize(actual);
  if (!s.ok()) return s;
  if (actual < meta.FooterOffset + meta.FooterSize) {
    return Status(Status::Corruption, "SSTable:" + path + " truncated: " + std::to_string(actual) +
                                          " bytes, footer ends at " +
                                          std::to_string(meta.FooterOffset + meta.FooterSize));
  }
  if (counters != nullptr) {
    TableCounters* c = counters.get();
    c->indexBytes.fetch_add(meta.TotalIndexLen);
    c->indexUncompressedBytes.fetch_add(meta.TotalIndexUncompressedLen);
    c->dataBytes.fetch_add(meta.DataBlocksLen);
    c->dataCompressedBytes.fetch_add(meta.DataBlocksCompressLen);
    c->tableMetaBytes.fetch_add(metaMemory());
    c->numItems.fetch_add(meta.ItemCount);
  }
  if (guard == nullptr) {
    guard = std::make_shared<FileGuard>(config, meta.TableID);
    guard->AddTable();
    guard->ChangeState(state, GetState());
  }
  isOpen = true;
  return Status();
}

Status SSTable::openFromFooter(ReaderStats& stats) {
  TableFormat format;
  uint64_t footerOffset = meta.FooterOffset;
  uint32_t footerSize = 0;
  Status s = FindFooter(*file, *config, footerOffset, footerSize, format, stats);
  if (!s.ok()) return s;
  meta.FooterOffset = footerOffset;
  meta.FooterSize = footerSize;
  s = deriveTableKey(format.keyId, format.keyContext);
  if (!s.ok()) return s;
  ApplyFooterFormat(format, meta);
  s = makeCompressors();
  if (!s.ok()) return s;

  Block block;
  s = readBlock(meta.MetaBlock, &block, stats, Iterator::LookupOnly, nullptr);
  if (!s.ok()) return s;
  s = DecodeMetaBlock(block, meta, userStats);
  if (!s.ok()) return Status(s.code(), s.Message() + ": sstable: " + GetPath());

  if (counters != nullptr) counters->bloomBytes.fetch_add(meta.BloomBlock.size);
  if (config->loadBloomFilterAtOpen) return loadBloomFilter(&stats);
  if (meta.BloomBlock.size != 0) {
    bloomState = kBloomOnDisk;
    if (counters != nullptr) {
      counters->bloomNonResidentBytes.fetch_add(meta.BloomBlock.size);
    }
  }
  return Status();
}

Status SSTable::GetRootIndex(const std::shared_ptr<File>& handle, Block& out, ReaderStats& stats,
                             Iterator::CachingMode mode) {
  {
    std::lock_guard<std::mutex> l(rootLock);
    if (rootLoaded) {
      out = rootIndex;
      return Status();
    }
  }
  // No lock across the read: it may park this routine, and another routine
  // of the same thread may then want the lock. Two first readers both read.
  Block loaded;
  Status s = readBlock(handle, meta.IndexBlock, &loaded, stats, mode, nullptr);
  if (!s.ok()) return s;
  stats.NIndexBlockReads += 1;
  std::lock_guard<std::mutex> l(rootLock);
  if (!rootLoaded) {
    rootIndex = std::move(loaded);
    rootLoaded = true;
  }
  out = rootIndex;
  return Status();
}

Status SSTable::readBlock(const BlockPointer& pointer, Block* block, ReaderStats& stats,
                          Iterator::CachingMode mode, BufferedFileReader* reader) {
  if (file == nullptr) return Status(Status::Invalid, "SSTable:" + GetPath() + " not open");
  auto [s, handle] = file->Acquire();
  if (!s.ok()) {
    return Status(s.code(), s.Message() + ": sstable: " + GetPath() +
                                " at offset:" + std::to_string(pointer.offset));
  }
  s = readBlock(handle, pointer, block, stats, mode, reader);
  ManagedFile::ReleaseHandle(handle);
  return s;
}

Status SSTable::readBlock(const std::shared_ptr<File>& handle, const BlockPointer& pointer,
                          Block* block, ReaderStats& stats, Iterator::CachingMode mode,
                          BufferedFileReader* reader) {
  const bool dataLike = IsDataBlockType(pointer.type);
  CacheReadMode cacheMode = CacheReadMode::Insert;
  bool decompress = false;
  const bool cacheData = config->cacheDataBlocks && mode != Iterator::NoDataBlockCaching;
  if (mode == Iterator::LookupOnly) {
    cacheMode = CacheReadMode::LookupOnly;
    decompress = true;
  } else if (dataLike && !cacheData) {
    cacheMode = CacheReadMode::Bypass;
    decompress = true;
  }
  if (config->blockCache == nullptr) {
    cacheMode = CacheReadMode::Bypass;
    decompress = true;
  }
  const Compressor* compressor = dataLike ? dataCompressor.get() : indexCompressor.get();
  auto fail = [&](const Status& s) {
    return Status(s.code(), s.Message() + ": sstable: " + GetPath() +
                                " at offset:" + std::to_string(pointer.offset));
  };
  if (compressor == nullptr) return fail(Status(Status::Invalid, "table metadata not known"));
  if (pointer.offset + kBlockHeaderSize + pointer.size > fileSize && fileSize != 0) {
    return fail(Status(Status::Corruption, "block pointer past the end of the table"));
  }
  const BlockDecoder decoder{decompress, compressor, key.get(), config->encryptionManager,
                             pointer.offset};
  // A reference fits the function's inline storage: no allocation per read.
  const DecodeFn decode = std::cref(decoder);
  std::shared_ptr<BlockData> data;
  uint64_t bytesRead = 0;
  Status s = file->ReadThroughCache(handle, static_cast<int64_t>(pointer.offset),
                                    pointer.size + kBlockHeaderSize, data, bytesRead, cacheMode,
                                    decode, dataLike ? reader : nullptr, config->trackingCb);
  if (cacheMode == CacheReadMode::Insert) {
    if (bytesRead > 0) {
      stats.NReadIOs += 1;
      stats.NBlockCacheMisses += 1;
    } else if (s.ok()) {
      stats.NBlockCacheHits += 1;
    }
  } else if (bytesRead > 0) {
    stats.NReadIOs += 1;
  }
  stats.NReadBytes += bytesRead;
  if (!s.ok()) return fail(s);
  if (data == nullptr || data->buffer.Size() < 1) {
    return fail(Status(Status::Corruption, "empty decoded block"));
  }
  const char* bytes = data->buffer.Data();
  Slice body(bytes + 1, data->buffer.Size() - 1);
  // A cached block is rarely in the processor's cache: its trailer, which
  // the parse reads next, loads while the flag byte does.
  __builtin_prefetch(body.data() + body.size() - 1);
  if (bytes[0] == 1) {
    FixedBuffer buffer;
    uint64_t n = 0;
    s = Decompress(*compressor, body, 0, buffer, n);
    if (!s.ok()) return fail(s);
    auto owned = std::make_shared<BlockData>(std::move(buffer));
    const Slice decoded(owned->buffer.Data(), n);
    s = block->Init(decoded, std::move(owned));
  } else {
    s = block->Init(body, std::move(data));
  }
  if (!s.ok()) return fail(s);
  // An empty body would leave the block's previous contents in place.
  if (body.empty()) return fail(Status(Status::Corruption, "empty block body"));
  return Status();
}

Status SSTable::setBloomFilter(const Block& block) {
  if (block.NumEntries() < 1) return Status(Status::Corruption, "bloom filter block is empty");
  const Slice filter = block.Value(0);
  // The filter trusts its header; check it before handing the bytes over.
  if (filter.size() < 16) return Status(Status::Corruption, "bloom filter too short");
  const uint64_t numBytes = GetFixed64(filter.data());
  const uint64_t numProbes = GetFixed64(filter.data() + 8);
  if (numBytes > filter.size() - 16 || (numProbes > 0 && numBytes == 0) || numProbes > 64) {
    return Status(Status::Corruption, "bloom filter header does not match its size");
  }
  auto next = std::make_unique<BloomFilter>(filter);
  if (bloomFilter != nullptr && counters != nullptr) {
    counters->bloomMemBytes.fetch_sub(bloomFilter->MemoryUsage());
  }
  if (bloomState == kBloomOnDisk && counters != nullptr) {
    counters->bloomNonResidentBytes.fetch_sub(meta.BloomBlock.size);
  }
  bloomFilter = std::move(next);
  bloomState = kBloomInMemory;
  bloomMemUsed.store(bloomFilter->MemoryUsage(), std::memory_order_release);
  if (counters != nullptr) {
    counters->bloomMemBytes.fetch_add(bloomFilter->MemoryUsage());
  }
  return Status();
}

Status SSTable::loadBloomFilter(ReaderStats* stats) {
  if (meta.BloomBlock.size == 0) {
    bloomState = kBloomNone;
    return Status();
  }
  ReaderStats local;
  Block block;
  Status s = readBlock(meta.BloomBlock, &block, stats != nullptr ? *stats : local,
                       Iterator::LookupOnly, nullptr);
  if (!s.ok()) return s;
  return setBloomFilter(block);
}

Status SSTable::KeyMayExist(uint32_t hash, bool& mayExist, ReaderStats* stats, bool loadFilter) {
  mayExist = true;
  // A table without a filter (every table of a seq index) answers without
  // the lock: a stale "none" only answers "may exist", as the lock would.
  if (bloomState.load(std::memory_order_acquire) == kBloomNone) return Status();
  while (true) {
    {
      std::shared_lock<std::shared_mutex> l(bloomLock);
      const uint8_t bs = bloomState.load();
      if (bs == kBloomNone) return Status();
      if (bs == kBloomInMemory) {
        mayExist = bloomFilter->HashMayMatch(hash);
        return Status();
      }
    }
    if (!loadFilter) return Status();
    // Read without the lock, as GetRootIndex does; the first to finish
    // installs the filter.
    ReaderStats local;
    Block block;
    Status s = readBlock(meta.BloomBlock, &block, stats != nullptr ? *stats : local,
                         Iterator::LookupOnly, nullptr);
    if (!s.ok()) return s;
    std::unique_lock<std::shared_mutex> l(bloomLock);
    if (bloomState.load() != kBloomOnDisk) continue;
    s = setBloomFilter(block);
    if (!s.ok()) return s;
  }
}

std::pair<bool, std::shared_ptr<Table>> NewSSTable(SSTableLoaderEntry& entry,
                                                   const SSTableConfig* config,
                                                   const TableMeta& meta) {
  const std::string attr = std::to_string(meta.FooterOffset);
  for (const auto& t : entry.tables) {
    if (t->GetAttr() == attr) return {false, t};
  }
  if (entry.guard == nullptr) entry.guard = std::make_shared<FileGuard>(config, meta.TableID);
  if (entry.guard->GetPath() != config->TablePath(meta.TableID)) {
    throw std::invalid_argument(entry.guard->GetPath() + " != " + config->TablePath(meta.TableID));
  }
  auto table = std::make_shared<SSTable>(config, meta, entry.guard);
  entry.tables.push_back(table);
  return {true, table};
}

namespace {

// True when a valid footer block starts at a page in [from, size): data a
// newer version still needs.
bool HasFooterAtOrAfter(File& file, uint64_t from, uint64_t size) {
  if (size < kBlockHeaderSize) return false;
  for (uint64_t o = (size - 1) & ~(kPageSize - 1); o >= from; o -= kPageSize) {
    char raw[kBlockHeaderSize];
    if (file.Read(static_cast<int64_t>(o), kBlockHeaderSize, raw, nullptr).ok()) {
      const BlockHeader h = BlockHeader::Decode(raw);
      if (h.marker == kBlockMarker && h.type() == BlockType::Footer &&
          o + kBlockHeaderSize + h.length <= size) {
        std::string payload(h.length, '\0');
        if (file.Read(static_cast<int64_t>(o + kBlockHeaderSize), h.length, payload.data(), nullptr)
                .ok() &&
            h.checksum == BlockChecksum(h, Slice(payload))) {
          return true;
        }
      }
    }
    if (o < kPageSize) break;
  }
  return false;
}

}  // namespace

Status LoadSSTable(SSTableLoaderEntry& entry) {
  if (entry.guard == nullptr || entry.tables.empty()) return Status();
  auto* first = static_cast<SSTable*>(entry.tables.front().get());
  const SSTableConfig* config = first->GetConfig();
  uint64_t maxSize = 0;
  for (const auto& t : entry.tables) maxSize = std::max(maxSize, t->GetFileSize());
  std::unique_ptr<File> file = config->fs.fileConstructor(entry.guard->GetPath());
  // Opened in either mode: the size is read and the file closed below.
  Status s = file->Open(config->readOnly ? OpenMode::ReadOnly : OpenMode::ReadWrite);
  if (!s.ok()) return s;
  if (!config->readOnly) {
    uint64_t size = 0;
    s = file->GetSize(size);
    if (!s.ok()) return s;
    // A version the state does not name (a stale descriptor) may still hold
    // live data past maxSize; never cut below a valid footer.
    if (maxSize > 0 && size > maxSize) {
      if (HasFooterAtOrAfter(*file, maxSize, size)) {
        if (config->logger != nullptr) {
          config->logger->Log(kLogWarn,
                              "sstable:{} holds a newer version past offset:{}; not truncated",
                              entry.guard->GetPath(), maxSize);
        }
      } else {
        s = file->Truncate(maxSize);
        if (!s.ok()) return s;
      }
    }
  }
  uint64_t size = 0;
  s = file->GetSize(size);
  if (!s.ok()) return s;
  if (config->counters != nullptr) {
    AddSaturating(config->counters->fileBytes, static_cast<int64_t>(size));
  }
  entry.guard->SetFileSize(static_cast<int64_t>(size));
  return file->Close();
}

}  // namespace larch
