#include "wal/wal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/basic_file.h"
#include "util/default_file_system.h"
#include "util/file_test_util.h"
#include "util/forwarding_file.h"
#include "util/redirect_test_util.h"
#include "wal/iterator.h"
#include "wal/wal_buffer_sizer.h"
#include "wal/wal_segment.h"
#include "wal/wal_test_util.h"

namespace larch {
namespace {

namespace fs = std::filesystem;

class WALTest : public ::testing::Test {
 protected:
  WALConfig Config() { return TestWALConfig(dir_.path(), keys_.mgr.get()); }
  std::string SegPath(uint64_t id) { return dir_.path() + "/wal/wal." + std::to_string(id); }

  // Records of the log as (type, segment, offset).
  struct Rec {
    uint32_t type;
    WALOffset at;
    std::vector<std::string> pieces;
  };
  static std::vector<Rec> ReadAll(WAL& wal, Status* end = nullptr) {
    std::vector<Rec> out;
    WAL::WALIterator it(&wal);
    std::vector<Slice> pieces;
    for (it.SeekFirst(); it.Valid(); it.Next()) {
      it.GetPieces(pieces);
      Rec r{it.Type(), it.Offset(), {}};
      for (uint32_t i = 0; i < LogRec(it.Record()).NumPieces(); ++i) {
        r.pieces.push_back(pieces[i].ToString());
      }
      out.push_back(std::move(r));
    }
    if (end) *end = it.Status();
    return out;
  }
  static int Count(const std::vector<Rec>& recs, uint32_t type) {
    int n = 0;
    for (const Rec& r : recs) n += r.type == type;
    return n;
  }

  TempDir dir_;
  TestKeys keys_;
};

TEST_F(WALTest, FreshDirectoryOpensWithSegmentOne) {
  WAL wal(Config());
  ASSERT_TRUE(wal.Open().ok());
  EXPECT_TRUE(fs::exists(SegPath(1)));
  EXPECT_EQ(wal.GetTailOffset(), (WALOffset{1, 0}));
  EXPECT_EQ(wal.GetSyncOffset(), (WALOffset{1, 0}));
  EXPECT_EQ(wal.GetTruncOffset(), (WALOffset{1, 0}));
  EXPECT_EQ(wal.GetStartOffset(), (WALOffset{1, 0}));
  WALStats stats;
  wal.GetStats(stats);
  EXPECT_EQ(stats.NSegments, 1u);
  EXPECT_EQ(stats.NActiveSegments, 1u);
  EXPECT_EQ(stats.DiskUsed, 0u);
  EXPECT_FALSE(wal.IsEncrypted());
}

TEST_F(WALTest, ANewLogStartsAtAGivenSegmentOnlyBeforeAnyAppend) {
  {
    WAL wal(Config());
    ASSERT_TRUE(wal.Open().ok());
    EXPECT_TRUE(wal.CreatedByOpen());
    EXPECT_EQ(wal.StartAt(1).code(), Status::Invalid);
    ASSERT_TRUE(wal.StartAt(7).ok());
    EXPECT_FALSE(fs::exists(SegPath(1)));
    EXPECT_EQ(wal.GetSyncOffset(), (WALOffset{7, 0}));
    EXPECT_EQ(wal.GetStartOffset(), (WALOffset{7, 0}));
    ASSERT_TRUE(CommitInserts(wal, 7, 1, 10).ok());
    EXPECT_EQ(wal.GetSyncOffset(), (WALOffset{7, 4096}));
    EXPECT_EQ(wal.StartAt(9).Message(),
              "WAL::StartAt needs a log with nothing appended since Open");
  }
  {
    WAL wal(Config());
    ASSERT_TRUE(wal.Open().ok());
    EXPECT_FALSE(wal.CreatedByOpen());
    EXPECT_EQ(wal.GetStartOffset(), (WALOffset{7, 0}));
    EXPECT_EQ(Count(ReadAll(wal), kEndTx), 1);
    ASSERT_TRUE(CommitInserts(wal, 7, 1, 10).ok());
    ASSERT_TRUE(wal.Trim({7, 0}, 2).ok());
  }
  // A log that holds data is dropped whole, every segment of it.
  WAL wal(Config());
  ASSERT_TRUE(wal.Open().ok());
  EXPECT_EQ(wal.GetStartOffset(), (WALOffset{7, 0}));
  EXPECT_EQ(wal.StartAt(8).code(), Status::Invalid);
  ASSERT_TRUE(wal.StartAt(11).ok());
  EXPECT_FALSE(fs::exists(SegPath(7)));
  EXPECT_FALSE(fs::exists(SegPath(8)));
  EXPECT_EQ(wal.GetStartOffset(), (WALOffset{11, 0}));
  EXPECT_EQ(wal.GetSyncOffset(), (WALOffset{11, 0}));
  EXPECT_EQ(Count(ReadAll(wal), kEndTx), 0);
  ASSERT_TRUE(CommitInserts(wal, 11, 1, 10).ok());
  EXPECT_EQ(Count(ReadAll(wal), kEndTx), 1);
}

TEST_F(WALTest, ConstructorRequiresKeyManager) {
  WALConfig cfg = Config();
  cfg.EncryptionMgr = nullptr;
  EXPECT_THROW(WAL wal(cfg), std::logic_error);
}

TEST_F(WALTest, InvalidPercentilesThrow) {
  WALConfig cfg = Config();
  cfg.BufferSizePercentileEstimate = 0;
  EXPECT_THROW(WAL(cfg).Open(), std::invalid_argument);
  cfg = Config();
  cfg.LowMemoryBufferSizePercentileEstimate = 0.99;
  EXPECT_THROW(WAL(cfg).Open(), std::invalid_argument);
}

TEST_F(WALTest, OneInsertCommitOnDisk) {
  WAL wal(Config());
  ASSERT_TRUE(wal.Open().ok());
  ASSERT_TRUE(CommitInserts(wal, 7, 1, 10).ok());
  const std::string file = ReadFile(SegPath(1));
  ASSERT_EQ(file.size(), 4096u);
  // BeginTx(3-byte header) 20, Insert 13+12+4+4+10 = 43, EndTx 17, FlushPoint.
  LogRec begin(file.data());
  EXPECT_EQ(begin.Type(), kBeginTx);
  EXPECT_EQ(begin.RecSize(), 20u);
  EXPECT_EQ(begin.GetPiece(0), Slice("\x07\x00\x00", 3));
  LogRec insert(file.data() + 20);
  EXPECT_EQ(insert.Type(), kInsert);
  EXPECT_EQ(insert.RecSize(), 43u);
  EXPECT_EQ(insert.GetPiece(2), Slice("vvvvvvvvvv"));
  LogRec end(file.data() + 63);
  EXPECT_EQ(end.Type(), kEndTx);
  EXPECT_EQ(end.RecSize(), 17u);
  LogRec fp(file.data() + 80);
  EXPECT_EQ(fp.Type(), kFlushPoint);
  EXPECT_EQ(fp.RecSize(), 4096u - 80);
  EXPECT_TRUE(fp.Check(1, 80, 4096).ok());
  for (WALOffset o :
       {wal.GetTailOffset(), wal.GetFlushOffset(), wal.GetSyncOffset(), wal.GetTruncOffset()}) {
    EXPECT_EQ(o, (WALOffset{1, 4096}));
  }
  WALStats stats;
  wal.GetStats(stats);
  EXPECT_EQ(stats.NTxns, 1u);
  EXPECT_EQ(stats.NInserts, 3u);
  EXPECT_EQ(stats.NWrites, 1u);
  EXPECT_EQ(stats.NWriteBytes, 4096u);
  EXPECT_EQ(stats.NLoggedBytes, 4096u);
  EXPECT_EQ(stats.NSyncs, 1u);
  EXPECT_EQ(stats.DiskUsed, 4096u);
  EXPECT_EQ(wal.GetBytesSince({1, 0}), 4096u);
  EXPECT_EQ(wal.GetBytesSince({1, 4096}), 0u);
}

TEST_F(WALTest, RecordsOutsideTransactionAndReadOnlyRefusals) {
  WAL wal(Config());
  ASSERT_TRUE(wal.Open().ok());
  WALOffset at;
  EXPECT_THROW(wal.AddRecord(kInsert, {Slice("k"), Slice(), Slice()}, at), std::logic_error);
  EXPECT_THROW(wal.EndTxn(Slice()), std::logic_error);
  wal.AbortTxn();  // logged and ignored
  ASSERT_TRUE(CommitInserts(wal, 1, 1, 1).ok());

  WALConfig ro = Config();
  ro.ReadOnly = true;
  WAL rwal(ro);
  ASSERT_TRUE(rwal.Open().ok());
  EXPECT_EQ(rwal.BeginTxn(Slice("ab")).String(), "ReadOnly: No transactions in WAL ReadOnly mode.");
  EXPECT_EQ(rwal.EndTxn(Slice()).code(), Status::ReadOnly);
  EXPECT_EQ(rwal.Sync().String(), "ReadOnly: Sync not supported in ReadOnly mode.");
  EXPECT_EQ(rwal.Trim({1, 0}, 0).String(), "ReadOnly: Trim not supported in ReadOnly mode.");
  ASSERT_TRUE(rwal.Truncate({1, 20}).ok());
  EXPECT_EQ(rwal.GetReadOnlyEndOffset(), (WALOffset{1, 20}));
  // The iterator stops at the recorded end: only the BeginTx remains.
  auto recs = ReadAll(rwal);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].type, kBeginTx);
}

