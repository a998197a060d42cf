// Engine recovery on real directories: restarts, rollbacks in the log,
// damaged and cut segments, and a writer killed at random moments.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "db/larch_impl.h"
#include "kvstore/seq_iterator.h"
#include "kvstore/write_batch_test_util.h"
#include "lsm/child_process_test_util.h"
#include "statistics/histogram_stats.h"
#include "util/default_file_system.h"
#include "util/file_test_util.h"
#include "util/thread_pool.h"
#include "wal/log_rec.h"
#include "wal/wal.h"
#include "wal/wal_test_util.h"

namespace larch {
namespace {

namespace fs = std::filesystem;
using Op = Larch::WriteOperation;
using Docs = std::map<std::string, std::string>;

// An engine directory and its log, started through recovery and stopped
// without a checkpoint, as a crash leaves them.
class Engine {
 public:
  explicit Engine(const std::string& root) : root_(root) {
    config_.Path = root + "/engine";
    config_.FileSystem = DefaultFileSystem();
    config_.MaxKVStores = 16;
    config_.GetSeqnoFromMeta = SeqnoFromTestMeta;
    config_.HostLogger = std::make_shared<spdlog::logger>(
        "recovery-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
    config_.HostLogger->set_level(spdlog::level::info);
  }
  ~Engine() { Stop(); }

  // As the engine's Open does: the directory, the log, then recovery.
  Status Start(uint64_t segmentSize = 64ull << 20) {
    fs::create_directories(config_.Path);
    WALConfig wc = TestWALConfig(root_ + "/log", keys_.mgr.get());
    wc.ReadOnly = config_.ReadOnly;
    wc.WALSegmentSize = segmentSize;
    wc.MaxSegmentSize = segmentSize;
    wal_ = std::make_unique<WAL>(wc);
    Status s = wal_->Open();
    if (!s.ok()) return s;
    impl_ = std::make_unique<Larch::Impl>(config_, wal_.get(), &hist_, services_);
    return impl_->recovery();
  }
  void Stop() {
    impl_.reset();
    wal_.reset();
  }
  Status Write(uint16_t vbid, const Batch& b) {
    return impl_->WriteDocs(vbid, b.ops(), 1, {}, {}, {}, HistoryMode::Disabled);
  }
  std::shared_ptr<KVStore> Store(uint16_t vbid) { return impl_->GetKVStore(vbid).second; }
  Docs Read(uint16_t vbid) {
    Docs out;
    std::shared_ptr<KVStore> s = Store(vbid);
    if (s == nullptr) return out;
    EXPECT_TRUE(s->GetRange(
                     s->GetSnapshot(), Slice(), Slice(),
                     [&out](Slice& k, Slice&, Slice& v) {
                       out[k.ToString()] = v.ToString();
                       return false;
                     },
                     true, 0)
                    .ok());
    return out;
  }
  std::string LogPath() const { return root_ + "/log/wal"; }

  std::string root_;
  TestKeys keys_;
  std::ostringstream log_;
  Larch::Config config_;
  LarchHistogramStats hist_;
  KVStoreConfig::EngineServices services_;
  std::unique_ptr<WAL> wal_;
  std::unique_ptr<Larch::Impl> impl_;
};

Batch Docs3(uint64_t first, const std::string& prefix) {
  Batch b;
  for (uint64_t s = first; s < first + 3; ++s)
    b.Add(Op::Upsert, prefix + std::to_string(s), s, "v");
  return b;
}

class RecoveryTest : public ::testing::Test {
 protected:
  TempDir dir_;
  Engine engine_{dir_.path()};
};

TEST_F(RecoveryTest, AnEmptyDirectoryRecoversWithoutReadingTheLog) {
  ASSERT_TRUE(engine_.Start().ok());
  EXPECT_TRUE(engine_.impl_->GetKVStoreSet().HasNoKVStores());
}

TEST_F(RecoveryTest, ARestartReplaysWhatNoStateHoldsExactlyOnce) {
  ASSERT_TRUE(engine_.Start().ok());
  for (uint64_t s = 1; s <= 9; s += 3) ASSERT_TRUE(engine_.Write(2, Docs3(s, "a")).ok());
  ASSERT_TRUE(engine_.Store(2)
                  ->Flush(engine_.wal_.get(), KVStore::FlushMode::Sync, BlockingMode::Blocking)
                  .ok());
  ASSERT_TRUE(engine_.Write(2, Docs3(10, "a")).ok());
  ASSERT_TRUE(engine_.Write(3, Docs3(1, "b")).ok());
  Batch del;
  del.Add(Op::Delete, "a4", 13);
  ASSERT_TRUE(engine_.Write(2, del).ok());
  engine_.Stop();

  ASSERT_TRUE(engine_.Start().ok());
  const Docs two = engine_.Read(2);
  EXPECT_EQ(two.size(), 11u);
  EXPECT_EQ(two.count("a4"), 0u);
  EXPECT_EQ(engine_.Read(3).size(), 3u);
  EXPECT_EQ(engine_.Store(2)->GetHighSeqno(), 13u);
  // Only the two batches after the synced state were replayed.
  EXPECT_EQ(engine_.Store(2)->GetStats().NCommitBatches, 2u);
  EXPECT_NE(engine_.log_.str().find("Larch recovered successfully."), std::string::npos);
}

TEST_F(RecoveryTest, MemoryOptimisedBatchesSurviveARestartExactlyOnce) {
  // No room in the write cache: every batch goes straight into tables.
  engine_.config_.EnableWriteCacheCapacityCheck = true;
  engine_.config_.MaxWriteCacheSize = 0;
  ASSERT_TRUE(engine_.Start().ok());
  Batch twice;
  twice.Add(Op::Upsert, "k", 4, "old").Add(Op::Upsert, "k", 5, "new");
  ASSERT_TRUE(engine_.Write(2, Docs3(1, "a")).ok());
  ASSERT_TRUE(engine_.Write(2, twice).ok());
  ASSERT_TRUE(engine_.Write(2, Docs3(6, "a")).ok());
  EXPECT_EQ(engine_.Store(2)->GetStats().NMemoryOptimisedCommitBatches, 3u);
  engine_.Stop();

  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    ASSERT_TRUE(engine_.Start().ok());
    std::vector<std::string> seen;
    std::shared_ptr<KVStore> store = engine_.Store(2);
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(store
                    ->GetRange(
                        store->GetSnapshot(), Slice(), Slice(),
                        [&seen](Slice& k, Slice&, Slice& v) {
                          seen.push_back(k.ToString() + "=" + v.ToString());
                          return false;
                        },
                        true, 0)
                    .ok());
    EXPECT_EQ(seen,
              (std::vector<std::string>{"a1=v", "a2=v", "a3=v", "a6=v", "a7=v", "a8=v", "k=new"}));
    EXPECT_EQ(store->GetHighSeqno(), 8u);
    store.reset();
    engine_.Stop();
  }
}

TEST_F(RecoveryTest, ARollbackAndTheWritesAfterItSurviveRestart) {
  ASSERT_TRUE(engine_.Start().ok());
  for (uint64_t top : {10, 20, 30}) {
    Batch b;
    for (uint64_t s = top - 9; s <= top; ++s) b.Add(Op::Upsert, "d" + std::to_string(s), s, "v");
    ASSERT_TRUE(engine_.Write(4, b).ok());
    ASSERT_TRUE(
        engine_.Store(4)
            ->Flush(engine_.wal_.get(), KVStore::FlushMode::Persistent, BlockingMode::Blocking)
            .ok());
  }
  Op op;
  op.type = Op::Rollback;
  op.key = Slice("25");
  ASSERT_TRUE(engine_.Store(4)->Rollback(op, engine_.wal_.get(), {}).ok());
  ASSERT_TRUE(engine_.Write(4, Docs3(21, "x")).ok());
  engine_.Stop();

  // The rollback's states are in place before its record, which every kind
  // of open passes over: a read-only one too replays the writes after it.
  for (const bool readOnly : {true, false}) {
    SCOPED_TRACE(readOnly);
    engine_.config_.ReadOnly = readOnly;
    ASSERT_TRUE(engine_.Start().ok());
    const Docs docs = engine_.Read(4);
    EXPECT_EQ(docs.size(), 23u);
    EXPECT_EQ(docs.count("d25"), 0u);
    EXPECT_EQ(docs.count("x23"), 1u);
    EXPECT_EQ(engine_.Store(4)->GetHighSeqno(), 23u);
    EXPECT_FALSE(engine_.Store(4)->IsRollbackReplayed());
    engine_.Stop();
  }
}

// A Rollback record that no state covers (the writer died before the trees
// took it) is repeated at recovery and the store's later transactions replay
// on top of it. A read-only engine cannot roll its trees back: the store
// stays as it was before the record and its later transactions are skipped,
// while other stores keep replaying.
TEST_F(RecoveryTest, AReplayedRollbackKeepsTheTransactionsAfterIt) {
  for (bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly);
    TempDir dir;
    Engine e(dir.path());
    ASSERT_TRUE(e.Start().ok());
    ASSERT_TRUE(e.Write(6, Docs3(1, "d")).ok());
    ASSERT_TRUE(e.Store(6)
                    ->Flush(e.wal_.get(), KVStore::FlushMode::Persistent, BlockingMode::Blocking)
                    .ok());
    ASSERT_TRUE(e.Write(6, Docs3(4, "d")).ok());
    const char header[2] = {6, 0};
    ASSERT_TRUE(e.wal_->BeginTxn(Slice(header, 2)).ok());
    WALOffset at;
    ASSERT_TRUE(
        e.wal_->AddRecord(kRollback, {Slice("{\"highSeqno\":3,\"historyEnabledSeqno\":0}")}, at)
            .ok());
    ASSERT_TRUE(e.wal_->EndTxn(Slice()).ok());
    ASSERT_TRUE(e.Write(6, Docs3(7, "y")).ok());
    ASSERT_TRUE(e.Write(7, Docs3(1, "o")).ok());
    e.Stop();

    e.config_.ReadOnly = readOnly;
    const Status s = e.Start();
    ASSERT_TRUE(s.ok()) << s.String();
    const Docs docs = e.Read(6);
    if (readOnly) {
      EXPECT_EQ(
          docs,
          (Docs{{"d1", "v"}, {"d2", "v"}, {"d3", "v"}, {"d4", "v"}, {"d5", "v"}, {"d6", "v"}}));
      EXPECT_EQ(e.Store(6)->GetHighSeqno(), 6u);
    } else {
      EXPECT_EQ(
          docs,
          (Docs{{"d1", "v"}, {"d2", "v"}, {"d3", "v"}, {"y7", "v"}, {"y8", "v"}, {"y9", "v"}}));
      EXPECT_EQ(e.Store(6)->GetHighSeqno(), 9u);
    }
    EXPECT_EQ(e.Store(6)->IsRollbackReplayed(), readOnly);
    EXPECT_EQ(e.Read(7), (Docs{{"o1", "v"}, {"o2", "v"}, {"o3", "v"}}));
    EXPECT_FALSE(e.Store(7)->IsRollbackReplayed());
  }
}

// A complete transaction that the trees refuse (a key the write cache
// cannot take), as a writer that ended between the sync and the cut of a
// batch refused beside the sync leaves it: every kind of open skips the
// whole transaction, says so, and replays the rest of the log.
TEST_F(RecoveryTest, ATransactionTheTreesRefuseIsSkippedAndTheRestOfTheLogOpens) {
  ASSERT_TRUE(engine_.Start().ok());
  ASSERT_TRUE(engine_.Write(4, Docs3(1, "a")).ok());
  const char header[3] = {4, 0, 0};
  ASSERT_TRUE(engine_.wal_->BeginTxn(Slice(header, 3)).ok());
  WALOffset at;
  const std::string m4 = Meta(4), m5 = Meta(5), tooLong(65529, 'k');
  ASSERT_TRUE(engine_.wal_->AddRecord(kInsert, {Slice("b4"), Slice(m4), Slice("v")}, at).ok());
  ASSERT_TRUE(engine_.wal_->AddRecord(kInsert, {Slice(tooLong), Slice(m5), Slice("v")}, at).ok());
  ASSERT_TRUE(engine_.wal_->EndTxn(Slice()).ok());
  ASSERT_TRUE(engine_.Write(4, Docs3(4, "c")).ok());
  engine_.Stop();

  const Docs expected{{"a1", "v"}, {"a2", "v"}, {"a3", "v"}, {"c4", "v"}, {"c5", "v"}, {"c6", "v"}};
  struct Mode {
    const char* name;
    bool readOnly;
    bool allowLoss;
  } modes[] = {
      {"read-only", true, false}, {"damage loss allowed", false, true}, {"default", false, false}};
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.name);
    engine_.log_.str("");
    engine_.config_.ReadOnly = m.readOnly;
    engine_.config_.AllowWALDamageLoss = m.allowLoss;
    const Status s = engine_.Start();
    ASSERT_TRUE(s.ok()) << s.String();
    EXPECT_EQ(engine_.Read(4), expected);
    EXPECT_EQ(engine_.Store(4)->GetHighSeqno(), 6u);
    EXPECT_NE(engine_.log_.str().find("replay skips the transaction at"), std::string::npos)
        << engine_.log_.str();
    EXPECT_NE(engine_.log_.str().find("Memtable::Add key of 65529 bytes is longer than the limit "
                                      "of 65526 bytes"),
              std::string::npos);
    engine_.Stop();
  }
}

