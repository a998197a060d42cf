#include "util/buffered_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "util/file_test_util.h"

namespace larch {
namespace {

constexpr uint32_t kCreate = OpenMode::WriteOnly | OpenMode::Create;

class BufferedFileWriterTest : public ::testing::Test {
 protected:
  std::unique_ptr<BufferedFileWriter> MakeWriter(bool checksum = false) {
    auto w = std::make_unique<BufferedFileWriter>(
        RecordingConstructor(log_), dir_ / "out", kCreate, [this](int64_t d) { memory_ += d; },
        [this](int64_t d) { tracked_ += d; }, checksum);
    return w;
  }

  TempDir dir_;
  std::shared_ptr<FileLog> log_ = std::make_shared<FileLog>();
  int64_t memory_ = 0;
  int64_t tracked_ = 0;
};

TEST_F(BufferedFileWriterTest, OpenRequiresCreateOrWriteOnly) {
  BufferedFileWriter w(DefaultFileConstructor, dir_ / "x", OpenMode::ReadOnly, nullptr, nullptr,
                       false);
  try {
    (void)w.Open();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "SizeTrackingFileWriter::Open only supports creating a new file");
  }
}

TEST_F(BufferedFileWriterTest, WritesReachTheFileOnFlushAndClose) {
  auto w = MakeWriter();
  ASSERT_TRUE(w->Open().ok());
  ASSERT_TRUE(w->Write("hello ", 6, false).ok());
  EXPECT_TRUE(log_->writes.empty());
  ASSERT_TRUE(w->Write("world", 5, true).ok());
  ASSERT_EQ(log_->writes.size(), 1u);
  EXPECT_EQ(log_->writes[0].length, 11u);  // alignment 1: no padding
  EXPECT_EQ(log_->syncs, 1);
  EXPECT_EQ(w->GetOffset(), 11u);
  ASSERT_TRUE(w->Write("!", 1, false).ok());
  ASSERT_TRUE(w->Close().ok());
  EXPECT_EQ(ReadFile(dir_ / "out"), "hello world!");
  EXPECT_EQ(tracked_, 12);
  EXPECT_EQ(w->GetNumSyncs(), 2u);
  EXPECT_TRUE(w->Close().ok());  // once only
  EXPECT_EQ(log_->syncs, 2);
  w.reset();
  EXPECT_EQ(memory_, 0) << "every buffer byte reported is released";
}

TEST_F(BufferedFileWriterTest, NullDataWithLength) {
  auto w = MakeWriter();
  ASSERT_TRUE(w->Open().ok());
  Status s = w->Write(nullptr, 3, false);
  EXPECT_EQ(s.code(), Status::Invalid);
  EXPECT_EQ(s.Message(), "BufferedFileWriter::Write data cannot be null and have non-zero len 3");
  ASSERT_TRUE(w->Write("ab", 2, false).ok());
  ASSERT_TRUE(w->Write(nullptr, 0, true).ok());
  EXPECT_EQ(ReadFile(dir_ / "out"), "ab");
}

TEST_F(BufferedFileWriterTest, AlignedFlushWritesWholeUnitsAndZeroPads) {
  log_->alignmentOverride = 4096;
  auto w = MakeWriter();
  w->SetBufferSize(8192);
  ASSERT_TRUE(w->Open().ok());
  std::string a(5000, 'a');
  ASSERT_TRUE(w->Write(a.data(), a.size(), false).ok());
  // Next append does not fit the free space: the aligned part goes out.
  std::string b(4000, 'b');
  ASSERT_TRUE(w->Write(b.data(), b.size(), false).ok());
  ASSERT_EQ(log_->writes.size(), 1u);
  EXPECT_EQ(log_->writes[0].length, 4096u);
  ASSERT_TRUE(w->Write("c", 1, true).ok());
  EXPECT_EQ(w->GetOffset() % 4096, 0u);
  EXPECT_EQ(w->GetOffset(), 12288u);
  ASSERT_TRUE(w->Close().ok());
  std::string onDisk = ReadFile(dir_ / "out");
  ASSERT_EQ(onDisk.size(), 12288u);
  EXPECT_EQ(onDisk.substr(0, 5000), a);
  EXPECT_EQ(onDisk.substr(5000, 4000), b);
  EXPECT_EQ(onDisk[9000], 'c');
  EXPECT_EQ(onDisk.substr(9001), std::string(12288 - 9001, '\0')) << "padding must be zeros";
}

TEST_F(BufferedFileWriterTest, LargeAppendIsBufferedWhole) {
  auto w = MakeWriter();
  w->SetBufferSize(1024);
  ASSERT_TRUE(w->Open().ok());
  ASSERT_TRUE(w->Write("x", 1, false).ok());
  std::string big(10000, 'y');
  ASSERT_TRUE(w->Write(big.data(), big.size(), false).ok());
  ASSERT_EQ(log_->writes.size(), 1u);
  EXPECT_EQ(log_->writes[0].length, 1u);
  ASSERT_TRUE(w->Close().ok());
  EXPECT_EQ(ReadFile(dir_ / "out"), "x" + big);
}

TEST_F(BufferedFileWriterTest, PreallocatesInStepsUpToTheLimit) {
  constexpr uint64_t MiB = 1 << 20;
  auto w = MakeWriter();
  w->SetPreallocationStep(8 * MiB);
  w->SetPreallocationLimit(20 * MiB);
  w->SetBufferSize(64 * 1024);
  ASSERT_TRUE(w->Open().ok());
  std::string chunk(64 * 1024, 'p');
  auto writeUpTo = [&](uint64_t end) {
    while (w->GetOffset() < end) {
      uint64_t n = std::min<uint64_t>(chunk.size(), end - w->GetOffset());
      ASSERT_TRUE(w->Write(chunk.data(), n, false).ok());
    }
    ASSERT_TRUE(w->Write(nullptr, 0, true).ok());
  };
  writeUpTo(1);
  writeUpTo(9 * MiB);
  writeUpTo(17 * MiB);
  writeUpTo(21 * MiB);
  EXPECT_EQ(log_->preallocations, (std::vector<uint64_t>{8 * MiB, 16 * MiB, 20 * MiB}));
  ASSERT_TRUE(w->Close().ok());
  EXPECT_EQ(log_->truncations, std::vector<uint64_t>{21 * MiB});
  EXPECT_EQ(std::filesystem::file_size(dir_ / "out"), 21 * MiB);
  EXPECT_EQ(tracked_, static_cast<int64_t>(21 * MiB));
}

TEST_F(BufferedFileWriterTest, DefaultsNeverPreallocateOrTruncate) {
  auto w = MakeWriter();
  ASSERT_TRUE(w->Open().ok());
  ASSERT_TRUE(w->Write("abc", 3, true).ok());
  ASSERT_TRUE(w->Close().ok());
  EXPECT_TRUE(log_->preallocations.empty());
  EXPECT_TRUE(log_->truncations.empty());
}

TEST_F(BufferedFileWriterTest, CloseWritesTheTailWithOneSync) {
  auto w = MakeWriter();
  w->SetBufferSize(16);
  ASSERT_TRUE(w->Open().ok());
  std::string s16(16, 's');
  ASSERT_TRUE(w->Write(s16.data(), 16, false).ok());
  ASSERT_TRUE(w->Write("t", 1, false).ok());  // flushes 16 bytes, no sync
  ASSERT_TRUE(w->Write(nullptr, 0, false).ok());
  ASSERT_EQ(log_->writes.size(), 1u);
  EXPECT_EQ(log_->syncs, 0);
  ASSERT_TRUE(w->Close().ok());
  // One flushing write of the last byte, nothing more.
  EXPECT_EQ(log_->syncs, 1);
  EXPECT_EQ(log_->writes.size(), 2u);
}

TEST_F(BufferedFileWriterTest, FailedFlushKeepsEverythingUnchanged) {
  auto w = MakeWriter(true);
  ASSERT_TRUE(w->Open().ok());
  log_->failWriteAt = 0;
  ASSERT_TRUE(w->Write("abc", 3, false).ok());
  Status s = w->Write("def", 3, true);
  EXPECT_EQ(s.code(), Status::DiskFull);
  EXPECT_EQ(w->GetOffset(), 3u);
  // The writer stays usable: the running checksum covers what is buffered.
  ASSERT_TRUE(w->Write("ghi", 3, true).ok());
  ASSERT_TRUE(w->Close().ok());
  EXPECT_EQ(ReadFile(dir_ / "out"), "abcghi");
}

TEST_F(BufferedFileWriterTest, WriteIOBufWritesEverySegment) {
  auto w = MakeWriter();
  ASSERT_TRUE(w->Open().ok());
  auto head = IOBuf::CopyBuffer("one,", 4);
  head->appendToChain(IOBuf::CopyBuffer("two,", 4));
  head->appendToChain(IOBuf::CopyBuffer("three", 5));
  ASSERT_TRUE(w->WriteIOBuf(*head, false).ok());
  ASSERT_TRUE(w->Close().ok());
  EXPECT_EQ(ReadFile(dir_ / "out"), "one,two,three");
}

TEST_F(BufferedFileWriterTest, DiscardBufferOnlyWhenEmpty) {
  auto w = MakeWriter();
  ASSERT_TRUE(w->Open().ok());
  ASSERT_TRUE(w->Write("a", 1, false).ok());
  int64_t held = memory_;
  w->DiscardBuffer();
  EXPECT_EQ(memory_, held);
  ASSERT_TRUE(w->Write(nullptr, 0, true).ok());
  w->DiscardBuffer();
  EXPECT_EQ(memory_, 0);
}

class BufferedFileReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_.resize(40000);
    for (size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<char>(i * 31 + 7);
    WriteFile(dir_ / "in", data_);
    file_ = std::make_unique<RecordingFile>(dir_ / "in", log_);
    ASSERT_TRUE(file_->Open(OpenMode::ReadOnly).ok());
  }
  TempDir dir_;
  std::string data_;
  std::shared_ptr<FileLog> log_ = std::make_shared<FileLog>();
  std::unique_ptr<RecordingFile> file_;
};

