#include "util/checksummed_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "util/default_file_system.h"
#include "util/file_test_util.h"

namespace larch {
namespace {

namespace fs = std::filesystem;

class ChecksummedFileTest : public ::testing::Test {
 protected:
  TempDir dir_;
  FileSystem fs_ = DefaultFileSystem();
};

TEST_F(ChecksummedFileTest, RoundTripThroughTheTemporaryFile) {
  const std::string path = dir_ / "config.json";
  auto [n, s] = WriteChecksummedFile(fs_, path, Slice("{\"a\":1}"), true, true);
  ASSERT_TRUE(s.ok()) << s.String();
  EXPECT_EQ(n, 7u + 12u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  std::string raw = ReadFile(path);
  EXPECT_EQ(raw.substr(raw.size() - 8), "MUSKCEGC");
  auto [payload, rs] = ReadChecksummedFile(fs_.fileConstructor, path, true);
  ASSERT_TRUE(rs.ok());
  EXPECT_EQ(payload, "{\"a\":1}");
  auto [valid, vs] = VerifyChecksummedFile(fs_.fileConstructor, path);
  EXPECT_TRUE(vs.ok());
  EXPECT_TRUE(valid);
}

TEST_F(ChecksummedFileTest, EveryBitFlipIsCorruption) {
  const std::string path = dir_ / "state.1";
  const std::string payload = "tree state: levels 0..3, tables 17, 23, 42";
  ASSERT_TRUE(WriteChecksummedFile(fs_, path, Slice(payload), false, true).second.ok());
  const std::string good = ReadFile(path);
  for (size_t byte = 0; byte < good.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string bad = good;
      bad[byte] = static_cast<char>(bad[byte] ^ (1 << bit));
      WriteFile(path, bad);
      auto [got, s] = ReadChecksummedFile(fs_.fileConstructor, path, true);
      ASSERT_EQ(s.code(), Status::Corruption) << "byte " << byte << " bit " << bit;
      EXPECT_TRUE(got.empty());
      auto [valid, vs] = VerifyChecksummedFile(fs_.fileConstructor, path);
      EXPECT_TRUE(vs.ok());
      EXPECT_FALSE(valid) << "byte " << byte << " bit " << bit;
    }
  }
}

TEST_F(ChecksummedFileTest, MissingOrMismatchedTrailer) {
  const std::string path = dir_ / "mounting.json";
  ASSERT_TRUE(WriteChecksummedFile(fs_, path, Slice("bare"), true, false).second.ok());
  auto [p, s] = ReadChecksummedFile(fs_.fileConstructor, path, true);
  EXPECT_EQ(s.code(), Status::Corruption);
  EXPECT_EQ(s.Message(), "File '" + path + "' has no checksum.");
  std::tie(p, s) = ReadChecksummedFile(fs_.fileConstructor, path, false);
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(p, "bare");
  auto [valid, vs] = VerifyChecksummedFile(fs_.fileConstructor, path);
  EXPECT_TRUE(vs.ok());
  EXPECT_FALSE(valid);

  WriteFile(path, std::string("xxxx") + "MUSKCEGC");  // trailer over an empty payload
  std::tie(p, s) = ReadChecksummedFile(fs_.fileConstructor, path, true);
  EXPECT_EQ(s.code(), Status::Corruption);
  EXPECT_EQ(s.Message(), "File '" + path + "' crc mismatch");
  std::tie(p, s) = ReadChecksummedFile(fs_.fileConstructor, path, false);
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(p, "");
}

TEST_F(ChecksummedFileTest, TrailerDetection) {
  EXPECT_TRUE(GetChecksumTrailer(Slice(std::string(4, '\0') + "MUSKCEGC")).second);
  EXPECT_FALSE(GetChecksumTrailer(Slice(std::string(3, '\0') + "MUSKCEGC")).second);
  EXPECT_FALSE(GetChecksumTrailer(Slice("no trailer at all")).second);
  std::string t = std::string("\x78\x56\x34\x12", 4) + "MUSKCEGC";
  EXPECT_EQ(GetChecksumTrailer(Slice(t)).first, 0x12345678u);
}

TEST_F(ChecksummedFileTest, UnreadableFileIsNotValid) {
  auto [valid, s] = VerifyChecksummedFile(fs_.fileConstructor, dir_ / "missing");
  EXPECT_EQ(s.code(), Status::NotFound);
  EXPECT_FALSE(valid);
  auto [p, rs] = ReadChecksummedFile(fs_.fileConstructor, dir_ / "missing", true);
  EXPECT_EQ(rs.code(), Status::NotFound);
}

TEST_F(ChecksummedFileTest, FailedWriteLeavesNoTemporaryFile) {
  auto log = std::make_shared<FileLog>();
  log->failSyncAt = 0;
  FileSystem faulty = fs_;
  faulty.fileConstructor = RecordingConstructor(log);
  const std::string path = dir_ / "mount.json";
  auto [n, s] = WriteChecksummedFile(faulty, path, Slice("data"), true, true);
  EXPECT_EQ(s.code(), Status::IOError);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_FALSE(fs::exists(path));

  // A failed open removes nothing.
  auto [n2, s2] = WriteChecksummedFile(fs_, dir_ / "no/such/dir/f", Slice("x"), true, true);
  EXPECT_EQ(s2.code(), Status::NotFound);
  EXPECT_EQ(n2, 0u);
}

TEST_F(ChecksummedFileTest, ReadOnlyFileSystemCannotWrite) {
  auto [n, s] = WriteChecksummedFile(ReadOnlyFileSystem(), dir_ / "f", Slice("x"), true, true);
  EXPECT_EQ(s.code(), Status::ReadOnly);
  EXPECT_FALSE(fs::exists(dir_ / "f.tmp"));
}

}  // namespace
}  // namespace larch
