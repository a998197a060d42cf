#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kvstore/backup/backup_manager.h"
#include "kvstore/backup/backup_metadata.h"
#include "kvstore/backup/backup_metadata_generated.h"
#include "kvstore/kvstore_test_util.h"
#include "lsm/tree_snapshot.h"

namespace larch {
namespace {

namespace fs = std::filesystem;
using Op = Larch::WriteOperation;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

BackupTableInfo Info(uint64_t id, uint64_t size) {
  return BackupTableInfo(id, 0, 0, size, nullptr);
}

std::vector<std::pair<uint64_t, uint64_t>> Ids(const BackupTableList& l) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto& e : l) out.emplace_back(e.GetTableID(), e.GetSize());
  return out;
}

TEST(BackupTableQueueTest, StagesInIDOrderAndPutsFailedBackupsBackFirst) {
  BackupTableQueue q;
  q.Add(Info(1, 10));
  q.Add(Info(2, 10));
  q.Add(Info(2, 30));  // the same table, grown
  EXPECT_EQ(q.PendingCount(), 2u);
  BackupTableList taken;
  ASSERT_TRUE(q.TakeForBackup(taken).ok());
  EXPECT_EQ(Ids(taken), (std::vector<std::pair<uint64_t, uint64_t>>{{1, 10}, {2, 30}}));
  q.Add(Info(3, 5));
  EXPECT_EQ(q.PendingCount(), 3u);
  BackupTableList again;
  const Status busy = q.TakeForBackup(again);
  EXPECT_EQ(busy.code(), Status::RetryLater);
  EXPECT_EQ(busy.Message(), "Tables already staged for backup");
  q.Restore();
  ASSERT_TRUE(q.TakeForBackup(again).ok());
  EXPECT_EQ(Ids(again), (std::vector<std::pair<uint64_t, uint64_t>>{{1, 10}, {2, 30}, {3, 5}}));
  q.ClearInFlight();
  EXPECT_EQ(q.PendingCount(), 0u);
  BackupTableList none;
  EXPECT_TRUE(q.TakeForBackup(none).ok());
  EXPECT_TRUE(none.empty());
}

TEST(BackupTableQueueTest, TablesArrivingOutOfIDOrderGoToTheirPlace) {
  BackupTableQueue q;
  q.Add(Info(5, 10));
  q.Add(Info(9, 10));  // a newer table, listed first by a flush or a level
  q.Add(Info(5, 20));  // table 5 grew
  q.Add(Info(3, 10));
  q.Add(Info(9, 5));  // a smaller size of one listed: the larger stays
  EXPECT_EQ(q.PendingCount(), 3u);
  BackupTableList taken;
  ASSERT_TRUE(q.TakeForBackup(taken).ok());
  EXPECT_EQ(Ids(taken), (std::vector<std::pair<uint64_t, uint64_t>>{{3, 10}, {5, 20}, {9, 10}}));
  // A backup that fails puts its tables back among those staged meanwhile.
  q.Add(Info(5, 30));
  q.Add(Info(12, 1));
  q.Restore();
  ASSERT_TRUE(q.TakeForBackup(taken).ok());
  EXPECT_EQ(Ids(taken),
            (std::vector<std::pair<uint64_t, uint64_t>>{{3, 10}, {5, 30}, {9, 10}, {12, 1}}));
}

