#include "db/wal_reader.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lsm/text_user_stats_test_util.h"
#include "util/file_test_util.h"
#include "wal/log_rec.h"
#include "wal/wal_segment.h"
#include "wal/wal_test_util.h"

namespace larch {
namespace {

namespace fs = std::filesystem;

// Writes records of any order straight into a segment file, as a writer that
// broke the grammar would.
class RawSegment {
 public:
  void Add(uint32_t type, const std::vector<std::string>& pieces) {
    std::vector<Slice> slices(pieces.begin(), pieces.end());
    const size_t at = bytes_.size();
    bytes_.resize(at + LogRec::RecordSize(slices));
    LogRec rec(bytes_.data() + at);
    rec.SetRecSize(static_cast<uint32_t>(bytes_.size() - at));
    rec.SetTypeAndPieces(type, static_cast<uint32_t>(pieces.size()));
    uint32_t off = 0;
    char* p = bytes_.data() + at + LogRec::HeaderSize(static_cast<uint32_t>(pieces.size()));
    for (uint32_t i = 0; i < pieces.size(); ++i) {
      rec.SetPieceOffset(i, off);
      if (!pieces[i].empty()) std::memcpy(p + off, pieces[i].data(), pieces[i].size());
      off += static_cast<uint32_t>(pieces[i].size());
    }
    rec.SetChecksum(rec.ComputeChecksum());
  }
  void Flush() {
    const size_t at = bytes_.size();
    bytes_.resize(at + FlushPointSize(at));
    LogRec rec(bytes_.data() + at);
    rec.SetRecSize(static_cast<uint32_t>(bytes_.size() - at));
    rec.SetTypeAndPieces(kFlushPoint, 1);
    rec.SetPieceOffset(0, 0);
    rec.SetChecksum(rec.ComputeChecksum());
  }
  uint64_t Size() const { return bytes_.size(); }
  void Save(const std::string& path) const { WriteFile(path, bytes_); }

 private:
  std::string bytes_;
};

const std::string kHeader("\x05\x00\x01", 3);

class WALReaderTest : public ::testing::Test {
 protected:
  WALConfig Config() { return TestWALConfig(dir_.path(), keys_.mgr.get()); }
  std::string SegPath(uint64_t id) { return dir_.path() + "/wal/wal." + std::to_string(id); }
  void Save(const RawSegment& seg, uint64_t id = 1) {
    fs::create_directories(dir_.path() + "/wal");
    seg.Save(SegPath(id));
  }
  const Larch::Config& ReaderConfig() {
    config_.LogLevel = "critical";
    return config_;
  }
  // A batch copied out of the reader, whose slices die with it.
  struct Op {
    int kind;
    std::string key, meta, value, fourth, fifth;
  };
  struct Batch {
    WALOffset offset;
    KVStoreTxnHeader header;
    std::vector<Op> ops;
  };
  // Every batch from `start`.
  std::vector<Batch> ReadBatches(WAL& wal, WALOffset start, WALOffset* trunc = nullptr,
                                 Status* status = nullptr) {
    std::vector<Batch> out;
    WALTransactionReader reader(ReaderConfig(), &wal, start);
    for (; reader.Valid(); reader.Next()) {
      Batch copy{reader.GetOffset(), reader.GetHeader(), {}};
      for (const auto& op : reader.GetOperations()) {
        copy.ops.push_back({op.type, op.key.ToString(), op.meta.ToString(), op.value.ToString(),
                            op.staleSeqKey.ToString(), op.staleSeqValue.ToString()});
      }
      out.push_back(std::move(copy));
    }
    if (trunc) *trunc = reader.GetTruncateOffset();
    if (status) *status = reader.Status();
    return out;
  }

  TempDir dir_;
  TestKeys keys_;
  Larch::Config config_;
};

TEST_F(WALReaderTest, OneBatchWithTwoInserts) {
  RawSegment raw;
  raw.Add(kBeginTx, {kHeader});
  raw.Add(kInsert, {"a", "m", "1"});
  raw.Add(kInsert, {"b", "m", "2"});
  raw.Add(kEndTx, {""});
  const uint64_t fpAt = raw.Size();
  raw.Flush();
  Save(raw);
  WAL wal(Config());
  ASSERT_TRUE(wal.Open().ok());
  WALOffset trunc;
  auto batches = ReadBatches(wal, {1, 0}, &trunc);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].offset, (WALOffset{1, fpAt}));
  EXPECT_EQ(batches[0].header.GetKVStoreID(), 5);
  EXPECT_EQ(batches[0].header.GetHistoryMode(), HistoryMode::Enabled);
  ASSERT_EQ(batches[0].ops.size(), 2u);
  EXPECT_EQ(batches[0].ops[1].key, "b");
  EXPECT_EQ(batches[0].ops[1].value, "2");
  EXPECT_EQ(batches[0].ops[0].kind, 0);
  EXPECT_EQ(trunc, (WALOffset{1, 4096}));
}