TEST_F(BufferedFileReaderTest, AlignedRangeIsReadOnceThenServedFromTheBuffer) {
  log_->alignmentOverride = 4096;
  BufferedFileReader reader(12288, false, nullptr);
  Slice out;
  uint64_t n = 0;
  ASSERT_TRUE(reader.Read(file_.get(), 4095, 10, out, n).ok());
  EXPECT_EQ(n, 8192u);
  EXPECT_EQ(out.ToString(), data_.substr(4095, 10));
  ASSERT_TRUE(reader.Read(file_.get(), 100, 50, out, n).ok());
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(out.ToString(), data_.substr(100, 50));
}

TEST_F(BufferedFileReaderTest, ReadAheadFillsTheBuffer) {
  BufferedFileReader reader(16384, true, nullptr);
  Slice out;
  uint64_t n = 0;
  ASSERT_TRUE(reader.Read(file_.get(), 0, 10, out, n).ok());
  EXPECT_EQ(n, 16384u);
  ASSERT_TRUE(reader.Read(file_.get(), 16000, 100, out, n).ok());
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(out.ToString(), data_.substr(16000, 100));
  // Past the held range: the held tail moves to the front.
  ASSERT_TRUE(reader.Read(file_.get(), 16300, 200, out, n).ok());
  EXPECT_EQ(out.ToString(), data_.substr(16300, 200));
}