TEST(BackupMetadataTest, IsTheBufferAStandardBuilderMakes) {
  BackupTableList tables = {BackupTableInfo(7, 0, 12, 4096, nullptr),
                            BackupTableInfo(9, 13, 20, 100, nullptr)};
  const std::string buf = EncodeBackupMetadata("uuid-1", tables, "user");
  flatbuffers::Verifier v(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
  ASSERT_TRUE(fb::VerifyBackupMetadataBuffer(v));
  const fb::BackupMetadata* m = fb::GetBackupMetadata(buf.data());
  EXPECT_EQ(m->reserved(), 0);
  EXPECT_EQ(m->uuid()->str(), "uuid-1");
  EXPECT_EQ(m->userMetadata()->str(), "user");
  ASSERT_EQ(m->tables()->size(), 2u);
  EXPECT_EQ(m->tables()->Get(0)->tableID(), 7u);
  EXPECT_EQ(m->tables()->Get(0)->size(), 4096u);
  EXPECT_EQ(m->tables()->Get(0)->minSeqno(), 0u);
  EXPECT_EQ(m->tables()->Get(0)->maxSeqno(), 12u);
  EXPECT_EQ(m->tables()->Get(1)->minSeqno(), 13u);

  // An empty backup, byte for byte: the root offset, the root's vtable
  // (reserved absent; uuid, tables and userMetadata present), the root
  // table, then what was built first last: "u", [], "".
  const std::string empty = EncodeBackupMetadata("u", {}, "");
  const unsigned char want[] = {
      0x10, 0x00, 0x00, 0x00,                          // root table at 16
      0x0c, 0x00, 0x10, 0x00, 0x00, 0x00, 0x04, 0x00,  // vtable: 12 bytes, table 16, fields
      0x08, 0x00, 0x0c, 0x00,                          //   at -, 4, 8, 12
      0x0c, 0x00, 0x00, 0x00,                          // root: vtable 12 bytes back
      0x0c, 0x00, 0x00, 0x00,                          // uuid at 32
      0x10, 0x00, 0x00, 0x00,                          // tables at 40
      0x10, 0x00, 0x00, 0x00,                          // userMetadata at 44
      0x01, 0x00, 0x00, 0x00, 'u',  0x00, 0x00, 0x00,  // "u"
      0x00, 0x00, 0x00, 0x00,                          // []
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // ""
  };
  EXPECT_EQ(empty, std::string(reinterpret_cast<const char*>(want), sizeof(want)));
}

// A store with history on, its seq index flushed into tables one batch at a
// time, backed up into dir_/"backups".
class BackupTest : public KVStoreReadFixture {
 protected:
  BackupTest() {
    config_.FileSystem.link = [this](const std::string& from, const std::string& to) {
      if (failLinks_.load()) return Status(Status::IOError, "link refused");
      return DefaultFileSystem().link(from, to);
    };
    fs::create_directories(backups_);
  }
  void OpenWith(std::function<std::pair<Status, std::string>()> userMetadata) {
    KVStoreConfig::EngineServices services;
    services.kvstoreShutdownWg = &shutdownWg_;
    services.backupInterval = 2;
    services.getBackupMetadata = std::move(userMetadata);
    store_ =
        std::make_shared<KVStore>(KVStoreConfig(config_, kVBID, 1, std::move(services)), kVBID, 1);
    ASSERT_TRUE(store_->Open(wal_.get(), std::nullopt).ok());
  }
  void OpenStore() {
    OpenWith([] { return std::pair<Status, std::string>(Status(), "host-text"); });
  }
  // One batch with history on, flushed into the seq index's tables.
  void WriteAndFlush(int n, HistoryMode mode = HistoryMode::Enabled) {
    Batch b;
    b.Add(Op::Upsert, fmt::format("s{:04}", n), ++seqno_, std::string(64, 'v'));
    ASSERT_TRUE(store_->WriteDocs(wal_.get(), b.ops(), {}, {}, {}, mode).ok());
    ASSERT_TRUE(store_->Flush(wal_.get(), KVStore::FlushMode::Normal, BlockingMode::Blocking).ok());
    store_->UpdateSnapshot();
  }
  std::vector<std::string> Entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  const fb::BackupMetadata* Metadata(const std::string& n) {
    metadata_ = ReadAll(backups_ / n / "metadata");
    return fb::GetBackupMetadata(metadata_.data());
  }

  fs::path backups_ = fs::path(dir_ / "backups");
  std::atomic<bool> failLinks_{false};
  uint64_t seqno_ = 0;
  std::string metadata_;
};

TEST_F(BackupTest, BackupsAreHardLinksThatOutliveTheSourceTables) {
  OpenStore();
  WriteAndFlush(1);
  ASSERT_TRUE(store_->StartBackup(backups_.string()).ok());
  EXPECT_TRUE(store_->IsBackupEnabled());
  EXPECT_EQ(store_->StartBackup(backups_.string()).Message(), "Backup is already enabled");
  const std::vector<std::string> first = Entries(backups_ / "1");
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first.front(), "metadata");
  const fb::BackupMetadata* m = Metadata("1");
  EXPECT_EQ(m->userMetadata()->str(), "host-text");
  EXPECT_FALSE(m->uuid()->str().empty());
  ASSERT_EQ(m->tables()->size(), first.size() - 1);
  EXPECT_EQ(m->tables()->Get(0)->minSeqno(), 1u);
  EXPECT_EQ(m->tables()->Get(0)->maxSeqno(), 1u);

  // Later flushes stage their tables; the next backup takes only those.
  EXPECT_FALSE(store_->IsBackupDue(true));
  WriteAndFlush(2);
  WriteAndFlush(3);
  EXPECT_FALSE(store_->IsBackupDue(false));
  EXPECT_TRUE(store_->IsBackupDue(true));
  ASSERT_TRUE(store_->GenerateBackup().ok());
  const fb::BackupMetadata* second = Metadata("2");
  ASSERT_GE(second->tables()->size(), 1u);
  EXPECT_EQ(second->tables()->Get(second->tables()->size() - 1)->maxSeqno(), 3u);

  std::map<fs::path, std::string> linked;
  for (const char* n : {"1", "2"}) {
    for (const auto& e : fs::directory_iterator(backups_ / n)) {
      if (e.path().filename() == "metadata") continue;
      EXPECT_GE(fs::hard_link_count(e.path()), 2u) << e.path();
      linked[e.path()] = ReadAll(e.path());
    }
  }
  const KVStoreStats stats = store_->GetStats();
  EXPECT_EQ(stats.BackupStats.NBackups, 2u);
  EXPECT_EQ(stats.BackupStats.NFailedBackups, 0u);
  EXPECT_EQ(stats.BackupStats.NBackupHardlinks, linked.size());
  EXPECT_EQ(stats.BackupStats.NWriteIOs, 2u);

  // The store compacts its seq index away; the backups stay as they were.
  ASSERT_TRUE(store_->StopBackup().ok());
  EXPECT_FALSE(store_->IsBackupEnabled());
  store_->Shutdown(false, nullptr);
  store_.reset();
  {
    LSMTree seq(StoreConfig().GetSeqTreeConfig());
    ASSERT_TRUE(seq.Open().ok());
    ASSERT_TRUE(seq.CompactAll(nullptr).ok());
    ASSERT_TRUE(seq.FlushAndCheckpoint(5, TreeSnapshot::Type::Sync).ok());
    ASSERT_TRUE(seq.Close().ok());
  }
  const fs::path seqDir = fs::path(config_.Path) / "kvstore-5" / "rev-000000001" / "seqIndex";
  for (const auto& [path, bytes] : linked) {
    EXPECT_EQ(ReadAll(path), bytes) << path;
    EXPECT_FALSE(fs::exists(seqDir / path.filename())) << path.filename() << " still in the tree";
  }
}