TEST_F(WALReaderTest, RecordKindsAndAborts) {
  RawSegment raw;
  raw.Add(kBeginTx, {kHeader});
  raw.Add(kInsert, {"a", "m", "1"});
  raw.Add(kAbortTx, {"Abort TruncOffset:1:0"});
  raw.Flush();
  raw.Add(kRepair, {"{}"});
  raw.Add(kBeginTx, {std::string("\x02\x00", 2)});
  raw.Add(kDelete, {"d", "m"});
  raw.Add(kReplace, {"r", "m", "v", "4", "5"});
  raw.Add(kLocalInsert, {"l", "v"});
  raw.Add(kLocalDelete, {"x"});
  raw.Add(kRollback, {"state"});
  raw.Flush();  // inside the transaction: skipped
  raw.Add(kEndTx, {""});
  raw.Flush();
  Save(raw);
  WAL wal(Config());
  ASSERT_TRUE(wal.Open().ok());
  WALOffset trunc;
  auto batches = ReadBatches(wal, {1, 0}, &trunc);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].header.GetKVStoreID(), 2);
  EXPECT_EQ(batches[0].header.GetHistoryMode(), HistoryMode::Disabled);
  std::vector<int> kinds;
  for (const auto& op : batches[0].ops) kinds.push_back(op.kind);
  EXPECT_EQ(kinds, (std::vector<int>{2, 0, 3, 4, 5}));
  EXPECT_EQ(batches[0].ops[1].fourth, "4");
  EXPECT_EQ(batches[0].ops[1].fifth, "5");
  EXPECT_EQ(batches[0].ops[2].value, "v");
  EXPECT_EQ(trunc, (WALOffset{1, 3 * 4096}));
}

// A delete carries a stale version only when its own record has one: the
// pieces of a longer record before it are not taken for it.
TEST_F(WALReaderTest, ADeleteAfterAReplaceHasNoStaleVersionOfItsOwn) {
  RawSegment raw;
  raw.Add(kBeginTx, {kHeader});
  raw.Add(kReplace, {"r", "m1", "v", "4", "5"});
  raw.Add(kDelete, {"d", "m2"});
  raw.Add(kDelete, {"e", "m3", "6", "7"});
  raw.Add(kDelete, {"f", "m4"});
  raw.Add(kEndTx, {""});
  raw.Flush();
  Save(raw);
  WAL wal(Config());
  ASSERT_TRUE(wal.Open().ok());
  auto batches = ReadBatches(wal, {1, 0});
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].ops.size(), 4u);
  struct Want {
    int kind;
    const char* key;
    const char* fourth;
    const char* fifth;
  } want[] = {{0, "r", "4", "5"}, {2, "d", "", ""}, {2, "e", "6", "7"}, {2, "f", "", ""}};
  for (size_t i = 0; i < 4; ++i) {
    const Op& op = batches[0].ops[i];
    EXPECT_EQ(op.kind, want[i].kind) << i;
    EXPECT_EQ(op.key, want[i].key) << i;
    EXPECT_EQ(op.fourth, want[i].fourth) << i;
    EXPECT_EQ(op.fifth, want[i].fifth) << i;
  }
}

TEST_F(WALReaderTest, AbortedTransactionYieldsNothing) {
  WAL wal(Config());
  ASSERT_TRUE(wal.Open().ok());
  ASSERT_TRUE(wal.BeginTxn(Slice(kHeader)).ok());
  WALOffset at;
  ASSERT_TRUE(wal.AddRecord(kInsert, {Slice("k"), Slice("m"), Slice("v")}, at).ok());
  wal.AbortTxn();
  ASSERT_TRUE(CommitInserts(wal, 4, 1, 10).ok());
  WALOffset trunc;
  auto batches = ReadBatches(wal, {1, 0}, &trunc);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].header.GetKVStoreID(), 4);
  EXPECT_EQ(trunc, (WALOffset{1, 8192}));
  WAL::WALIterator it(&wal);
  it.SeekFirst();
  it.Next();
  it.Next();
  ASSERT_EQ(it.Type(), kAbortTx);
  std::vector<Slice> pieces;
  it.GetPieces(pieces);
  EXPECT_EQ(pieces[0], Slice("Abort TruncOffset:1:0"));
}

