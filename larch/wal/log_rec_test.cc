#include "wal/log_rec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/crc32c.h"

namespace larch {
namespace {

// Builds a plain record into `out` the way the writer does.
LogRec Build(std::string& out, uint32_t type, const std::vector<Slice>& pieces,
             uint32_t truncOff = 0) {
  out.assign(LogRec::RecordSize(pieces), '\0');
  LogRec rec(out.data());
  rec.SetRecSize(static_cast<uint32_t>(out.size()));
  rec.SetTypeAndPieces(type, static_cast<uint32_t>(pieces.size()));
  rec.SetTruncOff(truncOff);
  uint32_t off = 0;
  char* p = out.data() + LogRec::HeaderSize(static_cast<uint32_t>(pieces.size()));
  for (uint32_t i = 0; i < pieces.size(); ++i) {
    rec.SetPieceOffset(i, off);
    if (!pieces[i].empty()) std::memcpy(p + off, pieces[i].data(), pieces[i].size());
    off += static_cast<uint32_t>(pieces[i].size());
  }
  rec.SetChecksum(rec.ComputeChecksum());
  return rec;
}

TEST(LogRecTest, TypesSizesAndTypeBytes) {
  struct Case {
    uint32_t type;
    std::vector<Slice> pieces;
    uint32_t size;
    uint8_t byte12;
    const char* name;
  } cases[] = {
      {kBeginTx, {Slice("\x01\x00\x00", 3)}, 20, 0x20, "BeginTx"},
      {kEndTx, {Slice()}, 17, 0x21, "EndTx"},
      {kAbortTx, {Slice("Abort TruncOffset:1:0")}, 38, 0x22, "AbortTx"},
      {kInsert, {Slice("k"), Slice("mm"), Slice("vvv")}, 31, 0x63, "Insert"},
      {kReplace, {Slice("k"), Slice("m"), Slice("v"), Slice("4"), Slice("5")}, 38, 0xA4, "Replace"},
      {kDelete, {Slice("k"), Slice("m")}, 23, 0x45, "Delete"},
      {kLocalInsert, {Slice("k"), Slice("v")}, 23, 0x46, "LocalInsert"},
      {kLocalDelete, {Slice("k")}, 18, 0x27, "LocalDelete"},
      {kRollback, {Slice("{}")}, 19, 0x28, "Rollback"},
      {kRepair, {Slice("{}")}, 19, 0x29, "Repair"},
      {kFlushPoint, {Slice()}, 17, 0x2A, "FlushPoint"},
      {kUserStats, {Slice("s")}, 18, 0x2B, "UserStats"},
      {kBeginEncryptedTx, {Slice("h"), Slice("id"), Slice("ctx")}, 31, 0x6C, "BeginEncryptedTx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes;
    LogRec rec = Build(bytes, c.type, c.pieces);
    EXPECT_EQ(rec.RecSize(), c.size);
    EXPECT_EQ(static_cast<uint8_t>(bytes[12]), c.byte12);
    EXPECT_EQ(rec.Type(), c.type);
    EXPECT_EQ(LogRecTypeName(c.type), c.name);
    EXPECT_TRUE(rec.Check(1, 0, bytes.size()).ok());
    EXPECT_EQ(rec.Checksum(), hd::crc32c(bytes.data() + 4, bytes.size() - 4, 0));
    for (uint32_t i = 0; i < c.pieces.size(); ++i) EXPECT_EQ(rec.GetPiece(i), c.pieces[i]);
  }
  EXPECT_EQ(LogRecTypeName(13), "");
  EXPECT_TRUE(IsBeginTxnType(0) && IsBeginTxnType(12) && !IsBeginTxnType(9));
  for (uint32_t t = 0; t < 14; ++t) {
    EXPECT_EQ(IsEncryptedType(t), (t >= 3 && t <= 7) || t == 11) << t;
  }
}

TEST(LogRecTest, EndTxIsSeventeenBytes) {
  std::string bytes;
  LogRec rec = Build(bytes, kEndTx, {Slice()});
  EXPECT_EQ(bytes.size(), 17u);
  EXPECT_EQ(rec.GetPieceOffset(0), 0u);
  EXPECT_TRUE(rec.GetPayload().empty());
}

TEST(LogRecTest, FlushPointLengths) {
  EXPECT_EQ(FlushPointSize(0), 4096u);
  EXPECT_EQ(FlushPointSize(8192), 4096u);
  EXPECT_EQ(FlushPointSize(4096 + 4079), 17u);
  EXPECT_EQ(FlushPointSize(4096 + 4080), 4112u);
  EXPECT_EQ(FlushPointSize(100), 3996u);
}

TEST(LogRecTest, CheckBounds) {
  std::string bytes;
  LogRec rec = Build(bytes, kInsert, {Slice("ab"), Slice(), Slice("cdefg")});
  // Ends exactly at the limit: valid; one byte short: corruption.
  EXPECT_TRUE(rec.Check(3, 100, 100 + bytes.size()).ok());
  Status s = rec.Check(3, 100, 100 + bytes.size() - 1);
  EXPECT_EQ(s.code(), Status::Corruption);
  EXPECT_NE(s.Message().find("WAL::LogRec::Check corruption. Logrec:0x"), std::string::npos);
  EXPECT_NE(s.Message().find(" offset:3:100 flushOffset:"), std::string::npos);
  s = rec.Check(3, 100, 116);
  EXPECT_EQ(s.Message(), "WAL::LogRec::Check Header won't fit. offset:3:100 flushOffset:116");
  // Header of three offsets needs 25 bytes.
  s = rec.Check(3, 0, 24);
  EXPECT_NE(s.Message().find("Header won't fit"), std::string::npos);

  // recSize 16 and 13 are refused even with a right checksum.
  for (uint32_t size : {13u, 16u}) {
    std::string small(32, '\0');
    LogRec r(small.data());
    r.SetRecSize(size);
    r.SetTypeAndPieces(kEndTx, 1);
    r.SetChecksum(r.ComputeChecksum());
    EXPECT_EQ(r.Check(1, 0, 32).code(), Status::Corruption) << size;
  }
  bytes[bytes.size() - 1] ^= 1;
  EXPECT_EQ(LogRec(bytes.data()).Check(3, 0, bytes.size()).code(), Status::Corruption);
}

TEST(LogRecTest, TextForm) {
  std::string bytes;
  LogRec rec = Build(bytes, kInsert, {Slice("ab"), Slice(), Slice("cdefg")}, 8192);
  EXPECT_EQ(rec.ToString(), "recSize " + std::to_string(rec.RecSize()) + " checksum " +
                                std::to_string(rec.Checksum()) +
                                " truncOff 8192 recType 3 npieces 3 piece 1 (0) piece 2 (2) piece "
                                "3 (2)");
  std::string fp(4096, '\0');
  LogRec f(fp.data());
  f.SetRecSize(4096);
  f.SetTypeAndPieces(kFlushPoint, 1);
  f.SetTruncOff(8192);
  f.SetChecksum(f.ComputeChecksum());
  EXPECT_EQ(f.ToString(), "recSize 4096 checksum " + std::to_string(f.Checksum()) +
                              " truncOff 8192 recType 10 npieces 1 piece 1 (0)");
}

TEST(LogRecTest, FirstPieceOffsetMustBeZero) {
  std::string bytes(32, '\0');
  LogRec rec(bytes.data());
  rec.SetTypeAndPieces(kInsert, 3);
  EXPECT_THROW(rec.SetPieceOffset(0, 4), std::logic_error);
  try {
    rec.SetPieceOffset(0, 4);
  } catch (const std::logic_error& e) {
    EXPECT_NE(std::string(e.what()).find("'offset == 0'"), std::string::npos);
  }
}

}  // namespace
}  // namespace larch