TEST_F(BackupTest, TheFirstNumberFollowsTheLargestInTheDirectory) {
  OpenStore();
  for (const char* d : {"1", "2", "7"}) fs::create_directories(backups_ / d);
  std::ofstream(backups_ / "9") << "x";
  ASSERT_TRUE(store_->StartBackup(backups_.string()).ok());
  EXPECT_TRUE(fs::exists(backups_ / "8" / "metadata"));
  EXPECT_EQ(Metadata("8")->tables()->size(), 0u);
  ASSERT_TRUE(store_->StopBackup().ok());
  EXPECT_TRUE(fs::exists(backups_ / "9" / "metadata") || fs::is_regular_file(backups_ / "9"));

  // A directory named 12abc counts as 12.
  fs::create_directories(backups_ / "12abc");
  ASSERT_TRUE(store_->StartBackup(backups_.string()).ok());
  EXPECT_TRUE(fs::exists(backups_ / "13" / "metadata"));
}

TEST_F(BackupTest, EnablingFailsCleanly) {
  OpenStore();
  const Status missing = store_->StartBackup(std::string(dir_ / "nowhere"));
  EXPECT_EQ(missing.code(), Status::NotFound);
  EXPECT_EQ(missing.Message().rfind(
                std::string(dir_ / "nowhere") + " : Backup directory not found : Reason:", 0),
            0u)
      << missing.Message();
  fs::create_directories(backups_ / "abc");
  const Status bad = store_->StartBackup(backups_.string());
  EXPECT_EQ(bad.code(), Status::Corruption);
  EXPECT_EQ(bad.Message(), "Unable to decode backup directory versions : stoll");
  EXPECT_FALSE(store_->IsBackupEnabled());
  EXPECT_EQ(store_->GenerateBackup().Message(), "Backup not enabled");
  EXPECT_EQ(store_->StopBackup().Message(), "Backup not enabled");
  EXPECT_EQ(store_->GetStats().BackupStats.NBackups, 0u);

  KVStore closed(StoreConfig(), kVBID, 2);
  EXPECT_EQ(closed.StartBackup(backups_.string()).Message(),
            "KVStore::StartBackup - kvstore is not opened");
}