TEST_F(WALTest, ReadOnlyOpenRefusals) {
  WALConfig ro = Config();
  ro.ReadOnly = true;
  EXPECT_FALSE(WAL(ro).Open().ok());  // no directory
  fs::create_directories(ro.Path);
  WAL empty(ro);
  EXPECT_EQ(empty.Open().String(), "ReadOnly: WAL has no segments.");
}

TEST_F(WALTest, MissingSegmentFailsOpen) {
  fs::create_directories(dir_.path() + "/wal");
  for (int id : {3, 4, 6}) WriteFile(SegPath(id), "");
  WAL wal(Config());
  Status s = wal.Open();
  EXPECT_EQ(s.code(), Status::Corruption);
  EXPECT_EQ(s.Message(), "Missing segment Expected:5 Actual:6");
}

TEST_F(WALTest, DeletedLastSegmentsFailOpen) {
  WALConfig cfg = Config();
  cfg.WALSegmentSize = 64 << 10;
  {
    WAL wal(cfg);
    ASSERT_TRUE(wal.Open().ok());
    while (wal.GetTailOffset().SegID < 3) ASSERT_TRUE(CommitInserts(wal, 1, 1, 8 << 10).ok());
  }
  const std::string third = ReadFile(SegPath(3));
  fs::remove(SegPath(3));
  {
    WAL wal(cfg);
    const Status s = wal.Open();
    EXPECT_EQ(s.code(), Status::Corruption);
    EXPECT_EQ(s.Message(),
              "Missing segment Expected:3 Actual:2 (the last segments of the log are gone)");
  }
  fs::remove(SegPath(2));
  fs::remove(SegPath(1));
  {
    WAL wal(cfg);
    EXPECT_EQ(wal.Open().code(), Status::Corruption);
  }
  // A directory from before the record, or whose record was lost, opens.
  WriteFile(SegPath(3), third);
  fs::remove(dir_.path() + "/wal/last-segment");
  WAL wal(cfg);
  ASSERT_TRUE(wal.Open().ok());
  EXPECT_EQ(wal.GetStartOffset(), (WALOffset{3, 0}));
}

// A log directory holding the record of segment 1 and no segment (a fresh
// log whose first segment never became durable) opens as an empty
// directory does where nothing can have been logged; where something may
// have been, segment 1 is missing, as the record of a later segment beside
// none is.
TEST_F(WALTest, TheFirstSegmentRecordedButNeverCreatedStartsTheLog) {
  {
    WAL wal(Config());
    ASSERT_TRUE(wal.Open().ok());
  }
  ASSERT_TRUE(fs::remove(SegPath(1)));
  ASSERT_TRUE(fs::exists(dir_.path() + "/wal/last-segment"));
  {
    WAL wal(Config());
    const Status s = wal.Open();
    EXPECT_EQ(s.code(), Status::Corruption);
    EXPECT_EQ(s.Message(),
              "Missing segment Expected:1 Actual:0 (the last segments of the log are gone)");
    EXPECT_FALSE(fs::exists(SegPath(1)));
  }
  WALConfig fresh = Config();
  fresh.StartUnmadeFirstSegment = true;
  {
    WAL wal(fresh);
    const Status s = wal.Open();
    ASSERT_TRUE(s.ok()) << s.String();
    EXPECT_TRUE(wal.CreatedByOpen());
    EXPECT_EQ(wal.GetStartOffset(), (WALOffset{1, 0}));
    ASSERT_TRUE(CommitInserts(wal, 1, 1, 10).ok());
  }
  {
    WAL wal(Config());
    ASSERT_TRUE(wal.Open().ok());
    EXPECT_EQ(Count(ReadAll(wal), kEndTx), 1);
    ASSERT_TRUE(wal.StartAt(2).ok());
  }
  ASSERT_TRUE(fs::remove(SegPath(2)));
  WAL wal(fresh);
  EXPECT_EQ(wal.Open().Message(),
            "Missing segment Expected:2 Actual:0 (the last segments of the log are gone)");
}

