#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "util/slice.h"
#include "util/status.h"

namespace larch {

class WALSegment;

// Record types of the write-ahead log. The code sits in bits 0-4 of header
// byte 12.
enum LogRecType : uint32_t {
  kBeginTx = 0,
  kEndTx = 1,
  kAbortTx = 2,
  kInsert = 3,
  kReplace = 4,
  kDelete = 5,
  kLocalInsert = 6,
  kLocalDelete = 7,
  kRollback = 8,
  kRepair = 9,
  kFlushPoint = 10,
  kUserStats = 11,
  kBeginEncryptedTx = 12,
};

// Data reaches segment files only in whole units of this size at multiples of
// it; a FlushPoint record fills each unit.
inline constexpr uint64_t kWALAlignment = 4096;
// Header with one piece offset and an empty piece.
inline constexpr uint64_t kMinLogRecSize = 17;
inline constexpr uint32_t kMaxPieces = 7;

// "BeginTx", ..., "BeginEncryptedTx"; empty for unknown codes.
std::string_view LogRecTypeName(uint32_t type);
bool IsBeginTxnType(uint32_t type);
bool IsEncryptedType(uint32_t type);
// Length of the FlushPoint that takes an append position of `tail` to the
// next multiple of 4096 at least 17 bytes ahead (17 to 4112 bytes).
uint64_t FlushPointSize(uint64_t tail);

// A view over one record's bytes; nothing is copied. Layout (little-endian):
//   0  u32 checksum  CRC-32C (seed 0) of bytes [4, recSize)
//   4  u32 recSize   whole record, header included
//   8  u32 truncOff  the segment's TruncOffset when the record was appended
//   12 u8            bits 0-4 type, bits 5-7 number of pieces
//   13 u32 x n       piece offsets from the first payload byte (first is 0)
//   .. payload       the pieces back to back; for an encrypted type the
//                    ciphertext of the concatenated pieces followed by the tag
class LogRec {
 public:
  explicit LogRec(const char* data) : data_(const_cast<char*>(data)) {}

  static uint64_t HeaderSize(uint32_t npieces) { return 13 + 4ull * npieces; }
  static uint64_t RecordSize(const std::vector<Slice>& pieces);

  uint32_t Checksum() const { return Get32(0); }
  uint32_t RecSize() const { return Get32(4); }
  uint32_t TruncOff() const { return Get32(8); }
  uint32_t Type() const { return static_cast<uint8_t>(data_[12]) & 0x1F; }
  uint32_t NumPieces() const { return static_cast<uint8_t>(data_[12]) >> 5; }
  uint64_t HeaderSize() const { return HeaderSize(NumPieces()); }

  void SetChecksum(uint32_t v) { Put32(0, v); }
  void SetRecSize(uint32_t v) { Put32(4, v); }
  void SetTruncOff(uint32_t v) { Put32(8, v); }
  // REQUIRES: type < 32, npieces <= 7.
  void SetTypeAndPieces(uint32_t type, uint32_t npieces) {
    data_[12] = static_cast<char>((type & 0x1F) | (npieces << 5));
  }

  uint32_t GetPieceOffset(uint32_t i) const { return Get32(13 + 4 * i); }
  // REQUIRES: offset == 0 for piece 0.
  void SetPieceOffset(uint32_t i, uint32_t offset);
  Slice GetPiece(uint32_t i) const;
  Slice GetPayload() const;
  uint32_t ComputeChecksum() const;
  // Validates the record that starts at `offset` of `segment` against the
  // segment's FlushOffset: the header and the whole record must fit, recSize
  // must exceed 16 and the checksum must match. Corruption otherwise.
  Status Check(const WALSegment& segment, uint64_t offset) const;
  // Same, with the limit given directly.
  Status Check(uint64_t segID, uint64_t offset, uint64_t flushOffset) const;

  const char* data() const { return data_; }
  std::string ToString() const;

 private:
  uint32_t Get32(uint64_t at) const;
  void Put32(uint64_t at, uint32_t v);

  char* data_;
};

std::ostream& operator<<(std::ostream& os, const LogRec& rec);

}  // namespace larch