TEST_F(BackupTest, BackupsComeDueByCountAndByInterval) {
  std::atomic<int64_t> minutes{1000};
  config_.SpareCallback1 = [&minutes] {
    return std::chrono::system_clock::time_point(std::chrono::minutes(minutes.load()));
  };
  OpenStore();
  ASSERT_TRUE(store_->StartBackup(backups_.string()).ok());
  WriteAndFlush(1);
  EXPECT_FALSE(store_->IsBackupDue(false));
  minutes = 1002;  // the default interval of 2 minutes has passed
  EXPECT_TRUE(store_->IsBackupDue(false));
  minutes = 999;  // a clock behind the last backup
  EXPECT_FALSE(store_->IsBackupDue(false));
  EXPECT_TRUE(store_->IsBackupDue(true));
  store_->SetBackupInterval(0);
  ASSERT_TRUE(store_->GenerateBackup().ok());
  EXPECT_FALSE(store_->IsBackupDue(true));  // nothing pending
  WriteAndFlush(2);
  minutes = 998;
  EXPECT_FALSE(store_->IsBackupDue(false));
  minutes = 999;  // an interval of 0: due at once
  EXPECT_TRUE(store_->IsBackupDue(false));
  store_->Shutdown(false, nullptr);
  store_.reset();

  // One pending table reaches a threshold of 1 whatever the clock says.
  config_.SpareCount2 = 1;
  minutes = 1000;
  OpenStore();
  ASSERT_TRUE(store_->StartBackup(backups_.string()).ok());
  minutes = 900;
  WriteAndFlush(3);
  EXPECT_TRUE(store_->IsBackupDue(false));
}

TEST_F(BackupTest, AFailedBackupIsRetriedWithItsTablesUnderTheNextNumber) {
  OpenStore();
  ASSERT_TRUE(store_->StartBackup(backups_.string()).ok());
  WriteAndFlush(1);
  failLinks_ = true;
  EXPECT_EQ(store_->GenerateBackup().Message(), "link refused");
  EXPECT_TRUE(fs::exists(backups_ / "2"));
  EXPECT_FALSE(fs::exists(backups_ / "2" / "metadata"));
  failLinks_ = false;
  WriteAndFlush(2);
  ASSERT_TRUE(store_->GenerateBackup().ok());
  const fb::BackupMetadata* m = Metadata("3");
  ASSERT_GE(m->tables()->size(), 1u);
  EXPECT_EQ(m->tables()->Get(0)->minSeqno(), 1u);
  EXPECT_EQ(m->tables()->Get(m->tables()->size() - 1)->maxSeqno(), 2u);
  EXPECT_EQ(store_->GetStats().BackupStats.NFailedBackups, 1u);
}

TEST_F(BackupTest, AFailedFinalBackupIsReportedAndStillDisables) {
  std::atomic<bool> fail{false};
  OpenWith([&fail] {
    return fail.load() ? std::pair<Status, std::string>(Status(Status::IOError, "host down"), "")
                       : std::pair<Status, std::string>();
  });
  ASSERT_TRUE(store_->StartBackup(backups_.string()).ok());
  WriteAndFlush(1);
  fail = true;
  const Status s = store_->StopBackup();
  EXPECT_EQ(s.code(), Status::IOError);
  EXPECT_EQ(s.Message(), "host down");
  EXPECT_FALSE(store_->IsBackupEnabled());
  EXPECT_NE(log_.str().find("backups disabled with 1 tables not backed up"), std::string::npos)
      << log_.str();
}