TEST_F(RecoveryTest, ASegmentCutShortOnACommitBoundaryIsCorruption) {
  constexpr uint64_t kSegment = 32 << 10;
  ASSERT_TRUE(engine_.Start(kSegment).ok());
  const std::string filler(1000, 'f');
  for (uint64_t s = 1; s <= 200; ++s) {
    Batch b;
    b.Add(Op::Upsert, "k" + std::to_string(s), s, filler);
    ASSERT_TRUE(engine_.Write(1, b).ok());
  }
  engine_.Stop();
  const std::string first = engine_.LogPath() + "/wal.1";
  ASSERT_TRUE(fs::exists(engine_.LogPath() + "/wal.3"));
  ASSERT_GT(fs::file_size(first), 8192u);
  fs::resize_file(first, 8192);
  std::map<std::string, uintmax_t> sizes;
  for (const auto& f : fs::directory_iterator(engine_.LogPath())) {
    sizes[f.path().string()] = fs::file_size(f.path());
  }

  const Status s = engine_.Start(kSegment);
  EXPECT_EQ(s.code(), Status::Corruption) << s.String();
  EXPECT_NE(s.Message().find("WAL segment 1 ends at 1:8192"), std::string::npos) << s.Message();
  engine_.Stop();
  // Nothing was cut.
  for (const auto& [path, size] : sizes) EXPECT_EQ(fs::file_size(path), size) << path;
}