TEST_F(WALTest, StartOffsetAndSegmentNames) {
  fs::create_directories(dir_.path() + "/wal");
  for (int id : {7, 8, 9}) WriteFile(SegPath(id), "");
  WAL wal(Config());
  ASSERT_TRUE(wal.Open().ok());
  EXPECT_EQ(wal.GetStartOffset(), (WALOffset{7, 0}));
  EXPECT_EQ(wal.GetTailOffset(), (WALOffset{9, 0}));
  EXPECT_EQ(wal.GetBytesSince({3, 0}), 0u);

  WriteFile(dir_.path() + "/wal/wal.7x", "");
  WAL named(Config());
  ASSERT_TRUE(named.Open().ok());  // "7x" reads as 7
  WriteFile(dir_.path() + "/wal/wal.abc", "");
  WAL bad(Config());
  EXPECT_THROW(bad.Open(), std::invalid_argument);
}

TEST_F(WALTest, SegmentsRollAtTheirSizes) {
  WALConfig cfg = Config();
  cfg.WALSegmentSize = 1 << 20;
  WAL wal(cfg);
  ASSERT_TRUE(wal.Open().ok());
  int commits = 0;
  while (wal.GetTailOffset().SegID == 1) {
    ASSERT_TRUE(CommitInserts(wal, 1, 1, 60 << 10).ok());
    ++commits;
  }
  EXPECT_EQ(commits, 16);  // 16 x 64 KiB reach 1 MiB
  EXPECT_EQ(fs::file_size(SegPath(1)), 1u << 20);
  // One 5 MiB transaction stays in one segment.
  ASSERT_TRUE(CommitInserts(wal, 1, 5, 1 << 20).ok());
  EXPECT_GT(fs::file_size(SegPath(2)), 5u << 20);
  EXPECT_EQ(wal.GetTailOffset().SegID, 3u);
}

TEST_F(WALTest, CreatedSegmentMaximumSizesGrow) {
  WAL wal(Config());  // 64 MiB segments
  ASSERT_TRUE(wal.Open().ok());
  std::vector<uint64_t> sizes;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(CommitInserts(wal, 1, 1, 10).ok());
    ASSERT_TRUE(wal.Trim({1, 0}, 2).ok());
  }
  for (const auto& [id, seg] : wal.Segments()) sizes.push_back(seg->MaxSize() >> 20);
  EXPECT_EQ(sizes, (std::vector<uint64_t>{1, 2, 3, 4, 5}));

  WALConfig small = Config();
  small.Path = dir_.path() + "/small";
  small.WALSegmentSize = 512 << 10;
  WAL s(small);
  ASSERT_TRUE(s.Open().ok());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(CommitInserts(s, 1, 1, 10).ok());
    ASSERT_TRUE(s.Trim({1, 0}, 2).ok());
  }
  for (const auto& [id, seg] : s.Segments()) EXPECT_EQ(seg->MaxSize(), 512u << 10);
}

TEST_F(WALTest, ReopenKeepsRecordsAndTruncationPoint) {
  {
    WAL wal(Config());
    ASSERT_TRUE(wal.Open().ok());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(CommitInserts(wal, 1, 2, 100).ok());
  }
  auto plan = std::make_shared<FaultPlan>();
  WALConfig cfg = Config();
  cfg.FileSystem = FaultInjectingFileSystem(plan);
  WAL wal(cfg);
  ASSERT_TRUE(wal.Open().ok());
  EXPECT_EQ(wal.GetTailOffset(), (WALOffset{1, 3 * 4096}));
  EXPECT_EQ(wal.GetTruncOffset(), (WALOffset{1, 3 * 4096}));
  // The first sync after reopening fails; the refused commit's cut must
  // keep the three commits from before.
  plan->failSyncAt = 1;
  EXPECT_EQ(CommitInserts(wal, 1, 1, 10).code(), Status::IOError);
  EXPECT_FALSE(wal.IsFatal());
  ASSERT_TRUE(CommitInserts(wal, 1, 1, 10).ok());
  Status end;
  auto recs = ReadAll(wal, &end);
  EXPECT_TRUE(end.ok()) << end;
  EXPECT_EQ(Count(recs, kEndTx), 4);
  EXPECT_EQ(Count(recs, kRepair), 1);
}

// The commit that met the failure cuts the log back before it answers;
// when that cut fails too, the log stays fatal until the next transaction
// repairs it.
TEST_F(WALTest, WriteFailureIsFatalUntilRepaired) {
  struct Case {
    uint32_t retries;
    bool sticky;
    int attempts;  // by the commit, then by its cut
    bool fatal;
  } cases[] = {{0, false, 1 + 1, false}, {16, true, 17 + 17, true}};
  for (const Case& c : cases) {
    TempDir dir;
    auto plan = std::make_shared<FaultPlan>();
    WALConfig cfg = TestWALConfig(dir.path(), keys_.mgr.get());
    cfg.WALNumIORetries = c.retries;
    cfg.FileSystem = FaultInjectingFileSystem(plan);
    WAL wal(cfg);
    ASSERT_TRUE(wal.Open().ok());
    ASSERT_TRUE(CommitInserts(wal, 1, 1, 10).ok());
    const int before = plan->writes;
    plan->failWriteAt = before + 1;
    plan->sticky = c.sticky;
    Status s = CommitInserts(wal, 1, 1, 10);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(plan->writes - before, c.attempts);
    EXPECT_EQ(wal.IsFatal(), c.fatal);
    plan->failWriteAt = 0;
    plan->sticky = false;
    // Back to the first commit, then a Repair.
    ASSERT_TRUE(CommitInserts(wal, 1, 1, 10, 'w').ok());
    EXPECT_FALSE(wal.IsFatal());
    Status end;
    auto recs = ReadAll(wal, &end);
    EXPECT_TRUE(end.ok());
    EXPECT_EQ(Count(recs, kEndTx), 2);
    ASSERT_EQ(Count(recs, kRepair), 1);
    for (const Rec& r : recs) {
      if (r.type != kRepair) continue;
      EXPECT_EQ(r.at, (WALOffset{1, 4096}));
      EXPECT_EQ(r.pieces[0], R"({"tailOffset":"1:8192","truncOffset":"1:4096"})");
    }
  }
}

