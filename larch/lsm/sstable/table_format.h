#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lsm/sstable/block.h"
#include "lsm/sstable/block_format.h"
#include "lsm/sstable/iterator.h"
#include "util/slice.h"
#include "util/status.h"

namespace larch {

class ManagedFile;
struct SSTableConfig;

// A table file ("sstable.<id>.data") is, in order: a SSTableHeader block at
// offset 0; data, value and lower index blocks; the remaining index blocks
// (root last); the meta block; the bloom-filter block (when there is one);
// padding to 4096; the footer block; padding to 4096. Several versions of a
// table may follow one another in one file, each closed by its own footer.
//
// Header payload: u32 version, then (version >= 2) a FlatBuffers Header;
// versions 0 and 1 are an 8-byte record {u32 version, algorithm byte, 3
// unused}. Footer payload: u32 version, then (version >= 3) a FlatBuffers
// Footer; versions 0 to 2 are a fixed 41-byte record {u32 version, algorithm
// byte, index, meta and bloom pointers packed in 12 bytes each}.
inline constexpr uint32_t kHeaderVersion = 2;
inline constexpr uint32_t kFooterVersion = 3;
inline constexpr uint64_t kFixedFooterSize = 41;
inline constexpr uint64_t kLegacyHeaderSize = 8;

// What the table header and footer record about the table.
struct TableFormat {
  uint8_t compressionAlgo = 3;
  uint8_t dataCompressionAlgo = 3;
  BlockPointer indexBlock;
  BlockPointer metaBlock;
  BlockPointer bloomBlock;
  std::string keyId;
  std::string keyContext;
};

std::string EncodeHeaderPayload(const TableFormat& format);
// Fills the algorithms and key fields; checks the algorithms ("Header::").
Status DecodeHeaderPayload(Slice payload, TableFormat& format);
std::string EncodeFooterPayload(const TableFormat& format);
// Checks the algorithms ("Footer::").
Status DecodeFooterPayload(Slice payload, TableFormat& format);

// Item counters of one table. Encoded as five u64 (40 bytes, version 1);
// the older 32-byte form lacks FilteredSize, which then equals LogicalSize.
struct KVAggregatedStats {
  uint64_t updates = 0;
  uint64_t deletes = 0;
  uint64_t deltas = 0;
  uint64_t LogicalSize = 0;
  uint64_t FilteredSize = 0;

  uint64_t ItemCount() const { return updates + deletes + deltas; }
  std::string Encode() const;
  // Throws std::runtime_error("KVAggregatedStats::getVersion unknown").
  static KVAggregatedStats Decode(Slice data);
};

// The in-memory table descriptor.
struct TableMeta {
  uint64_t TableID = 0;
  uint64_t FooterOffset = 0;
  bool HasMeta = false;
  std::string MinKey;
  std::string MaxKey;
  BlockPointer IndexBlock;
  BlockPointer MetaBlock;
  BlockPointer BloomBlock;
  uint8_t CompressionAlgo = 3;
  uint8_t DataCompressionAlgo = 3;
  uint64_t LogicalSize = 0;
  uint64_t FilteredSize = 0;
  uint64_t ItemCount = 0;
  uint64_t TotalIndexLen = 0;
  uint64_t TotalIndexUncompressedLen = 0;
  uint64_t IndexDepth = 0;
  uint64_t NumDataBlocks = 0;
  uint64_t DataBlocksLen = 0;
  uint64_t DataBlocksCompressLen = 0;
  int64_t HistoryLowTimestamp = 0;
  int64_t HistoryHighTimestamp = 0;
  uint32_t FooterSize = 0;
  std::string KeyId;
  std::string KeyContext;
  bool HasUserStats = false;
  uint8_t Reserved = 0;

  // Footer offset plus footer size, rounded up to 4096.
  uint64_t FileSize() const;
};

// The footer's fields of a table and back.
TableFormat FooterFormatOf(const TableMeta& meta);
void ApplyFooterFormat(const TableFormat& format, TableMeta& meta);

// The FlatBuffers descriptor; with `full` false only the id and the footer
// offset are written.
std::string EncodeTableDescriptor(const TableMeta& meta, bool full);
// Corruption when the bytes are not a descriptor or claim metadata without
// both keys.
Status DecodeTableDescriptor(Slice data, TableMeta& meta);

// {"tabid": n, "attr": "<footer offset>"}; throws the JSON library's errors.
TableMeta DecodeTableJSON(const nlohmann::json& entry);

// BlockPointer as {"offset", "size", "type"}; reading throws the JSON
// library's errors.
void to_json(nlohmann::json& j, const BlockPointer& p);
void from_json(const nlohmann::json& j, BlockPointer& p);

// Reads a meta block body of 8, 10 or 11 entries into the key range,
// counters and sizes of `meta` and the user-statistics text; Corruption
// otherwise.
Status DecodeMetaBlock(const Block& block, TableMeta& meta, std::string& userStats);

// Locates the footer in `file`: at `footerOffset` only, or, when it is 0, by
// searching back page by page from the end. Fills `format`, the offset and
// the footer block's full length.
Status FindFooter(ManagedFile& file, const SSTableConfig& config, uint64_t& footerOffset,
                  uint32_t& footerSize, TableFormat& format, ReaderStats& stats);

}  // namespace larch