// Each UserStats record becomes one operation with its own object, rebuilt
// by the configuration's factory; bytes it refuses stop the reader.
TEST_F(WALReaderTest, UserStatsRecords) {
  RawSegment raw;
  raw.Add(kBeginTx, {kHeader});
  raw.Add(kUserStats, {"abc"});
  raw.Add(kInsert, {"a", "m", "1"});
  raw.Add(kUserStats, {"de"});
  raw.Add(kEndTx, {""});
  raw.Flush();
  raw.Add(kBeginTx, {kHeader});
  raw.Add(kUserStats, {"bad"});
  raw.Add(kEndTx, {""});
  raw.Flush();
  Save(raw);
  WAL wal(Config());
  ASSERT_TRUE(wal.Open().ok());
  Larch::Config cfg = ReaderConfig();
  cfg.MakeUserStats = [] { return std::make_unique<TextUserStats>(); };
  WALTransactionReader reader(cfg, &wal, {1, 0});
  ASSERT_TRUE(reader.Valid());
  const auto& ops = reader.GetOperations();
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0].type, Larch::WriteOperation::UserStats);
  EXPECT_EQ(static_cast<TextUserStats*>(ops[0].userStats)->text, "abc");
  EXPECT_EQ(ops[1].type, Larch::WriteOperation::Upsert);
  EXPECT_EQ(static_cast<TextUserStats*>(ops[2].userStats)->text, "de");
  reader.Next();
  EXPECT_FALSE(reader.Valid());
  EXPECT_EQ(reader.Status().String(), "Invalid: : refused");

  // Without a factory nothing can be rebuilt.
  WALTransactionReader bare(ReaderConfig(), &wal, {1, 0});
  EXPECT_FALSE(bare.Valid());
  EXPECT_EQ(bare.Status().String(), "Invalid: WALTransactionReader no UserStatsFactory");
}

TEST_F(WALReaderTest, GrammarErrors) {
  struct Case {
    const char* name;
    std::function<void(RawSegment&)> build;
    const char* text;
  } cases[] = {
      {"insert without begin",
       [](RawSegment& r) {
         r.Add(kInsert, {"a", "m", "1"});
       },
       "Attempting to add Insert to transaction but no BeginTx seen. logpos1:0"},
      {"insert after flush point",
       [](RawSegment& r) {
         r.Flush();
         r.Add(kInsert, {"a", "m", "1"});
       },
       "Attempting to add Insert to transaction but no BeginTx seen. logpos1:4096"},
      {"end followed by insert",
       [](RawSegment& r) {
         r.Add(kBeginTx, {kHeader});
         r.Add(kEndTx, {""});
         r.Add(kInsert, {"a", "m", "1"});
       },
       "EndTx seen but next record is not a FlushPoint. logpos:1:37"},
      {"begin inside transaction",
       [](RawSegment& r) {
         r.Add(kBeginTx, {kHeader});
         r.Add(kBeginTx, {kHeader});
       },
       "BeginTx before last transaction terminated. logpos:1:20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawSegment raw;
    c.build(raw);
    raw.Flush();
    Save(raw);
    WAL wal(Config());
    ASSERT_TRUE(wal.Open().ok());
    Status s;
    auto batches = ReadBatches(wal, {1, 0}, nullptr, &s);
    EXPECT_TRUE(batches.empty());
    EXPECT_EQ(s.code(), Status::Corruption);
    EXPECT_EQ(s.Message(), c.text);
  }
}

TEST_F(WALReaderTest, UnfinishedTailAndEmptyLastSegment) {
  RawSegment raw;
  raw.Add(kBeginTx, {kHeader});
  raw.Add(kInsert, {"a", "m", "1"});
  raw.Add(kEndTx, {""});
  raw.Flush();
  raw.Add(kBeginTx, {kHeader});
  raw.Add(kInsert, {"b", "m", "2"});
  raw.Flush();  // a flush in the middle of a transaction that never ended
  Save(raw);
  WAL wal(Config());
  ASSERT_TRUE(wal.Open().ok());
  WALOffset trunc;
  Status s;
  auto batches = ReadBatches(wal, {1, 0}, &trunc, &s);
  EXPECT_EQ(batches.size(), 1u);
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(trunc, (WALOffset{1, 4096}));
  ASSERT_TRUE(wal.Truncate(trunc).ok());
  ASSERT_TRUE(wal.Trim({1, 0}, 2).ok());
  batches = ReadBatches(wal, {1, 0}, &trunc, &s);
  EXPECT_EQ(batches.size(), 1u);
  EXPECT_EQ(trunc, (WALOffset{2, 0}));
}

TEST_F(WALReaderTest, EveryCommitOnceFromAnyStart) {
  WALConfig cfg = Config();
  cfg.WALSegmentSize = 64 << 10;
  cfg.WALBufferSize = 8192;  // large transactions flush in the middle
  keys_.Rotate();
  std::vector<WALOffset> ends;
  {
    WAL wal(cfg);
    ASSERT_TRUE(wal.Open().ok());
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(CommitInserts(wal, static_cast<uint16_t>(i), 1 + i % 3, 100 + 700 * i).ok());
      ends.push_back(wal.GetTailOffset());
      if (i == 20) keys_.Rotate();
    }
  }
  WAL wal(cfg);
  ASSERT_TRUE(wal.Open().ok());
  ASSERT_GT(wal.Segments().size(), 3u);
  auto all = ReadBatches(wal, wal.GetStartOffset());
  ASSERT_EQ(all.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(all[i].header.GetKVStoreID(), i);
    ASSERT_EQ(all[i].ops.size(), static_cast<size_t>(1 + i % 3));
    EXPECT_EQ(all[i].ops[0].value.size(), static_cast<size_t>(100 + 700 * i));
  }
  // From the end of each commit, exactly the later ones follow.
  for (int i = 0; i < 40; i += 7) {
    auto rest = ReadBatches(wal, all[i].offset);
    ASSERT_EQ(rest.size(), static_cast<size_t>(39 - i)) << i;
    if (!rest.empty()) {
      EXPECT_EQ(rest[0].header.GetKVStoreID(), i + 1);
    }
  }
}

