#include "wal/log_rec.h"

#include <fmt/core.h>

#include <cstring>
#include <ostream>

#include "platform/crc32c.h"
#include "platform/precondition.h"
#include "wal/wal_offset.h"
#include "wal/wal_segment.h"

namespace larch {

namespace {

constexpr std::string_view kTypeNames[] = {
    "BeginTx",    "EndTx",       "AbortTx",         "Insert",   "Replace",
    "Delete",     "LocalInsert", "LocalDelete",     "Rollback", "Repair",
    "FlushPoint", "UserStats",   "BeginEncryptedTx"};

}  // namespace

std::string_view LogRecTypeName(uint32_t type) {
  return type < std::size(kTypeNames) ? kTypeNames[type] : std::string_view();
}

bool IsBeginTxnType(uint32_t type) { return type == kBeginTx || type == kBeginEncryptedTx; }

bool IsEncryptedType(uint32_t type) {
  return (type >= kInsert && type <= kLocalDelete) || type == kUserStats;
}

uint64_t FlushPointSize(uint64_t tail) {
  const uint64_t end = (tail + kMinLogRecSize + kWALAlignment - 1) / kWALAlignment * kWALAlignment;
  return end - tail;
}

uint64_t LogRec::RecordSize(const std::vector<Slice>& pieces) {
  uint64_t n = HeaderSize(static_cast<uint32_t>(pieces.size()));
  for (const Slice& p : pieces) n += p.size();
  return n;
}

uint32_t LogRec::Get32(uint64_t at) const {
  uint32_t v;
  std::memcpy(&v, data_ + at, 4);
  return v;
}

void LogRec::Put32(uint64_t at, uint32_t v) { std::memcpy(data_ + at, &v, 4); }

void LogRec::SetPieceOffset(uint32_t i, uint32_t offset) {
  if (i == 0) HD_EXPECTS(offset == 0);
  Put32(13 + 4 * i, offset);
}

Slice LogRec::GetPiece(uint32_t i) const {
  const uint64_t header = HeaderSize();
  const uint32_t start = GetPieceOffset(i);
  const uint64_t end = i + 1 < NumPieces() ? GetPieceOffset(i + 1) : RecSize() - header;
  return Slice(data_ + header + start, end - start);
}

Slice LogRec::GetPayload() const {
  const uint64_t header = HeaderSize();
  return Slice(data_ + header, RecSize() - header);
}

uint32_t LogRec::ComputeChecksum() const { return hd::crc32c(data_ + 4, RecSize() - 4, 0); }

Status LogRec::Check(const WALSegment& segment, uint64_t offset) const {
  return Check(segment.Id(), offset, segment.FlushOffset());
}

Status LogRec::Check(uint64_t segID, uint64_t offset, uint64_t limit) const {
  const WALOffset at{segID, offset};
  // Read nothing beyond the 13 fixed bytes before knowing they fit.
  if (limit < offset + kMinLogRecSize || limit < offset + HeaderSize()) {
    return Status(Status::Corruption,
                  fmt::format("WAL::LogRec::Check Header won't fit. offset:{} flushOffset:{}",
                              at.String(), limit));
  }
  const uint64_t size = RecSize();
  if (limit >= offset + size && size > 16 && Checksum() == ComputeChecksum()) return Status();
  return Status(Status::Corruption,
                fmt::format("WAL::LogRec::Check corruption. Logrec:{} offset:{} flushOffset:{}",
                            static_cast<const void*>(data_), at.String(), limit));
}

std::string LogRec::ToString() const {
  std::string s = fmt::format("recSize {} checksum {} truncOff {} recType {} npieces {}", RecSize(),
                              Checksum(), TruncOff(), Type(), NumPieces());
  for (uint32_t i = 0; i < NumPieces(); ++i) {
    s += fmt::format(" piece {} ({})", i + 1, GetPieceOffset(i));
  }
  return s;
}

std::ostream& operator<<(std::ostream& os, const LogRec& rec) { return os << rec.ToString(); }

}  // namespace larch
