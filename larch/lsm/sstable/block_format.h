#pragma once

#include <cstdint>
#include <string>

#include "util/iobuf.h"
#include "util/slice.h"

namespace larch {

// Every block of a table file is a 10-byte header followed by its payload
// (all integers little-endian):
//
//   [0]     marker ':'
//   [1, 5)  checksum: CRC-32C of bytes [5, 10) and the payload
//   [5, 9)  length of the payload (after compression and encryption)
//   [9]     flags: bit 0 compressed, bits 1-3 BlockType, bits 4-7 reserved
//
// A Value block is followed by a 4-byte CRC-32C of its payload.
enum class BlockType : uint8_t {
  Index = 0,
  Data = 1,
  Meta = 2,
  Padding = 3,
  Footer = 4,
  Value = 5,
  SSTableHeader = 6,
};

// "Index" ... "SSTableHeader"; "Unknown" for any other value of the low byte.
std::string to_string(BlockType type);
inline std::string to_string(uint32_t type) { return to_string(static_cast<BlockType>(type)); }

// Data and Value blocks use the table's data compressor.
inline bool IsDataBlockType(BlockType type) {
  return type == BlockType::Data || type == BlockType::Value;
}

// Index, Data, Meta and Value blocks are encrypted in an encrypted table.
inline bool IsEncryptedBlockType(BlockType type) {
  return type == BlockType::Index || type == BlockType::Data || type == BlockType::Meta ||
         type == BlockType::Value;
}

inline constexpr char kBlockMarker = ':';
inline constexpr uint64_t kBlockHeaderSize = 10;
inline constexpr uint64_t kValueTrailerSize = 4;
inline constexpr uint64_t kPageSize = 4096;

struct BlockHeader {
  char marker = kBlockMarker;
  uint32_t checksum = 0;
  uint32_t length = 0;
  uint8_t flags = 0;

  bool compressed() const { return flags & 1; }
  BlockType type() const { return static_cast<BlockType>((flags >> 1) & 7); }
  static uint8_t MakeFlags(BlockType type, bool compressed) {
    return static_cast<uint8_t>((static_cast<uint8_t>(type) << 1) | (compressed ? 1 : 0));
  }

  // REQUIRES: `in` holds kBlockHeaderSize bytes.
  static BlockHeader Decode(const char* in);
  void Encode(char* out) const;
};

// CRC-32C of the header's length and flags bytes followed by the payload
// segments in order.
uint32_t BlockChecksum(const BlockHeader& header, const IOBuf& payload);
uint32_t BlockChecksum(const BlockHeader& header, Slice payload);
// CRC-32C of the payload as stored.
uint32_t ValueBlockChecksum(const IOBuf& payload);

// Where a block lives: its header's offset, its type and its payload length.
// Packed into 12 bytes inside index entries: a u64 with the offset in the
// low 61 bits and the type in the top 3, then the u32 size.
struct BlockPointer {
  uint64_t offset = 0;
  BlockType type = BlockType::Index;
  uint32_t size = 0;

  static constexpr uint64_t kPackedSize = 12;
  static constexpr uint64_t kOffsetMask = (uint64_t{1} << 61) - 1;

  void EncodeTo(char* out) const;
  // REQUIRES: `in` holds kPackedSize bytes.
  static BlockPointer DecodeFrom(const char* in);
  std::string Encode() const;

  friend bool operator==(const BlockPointer&, const BlockPointer&) = default;
};

// Little-endian helpers shared by the table codecs.
inline void PutFixed16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v);
  p[1] = static_cast<char>(v >> 8);
}
inline void PutFixed32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
inline void PutFixed64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
inline uint16_t GetFixed16(const char* p) {
  const auto* u = reinterpret_cast<const uint8_t*>(p);
  return static_cast<uint16_t>(u[0] | (u[1] << 8));
}
inline uint32_t GetFixed32(const char* p) {
  const auto* u = reinterpret_cast<const uint8_t*>(p);
  return uint32_t{u[0]} | (uint32_t{u[1]} << 8) | (uint32_t{u[2]} << 16) | (uint32_t{u[3]} << 24);
}
inline uint64_t GetFixed64(const char* p) {
  return uint64_t{GetFixed32(p)} | (uint64_t{GetFixed32(p + 4)} << 32);
}

}  // namespace larch