// Appends damage to the last segment after three commits.
class TornTailTest : public WALReaderTest, public ::testing::WithParamInterface<int> {};

TEST_P(TornTailTest, CutBackToLastCommitWithRepair) {
  {
    WAL wal(Config());
    ASSERT_TRUE(wal.Open().ok());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(CommitInserts(wal, 1, 1, 10).ok());
  }
  std::string tail;
  switch (GetParam()) {
    case 0:
      tail.assign(4096, '\0');
      break;
    case 1:
      for (int i = 0; i < 4096; ++i) tail.push_back(static_cast<char>(i * 31 + 7));
      break;
    case 2: {
      // A partial record: the first 40 bytes of a real commit.
      tail = ReadFile(SegPath(1)).substr(0, 40);
      tail.resize(4096, '\0');
      break;
    }
  }
  std::ofstream(SegPath(1), std::ios::app | std::ios::binary) << tail;
  {
    WAL wal(Config());
    ASSERT_TRUE(wal.Open().ok());
    WALOffset trunc;
    WALTransactionReader reader(ReaderConfig(), &wal, {1, 0});
    int n = 0;
    for (; reader.Valid(); reader.Next()) ++n;
    EXPECT_EQ(n, 3);
    trunc = reader.GetTruncateOffset();
    EXPECT_EQ(trunc, (WALOffset{1, 3 * 4096}));
    EXPECT_EQ(reader.GetDataAfterDamage(), WALOffset{});
    ASSERT_TRUE(wal.Truncate(trunc).ok());
    ASSERT_TRUE(CommitInserts(wal, 1, 1, 10).ok());
  }
  WAL wal(Config());
  ASSERT_TRUE(wal.Open().ok());
  Status s;
  EXPECT_EQ(ReadBatches(wal, {1, 0}, nullptr, &s).size(), 4u);
  EXPECT_TRUE(s.ok());
}

INSTANTIATE_TEST_SUITE_P(Tails, TornTailTest, ::testing::Values(0, 1, 2));

TEST_F(WALReaderTest, DamageBeforeLaterCommitsIsReported) {
  {
    WAL wal(Config());
    ASSERT_TRUE(wal.Open().ok());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(CommitInserts(wal, 1, 1, 10).ok());
  }
  std::string file = ReadFile(SegPath(1));
  file[4096 + 30] ^= 0x40;
  WriteFile(SegPath(1), file);
  WAL wal(Config());
  ASSERT_TRUE(wal.Open().ok());
  WALTransactionReader reader(ReaderConfig(), &wal, {1, 0});
  int n = 0;
  for (; reader.Valid(); reader.Next()) ++n;
  EXPECT_EQ(n, 1);
  // The damaged commit's own later records already count.
  EXPECT_GT(reader.GetDataAfterDamage(), (WALOffset{1, 4096}));
  EXPECT_LT(reader.GetDataAfterDamage(), (WALOffset{1, 8192}));
  EXPECT_EQ(reader.GetDamageOffset(), (WALOffset{1, 4116}));
}