std::map<std::string, std::string> Contents(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& f : fs::recursive_directory_iterator(dir)) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path(), std::ios::binary);
    out[f.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

TEST_F(RecoveryTest, DamageThatValidCommitsFollowIsRefusedUnlessTheLossIsAccepted) {
  ASSERT_TRUE(engine_.Start().ok());
  for (uint64_t s = 1; s <= 15; s += 3) ASSERT_TRUE(engine_.Write(1, Docs3(s, "k")).ok());
  engine_.Stop();
  {
    std::fstream f(engine_.LogPath() + "/wal.1", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096 + 20);
    f.put('\x5a');
  }
  const auto before = Contents(dir_.path());

  const Status s = engine_.Start();
  ASSERT_EQ(s.code(), Status::Corruption) << s.String();
  EXPECT_NE(s.Message().find("WAL segment 1 is damaged at offset 41"), std::string::npos)
      << s.Message();
  EXPECT_NE(s.Message().find("cutting the log at 1:4096"), std::string::npos) << s.Message();
  // Seqno 4 sits in the damaged record itself, which cannot be read.
  EXPECT_NE(s.Message().find("seqnos 1:5-15"), std::string::npos) << s.Message();
  engine_.Stop();
  EXPECT_EQ(Contents(dir_.path()), before);

  engine_.config_.AllowWALDamageLoss = true;
  ASSERT_TRUE(engine_.Start().ok());
  EXPECT_EQ(engine_.Read(1).size(), 3u);
  const auto& loss = engine_.impl_->GetRecoveryLoss();
  EXPECT_EQ(loss.seqnos, "1:5-15");
  EXPECT_EQ(loss.records, 4u * 6u - 1);
  EXPECT_GE(loss.bytes, 4u * 4096u);
  EXPECT_NE(engine_.log_.str().find("AllowWALDamageLoss accepts the loss"), std::string::npos);
  ASSERT_TRUE(engine_.Write(1, Docs3(16, "n")).ok());
  engine_.Stop();

  // The cut left a sound log: the next open needs no switch.
  engine_.config_.AllowWALDamageLoss = false;
  ASSERT_TRUE(engine_.Start().ok());
  EXPECT_EQ(engine_.Read(1).size(), 6u);
  EXPECT_EQ(engine_.impl_->GetRecoveryLoss().records, 0u);
}

// A record past the first of its segment that passes its checksum but not
// its tag (changed ciphertext under a fixed checksum reads like another key
// under the same id): replay stops with the key error, and the log is not
// cut for it, whatever AllowWALDamageLoss says.
TEST_F(RecoveryTest, ARecordThatDoesNotAuthenticateIsNeverCutAway) {
  const std::string id = engine_.keys_.Rotate();
  ASSERT_TRUE(engine_.Start().ok());
  for (uint64_t s = 1; s <= 15; s += 3) ASSERT_TRUE(engine_.Write(1, Docs3(s, "k")).ok());
  engine_.Stop();
  const std::string seg = engine_.LogPath() + "/wal.1";
  std::string file = ReadFile(seg);
  ASSERT_GT(file.size(), 3u * 4096);
  // The first insert of the third commit.
  char* begin = file.data() + 2 * 4096;
  ASSERT_EQ(LogRec(begin).Type(), kBeginEncryptedTx);
  char* insert = begin + LogRec(begin).RecSize();
  LogRec rec(insert);
  insert[rec.HeaderSize() + 1] ^= 1;
  rec.SetChecksum(rec.ComputeChecksum());
  WriteFile(seg, file);
  const auto before = Contents(dir_.path());
  engine_.config_.AllowWALDamageLoss = true;
  const Status s = engine_.Start();
  EXPECT_EQ(s.code(), Status::EncryptionKeyNotFound) << s.String();
  EXPECT_EQ(s.Message(), "Wrong encryption key for keyID " + id + ": WAL segment " + seg +
                             " at offset " + std::to_string(insert - file.data()) +
                             " does not authenticate under it (written with another key under "
                             "that id)");
  engine_.Stop();
  EXPECT_EQ(Contents(dir_.path()), before);
}

TEST_F(RecoveryTest, ATornTailIsCutWithoutAsking) {
  ASSERT_TRUE(engine_.Start().ok());
  for (uint64_t s = 1; s <= 9; s += 3) ASSERT_TRUE(engine_.Write(1, Docs3(s, "k")).ok());
  engine_.Stop();
  // Half of a last commit, then what preallocation leaves: zeros.
  const std::string seg = engine_.LogPath() + "/wal.1";
  std::string file;
  {
    std::ifstream in(seg, std::ios::binary);
    file.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string half = file.substr(4096, 60);
  std::ofstream(seg, std::ios::app | std::ios::binary) << half << std::string(8192 - 60, '\0');
  ASSERT_TRUE(engine_.Start().ok());
  EXPECT_EQ(engine_.Read(1).size(), 9u);
  EXPECT_EQ(engine_.impl_->GetRecoveryLoss().records, 0u);
}

TEST_F(RecoveryTest, ALastSegmentCutInsideAUnitIsRefused) {
  ASSERT_TRUE(engine_.Start().ok());
  for (uint64_t s = 1; s <= 9; s += 3) ASSERT_TRUE(engine_.Write(1, Docs3(s, "k")).ok());
  engine_.Stop();
  const std::string seg = engine_.LogPath() + "/wal.1";
  ASSERT_EQ(fs::file_size(seg), 3u * 4096);
  fs::resize_file(seg, 2 * 4096 + 100);
  const Status s = engine_.Start();
  ASSERT_EQ(s.code(), Status::Corruption) << s.String();
  EXPECT_NE(s.Message().find("WAL segment 1 ends at offset 8292, inside a 4096-byte unit"),
            std::string::npos)
      << s.Message();
  engine_.Stop();
  EXPECT_EQ(fs::file_size(seg), 2u * 4096 + 100);
  engine_.config_.AllowWALDamageLoss = true;
  ASSERT_TRUE(engine_.Start().ok());
  EXPECT_EQ(engine_.Read(1).size(), 6u);
  EXPECT_GT(engine_.impl_->GetRecoveryLoss().bytes, 0u);
}

TEST_F(RecoveryTest, ALostLogIsRefusedAndAMarkedDirectoryStartsANewOne) {
  ASSERT_TRUE(engine_.Start().ok());
  ASSERT_TRUE(engine_.Write(1, Docs3(1, "k")).ok());
  ASSERT_TRUE(engine_.Store(1)
                  ->Flush(engine_.wal_.get(), KVStore::FlushMode::Sync, BlockingMode::Blocking)
                  .ok());
  ASSERT_TRUE(engine_.Write(1, Docs3(4, "k")).ok());
  engine_.Stop();
  fs::remove_all(engine_.LogPath());

  Status s = engine_.Start();
  EXPECT_EQ(s.code(), Status::Corruption) << s.String();
  EXPECT_NE(s.Message().find("the write-ahead log is missing"), std::string::npos) << s.Message();
  engine_.Stop();
  EXPECT_FALSE(fs::exists(engine_.LogPath() + "/wal.1"));

  // A clone (or a dropped log) says so with the marker: a new log starts
  // after the stores, and the marker is gone once they are past it.
  const std::string marker = engine_.config_.Path + "/log-restart";
  std::ofstream(marker) << "clone\n";
  ASSERT_TRUE(engine_.Start().ok()) << engine_.log_.str();
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(engine_.Read(1).size(), 3u);
  EXPECT_GT(engine_.wal_->GetStartOffset().SegID, 1u);
  ASSERT_TRUE(engine_.Write(1, Docs3(7, "m")).ok());
  engine_.Stop();
  ASSERT_TRUE(engine_.Start().ok());
  EXPECT_EQ(engine_.Read(1).size(), 6u);
}

// The crash loop. The writer child sends batches to three stores, syncing
// one now and then, and records each acknowledged batch; the parent kills
// it and checks what recovery brings back against a model of the batches.
// "<directory>|<round>".
constexpr char kCrashVar[] = "LARCH_RECOVERY_CRASH";
constexpr uint16_t kStores = 3;
constexpr uint64_t kCrashSegment = 128 << 10;

struct Model {
  Docs docs[kStores];
  uint64_t high[kStores] = {0, 0, 0};
};

std::string KeyOf(int round, int batch, char which) {
  return "r" + std::to_string(round) + "-" + std::to_string(batch) + which;
}

// Batch `i` of round `round` against `m`, which it advances.
Batch MakeBatch(int round, int i, Model& m) {
  const int vb = i % kStores;
  Batch b;
  auto put = [&](const std::string& key) {
    const std::string value = key + "/" + std::to_string(m.high[vb] + 1) + std::string(300, 'p');
    b.Add(Op::Upsert, key, ++m.high[vb], value);
    m.docs[vb][key] = value;
  };
  put(KeyOf(round, i, 'a'));
  put(KeyOf(round, i, 'b'));
  if (i >= kStores) {
    const std::string gone = KeyOf(round, i - kStores, 'a');
    b.Add(Op::Delete, gone, ++m.high[vb]);
    m.docs[vb].erase(gone);
  }
  if (i >= 2 * kStores && i % 2 == 0) put(KeyOf(round, i - 2 * kStores, 'b'));
  return b;
}

// What a writer child was given in `var`: its directory and round.
struct WriterArgs {
  std::string dir;
  std::string roundText;
  int round = 0;
};
WriterArgs ParseWriterArgs(const char* var) {
  const char* text = std::getenv(var);
  if (text == nullptr) throw std::runtime_error(std::string(var) + " is not set");
  const std::string value = text;
  WriterArgs a;
  a.dir = value.substr(0, value.find('|'));
  a.roundText = value.substr(value.find('|') + 1);
  a.round = std::stoi(a.roundText);
  return a;
}

TEST(RecoveryCrashTest, DISABLED_Writer) {
  const auto [dir, roundText, round] = ParseWriterArgs(kCrashVar);
  Engine e(dir);
  e.config_.WriteCacheThrottleStep = 16 << 10;
  auto pool = ThreadPool::GetOrCreate(1, 1, 0, 0);
  e.services_.threadPool = pool.get();
  ASSERT_TRUE(e.Start(kCrashSegment).ok());
  e.impl_->SetWriteCacheLimit(64 << 10);
  Model m;
  for (uint16_t vb = 0; vb < kStores; ++vb) {
    if (e.Store(vb) != nullptr) m.high[vb] = e.Store(vb)->GetHighSeqno();
  }
  const int acks =
      ::open((dir + "/acks." + roundText).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(acks, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
    Batch b = MakeBatch(round, i, m);
    ASSERT_TRUE(e.Write(i % kStores, b).ok());
    const std::string line = std::to_string(i) + "\n";
    ASSERT_EQ(::write(acks, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    if (i % 7 == 3) {
      (void)e.Store(i % kStores)
          ->Flush(e.wal_.get(), KVStore::FlushMode::Sync, BlockingMode::Blocking);
    }
  }
  ::close(acks);
}

// Starts the writer test `test` for `round` in a child, kills it after `ms`
// and returns the last batch it acknowledged (-1: none).
// With `afterFirstAck` the pause starts once the child has acknowledged a
// batch, so that a slow start (a sanitizer build) cannot take the whole pause.
int KillWriter(const std::string& test, const char* var, const std::string& dir, int round, int ms,
               bool afterFirstAck = false) {
  const pid_t pid = SpawnTestInChild(test, var, dir + "|" + std::to_string(round));
  EXPECT_GT(pid, 0);
  if (pid <= 0) return -1;
  const std::string ackFile = dir + "/acks." + std::to_string(round);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (afterFirstAck && std::chrono::steady_clock::now() < giveUp) {
    struct stat st {};
    if (::stat(ackFile.c_str(), &st) == 0 && st.st_size > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  ::kill(pid, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  int last = -1;
  std::ifstream acks(ackFile);
  for (int i; acks >> i;) {
    EXPECT_EQ(i, last + 1);
    last = i;
  }
  return last;
}

TEST(RecoveryCrashTest, EveryAcknowledgedBatchSurvivesSIGKILLExactlyOnce) {
  TempDir dir;
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<int> pause(20, 150);
  Model m;
  const auto started = std::chrono::steady_clock::now();
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    const int last =
        KillWriter("RecoveryCrashTest.DISABLED_Writer", kCrashVar, dir.path(), round, pause(rng));
    ASSERT_FALSE(::testing::Test::HasFailure());
    for (int i = 0; i <= last; ++i) (void)MakeBatch(round, i, m);

    Engine e(dir.path());
    ASSERT_TRUE(e.Start(kCrashSegment).ok()) << e.log_.str();
    // The batch in flight at the kill may have committed without its
    // acknowledgement.
    const int inFlight = last + 1;
    const uint16_t vb = inFlight % kStores;
    if (e.Read(vb).count(KeyOf(round, inFlight, 'a')) != 0) (void)MakeBatch(round, inFlight, m);
    for (uint16_t v = 0; v < kStores; ++v) {
      ASSERT_EQ(e.Read(v), m.docs[v]) << "store " << v;
      const uint64_t high = e.Store(v) != nullptr ? e.Store(v)->GetHighSeqno() : 0;
      ASSERT_EQ(high, m.high[v]) << "store " << v;
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(3));
}

// The overwrite loop: a writer child rewrites the same 64 keys of one store
// in synced batches of 16 (so that recovery meets superseded versions and
// their stale entries), recording each acknowledged batch; the parent kills
// it 20 times and finds every acknowledged batch. "<directory>|<round>".
constexpr char kOverwriteVar[] = "LARCH_RECOVERY_OVERWRITE";
constexpr int kOverwriteKeys = 64;
constexpr int kOverwriteBatch = 16;

// Batch `i` of the loop: keys (i * 16 .. i * 16 + 15) mod 64, each with a
// value naming the round and the batch.
Batch OverwriteBatch(int round, int i, uint64_t& high, Docs& docs) {
  Batch b;
  for (int j = 0; j < kOverwriteBatch; ++j) {
    const std::string key = "k" + std::to_string((i * kOverwriteBatch + j) % kOverwriteKeys);
    const std::string value = "r" + std::to_string(round) + "-" + std::to_string(i) + "-" +
                              std::to_string(j) + std::string(200, 'o');
    b.Add(Op::Upsert, key, ++high, value);
    docs[key] = value;
  }
  return b;
}

TEST(RecoveryCrashTest, DISABLED_OverwriteWriter) {
  const auto [dir, roundText, round] = ParseWriterArgs(kOverwriteVar);
  Engine e(dir);
  auto pool = ThreadPool::GetOrCreate(1, 1, 0, 0);
  e.services_.threadPool = pool.get();
  ASSERT_TRUE(e.Start(kCrashSegment).ok());
  e.impl_->SetWriteCacheLimit(64 << 10);
  uint64_t high = e.Store(0) != nullptr ? e.Store(0)->GetHighSeqno() : 0;
  Docs docs;
  const int acks =
      ::open((dir + "/acks." + roundText).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(acks, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
    Batch b = OverwriteBatch(round, i, high, docs);
    ASSERT_TRUE(e.Write(0, b).ok());
    const std::string line = std::to_string(i) + "\n";
    ASSERT_EQ(::write(acks, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    if (i % 11 == 5) {
      (void)e.Store(0)->Flush(e.wal_.get(), KVStore::FlushMode::Sync, BlockingMode::Blocking);
    }
  }
  ::close(acks);
}

TEST(RecoveryCrashTest, EveryAcknowledgedOverwriteSurvivesSIGKILL) {
  TempDir dir;
  std::mt19937 rng(20261217);
  std::uniform_int_distribution<int> pause(100, 300);
  Docs docs;
  uint64_t high = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const int last = KillWriter("RecoveryCrashTest.DISABLED_OverwriteWriter", kOverwriteVar,
                                dir.path(), round, pause(rng), /*afterFirstAck=*/true);
    ASSERT_FALSE(::testing::Test::HasFailure());
    for (int i = 0; i <= last; ++i) (void)OverwriteBatch(round, i, high, docs);

    Engine e(dir.path());
    ASSERT_TRUE(e.Start(kCrashSegment).ok()) << e.log_.str();
    // The batch in flight at the kill may have committed without its
    // acknowledgement: then its seqnos are there too.
    const uint64_t recovered = e.Store(0) != nullptr ? e.Store(0)->GetHighSeqno() : 0;
    if (recovered != high) {
      ASSERT_EQ(recovered, high + kOverwriteBatch);
      (void)OverwriteBatch(round, last + 1, high, docs);
    }
    ASSERT_EQ(e.Read(0), docs);
    // Every version the key index names is readable by its seqno.
    std::shared_ptr<KVStore> store = e.Store(0);
    if (store == nullptr) continue;
    auto it = store->NewSeqIterator(store->GetSnapshot());
    ASSERT_TRUE(it->Seek(0, ~0ull, 0).ok());
    size_t live = 0;
    for (; it->Valid(); it->Next()) ++live;
    EXPECT_EQ(live, docs.size());
  }
  // The kills came while the keys were being overwritten, not before.
  EXPECT_GT(high, 4u * kOverwriteKeys);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(2));
}

}  // namespace
}  // namespace larch