TEST_F(WALTest, SyncFailureDropsTheUnsyncedTransaction) {
  auto plan = std::make_shared<FaultPlan>();
  WALConfig cfg = Config();
  cfg.FileSystem = FaultInjectingFileSystem(plan);
  WAL wal(cfg);
  ASSERT_TRUE(wal.Open().ok());
  ASSERT_TRUE(CommitInserts(wal, 1, 1, 10).ok());
  plan->failSyncAt = plan->syncs + 1;
  Status s = CommitInserts(wal, 1, 1, 10);
  EXPECT_EQ(s.code(), Status::IOError);
  EXPECT_NE(s.Message().find("wal: Fatal sync error occured (IOError: injected sync failure) at "),
            std::string::npos);
  // Sync repairs too.
  ASSERT_TRUE(wal.Sync().ok());
  EXPECT_FALSE(wal.IsFatal());
  auto recs = ReadAll(wal);
  EXPECT_EQ(Count(recs, kEndTx), 1);
  EXPECT_EQ(Count(recs, kRepair), 1);
}

// A segment unlinked while the log runs still takes writes and syncs; none
// of them may be acknowledged, whether the commit syncs alone or with work
// beside it, and a Sync with nothing new says so too.
TEST_F(WALTest, CommitsIntoARemovedSegmentAreRefused) {
  enum class Removed { Segment, LogDirectory };
  for (const Removed removed : {Removed::Segment, Removed::LogDirectory}) {
    for (const bool beside : {false, true}) {
      SCOPED_TRACE(std::string(removed == Removed::Segment ? "segment" : "directory") +
                   (beside ? " with work beside the sync" : ""));
      TempDir dir;
      WAL wal(TestWALConfig(dir.path(), keys_.mgr.get()));
      ASSERT_TRUE(wal.Open().ok());
      ASSERT_TRUE(CommitInserts(wal, 1, 1, 10).ok());
      const std::string segment = dir.path() + "/wal/wal.1";
      if (removed == Removed::Segment) {
        ASSERT_TRUE(fs::remove(segment));
      } else {
        ASSERT_GT(fs::remove_all(dir.path() + "/wal"), 0u);
      }
      // The first commit hears of the removal at its sync; later ones
      // already when the repair of the fatal log finds the file gone. A
      // Sync with nothing new hears it too.
      auto commit = [&] {
        const char header[3] = {1, 0, 0};
        Status s = wal.BeginTxn(Slice(header, 3));
        if (!s.ok()) return s;
        WALOffset at;
        s = wal.AddRecord(kInsert, {Slice("k"), Slice("m"), Slice("v")}, at);
        if (!s.ok()) {
          wal.AbortTxn();
          return s;
        }
        return beside ? wal.EndTxn(Slice(), [] { return Status(); }) : wal.EndTxn(Slice());
      };
      for (const auto& call : {std::function<Status()>(commit), std::function<Status()>(commit),
                               std::function<Status()>([&] { return wal.Sync(); })}) {
        const Status s = call();
        EXPECT_EQ(s.code(), Status::IOError);
        EXPECT_NE(s.Message().find("WAL segment " + segment + " is no longer in the log directory"),
                  std::string::npos)
            << s.String();
      }
    }
  }
}

// A segment file of a host's own file system; with `identity` off it
// cannot tell which file it is.
class HostSegmentFile : public ForwardingFile {
 public:
  HostSegmentFile(std::unique_ptr<File> inner, bool identity)
      : ForwardingFile(std::move(inner)), identity_(identity) {}
  bool OffersIdentity() override { return identity_ && ForwardingFile::OffersIdentity(); }

 private:
  bool identity_;
};

// The check that a commit's segment is still the log's asks the log's file
// system which file the path names, and refuses a commit into a segment
// replaced under its name, whether or not the files tell their identity.
TEST_F(WALTest, TheLinkedCheckAsksTheFileSystemAndCatchesAReplacedSegment) {
  for (const bool identity : {true, false}) {
    SCOPED_TRACE(identity ? "files that tell their identity" : "files that cannot");
    TempDir dir;
    WALConfig cfg = TestWALConfig(dir.path(), keys_.mgr.get());
    cfg.FileSystem.fileConstructor = [plain = cfg.FileSystem.fileConstructor,
                                      identity](const std::string& path) -> std::unique_ptr<File> {
      const std::string name = fs::path(path).filename().string();
      if (name.rfind("wal.", 0) != 0) return plain(path);
      return std::make_unique<HostSegmentFile>(plain(path), identity);
    };
    WAL wal(cfg);
    ASSERT_TRUE(wal.Open().ok());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(CommitInserts(wal, 1, 1, 10).ok()) << i;
    ASSERT_TRUE(wal.Sync().ok());
    // A copy put in its place holds everything synced so far; the log goes
    // on writing the file it opened.
    const std::string segment = dir.path() + "/wal/wal.1";
    fs::copy_file(segment, segment + ".copy");
    fs::rename(segment + ".copy", segment);
    for (int i = 0; i < 2; ++i) {
      const Status s = CommitInserts(wal, 1, 1, 10);
      EXPECT_EQ(s.code(), Status::IOError) << i;
      EXPECT_NE(s.Message().find("WAL segment " + segment + " is no longer in the log directory"),
                std::string::npos)
          << s.String();
      EXPECT_NE(s.Message().find("its name is another file's"), std::string::npos) << s.String();
    }
  }
}

// Syncs fail, or segments cannot be opened, while the flags are set.
struct SegmentFaults {
  std::atomic<bool> failSync{false};
  std::atomic<bool> failOpen{false};
};