TEST_F(WALReaderTest, DamageInEarlierSegmentCannotBeCut) {
  {
    WAL wal(Config());
    ASSERT_TRUE(wal.Open().ok());
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(CommitInserts(wal, 1, 1, 10).ok());
    ASSERT_TRUE(wal.Trim({1, 0}, 2).ok());
    ASSERT_TRUE(CommitInserts(wal, 1, 1, 10).ok());
  }
  std::string file = ReadFile(SegPath(1));
  file[4096 + 30] ^= 0x40;
  WriteFile(SegPath(1), file);
  WAL wal(Config());
  ASSERT_TRUE(wal.Open().ok());
  WALOffset trunc;
  EXPECT_EQ(ReadBatches(wal, {1, 0}, &trunc).size(), 1u);
  Status s = wal.Truncate(trunc);
  EXPECT_EQ(s.code(), Status::Invalid);
  EXPECT_EQ(s.Message(), "WAL::repair WALSegment Segment being truncated (1) is not last segment.");
}

TEST_F(WALReaderTest, TornFirstRecordAfterRollOver) {
  WALOffset start;
  {
    WAL wal(Config());
    ASSERT_TRUE(wal.Open().ok());
    ASSERT_TRUE(CommitInserts(wal, 1, 1, 10).ok());
    start = wal.GetTailOffset();  // {1, 4096}: what a flush recorded
    ASSERT_TRUE(wal.Trim({1, 0}, 2).ok());
  }
  WriteFile(SegPath(2), std::string(30, '\x11') + std::string(4066, '\0'));
  WAL wal(Config());
  ASSERT_TRUE(wal.Open().ok());
  WALOffset trunc;
  Status s;
  EXPECT_TRUE(ReadBatches(wal, start, &trunc, &s).empty());
  EXPECT_TRUE(s.ok()) << s;
  EXPECT_EQ(trunc, (WALOffset{2, 0}));
  ASSERT_TRUE(wal.Truncate(trunc).ok());
  ASSERT_TRUE(CommitInserts(wal, 1, 1, 10).ok());
  EXPECT_EQ(ReadBatches(wal, {1, 0}).size(), 2u);
}

TEST_F(WALReaderTest, ConcurrentWritersNeverInterleave) {
  WALConfig cfg = Config();
  cfg.WALSegmentSize = 128 << 10;
  cfg.WALBufferSize = 4096;
  {
    WAL wal(cfg);
    ASSERT_TRUE(wal.Open().ok());
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&wal, t] {
        for (int i = 0; i < 40; ++i) {
          EXPECT_TRUE(CommitInserts(wal, static_cast<uint16_t>(t), 3, 1000 + 500 * i,
                                    static_cast<char>('a' + t))
                          .ok());
        }
      });
    }
    std::thread reader([&wal] {
      for (int i = 0; i < 200; ++i) {
        WALStats stats;
        wal.GetStats(stats);
        // Truncation offset first: both only grow, and the argument order of
        // one comparison is unspecified.
        const WALOffset trunc = wal.GetTruncOffset();
        EXPECT_LE(trunc, wal.GetSyncOffset());
      }
    });
    for (auto& w : writers) w.join();
    reader.join();
  }
  WAL wal(cfg);
  ASSERT_TRUE(wal.Open().ok());
  auto batches = ReadBatches(wal, wal.GetStartOffset());
  ASSERT_EQ(batches.size(), 160u);
  for (const Batch& b : batches) {
    ASSERT_EQ(b.ops.size(), 3u);
    for (const Op& op : b.ops) {
      EXPECT_EQ(op.value[0], static_cast<char>('a' + b.header.GetKVStoreID()));
    }
  }
}

