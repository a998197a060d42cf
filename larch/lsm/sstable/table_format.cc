#include "lsm/sstable/table_format.h"

#include <flatbuffers/flatbuffers.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "lsm/sstable/sstable_config.h"
#include "lsm/sstable/sstable_format_generated.h"
#include "util/buffered_file.h"
#include "util/compression.h"
#include "util/logger.h"
#include "util/managed_file.h"

namespace larch {

namespace {

flatbuffers::Offset<fb::BlockPointer> BuildPointer(flatbuffers::FlatBufferBuilder& b,
                                                   const BlockPointer& p) {
  return fb::CreateBlockPointer(b, p.offset, p.size, static_cast<uint8_t>(p.type));
}

BlockPointer DecodeBlockPointer(const fb::BlockPointer* p) {
  BlockPointer out;
  if (p == nullptr) return out;
  out.offset = p->offset() & BlockPointer::kOffsetMask;
  out.size = p->size();
  out.type = static_cast<BlockType>(p->type() & 7);
  return out;
}

std::string Str(const flatbuffers::String* s) { return s == nullptr ? "" : s->str(); }

std::string Versioned(uint32_t version, const flatbuffers::FlatBufferBuilder& b) {
  std::string out(4, '\0');
  PutFixed32(out.data(), version);
  out.append(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
  return out;
}

template <typename T>
const T* VerifiedRoot(Slice data) {
  flatbuffers::Verifier verifier(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  if (!verifier.VerifyBuffer<T>(nullptr)) return nullptr;
  return flatbuffers::GetRoot<T>(data.data());
}

Status CheckAlgos(const char* what, const TableFormat& f) {
  auto [s1, c1] = Compressor::Create(f.compressionAlgo);
  if (!s1.ok())
    return Status(s1.code(), std::string(what) + "Compression Algo invalid: " + s1.Message());
  auto [s2, c2] = Compressor::Create(f.dataCompressionAlgo);
  if (!s2.ok()) {
    return Status(s2.code(), std::string(what) + "Data Compression Algo invalid: " + s2.Message());
  }
  return Status();
}

void SplitAlgoByte(uint32_t version, uint32_t splitFrom, uint8_t byte, TableFormat& f) {
  if (version >= splitFrom) {
    f.compressionAlgo = byte & 0xF;
    f.dataCompressionAlgo = byte >> 4;
  } else {
    f.compressionAlgo = f.dataCompressionAlgo = byte;
  }
}

}  // namespace

std::string EncodeHeaderPayload(const TableFormat& f) {
  flatbuffers::FlatBufferBuilder b;
  auto keyId = b.CreateString(f.keyId);
  auto keyContext = b.CreateString(f.keyContext);
  b.Finish(fb::CreateHeader(b, f.compressionAlgo, f.dataCompressionAlgo, keyId, keyContext));
  return Versioned(kHeaderVersion, b);
}

Status DecodeHeaderPayload(Slice payload, TableFormat& f) {
  if (payload.size() < 4) return Status(Status::Corruption, "Header: payload too short");
  const uint32_t version = GetFixed32(payload.data());
  if (version <= 1) {
    if (payload.size() < kLegacyHeaderSize) {
      return Status(Status::Corruption, "Header: payload too short");
    }
    SplitAlgoByte(version, 1, static_cast<uint8_t>(payload[4]), f);
  } else {
    const auto* h = VerifiedRoot<fb::Header>(Slice(payload.data() + 4, payload.size() - 4));
    if (h == nullptr) return Status(Status::Corruption, "Header: malformed record");
    f.compressionAlgo = h->compression_algo() & 0xF;
    f.dataCompressionAlgo = h->data_compression_algo() & 0xF;
    f.keyId = Str(h->key_id());
    f.keyContext = Str(h->key_context());
  }
  return CheckAlgos("Header::", f);
}

std::string EncodeFooterPayload(const TableFormat& f) {
  flatbuffers::FlatBufferBuilder b;
  auto index = BuildPointer(b, f.indexBlock);
  auto meta = BuildPointer(b, f.metaBlock);
  auto bloom = BuildPointer(b, f.bloomBlock);
  auto keyId = b.CreateString(f.keyId);
  auto keyContext = b.CreateString(f.keyContext);
  b.Finish(fb::CreateFooter(b, f.compressionAlgo, f.dataCompressionAlgo, index, meta, bloom, keyId,
                            keyContext));
  return Versioned(kFooterVersion, b);
}

Status DecodeFooterPayload(Slice payload, TableFormat& f) {
  if (payload.size() < 4) return Status(Status::Corruption, "Footer: payload too short");
  const uint32_t version = GetFixed32(payload.data());
  if (version <= 2) {
    if (payload.size() < kFixedFooterSize) {
      return Status(Status::Corruption, "Footer: payload too short");
    }
    SplitAlgoByte(version, 2, static_cast<uint8_t>(payload[4]), f);
    f.indexBlock = BlockPointer::DecodeFrom(payload.data() + 5);
    f.metaBlock = BlockPointer::DecodeFrom(payload.data() + 17);
    f.bloomBlock = BlockPointer::DecodeFrom(payload.data() + 29);
    f.keyId.clear();
    f.keyContext.clear();
  } else {
    const auto* r = VerifiedRoot<fb::Footer>(Slice(payload.data() + 4, payload.size() - 4));
    if (r == nullptr) return Status(Status::Corruption, "Footer: malformed record");
    f.compressionAlgo = r->compression_algo() & 0xF;
    f.dataCompressionAlgo = r->data_compression_algo() & 0xF;
    f.indexBlock = DecodeBlockPointer(r->index_block());
    f.metaBlock = DecodeBlockPointer(r->meta_block());
    f.bloomBlock = DecodeBlockPointer(r->bloom_block());
    f.keyId = Str(r->key_id());
    f.keyContext = Str(r->key_context());
  }
  return CheckAlgos("Footer::", f);
}

std::string KVAggregatedStats::Encode() const {
  std::string out(40, '\0');
  PutFixed64(out.data(), updates);
  PutFixed64(out.data() + 8, deletes);
  PutFixed64(out.data() + 16, deltas);
  PutFixed64(out.data() + 24, LogicalSize);
  PutFixed64(out.data() + 32, FilteredSize);
  return out;
}

KVAggregatedStats KVAggregatedStats::Decode(Slice d) {
  if (d.size() != 32 && d.size() != 40) {
    throw std::runtime_error("KVAggregatedStats::getVersion unknown");
  }
  KVAggregatedStats s;
  s.updates = GetFixed64(d.data());
  s.deletes = GetFixed64(d.data() + 8);
  s.deltas = GetFixed64(d.data() + 16);
  s.LogicalSize = GetFixed64(d.data() + 24);
  s.FilteredSize = d.size() == 40 ? GetFixed64(d.data() + 32) : s.LogicalSize;
  return s;
}

uint64_t TableMeta::FileSize() const {
  return (FooterOffset + FooterSize + kPageSize - 1) & ~(kPageSize - 1);
}

TableFormat FooterFormatOf(const TableMeta& m) {
  TableFormat f;
  f.compressionAlgo = m.CompressionAlgo;
  f.dataCompressionAlgo = m.DataCompressionAlgo;
  f.indexBlock = m.IndexBlock;
  f.metaBlock = m.MetaBlock;
  f.bloomBlock = m.BloomBlock;
  f.keyId = m.KeyId;
  f.keyContext = m.KeyContext;
  return f;
}

void ApplyFooterFormat(const TableFormat& f, TableMeta& m) {
  m.CompressionAlgo = f.compressionAlgo;
  m.DataCompressionAlgo = f.dataCompressionAlgo;
  m.IndexBlock = f.indexBlock;
  m.MetaBlock = f.metaBlock;
  m.BloomBlock = f.bloomBlock;
  m.KeyId = f.keyId;
  m.KeyContext = f.keyContext;
}

std::string EncodeTableDescriptor(const TableMeta& m, bool full) {
  flatbuffers::FlatBufferBuilder b;
  if (!full) {
    fb::TableDescriptorBuilder d(b);
    d.add_table_id(m.TableID);
    d.add_footer_offset(m.FooterOffset);
    b.Finish(d.Finish());
  } else {
    auto minKey = b.CreateString(m.MinKey);
    auto maxKey = b.CreateString(m.MaxKey);
    auto index = BuildPointer(b, m.IndexBlock);
    auto meta = BuildPointer(b, m.MetaBlock);
    auto bloom = BuildPointer(b, m.BloomBlock);
    auto keyId = b.CreateString(m.KeyId);
    auto keyContext = b.CreateString(m.KeyContext);
    b.Finish(fb::CreateTableDescriptor(
        b, m.TableID, m.FooterOffset, true, minKey, maxKey, index, meta, bloom, m.LogicalSize,
        m.FilteredSize, m.ItemCount, m.TotalIndexLen, static_cast<int16_t>(m.IndexDepth),
        static_cast<uint32_t>(m.NumDataBlocks), m.DataBlocksLen, m.DataBlocksCompressLen,
        m.CompressionAlgo, m.DataCompressionAlgo, static_cast<uint32_t>(m.HistoryLowTimestamp),
        static_cast<uint32_t>(m.HistoryHighTimestamp), m.HasUserStats, m.Reserved,
        m.TotalIndexUncompressedLen, m.FooterSize, keyId, keyContext));
  }
  return std::string(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
}

Status DecodeTableDescriptor(Slice data, TableMeta& m) {
  const auto* d = VerifiedRoot<fb::TableDescriptor>(data);
  if (d == nullptr) return Status(Status::Corruption, "table descriptor: malformed record");
  m = TableMeta();
  m.TableID = d->table_id();
  m.FooterOffset = d->footer_offset();
  if (!d->has_meta()) return Status();
  if (d->min_key() == nullptr || d->max_key() == nullptr) {
    return Status(Status::Corruption,
                  "table descriptor " + std::to_string(m.TableID) + ": metadata without key range");
  }
  m.HasMeta = true;
  m.MinKey = d->min_key()->str();
  m.MaxKey = d->max_key()->str();
  m.IndexBlock = DecodeBlockPointer(d->index_block());
  m.MetaBlock = DecodeBlockPointer(d->meta_block());
  m.BloomBlock = DecodeBlockPointer(d->bloom_block());
  m.LogicalSize = d->logical_size();
  m.FilteredSize = d->filtered_size();
  m.ItemCount = d->item_count();
  m.TotalIndexLen = d->total_index_len();
  m.IndexDepth = static_cast<uint64_t>(d->index_depth());
  m.NumDataBlocks = d->num_data_blocks();
  m.DataBlocksLen = d->data_blocks_len();
  m.DataBlocksCompressLen = d->data_blocks_compress_len();
  m.CompressionAlgo = d->compression_algo();
  m.DataCompressionAlgo = d->data_compression_algo();
  m.HistoryLowTimestamp = d->history_low_timestamp();
  m.HistoryHighTimestamp = d->history_high_timestamp();
  m.HasUserStats = d->has_user_stats();
  m.Reserved = d->reserved();
  m.TotalIndexUncompressedLen = d->total_index_uncompressed_len();
  m.FooterSize = d->footer_size() == 0 ? kFixedFooterSize : d->footer_size();
  m.KeyId = Str(d->key_id());
  m.KeyContext = Str(d->key_context());
  return Status();
}

TableMeta DecodeTableJSON(const nlohmann::json& entry) {
  TableMeta m;
  m.TableID = entry.at("tabid").get<uint64_t>();
  const std::string attr = entry.at("attr").get<std::string>();
  m.FooterOffset = attr.empty() ? 0 : std::stoull(attr, nullptr, 0);
  return m;
}

void to_json(nlohmann::json& j, const BlockPointer& p) {
  j = nlohmann::json{
      {"offset", p.offset}, {"size", p.size}, {"type", static_cast<unsigned>(p.type)}};
}

void from_json(const nlohmann::json& j, BlockPointer& p) {
  p.offset = j.at("offset").get<uint64_t>() & BlockPointer::kOffsetMask;
  p.size = static_cast<uint32_t>(j.at("size").get<uint64_t>());
  p.type = static_cast<BlockType>(j.at("type").get<uint64_t>() & 7);
}

Status DecodeMetaBlock(const Block& block, TableMeta& m, std::string& userStats) {
  const uint64_t n = block.NumEntries();
  if (block.GetType() != BlockType::Meta || (n != 8 && n != 10 && n != 11)) {
    return Status(Status::Corruption, "meta block has " + std::to_string(n) + " entries");
  }
  try {
    const KVAggregatedStats kv = KVAggregatedStats::Decode(block.Value(1));
    auto num = [&](uint64_t i) { return std::stoull(block.Value(i).ToString()); };
    m.MinKey = block.Key(0).ToString();
    m.MaxKey = block.Value(0).ToString();
    m.LogicalSize = kv.LogicalSize;
    m.FilteredSize = kv.FilteredSize;
    m.ItemCount = kv.ItemCount();
    userStats = block.Value(2).ToString();
    m.HasUserStats = !userStats.empty();
    m.TotalIndexLen = num(3);
    m.IndexDepth = num(4);
    m.NumDataBlocks = num(5);
    m.DataBlocksLen = num(6);
    m.DataBlocksCompressLen = num(7);
    m.HistoryLowTimestamp = n >= 10 ? std::stoll(block.Value(8).ToString()) : 0;
    m.HistoryHighTimestamp = n >= 10 ? std::stoll(block.Value(9).ToString()) : 0;
    m.TotalIndexUncompressedLen = n >= 11 ? num(10) : 0;
  } catch (const std::exception& e) {
    return Status(Status::Corruption, std::string("meta block: ") + e.what());
  }
  m.HasMeta = true;
  return Status();
}

Status FindFooter(ManagedFile& file, const SSTableConfig& config, uint64_t& footerOffset,
                  uint32_t& footerSize, TableFormat& format, ReaderStats& stats) {
  uint64_t fileSize = 0;
  Status s = file.GetSize(fileSize);
  if (!s.ok()) return s;
  const std::string path = file.GetPath();
  // An empty or truncated file holds no footer; say so instead of letting
  // the page arithmetic below wrap around.
  if (fileSize < kBlockHeaderSize) {
    return Status(Status::Corruption, "sstable:" + path + " is too short to hold a footer (" +
                                          std::to_string(fileSize) + " bytes)");
  }
  const bool searching = footerOffset == 0;
  if (searching) footerOffset = (fileSize - 1) & ~(kPageSize - 1);
  const uint64_t firstTry = footerOffset;
  BufferedFileReader reader(1024, false, config.footerReaderMemoryCallback);
  std::shared_ptr<BlockData> data;
  while (true) {
    uint64_t bytesRead = 0;
    if (footerOffset + kBlockHeaderSize > fileSize) {
      return Status(Status::Corruption, "BlockHeader points to footer block past EOF");
    }
    s = file.Read(static_cast<int64_t>(footerOffset), kBlockHeaderSize, data, bytesRead,
                  CacheReadMode::Bypass, nullptr, &reader);
    stats.NReadBytes += bytesRead;
    stats.NReadIOs += 1;
    if (!s.ok()) return s;
    const BlockHeader header = BlockHeader::Decode(data->buffer.Data());
    if (footerOffset + header.length + kBlockHeaderSize > fileSize) {
      return Status(Status::Corruption, "BlockHeader points to footer block past EOF");
    }
    s = file.Read(static_cast<int64_t>(footerOffset + kBlockHeaderSize), header.length, data,
                  bytesRead, CacheReadMode::Bypass, nullptr, &reader);
    stats.NReadBytes += bytesRead;
    stats.NReadIOs += 1;
    if (!s.ok()) return s;
    const Slice payload(data->buffer.Data(), header.length);
    if (header.type() == BlockType::Footer && header.marker == kBlockMarker &&
        header.checksum == BlockChecksum(header, payload)) {
      s = DecodeFooterPayload(payload, format);
      if (!s.ok()) return s;
      footerSize = header.length + kBlockHeaderSize;
      // A damaged newest footer must not pass unnoticed for an older version.
      if (searching && footerOffset != firstTry && config.logger != nullptr) {
        config.logger->Log(kLogWarn,
                           "sstable:{} no footer at offset:{}; using the footer at offset:{}", path,
                           firstTry, footerOffset);
      }
      return Status();
    }
    if (footerOffset == 0) return Status(Status::Corruption, "Could not find footer");
    footerOffset = (footerOffset - 1) & ~(kPageSize - 1);
    if (!searching) {
      return Status(Status::Corruption, "sstable:" + path + " unable to find footer offset");
    }
  }
}

}  // namespace larch