TEST_F(BufferedFileReaderTest, ReadPastEndOfFileNamesTheFile) {
  BufferedFileReader reader;
  Slice out;
  uint64_t n = 0;
  Status s = reader.Read(file_.get(), 39990, 20, out, n);
  EXPECT_EQ(s.code(), Status::IOError);
  EXPECT_EQ(s.Message(), "Unable to read from the file: " + (dir_ / "in") +
                             " offset:39990 readLen:20 fileSize:40000\n");
  EXPECT_EQ(n, 10u);
  // The held range still covers what was read.
  ASSERT_TRUE(reader.Read(file_.get(), 39991, 5, out, n).ok());
  EXPECT_EQ(n, 0u);
}

TEST_F(BufferedFileReaderTest, OversizedReadUsesTheOverflowBuffer) {
  int64_t memory = 0;
  BufferedFileReader reader(4096, false, [&](int64_t d) { memory += d; });
  int64_t base = memory;
  Slice out;
  uint64_t n = 0;
  ASSERT_TRUE(reader.Read(file_.get(), 10, 20000, out, n).ok());
  EXPECT_EQ(out.ToString(), data_.substr(10, 20000));
  EXPECT_GT(memory, base);
  ASSERT_TRUE(reader.Read(file_.get(), 20, 100, out, n).ok());
  EXPECT_EQ(n, 100u) << "the overflow range is not kept";
  EXPECT_EQ(memory, base);
  EXPECT_EQ(out.ToString(), data_.substr(20, 100));
}

