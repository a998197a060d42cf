#include "wal/iterator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "util/file_test_util.h"
#include "wal/wal_segment.h"
#include "wal/wal_test_util.h"

namespace larch {
namespace {

namespace fs = std::filesystem;

class WALIteratorTest : public ::testing::Test {
 protected:
  WALConfig Config() { return TestWALConfig(dir_.path(), keys_.mgr.get()); }
  std::string SegPath(uint64_t id) { return dir_.path() + "/wal/wal." + std::to_string(id); }
  // Writes `commits` transactions into segments `first`...: each a segment
  // of its own.
  void MakeSegments(int count, int commitsEach) {
    WAL wal(Config());
    ASSERT_TRUE(wal.Open().ok());
    for (int s = 0; s < count; ++s) {
      for (int i = 0; i < commitsEach; ++i) ASSERT_TRUE(CommitInserts(wal, 1, 1, 10).ok());
      if (s + 1 < count) {
        ASSERT_TRUE(wal.Trim({1, 0}, 2).ok());
      }
    }
  }
  static void Corrupt(const std::string& path, uint64_t offset) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(offset);
    char c;
    f.get(c);
    f.seekp(offset);
    f.put(static_cast<char>(c ^ 0x5A));
  }

  TempDir dir_;
  TestKeys keys_;
};

TEST_F(WALIteratorTest, UnpositionedIsInvalid) {
  MakeSegments(1, 1);
  WAL wal(Config());
  ASSERT_TRUE(wal.Open().ok());
  WAL::WALIterator it(&wal);
  EXPECT_FALSE(it.Valid());
  EXPECT_EQ(it.Status().String(),
            "Invalid: Iterator needs to be initialized by calling Seek/SeekFirst");
}

TEST_F(WALIteratorTest, SeekPositions) {
  MakeSegments(2, 2);  // segments 1 and 2, two commits each
  WAL wal(Config());
  ASSERT_TRUE(wal.Open().ok());
  WAL::WALIterator it(&wal);
  it.Seek({5, 0});
  EXPECT_FALSE(it.Valid());
  EXPECT_TRUE(it.Status().ok());
  it.Seek({1, 4096});
  ASSERT_TRUE(it.Valid());
  EXPECT_EQ(it.Offset(), (WALOffset{1, 4096}));
  EXPECT_EQ(it.Type(), kBeginTx);
  // Crossing into segment 2 restarts at its byte 0, with the record that
  // names where segment 1 ended.
  int n = 0;
  WALOffset last;
  for (; it.Valid(); it.Next()) {
    ++n;
    last = it.Offset();
    if (it.IsFlushPoint() && last.SegID == 1) {
      EXPECT_EQ(it.NextOffset(), (WALOffset{2, 0}));
    }
    if (last == WALOffset{2, 0}) {
      EXPECT_EQ(it.Type(), kRepair);
      std::vector<Slice> pieces;
      it.GetPieces(pieces);
      WALOffset previousEnd;
      ASSERT_TRUE(ParseSegmentStartRecord(pieces[0], previousEnd));
      EXPECT_EQ(previousEnd, (WALOffset{1, wal.Segments().at(1)->SyncOffset()}));
    }
  }
  EXPECT_TRUE(it.Status().ok());
  EXPECT_EQ(n, 4 * 3 + 1);
  EXPECT_EQ(last.SegID, 2u);
}

TEST_F(WALIteratorTest, ShortSegments) {
  MakeSegments(1, 2);
  fs::create_directories(dir_.path() + "/wal");
  WriteFile(SegPath(2), std::string(16, '\0'));
  {
    WAL wal(Config());
    ASSERT_TRUE(wal.Open().ok());
    WAL::WALIterator it(&wal);
    int n = 0;
    for (it.SeekFirst(); it.Valid(); it.Next()) ++n;
    EXPECT_EQ(n, 8);
    EXPECT_TRUE(it.Status().ok());
  }
  WriteFile(SegPath(3), "");
  WAL wal(Config());
  ASSERT_TRUE(wal.Open().ok());
  WAL::WALIterator it(&wal);
  for (it.SeekFirst(); it.Valid(); it.Next()) {
  }
  EXPECT_EQ(it.Status().code(), Status::Corruption);
  EXPECT_EQ(it.Status().Message(),
            "WAL::setupSegment segment:2 fileSize:16 Corruption in segment that is not the last "
            "segment.");
}

TEST_F(WALIteratorTest, StopsAtBadChecksum) {
  MakeSegments(1, 3);
  Corrupt(SegPath(1), 4096 + 25);  // inside the second commit's Insert
  WAL wal(Config());
  ASSERT_TRUE(wal.Open().ok());
  WAL::WALIterator it(&wal);
  int n = 0;
  for (it.SeekFirst(); it.Valid(); it.Next()) ++n;
  EXPECT_EQ(n, 5);  // first commit's four records and the second's BeginTx
  EXPECT_EQ(it.Status().code(), Status::Corruption);
  it.Next();
  EXPECT_FALSE(it.Valid());
}

TEST_F(WALIteratorTest, EncryptedRecordsBecomePlain) {
  keys_.Rotate();
  MakeSegments(1, 1);
  WAL wal(Config());
  ASSERT_TRUE(wal.Open().ok());
  WAL::WALIterator it(&wal);
  it.SeekFirst();
  ASSERT_TRUE(it.Valid());
  EXPECT_EQ(it.Type(), kBeginEncryptedTx);
  EXPECT_TRUE(it.SegmentEncrypts());
  EXPECT_EQ(it.SegmentKeyId(), keys_.mgr->GetCurrentKeyId());
  EXPECT_EQ(it.SegmentKey().size(), 32u);
  it.Next();
  ASSERT_TRUE(it.Valid());
  EXPECT_TRUE(it.Encrypted());
  LogRec rec(it.Record());
  EXPECT_EQ(rec.RecSize(), 13u + 12 + 4 + 4 + 10);
  EXPECT_TRUE(rec.Check(1, 0, rec.RecSize()).ok());
  const WALOffset insertAt = it.Offset();
  it.Next();
  ASSERT_TRUE(it.Valid());
  EXPECT_EQ(it.Type(), kEndTx);
  EXPECT_EQ(it.Offset().SegOffset, insertAt.SegOffset + rec.RecSize() + 16);
}

TEST_F(WALIteratorTest, UnknownKeyEndsIteration) {
  keys_.Rotate();
  MakeSegments(1, 1);
  TestKeys stranger;
  WAL wal(TestWALConfig(dir_.path(), stranger.mgr.get()));
  ASSERT_TRUE(wal.Open().ok());
  WAL::WALIterator it(&wal);
  it.SeekFirst();
  EXPECT_FALSE(it.Valid());
  EXPECT_EQ(it.Status().code(), Status::EncryptionKeyNotFound);
}

// A record that passes its checksum but not its tag was written with other
// key bytes than the ones its key id gives now: a key error naming the
// segment and the id, never damage (damage is what fails the checksum).
// Changed ciphertext under a fixed checksum cannot be told from that.
TEST_F(WALIteratorTest, ARecordThatDoesNotAuthenticateIsAKeyError) {
  const std::string id = keys_.Rotate();
  MakeSegments(1, 1);
  const std::string written = ReadFile(SegPath(1));
  struct Case {
    const char* name;
    bool otherKeyBytes;
  };
  for (const Case& c : {Case{"other key bytes under the id", true},
                        Case{"changed ciphertext, checksum fixed", false}}) {
    SCOPED_TRACE(c.name);
    std::string file = written;
    TestKeys reader;
    if (c.otherKeyBytes) {
      reader.known->push_back(
          hd::crypto::DataEncryptionKey(id, hd::crypto::Cipher::AES_256_GCM, std::string(32, 'X')));
    } else {
      *reader.known = *keys_.known;
      LogRec begin(file.data());
      char* insert = file.data() + begin.RecSize();
      LogRec rec(insert);
      insert[rec.HeaderSize() + 1] ^= 1;
      rec.SetChecksum(rec.ComputeChecksum());
    }
    fs::remove_all(dir_.path() + "/wal");
    fs::create_directories(dir_.path() + "/wal");
    WriteFile(SegPath(1), file);
    WAL wal(TestWALConfig(dir_.path(), reader.mgr.get()));
    ASSERT_TRUE(wal.Open().ok());
    WAL::WALIterator it(&wal);
    it.SeekFirst();
    ASSERT_TRUE(it.Valid());
    const uint64_t insertAt = LogRec(it.Record()).RecSize();
    it.Next();
    EXPECT_FALSE(it.Valid());
    EXPECT_EQ(it.Status().code(), Status::EncryptionKeyNotFound) << it.Status().String();
    EXPECT_EQ(it.Status().Message(),
              "Wrong encryption key for keyID " + id + ": WAL segment " + SegPath(1) +
                  " at offset " + std::to_string(insertAt) +
                  " does not authenticate under it (written with another key under that id)");
  }
}

}  // namespace
}  // namespace larch