TEST_F(BackupTest, BackupsRunWhileFlushesStageTablesAndEveryTableIsBackedUp) {
  OpenStore();
  WriteAndFlush(1);
  ASSERT_TRUE(store_->StartBackup(backups_.string()).ok());
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread backups([&] {
    while (!done.load()) {
      if (store_->IsBackupDue(true) && !store_->GenerateBackup().ok()) failures++;
      (void)store_->GetStats();
    }
  });
  for (int n = 2; n <= 40; ++n) WriteAndFlush(n);
  done = true;
  backups.join();
  ASSERT_TRUE(store_->StopBackup().ok());
  EXPECT_EQ(failures.load(), 0);

  // Every seqno lies in a table of some backup, and every backup is whole.
  std::set<uint64_t> covered;
  for (const auto& e : fs::directory_iterator(backups_)) {
    const std::string n = e.path().filename().string();
    ASSERT_TRUE(fs::exists(e.path() / "metadata")) << n;
    const fb::BackupMetadata* m = Metadata(n);
    for (const auto* t : *m->tables()) {
      for (uint64_t s = t->minSeqno(); s <= t->maxSeqno(); ++s) covered.insert(s);
    }
  }
  for (uint64_t s = 1; s <= 40; ++s) EXPECT_EQ(covered.count(s), 1u) << s;
}

TEST_F(BackupTest, InitialTablesOutOfIDOrderAreSorted) {
  OpenStore();
  // A change of history mode starts a new data-level table.
  WriteAndFlush(1, HistoryMode::Enabled);
  WriteAndFlush(2, HistoryMode::Disabled);
  WriteAndFlush(3, HistoryMode::Enabled);
  const std::shared_ptr<TreeSnapshot> seq = store_->GetSnapshot()->seqSnapshot->treeSnapshot;
  std::vector<std::shared_ptr<Table>> tables;
  for (int level = 0; level < seq->NumLevels(); ++level) {
    for (const auto& t : seq->GetLevelTables(level)) tables.push_back(t);
  }
  ASSERT_GE(tables.size(), 2u);
  std::reverse(tables.begin(), tables.end());
  BackupManager manager(2, nullptr);
  ASSERT_TRUE(manager
                  .Enable(
                      "u", backups_.string(), DefaultFileSystem(),
                      [](const Slice& k) { return DecodeSeqnoKey(k); }, nullptr, 20, nullptr,
                      tables)
                  .ok());
  const fb::BackupMetadata* m = Metadata("1");
  ASSERT_EQ(m->tables()->size(), tables.size());
  for (size_t i = 1; i < m->tables()->size(); ++i) {
    EXPECT_LT(m->tables()->Get(i - 1)->tableID(), m->tables()->Get(i)->tableID());
  }
}

// The tables of every level of the store's seq index, in ascending ID order.
std::vector<std::shared_ptr<Table>> SeqTablesByID(KVStore& store) {
  const std::shared_ptr<TreeSnapshot> seq = store.GetSnapshot()->seqSnapshot->treeSnapshot;
  std::vector<std::shared_ptr<Table>> tables;
  for (int level = 0; level < seq->NumLevels(); ++level) {
    for (const auto& t : seq->GetLevelTables(level)) tables.push_back(t);
  }
  std::sort(tables.begin(), tables.end(),
            [](const auto& a, const auto& b) { return a->GetID() < b->GetID(); });
  return tables;
}