TEST_F(BufferedFileReaderTest, InlineReaderAndFileSwitch) {
  BufferedFileReader reader;
  Slice out;
  uint64_t n = 0;
  ASSERT_TRUE(reader.Read(file_.get(), 0, 32767, out, n).ok());
  EXPECT_EQ(out.ToString(), data_.substr(0, 32767));
  WriteFile(dir_ / "other", "other file");
  BasicFile other(dir_ / "other");
  ASSERT_TRUE(other.Open(OpenMode::ReadOnly).ok());
  ASSERT_TRUE(reader.Read(&other, 0, 5, out, n).ok());
  EXPECT_EQ(out.ToString(), "other");
  log_->failRead = true;
  EXPECT_EQ(reader.Read(file_.get(), 0, 5, out, n).Message(), "injected read failure");
}

}  // namespace
}  // namespace larch

namespace larch {
namespace {

TEST(DirectIOTest, WriterAndReaderWorkOnARealDirectFile) {
  TempDir dir;
  const std::string path = dir / "direct";
  BufferedFileWriter w(DefaultFileConstructor, path,
                       OpenMode::WriteOnly | OpenMode::Create | OpenMode::DirectIO, nullptr,
                       nullptr, true);
  Status s = w.Open();
  if (s.code() == Status::Invalid) GTEST_SKIP() << "no O_DIRECT on this file system";
  ASSERT_TRUE(s.ok()) << s.String();
  std::string payload(5000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 13);
  ASSERT_TRUE(w.Write(payload.data(), payload.size(), true).ok());
  EXPECT_EQ(w.GetOffset(), 8192u);
  ASSERT_TRUE(w.Write("tail", 4, false).ok());
  ASSERT_TRUE(w.Close().ok());
  EXPECT_EQ(std::filesystem::file_size(path), 12288u);

  ReadOnlyFile f(path);
  ASSERT_TRUE(f.Open(OpenMode::ReadOnly | OpenMode::DirectIO).ok());
  BufferedFileReader reader;
  Slice out;
  uint64_t n = 0;
  ASSERT_TRUE(reader.Read(&f, 4095, 10, out, n).ok());
  EXPECT_EQ(n, 8192u);
  EXPECT_EQ(out.ToString(), payload.substr(4095, 10));
  ASSERT_TRUE(reader.Read(&f, 8192, 4, out, n).ok());
  EXPECT_EQ(out.ToString(), "tail");
  ASSERT_TRUE(reader.Read(&f, 5000, 100, out, n).ok());
  EXPECT_EQ(out.ToString(), std::string(100, '\0')) << "padding is zeros";
}

}  // namespace
}  // namespace larch