class SegmentFaultFile : public BasicFile {
 public:
  SegmentFaultFile(const std::string& path, std::shared_ptr<SegmentFaults> faults)
      : BasicFile(path), faults_(std::move(faults)) {}
  Status Open(uint32_t mode) override {
    if (faults_->failOpen.load()) return Status(Status::IOError, "injected open failure");
    return BasicFile::Open(mode);
  }
  Status Sync() override {
    if (faults_->failSync.load()) return Status(Status::IOError, "injected sync failure");
    return BasicFile::Sync();
  }

 private:
  std::shared_ptr<SegmentFaults> faults_;
};

// A repair whose reopen of the segment failed leaves it without a file;
// the next repair opens it again rather than reading through nothing.
TEST_F(WALTest, ARepairAfterAFailedReopenOpensTheSegmentAgain) {
  auto faults = std::make_shared<SegmentFaults>();
  WALConfig cfg = Config();
  cfg.FileSystem.fileConstructor = [faults](const std::string& path) -> std::unique_ptr<File> {
    return std::make_unique<SegmentFaultFile>(path, faults);
  };
  WAL wal(cfg);
  ASSERT_TRUE(wal.Open().ok());
  ASSERT_TRUE(CommitInserts(wal, 1, 1, 10).ok());
  faults->failSync = true;
  EXPECT_EQ(CommitInserts(wal, 1, 1, 10).code(), Status::IOError);
  faults->failSync = false;
  faults->failOpen = true;
  // The repair cuts the segment, then cannot reopen it.
  const Status refused = CommitInserts(wal, 1, 1, 10);
  EXPECT_NE(refused.Message().find("injected open failure"), std::string::npos) << refused.String();
  EXPECT_TRUE(wal.IsFatal());
  EXPECT_FALSE(CommitInserts(wal, 1, 1, 10).ok());
  faults->failOpen = false;
  ASSERT_TRUE(CommitInserts(wal, 1, 1, 10, 'w').ok());
  EXPECT_FALSE(wal.IsFatal());
  Status end;
  auto recs = ReadAll(wal, &end);
  EXPECT_TRUE(end.ok()) << end.String();
  EXPECT_EQ(Count(recs, kEndTx), 2);
}

// A commit whose writer works while the sync is in flight: it counts only
// when both succeed; a refused or failed one is never read back, also after
// reopening, and the log goes on.
TEST_F(WALTest, WorkBesideTheSyncCommitsOnlyWhenBothSucceed) {
  enum class Outcome { Commits, WorkFails, SyncFails, WriteFails, WorkThrows };
  struct Case {
    Outcome outcome;
    Status::Code code;
  } cases[] = {{Outcome::Commits, Status::OK},
               {Outcome::WorkFails, Status::Invalid},
               {Outcome::SyncFails, Status::IOError},
               {Outcome::WriteFails, Status::IOError},
               {Outcome::WorkThrows, Status::OK}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.outcome));
    TempDir dir;
    auto plan = std::make_shared<FaultPlan>();
    WALConfig cfg = TestWALConfig(dir.path(), keys_.mgr.get());
    cfg.FileSystem = FaultInjectingFileSystem(plan);
    {
      WAL wal(cfg);
      ASSERT_TRUE(wal.Open().ok());
      ASSERT_TRUE(CommitInserts(wal, 1, 1, 10).ok());
      const WALOffset synced = wal.GetSyncOffset();
      const bool ioFails = c.outcome == Outcome::SyncFails || c.outcome == Outcome::WriteFails;
      if (c.outcome == Outcome::SyncFails) plan->failSyncAt = plan->syncs + 1;
      if (c.outcome == Outcome::WriteFails) {
        // Every retry fails too.
        plan->sticky = true;
        plan->failWriteAt = plan->writes + 1;
      }
      const char header[3] = {1, 0, 0};
      ASSERT_TRUE(wal.BeginTxn(Slice(header, 3)).ok());
      WALOffset at;
      ASSERT_TRUE(wal.AddRecord(kInsert, {Slice("late"), Slice("meta"), Slice("v")}, at).ok());
      const int syncsBefore = plan->syncs;
      const int writesBefore = plan->writes;
      bool sawSync = false;
      auto work = [&] {
        // The transaction's write, and its sync unless the write fails, have
        // begun before the work ends.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto started = [&] {
          return plan->writes > writesBefore &&
                 (plan->syncs > syncsBefore || c.outcome == Outcome::WriteFails);
        };
        while (!started() && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::yield();
        }
        sawSync = started();
        if (c.outcome == Outcome::WorkThrows) throw std::runtime_error("work");
        return c.outcome == Outcome::WorkFails ? Status(Status::Invalid, "refused") : Status();
      };
      if (c.outcome == Outcome::WorkThrows) {
        EXPECT_THROW((void)wal.EndTxn(Slice(), work), std::runtime_error);
      } else {
        EXPECT_EQ(wal.EndTxn(Slice(), work).code(), c.code);
      }
      EXPECT_TRUE(sawSync);
      const auto late = [](const std::vector<Rec>& recs) {
        int n = 0;
        for (const Rec& r : recs) n += r.type == kInsert && r.pieces[0] == "late";
        return n;
      };
      if (ioFails) {
        // Cut back before the refusal is answered, not at the next call: a
        // host that closed then found the refused batch at the next open.
        // While every write fails, the cut's fails too.
        EXPECT_EQ(wal.IsFatal(), c.outcome == Outcome::WriteFails);
        EXPECT_EQ(late(ReadAll(wal)), 0);
      } else {
        EXPECT_GT(wal.GetSyncOffset(), synced);
      }
      plan->failSyncAt = 0;
      plan->failWriteAt = 0;
      plan->sticky = false;
      // The log takes the next commit.
      ASSERT_TRUE(CommitInserts(wal, 1, 1, 10, 'w').ok());
      EXPECT_FALSE(wal.IsFatal());
    }
    WAL reopened(cfg);
    ASSERT_TRUE(reopened.Open().ok());
    Status end;
    auto recs = ReadAll(reopened, &end);
    EXPECT_TRUE(end.ok()) << end;
    int late = 0;
    for (const Rec& r : recs) late += r.type == kInsert && r.pieces[0] == "late";
    EXPECT_EQ(late, c.outcome == Outcome::Commits ? 1 : 0);
    EXPECT_EQ(Count(recs, kEndTx), c.outcome == Outcome::Commits ? 3 : 2);
    EXPECT_EQ(Count(recs, kRepair), c.outcome == Outcome::Commits ? 0 : 1);
  }
}

