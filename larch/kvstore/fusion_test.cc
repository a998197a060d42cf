#include "kvstore/fusion.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kvstore/kvstore_test_util.h"

namespace larch {
namespace {

using Op = Larch::WriteOperation;

TEST(FusionPathsTest, JoinOnlyWhatIsConfigured) {
  EXPECT_EQ(FusionKVStorePath("ns", 12), "ns/kvstore-12");
  EXPECT_EQ(FusionKVStorePath("", 12), "");
  EXPECT_EQ(FusionLogStorePath("s3://log", "ns/kvstore-12"), "s3://log/ns/kvstore-12");
  EXPECT_EQ(FusionLogStorePath("", "ns/kvstore-12"), "");
  EXPECT_EQ(FusionMetadataPath("meta://m", "p"), "meta://m/p");
  EXPECT_EQ(FusionMetadataPath("", "p"), "");
}

class FusionTest : public KVStoreReadFixture {};

TEST_F(FusionTest, EveryEntryPointFailsCleanlyOrAnswersNeutrally) {
  Open();
  const std::string unsupported = "FusionFileSystem is unsupported";
  const Status start = store_->StartFusionUploader(7);
  EXPECT_EQ(start.code(), Status::Invalid);
  EXPECT_EQ(start.Message(), unsupported);
  EXPECT_FALSE(store_->IsFusionUploader());
  EXPECT_EQ(store_->GetFusionUploaderTerm(), 0u);
  store_->StopFusionUploader();
  store_->SetFusionLogCheckpointInterval(5);
  store_->SetFusionLogStoreFragmentationThreshold(0.7);

  const size_t logBefore = log_.str().size();
  for (bool wait : {true, false}) {
    const Status s = store_->createFusionCheckpoint(wait);
    EXPECT_EQ(s.code(), Status::Invalid);
    EXPECT_EQ(s.Message(), "KVStore is not a fusion uploader");
  }
  EXPECT_EQ(store_->tryCreateFusionCheckpoint().code(), Status::Invalid);
  EXPECT_EQ(log_.str().size(), logBefore);

  const auto [info, is] = store_->GetFusionSyncInfo();
  EXPECT_TRUE(is.ok());
  EXPECT_TRUE(info.is_null());
  EXPECT_TRUE(store_->GetActiveFusionGuestVolumes().empty());
  const auto [needed, hs] = store_->isFusionHydrationNeeded();
  EXPECT_TRUE(hs.ok());
  EXPECT_FALSE(needed);
  // No disk snapshot yet, then one: the inert file system has nothing to send.
  ASSERT_EQ(store_->GetLatestDiskSnapshot(), nullptr);
  for (int flushed = 0; flushed < 2; ++flushed) {
    const auto [bytes, ps] = store_->GetFusionPendingSyncBytes();
    EXPECT_TRUE(ps.ok());
    EXPECT_EQ(bytes, 0u);
    ASSERT_TRUE(
        store_->Flush(wal_.get(), KVStore::FlushMode::Persistent, BlockingMode::Blocking).ok());
    ASSERT_NE(store_->GetLatestDiskSnapshot(), nullptr);
  }
  const FusionFSStats stats = store_->GetFusionFSStats();
  EXPECT_EQ(stats.NumSyncs, 0u);
  EXPECT_EQ(stats.TotalFileSize, 0u);

  for (const Status& s : {store_->openFusionForKVStore(), store_->openFusionForMount({"/x"})}) {
    EXPECT_EQ(s.code(), Status::Invalid);
    EXPECT_NE(s.Message().find(unsupported), std::string::npos) << s.Message();
  }

  // Without a thread pool nothing is queued and the flag is not left set.
  store_->scheduleFusionHydrationTask(false);
  EXPECT_FALSE(store_->IsFusionHydrationActive());
  EXPECT_NE(log_.str().find("Scheduling fusion hydration task for KVStore: kvstore-5/rev-1"),
            std::string::npos)
      << log_.str();
}

TEST_F(FusionTest, AReadOnlyEngineNeverOpensFusion) {
  Open();
  store_->Shutdown(false, nullptr);
  store_.reset();
  config_.ReadOnly = true;
  Open();
  EXPECT_TRUE(store_->openFusionForKVStore().ok());
  EXPECT_TRUE(store_->openFusionForMount({"/x"}).ok());
}

TEST_F(FusionTest, AFusionMountFailsBeforeMakingAnything) {
  KVStore store(StoreConfig(), kVBID, 1);
  Larch::KVStoreMountConfig m;
  m.Source = Larch::KVStoreMountConfig::SourceType::Fusion;
  m.MountPaths = {dir_ / "source"};
  const Status s = store.Mount(m);
  EXPECT_EQ(s.code(), Status::Invalid);
  EXPECT_EQ(s.Message(), "FusionFileSystem is unsupported");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(config_.Path) / "kvstore-5"));
  EXPECT_EQ(store.GetState(), KVStore::State::Initializing);
}

TEST_F(FusionTest, TheCheckpointIsDueByTheUploadInterval) {
  config_.FusionUploadInterval = 0;
  Open();
  EXPECT_TRUE(store_->isFusionCheckpointDue());
  store_->Shutdown(false, nullptr);
  store_.reset();
  config_.FusionUploadInterval = 600;
  Open();
  EXPECT_FALSE(store_->isFusionCheckpointDue());
}

TEST_F(FusionTest, TheSyncListCoversEachTreesFilesThenItsConfig) {
  Batch tables;
  tables.Add(Op::Upsert, "a", 1, "va").Add(Op::Upsert, "sb", 2, "vb");
  WriteTables(tables, 2);
  Open();
  const std::shared_ptr<KVStoreSnapshot> snap = store_->GetSnapshot();
  const std::vector<FusionSyncFile> files =
      store_->getFilesForFusionSync(*snap->keySnapshot, *snap->seqSnapshot, *snap->localSnapshot);
  std::vector<std::string> dirs;
  for (const FusionSyncFile& f : files) {
    const std::string dir = f.path.substr(0, f.path.find('/'));
    if (dirs.empty() || dirs.back() != dir) dirs.push_back(dir);
    const std::filesystem::path onDisk =
        std::filesystem::path(config_.Path) / "kvstore-5" / "rev-000000001" / f.path;
    ASSERT_TRUE(std::filesystem::exists(onDisk)) << f.path;
    if (f.path.ends_with(".data") || f.path.ends_with("config.json")) {
      EXPECT_EQ(f.size, std::filesystem::file_size(onDisk)) << f.path;
    }
  }
  EXPECT_EQ(dirs, (std::vector<std::string>{"keyIndex", "seqIndex", "localIndex"}));
  EXPECT_EQ(files[0].path, "keyIndex/state.1") << files[0].path;
  for (size_t i : {size_t{0}, size_t{1}, size_t{2}}) {
    const std::string config = dirs[i] + "/config.json";
    EXPECT_EQ(std::count_if(files.begin(), files.end(),
                            [&](const FusionSyncFile& f) { return f.path == config; }),
              1);
  }
  EXPECT_EQ(files.back().path, "localIndex/config.json");
}

}  // namespace
}  // namespace larch