// A child commits numbered transactions and reports each acknowledged one
// on a pipe; the parent kills it with SIGKILL at a random point, recovers
// the log and checks that every acknowledged commit is there, once and in
// order, and at most the one in flight besides.
TEST_F(WALReaderTest, SigkillLosesNoAcknowledgedCommit) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "fork() under ThreadSanitizer trips its lock bookkeeping";
#endif
  std::mt19937 rng(20261215);
  WALConfig cfg = Config();
  cfg.WALSegmentSize = 256 << 10;
  cfg.WALBufferSize = 16 << 10;
  int acked = 0;
  for (int round = 0; round < 8; ++round) {
    int recovered = 0;
    {
      WAL wal(cfg);
      ASSERT_TRUE(wal.Open().ok());
      WALTransactionReader reader(ReaderConfig(), &wal, wal.GetStartOffset());
      for (; reader.Valid(); reader.Next()) {
        ASSERT_EQ(reader.GetHeader().GetKVStoreID(), recovered) << "round " << round;
        ++recovered;
      }
      ASSERT_TRUE(reader.Status().ok()) << reader.Status();
      EXPECT_EQ(reader.GetDataAfterDamage(), WALOffset{});
      const WALOffset trunc = reader.GetTruncateOffset();
      ASSERT_TRUE(wal.Truncate(trunc).ok());
    }
    ASSERT_GE(recovered, acked) << "round " << round;
    ASSERT_LE(recovered, acked + 1) << "round " << round;
    acked = recovered;

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int killAfter = 1 + static_cast<int>(rng() % 12);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      WAL wal(cfg);
      if (!wal.Open().ok()) _exit(2);
      for (int i = recovered;; ++i) {
        const size_t size = 100 + (static_cast<size_t>(i) * 7919) % (48 << 10);
        if (!CommitInserts(wal, static_cast<uint16_t>(i), 1 + i % 4, size).ok()) _exit(3);
        if (write(fds[1], &i, sizeof(i)) != sizeof(i)) _exit(4);
      }
    }
    close(fds[1]);
    int got = 0, last = -1;
    while (got < killAfter && read(fds[0], &last, sizeof(last)) == sizeof(last)) ++got;
    kill(pid, SIGKILL);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // Acknowledgements already in the pipe count too.
    while (read(fds[0], &last, sizeof(last)) == sizeof(last)) ++got;
    close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(wstatus)) << "child exited with " << WEXITSTATUS(wstatus);
    acked = recovered + got;
  }
}

// Segment 2 of three-commit units; with `previousEnd` it opens with the
// record naming where segment 1 ended, as the writer makes it.
RawSegment CommitsSegment(int commits, const WALOffset* previousEnd = nullptr) {
  RawSegment raw;
  if (previousEnd != nullptr) raw.Add(kRepair, {SegmentStartRecordText(*previousEnd)});
  for (int i = 0; i < commits; ++i) {
    raw.Add(kBeginTx, {kHeader});
    raw.Add(kInsert, {"k" + std::to_string(i), "m", "v"});
    raw.Add(kEndTx, {""});
    raw.Flush();
  }
  return raw;
}

TEST_F(WALReaderTest, ASegmentCutShortOfWhatItsSuccessorRecordsIsCorruption) {
  Save(CommitsSegment(3), 1);
  const WALOffset written{1, 3 * 4096};
  Save(CommitsSegment(1, &written), 2);
  {
    WAL wal(Config());
    ASSERT_TRUE(wal.Open().ok());
    Status s;
    EXPECT_EQ(ReadBatches(wal, {1, 0}, nullptr, &s).size(), 4u);
    EXPECT_TRUE(s.ok()) << s.String();
  }
  // Cut on a commit boundary: nothing in segment 1 itself looks damaged.
  fs::resize_file(SegPath(1), 8192);
  WAL wal(Config());
  ASSERT_TRUE(wal.Open().ok());
  WALTransactionReader reader(ReaderConfig(), &wal, {1, 0});
  int n = 0;
  for (; reader.Valid(); reader.Next()) ++n;
  EXPECT_EQ(n, 2);
  EXPECT_EQ(reader.Status().code(), Status::Corruption);
  EXPECT_EQ(reader.GetShortSegmentEnd(), (WALOffset{1, 8192}));
}

TEST_F(WALReaderTest, SegmentsWithoutTheStartRecordStillRead) {
  Save(CommitsSegment(3), 1);
  Save(CommitsSegment(1), 2);
  fs::resize_file(SegPath(1), 8192);
  WAL wal(Config());
  ASSERT_TRUE(wal.Open().ok());
  Status s;
  EXPECT_EQ(ReadBatches(wal, {1, 0}, nullptr, &s).size(), 3u);
  EXPECT_TRUE(s.ok()) << s.String();
}

}  // namespace
}  // namespace larch