TEST_F(BackupTest, ATableStagedWhileEnablingKeepsTheFirstBackupInIDOrder) {
  OpenStore();
  WriteAndFlush(1, HistoryMode::Enabled);
  WriteAndFlush(2, HistoryMode::Disabled);
  WriteAndFlush(3, HistoryMode::Enabled);
  std::vector<std::shared_ptr<Table>> initial = SeqTablesByID(*store_);
  ASSERT_GE(initial.size(), 2u);
  const std::shared_ptr<Table> flushed = initial.back();
  initial.pop_back();
  // A flush that lands between installing the backup state and staging
  // the initial tables: it stages a table newer than all of them.
  BackupManager manager(2, nullptr);
  bool staged = false;
  auto seqnoFromKey = [&](const Slice& k) {
    if (!staged) {
      staged = true;
      manager.AddTable(flushed);
    }
    return DecodeSeqnoKey(k);
  };
  ASSERT_TRUE(manager
                  .Enable("u", backups_.string(), DefaultFileSystem(), seqnoFromKey, nullptr, 20,
                          nullptr, initial)
                  .ok());
  const fb::BackupMetadata* m = Metadata("1");
  ASSERT_EQ(m->tables()->size(), initial.size() + 1);
  for (size_t i = 0; i < initial.size(); ++i) {
    EXPECT_EQ(m->tables()->Get(i)->tableID(), initial[i]->GetID());
  }
  EXPECT_EQ(m->tables()->Get(initial.size())->tableID(), flushed->GetID());
}

TEST_F(BackupTest, ATableFlushedWhileTheInitialTablesAreReadIsBackedUpOnce) {
  OpenStore();
  WriteAndFlush(1, HistoryMode::Enabled);
  WriteAndFlush(2, HistoryMode::Disabled);
  WriteAndFlush(3, HistoryMode::Enabled);
  const std::vector<std::shared_ptr<Table>> all = SeqTablesByID(*store_);
  ASSERT_GE(all.size(), 2u);
  std::vector<std::shared_ptr<Table>> before(all.begin(), all.end() - 1);
  // The initial tables are read once flushes already stage theirs: a flush
  // that lands then is staged whether or not the level already lists it.
  for (const bool listed : {false, true}) {
    SCOPED_TRACE(listed ? "flushed table also listed" : "flushed table staged only");
    fs::remove_all(backups_);
    fs::create_directories(backups_);
    BackupManager manager(2, nullptr);
    auto tables = [&] {
      manager.AddTable(all.back());
      return listed ? all : before;
    };
    ASSERT_TRUE(manager
                    .Enable(
                        "u", backups_.string(), DefaultFileSystem(),
                        [](const Slice& k) { return DecodeSeqnoKey(k); }, nullptr, 20, nullptr,
                        BackupManager::TablesFn(tables))
                    .ok());
    const fb::BackupMetadata* m = Metadata("1");
    ASSERT_EQ(m->tables()->size(), all.size());
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(m->tables()->Get(i)->tableID(), all[i]->GetID());
    }
  }
}

TEST_F(BackupTest, AnEnableThatThrowsLeavesBackupsDisabled) {
  BackupManager manager(2, nullptr);
  bool fail = true;
  auto userMetadata = [&fail] {
    if (fail) throw std::runtime_error("host callback failed");
    return std::pair<Status, std::string>();
  };
  auto enable = [&] {
    return manager.Enable(
        "u", backups_.string(), DefaultFileSystem(),
        [](const Slice& k) { return DecodeSeqnoKey(k); }, nullptr, 20, userMetadata,
        std::vector<std::shared_ptr<Table>>());
  };
  EXPECT_THROW(enable(), std::runtime_error);
  EXPECT_FALSE(manager.IsEnabled());
  EXPECT_EQ(manager.GenerateBackup().Message(), "Backup not enabled");
  EXPECT_EQ(manager.Disable().Message(), "Backup not enabled");
  fail = false;
  ASSERT_TRUE(enable().ok());
  EXPECT_TRUE(manager.IsEnabled());
  EXPECT_TRUE(fs::exists(backups_ / "2" / "metadata"));
  EXPECT_TRUE(manager.Disable().ok());
}

TEST_F(BackupTest, BackupsStartAndStopWhileFlushesRun) {
  OpenStore();
  WriteAndFlush(1);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int n = 2; !done.load(); ++n) WriteAndFlush(n);
  });
  for (int round = 0; round < 30; ++round) {
    const Status started = store_->StartBackup(backups_.string());
    EXPECT_TRUE(started.ok()) << round << ": " << started.String();
    const Status stopped = store_->StopBackup();
    EXPECT_TRUE(stopped.ok()) << round << ": " << stopped.String();
    if (!started.ok() || !stopped.ok()) break;
  }
  done = true;
  writer.join();
}

}  // namespace
}  // namespace larch
