// The KV store's fusion operations. They pass on the answers of the store's
// fusion file system, which in this library is inert: whatever would act
// answers Invalid "FusionFileSystem is unsupported", queries answer neutral
// values, and no fusion task ever finds work.

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/dir_util.h"
#include "kvstore/fusion.h"
#include "kvstore/kvstore.h"
#include "platform/precondition.h"
#include "util/fusion_stubs.h"
#include "util/scope_utils.h"
#include "util/utils.h"

namespace larch {
std::string FusionKVStorePath(const std::string& prefix, uint16_t vbid) {
  return prefix.empty() ? std::string() : fmt::format("{}/kvstore-{}", prefix, vbid);
}

std::string FusionLogStorePath(const std::string& uri, const std::string& path) {
  return uri.empty() ? std::string() : fmt::format("{}/{}", uri, path);
}

std::string FusionMetadataPath(const std::string& uri, const std::string& path) {
  return uri.empty() ? std::string() : fmt::format("{}/{}", uri, path);
}

KVStoreFusionOptions KVStore::makeFusionOptions() const {
  KVStoreFusionOptions o;
  o.FusionPath = FusionKVStorePath(config.config->FusionNamespace, vbid);
  o.StorePath = config.kvstorePath;
  o.LogStorePath = FusionLogStorePath(
      config.getFusionLogStoreURI ? config.getFusionLogStoreURI() : std::string(), o.FusionPath);
  o.MetadataPath = FusionMetadataPath(
      config.getFusionMetadataStoreURI ? config.getFusionMetadataStoreURI() : std::string(),
      o.FusionPath);
  const int64_t interval =
      config.getFusionLogCheckpointInterval ? config.getFusionLogCheckpointInterval() : 0;
  o.LogCheckpointInterval = static_cast<uint64_t>(std::max<int64_t>(0, interval));
  o.Log = config.MakeLogger();
  o.GetAuthToken = config.getFusionMetadataStoreAuthToken;
  return o;
}

Status KVStore::StartFusionUploader(uint64_t term) {
  const uint64_t previous = GetFusionUploaderTerm();
  const Status s = FusionStubs::StartUploader(fusionFS, term);
  if (s.ok() && term != previous) {
    lastFusionCheckpointTime.store(SteadyNowNanos());
    (void)tryCreateFusionCheckpoint();
  }
  return s;
}

void KVStore::StopFusionUploader() { FusionStubs::StopUploader(fusionFS); }

bool KVStore::IsFusionUploader() const { return FusionStubs::IsUploader(fusionFS); }

uint64_t KVStore::GetFusionUploaderTerm() const { return FusionStubs::GetUploaderTerm(fusionFS); }

void KVStore::SetFusionLogCheckpointInterval(uint64_t seconds) {
  FusionStubs::SetLogCheckpointInterval(fusionFS, seconds);
}

void KVStore::SetFusionLogStorePath(const std::string& path) {
  FusionStubs::SetLogStoreURI(fusionFS, path);
}

void KVStore::SetFusionMetadataStorePath(const std::string& path) {
  FusionStubs::SetMetadataStoreURI(fusionFS, path);
}

void KVStore::SetFusionLogStoreFragmentationThreshold(double threshold) {
  FusionStubs::SetLogStoreFragmentationThreshold(fusionFS, threshold);
}

std::pair<nlohmann::json, Status> KVStore::GetFusionSyncInfo() const {
  return FusionStubs::GetSyncInfo(fusionFS);
}

std::vector<std::string> KVStore::GetActiveFusionGuestVolumes() const {
  return FusionStubs::GetActiveGuestVolumes(fusionFS);
}

FusionFSStats KVStore::GetFusionFSStats() const {
  return FusionStubs::GetFileSystemStats<FusionFSStats>(fusionFS);
}

std::pair<bool, Status> KVStore::isFusionHydrationNeeded() const {
  return FusionStubs::IsHydrationNeeded(fusionFS);
}

Status KVStore::openFusionForKVStore() {
  if (config.config->ReadOnly) return Status();
  return FusionStubs::OpenForKVStore(fusionFS);
}

Status KVStore::openFusionForMount(const std::vector<std::string>& mountPaths) {
  if (config.config->ReadOnly) return Status();
  (void)mountPaths;  // the inert file system opens nothing
  return FusionStubs::OpenForMount(fusionFS);
}

Status KVStore::mountFusion() {
  FileSystem fs = config.fileSystem;
  Status s = FusionStubs::MountKVStore(fusionFS, fs);
  if (!s.ok()) return s;
  HD_EXPECTS(!fs.IsUninitialized());
  config.fileSystem = fs;
  return Status();
}

Status KVStore::openFusionIfHydrating() {
  auto [needed, s] = isFusionHydrationNeeded();
  if (!s.ok() || !needed) return s;
  s = mountFusion();
  if (s.ok()) s = openFusionForKVStore();
  return s;
}

bool KVStore::isFusionCheckpointDue() const {
  const int64_t intervalSeconds = config.getFusionUploadInterval
                                      ? config.getFusionUploadInterval()
                                      : config.config->FusionUploadInterval;
  const int64_t elapsedMs = (SteadyNowNanos() - lastFusionCheckpointTime.load()) / 1000000;
  return elapsedMs >= intervalSeconds * 1000;
}

Status KVStore::createFusionCheckpoint(bool wait) {
  if (!IsFusionUploader()) return Status(Status::Invalid, "KVStore is not a fusion uploader");
  if (!wait) {
    if (!tryBeginFusionCheckpoint()) {
      logger->Log(kLogInfo,
                  "KVStore::createFusionCheckpoint.. attempt skipped (already in progress)");
      return Status();
    }
  } else {
    beginFusionCheckpoint();
  }
  logger->Log(kLogInfo, "KVStore::createFusionCheckpoint..triggered");
  std::vector<CheckpointEntry> queue;
  const Status s = getCheckpointQueue(queue);
  if (!s.ok() || queue.empty()) {
    endFusionCheckpoint();
    if (!s.ok()) logger->Log(kLogWarn, "KVStore::createFusionCheckpoint failed {}", s.Message());
    return s;
  }
  // The entry's checkpoints keep their tree snapshots, and so their files,
  // alive until the upload is done.
  CheckpointEntry entry = queue.back();
  if (wait) return uploadFusionCheckpoint(entry);
  if (config.GetThreadPool() != nullptr &&
      config.ScheduleFusionSyncTask([this, entry] { (void)uploadFusionCheckpoint(entry); },
                                    [this] { endFusionCheckpoint(); }, &fusionUploaderWg)) {
    return Status();
  }
  endFusionCheckpoint();
  return Status(Status::Invalid, "Unable to schedule fusion sync task");
}

Status KVStore::uploadFusionCheckpoint(const CheckpointEntry& entry) {
  const int64_t start = SteadyNowNanos();
  defer gate([this] { endFusionCheckpoint(); });
  const std::shared_ptr<Snapshot> key = entry.key.GetSnapshot();
  const std::shared_ptr<Snapshot> seq = entry.seq.GetSnapshot();
  const std::shared_ptr<Snapshot> local = entry.local.GetSnapshot();
  Status s;
  if (key == nullptr || seq == nullptr || local == nullptr) {
    s = Status(Status::Invalid, "Checkpoint without a snapshot: " + entry.key.ToString());
  } else {
    s = FusionStubs::CreateCheckpoint(fusionFS, getFilesForFusionSync(*key, *seq, *local));
  }
  const int64_t end = SteadyNowNanos();
  if (s.ok()) lastFusionCheckpointTime.store(end);
  logger->Log(kLogInfo, "KVStore::createFusionCheckpoint completed in {:.2f} seconds {}",
              static_cast<double>(end - start) / 1e9, s.Message());
  return s;
}

Status KVStore::tryCreateFusionCheckpoint() {
  std::unique_lock<std::mutex> lock(checkpointMutex, std::try_to_lock);
  if (!lock.owns_lock()) return Status();
  return createFusionCheckpoint(false);
}

std::pair<uint64_t, Status> KVStore::GetFusionPendingSyncBytes() const {
  const std::shared_ptr<KVStoreSnapshot> disk = GetLatestDiskSnapshot();
  if (disk == nullptr || disk->keySnapshot == nullptr || disk->seqSnapshot == nullptr ||
      disk->localSnapshot == nullptr) {
    return {0, Status()};
  }
  return FusionStubs::GetPendingSyncBytes(
      fusionFS,
      getFilesForFusionSync(*disk->keySnapshot, *disk->seqSnapshot, *disk->localSnapshot));
}

void KVStore::scheduleFusionHydrationTask(bool retry) {
  if (!retry) {
    logger->Log(kLogInfo, "Scheduling fusion hydration task for KVStore: {}", name);
    bool expected = false;
    if (!fusionHydrationActive.compare_exchange_strong(expected, true)) {
      logger->Log(kLogWarn,
                  "Failed scheduling fusion hydration task (already active) for KVStore: {}", name);
      return;
    }
  }
  const bool queued = config.GetThreadPool() != nullptr &&
                      config.ScheduleFusionHydrationTask(
                          [this] { fusionHydrationStep(); },
                          [this] { fusionHydrationActive.store(false); }, &fusionMigratorWg);
  if (!queued) fusionHydrationActive.store(false);
}

void KVStore::fusionHydrationStep() {
  const auto [needed, s] = isFusionHydrationNeeded();
  HD_EXPECTS(s.ok());
  if (needed) {
    FusionStubs::NoOp(fusionFS);
    scheduleFusionHydrationTask(true);
    return;
  }
  logger->Log(kLogInfo, "Completed fusion hydration task for KVStore: {}", name);
  fusionHydrationActive.store(false);
}

std::vector<FusionSyncFile> KVStore::getFilesForFusionSync(const Snapshot& key, const Snapshot& seq,
                                                           const Snapshot& local) const {
  std::vector<FusionSyncFile> files;
  const std::pair<const Snapshot*, const LSMTree*> trees[] = {
      {&key, keyTree.get()}, {&seq, seqTree.get()}, {&local, localTree.get()}};
  const Larch::StoreType types[] = {Larch::StoreType::KeyIndex, Larch::StoreType::SeqIndex,
                                    Larch::StoreType::LocalIndex};
  for (int i = 0; i < 3; ++i) {
    const std::string dir = StoreTypeDirName(types[i]);
    LSMTree::GetSnapshotFiles(*trees[i].first,
                              [&](const std::string& file, uint64_t size, const std::string&) {
                                files.push_back({PathJoin({dir, file}), size});
                              });
    files.push_back({PathJoin({dir, "config.json"}), trees[i].second->GetConfigFileSize()});
  }
  return files;
}

}  // namespace larch