// A file layer out of memory throws while the transaction ends, or under a
// trim that starts a new segment: the call still releases the log (another
// writer's commit goes through), an abort throws nothing since it runs on
// error paths, and the records are cut.
TEST_F(WALTest, AnEndOrATrimThatThrowsReleasesTheLog) {
  enum class End { Abort, Commit, Trim };
  struct Case {
    End end;
    bool writeThrows;  // else the sync throws
  } cases[] = {{End::Abort, false}, {End::Abort, true}, {End::Commit, false},
               {End::Commit, true}, {End::Trim, false}, {End::Trim, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.end) << " " << c.writeThrows);
    TempDir dir;
    auto plan = std::make_shared<FaultPlan>();
    WALConfig cfg = TestWALConfig(dir.path(), keys_.mgr.get());
    cfg.FileSystem = FaultInjectingFileSystem(plan);
    WAL wal(cfg);
    ASSERT_TRUE(wal.Open().ok());
    ASSERT_TRUE(CommitInserts(wal, 1, 1, 10).ok());
    if (c.end != End::Trim) {
      const char header[3] = {1, 0, 0};
      ASSERT_TRUE(wal.BeginTxn(Slice(header, 3)).ok());
      WALOffset at;
      ASSERT_TRUE(wal.AddRecord(kInsert, {Slice("late"), Slice("meta"), Slice("v")}, at).ok());
    }
    plan->throwBadAlloc = true;
    plan->sticky = c.end == End::Trim;
    if (c.writeThrows) {
      plan->failWriteAt = plan->writes + 1;
    } else {
      plan->failSyncAt = plan->syncs + 1;
    }
    switch (c.end) {
      case End::Abort:
        EXPECT_NO_THROW(wal.AbortTxn());
        break;
      case End::Commit:
        EXPECT_THROW((void)wal.EndTxn(Slice()), std::bad_alloc);
        break;
      case End::Trim:
        EXPECT_THROW((void)wal.Trim(wal.GetTailOffset(), 2), std::bad_alloc);
        break;
    }
    EXPECT_TRUE(wal.IsFatal());
    plan->throwBadAlloc = false;
    plan->sticky = false;
    plan->failWriteAt = 0;
    plan->failSyncAt = 0;
    auto next = std::async(std::launch::async, [&] { return CommitInserts(wal, 1, 1, 10, 'w'); });
    ASSERT_EQ(next.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the failed call kept the log's mutex";
    EXPECT_TRUE(next.get().ok());
    EXPECT_TRUE(wal.Sync().ok());
    EXPECT_FALSE(wal.IsFatal());
    auto recs = ReadAll(wal);
    int late = 0;
    for (const Rec& r : recs) late += r.type == kInsert && r.pieces[0] == "late";
    EXPECT_EQ(late, 0);
    EXPECT_EQ(Count(recs, kEndTx), 2);
  }
}

TEST_F(WALTest, FailedDirectorySyncLeavesNoEmptySegment) {
  auto plan = std::make_shared<FaultPlan>();
  WALConfig cfg = Config();
  cfg.WALSegmentSize = 64 << 10;
  cfg.FileSystem = FaultInjectingFileSystem(plan);
  {
    WAL wal(cfg);
    ASSERT_TRUE(wal.Open().ok());
    plan->failDirSyncAt = plan->dirSyncs + 1;
    // This commit fills segment 1; creating segment 2 fails and is undone.
    ASSERT_TRUE(CommitInserts(wal, 1, 1, 64 << 10).ok());
    EXPECT_FALSE(fs::exists(SegPath(2)));
    EXPECT_EQ(wal.GetTailOffset().SegID, 1u);
    // The next one rolls over properly.
    ASSERT_TRUE(CommitInserts(wal, 1, 1, 10).ok());
    ASSERT_TRUE(CommitInserts(wal, 1, 1, 10).ok());
    EXPECT_EQ(wal.GetTailOffset().SegID, 2u);
  }
  WAL wal(Config());
  ASSERT_TRUE(wal.Open().ok());
  Status end;
  auto recs = ReadAll(wal, &end);
  EXPECT_TRUE(end.ok()) << end;
  EXPECT_EQ(Count(recs, kEndTx), 3);
}

// A file of the next id that holds bytes is no file this log made (a
// create writes none): the roll-over is refused and the file left as it is.
TEST_F(WALTest, CreatingOverAFileThatHoldsBytesIsRefusedAndLeavesIt) {
  {
    WALConfig other = Config();
    other.Path = dir_.path() + "/other";
    WAL wal(other);
    ASSERT_TRUE(wal.Open().ok());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(CommitInserts(wal, 9, 1, 10).ok());
  }
  WAL wal(Config());
  ASSERT_TRUE(wal.Open().ok());
  ASSERT_TRUE(CommitInserts(wal, 1, 1, 10).ok());
  fs::copy_file(dir_.path() + "/other/wal.1", SegPath(2));
  const std::string foreign = ReadFile(SegPath(2));
  const Status refused = wal.Trim({1, 0}, 2);
  EXPECT_EQ(refused.code(), Status::Invalid) << refused.String();
  EXPECT_NE(refused.Message().find("already holds"), std::string::npos) << refused.String();
  EXPECT_EQ(ReadFile(SegPath(2)), foreign);
  ASSERT_TRUE(CommitInserts(wal, 1, 1, 10).ok());
  EXPECT_EQ(wal.GetTailOffset().SegID, 1u);
  EXPECT_EQ(ReadFile(SegPath(2)), foreign);
}

// The files of `dir` by name, with their bytes.
std::map<std::string, std::string> FilesOf(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    files[e.path().filename().string()] = ReadFile(e.path().string());
  }
  return files;
}

// A file system that keeps the log's files where the system's listing of
// the log directory does not see them: the log is refused, never started
// empty over them, and what it holds is left exactly as it was.
TEST_F(WALTest, ALogKeptWhereTheListingDoesNotSeeItIsRefusedAndLeftAsItWas) {
  struct Case {
    const char* name;
    bool written;             // a log is there to lose
    bool trimmed;             // its first segments are gone: only the record names the last
    bool keepOwnDirectories;  // the log directory exists at its own path too
  } cases[] = {{"log, own directory kept", true, false, true},
               {"log, no own directory", true, false, false},
               {"trimmed log, own directory kept", true, true, true},
               {"fresh, own directory kept", false, false, true},
               {"fresh, no own directory", false, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string own = dir.path() + "/wal", kept = dir.path() + "/kept";
    WALConfig cfg = TestWALConfig(dir.path(), keys_.mgr.get());
    if (c.written) {
      WAL wal(cfg);
      ASSERT_TRUE(wal.Open().ok());
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(CommitInserts(wal, 1, 1, 10).ok());
        if (c.trimmed) {
          ASSERT_TRUE(wal.Trim({9, 0}, 2).ok());
        }
      }
      ASSERT_TRUE(CommitInserts(wal, 1, 1, 10).ok());
      EXPECT_EQ(wal.GetStartOffset().SegID > 1, c.trimmed);
    }
    if (fs::exists(own)) fs::rename(own, kept);
    if (c.keepOwnDirectories) fs::create_directories(own);
    fs::create_directories(kept);
    const auto before = FilesOf(kept);

    cfg.FileSystem = RedirectedFileSystem(DefaultFileSystem(), own, kept, c.keepOwnDirectories);
    WAL wal(cfg);
    const Status s = wal.Open();
    EXPECT_EQ(s.code(), Status::Invalid) << s.String();
    EXPECT_NE(s.Message().find("at its own path"), std::string::npos) << s.String();
    EXPECT_EQ(FilesOf(kept), before);
    if (c.keepOwnDirectories) {
      EXPECT_TRUE(fs::is_empty(own));
    }
  }
}

TEST_F(WALTest, TrimModes) {
  WAL wal(Config());
  ASSERT_TRUE(wal.Open().ok());
  EXPECT_TRUE(wal.Trim({5, 0}, 2).ok());  // nothing on disk yet
  EXPECT_EQ(wal.Segments().size(), 1u);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(CommitInserts(wal, 1, 1, 10).ok());
    ASSERT_TRUE(wal.Trim({1, 0}, 2).ok());  // mode 2 always rolls a used segment
  }
  ASSERT_TRUE(CommitInserts(wal, 1, 1, 10).ok());
  ASSERT_EQ(wal.Segments().size(), 3u);
  ASSERT_TRUE(wal.Trim({1, 4096}, 0).ok());
  EXPECT_EQ(wal.Segments().size(), 3u);
  ASSERT_TRUE(wal.Trim({3, 0}, 0).ok());
  EXPECT_EQ(wal.Segments().size(), 1u);
  EXPECT_FALSE(fs::exists(SegPath(1)));
  EXPECT_EQ(wal.GetStartOffset(), (WALOffset{3, 0}));
  WALStats stats;
  wal.GetStats(stats);
  EXPECT_EQ(stats.NActiveSegments, 1u);
  EXPECT_EQ(stats.DiskUsed, 4096u);

  // Mode 1 rolls only once the engine's key changed.
  ASSERT_TRUE(wal.Trim({9, 0}, 1).ok());
  EXPECT_EQ(wal.GetTailOffset().SegID, 3u);
  keys_.Rotate();
  ASSERT_TRUE(wal.Trim({9, 0}, 1).ok());
  EXPECT_EQ(wal.GetTailOffset().SegID, 4u);
  ASSERT_TRUE(CommitInserts(wal, 1, 1, 10).ok());
  EXPECT_TRUE(wal.IsEncrypted());
  ASSERT_TRUE(wal.Trim({9, 0}, 0).ok());  // beyond the current: all but it
  EXPECT_EQ(wal.Segments().size(), 1u);
}

TEST_F(WALTest, TruncateCutsAndLogsRepair) {
  WAL wal(Config());
  ASSERT_TRUE(wal.Open().ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(CommitInserts(wal, 1, 1, 10).ok());
  ASSERT_TRUE(wal.Truncate(wal.GetTailOffset()).ok());
  EXPECT_EQ(Count(ReadAll(wal), kRepair), 0);
  EXPECT_EQ(wal.Truncate({2, 0}).code(), Status::InternalError);
  ASSERT_TRUE(wal.Truncate({1, 8192}).ok());
  auto recs = ReadAll(wal);
  EXPECT_EQ(Count(recs, kEndTx), 2);
  ASSERT_EQ(recs.back().type, kFlushPoint);
  const Rec& repair = recs[recs.size() - 2];
  EXPECT_EQ(repair.type, kRepair);
  EXPECT_EQ(repair.at, (WALOffset{1, 8192}));
  EXPECT_EQ(repair.pieces[0], R"({"tailOffset":"1:12288","truncOffset":"1:8192"})");
  EXPECT_EQ(wal.GetTailOffset(), (WALOffset{1, 12288}));
  ASSERT_TRUE(wal.Trim({1, 0}, 2).ok());
  EXPECT_EQ(wal.Truncate({1, 0}).code(), Status::Invalid);
}

TEST_F(WALTest, TruncateOffBoundaryKeepsWritesAligned) {
  auto plan = std::make_shared<FaultPlan>();
  plan->requireAligned = true;
  WALConfig cfg = Config();
  cfg.FileSystem = FaultInjectingFileSystem(plan);
  WALOffset cut;
  {
    WAL wal(cfg);
    ASSERT_TRUE(wal.Open().ok());
    ASSERT_TRUE(CommitInserts(wal, 1, 1, 10).ok());
    cut = wal.GetTailOffset();
    ASSERT_TRUE(CommitInserts(wal, 1, 1, 10).ok());
    // The end of the second commit's EndTx: inside its unit.
    cut.SegOffset += 80;
    ASSERT_TRUE(wal.Truncate(cut).ok());
    ASSERT_TRUE(CommitInserts(wal, 1, 1, 10).ok());
  }
  WAL wal(cfg);
  ASSERT_TRUE(wal.Open().ok());
  Status end;
  auto recs = ReadAll(wal, &end);
  EXPECT_TRUE(end.ok()) << end;
  EXPECT_EQ(Count(recs, kEndTx), 3);
  bool repairAtCut = false;
  for (const Rec& r : recs) repairAtCut |= r.type == kRepair && r.at == cut;
  EXPECT_TRUE(repairAtCut);
}

TEST_F(WALTest, EncryptedRecordsRoundTrip) {
  keys_.Rotate();
  {
    WAL wal(Config());
    ASSERT_TRUE(wal.Open().ok());
    ASSERT_TRUE(CommitInserts(wal, 3, 2, 30, 'x').ok());
    EXPECT_TRUE(wal.IsEncrypted());
    // The value is not in the file in the clear.
    EXPECT_EQ(ReadFile(SegPath(1)).find(std::string(30, 'x')), std::string::npos);
  }
  WAL wal(Config());
  ASSERT_TRUE(wal.Open().ok());
  Status end;
  auto recs = ReadAll(wal, &end);
  ASSERT_TRUE(end.ok()) << end;
  ASSERT_GE(recs.size(), 3u);
  EXPECT_EQ(recs[0].type, kBeginEncryptedTx);
  EXPECT_EQ(recs[0].pieces[1], keys_.mgr->GetCurrentKeyId());
  EXPECT_EQ(recs[1].type, kInsert);
  EXPECT_EQ(recs[1].pieces[2], std::string(30, 'x'));
  EXPECT_EQ(recs[2].pieces[0], "key1");
}

TEST_F(WALTest, EncryptedInsertSize) {
  keys_.Rotate();
  WAL wal(Config());
  ASSERT_TRUE(wal.Open().ok());
  ASSERT_TRUE(wal.BeginTxn(Slice("\x01\x00\x00", 3)).ok());
  WALOffset at;
  ASSERT_TRUE(wal.AddRecord(kInsert,
                            {Slice(std::string(10, 'k')), Slice(std::string(20, 'm')),
                             Slice(std::string(30, 'v'))},
                            at)
                  .ok());
  const uint64_t begin = at.SegOffset;
  ASSERT_TRUE(wal.EndTxn(Slice()).ok());
  const std::string file = ReadFile(SegPath(1));
  LogRec rec(file.data() + begin);
  EXPECT_EQ(rec.RecSize(), 101u);
  EXPECT_EQ(rec.GetPieceOffset(1), 10u);
  EXPECT_EQ(rec.GetPieceOffset(2), 30u);
}

TEST_F(WALTest, FailedEncryptionLeavesNoHalfRecord) {
  // A key of the wrong length: derivation works, encryption refuses.
  keys_.mgr->SetCurrentKey(hd::crypto::DataEncryptionKey("short", hd::crypto::Cipher::AES_256_GCM,
                                                         std::string(16, 's')));
  WAL wal(Config());
  ASSERT_TRUE(wal.Open().ok());
  ASSERT_TRUE(wal.BeginTxn(Slice("\x01\x00\x00", 3)).ok());
  WALOffset at;
  EXPECT_FALSE(wal.AddRecord(kInsert, {Slice("k"), Slice("m"), Slice("v")}, at).ok());
  ASSERT_TRUE(wal.AddRecord(kRollback, {Slice("{}")}, at).ok());
  ASSERT_TRUE(wal.EndTxn(Slice()).ok());
  Status end;
  auto recs = ReadAll(wal, &end);
  EXPECT_TRUE(end.ok()) << end;
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[1].type, kRollback);
  EXPECT_EQ(recs[3].type, kFlushPoint);
  EXPECT_EQ(wal.GetTailOffset(), (WALOffset{1, 4096}));
}

TEST_F(WALTest, RepairNeverReusesANonceUnderOneKey) {
  keys_.Rotate();
  auto plan = std::make_shared<FaultPlan>();
  WALConfig cfg = Config();
  cfg.FileSystem = FaultInjectingFileSystem(plan);
  WAL wal(cfg);
  ASSERT_TRUE(wal.Open().ok());
  ASSERT_TRUE(CommitInserts(wal, 1, 1, 10).ok());
  // Written but not synced: its ciphertext reached the file at 4096.
  plan->failSyncAt = plan->syncs + 1;
  EXPECT_FALSE(CommitInserts(wal, 1, 1, 10, 'a').ok());
  ASSERT_TRUE(CommitInserts(wal, 1, 1, 10, 'b').ok());
  // A fresh key was derived for the transaction written after the cut.
  EXPECT_EQ(wal.Segments().at(1)->NumEncryptionKeys(), 2u);
  auto recs = ReadAll(wal);
  std::vector<std::pair<std::string, uint64_t>> uses;  // (context, offset)
  std::string context;
  for (const Rec& r : recs) {
    if (r.type == kBeginEncryptedTx) context = r.pieces[2];
    if (r.type == kInsert) uses.push_back({context, r.at.SegOffset});
  }
  ASSERT_EQ(uses.size(), 2u);
  EXPECT_NE(uses[0].first, uses[1].first);
  EXPECT_EQ(recs.back().type, kFlushPoint);
}

TEST(WALBufferSizerTest, PercentileTargets) {
  WALConfig cfg;
  WALBufferSizer sizer(&cfg);
  uint64_t target = 2 << 20;
  for (int i = 0; i < 99; ++i) target = sizer.Estimate(target, 100 << 10, false);
  EXPECT_EQ(target, 2u << 20);
  target = sizer.Estimate(target, 100 << 10, false);
  EXPECT_EQ(target, 128u << 10);
  // Under low memory the 5th percentile of mixed sizes is used.
  WALBufferSizer low(&cfg);
  for (int i = 0; i < 100; ++i) target = low.Estimate(target, (i < 50 ? 10 : 1000) << 10, true);
  EXPECT_EQ(target, 64u << 10);
  // Large samples are limited to 4 MiB.
  WALBufferSizer big(&cfg);
  for (int i = 0; i < 100; ++i) target = big.Estimate(target, 64 << 20, false);
  EXPECT_EQ(target, 4u << 20);
  // The 1000th sample clears the histogram and becomes the estimate.
  WALBufferSizer reset(&cfg);
  for (int i = 0; i < 999; ++i) reset.Estimate(0, 200 << 10, false);
  reset.Estimate(0, 12345, false);
  EXPECT_EQ(reset.TxnSizeEstimate(), 12345u);
  EXPECT_EQ(reset.Percentile(0.5), 0u);
}

TEST_F(WALTest, AdaptiveBufferFollowsTransactions) {
  WALConfig cfg = Config();
  cfg.EnableAdaptiveBufferSize = true;
  WAL wal(cfg);
  ASSERT_TRUE(wal.Open().ok());
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(CommitInserts(wal, 1, 1, 90 << 10).ok());
  EXPECT_EQ(wal.GetTargetBufferSize(), 128u << 10);
  WALStats stats;
  wal.GetStats(stats);
  EXPECT_GT(stats.TxnSizeEstimate, 90u << 10);
  EXPECT_GT(wal.GetTotalMemUsed(), wal.GetMemUsed());
  WAL fixed(Config());
  fixed.SetLowMemory(true);
  ASSERT_TRUE(WAL(Config()).Open().ok());
}

}  // namespace
}  // namespace larch
