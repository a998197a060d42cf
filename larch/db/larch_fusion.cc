// Fusion settings and operations. The remote side is not part of this
// library: its requests answer Invalid "FusionFileSystem is unsupported".

#include <nlohmann/json.hpp>

#include "db/config_json.h"
#include "db/larch_impl.h"
#include "kvstore/fusion.h"
#include "util/fusion_stubs.h"

namespace larch {

void Larch::Impl::SetFusionUploadInterval(int64_t seconds) {
  const int64_t old = fusionUploadInterval.exchange(seconds);
  logger->Log(kLogInfo, "Setting FusionUploadInterval from {} to {} seconds", old, seconds);
}

void Larch::Impl::SetFusionLogCheckpointInterval(int64_t seconds) {
  const int64_t old = fusionLogCheckpointInterval.exchange(seconds);
  logger->Log(kLogInfo, "Setting FusionLogCheckpointInterval from {} to {} seconds", old, seconds);
  for (const auto& store : kvstoreSet->GetKVStoreList()) {
    store->SetFusionLogCheckpointInterval(static_cast<uint64_t>(seconds));
  }
}

void Larch::Impl::SetFusionLogStoreFragmentationThreshold(double threshold) {
  const double old = fusionLogStoreFragmentationThreshold.exchange(threshold);
  logger->Log(kLogInfo, "Setting FusionLogStoreFragmentationThreshold from {} to {}", old,
              threshold);
  for (const auto& store : kvstoreSet->GetKVStoreList()) {
    store->SetFusionLogStoreFragmentationThreshold(threshold);
  }
}

Status Larch::Impl::SetFusionLogStoreURI(const std::string& uri) {
  const std::string current = fusionLogStoreURI.Get();
  if (!current.empty() && current != uri) {
    return Status(Status::Invalid, "FusionLogStoreURI already set");
  }
  // Open checks them too, but the log store can be set before Open.
  if (Status s = CheckThreadCounts(config); !s.ok()) return s;
  fusionLogStoreURI.Set(uri);
  Larch::SetNumThreads(ThreadType::FusionUploader, config.NumFusionUploaders);
  Larch::SetNumThreads(ThreadType::FusionMigrator, config.NumFusionMigrators);
  for (const auto& store : kvstoreSet->GetKVStoreList()) {
    store->SetFusionLogStorePath(
        FusionLogStorePath(uri, FusionKVStorePath(config.FusionNamespace, store->GetVBID())));
  }
  return Status();
}

Status Larch::Impl::SetFusionMetadataStoreURI(const std::string& uri) {
  const std::string current = fusionMetadataStoreURI.Get();
  if (!current.empty() && current != uri) {
    return Status(Status::Invalid, "FusionMetadataStoreURI already set");
  }
  fusionMetadataStoreURI.Set(uri);
  for (const auto& store : kvstoreSet->GetKVStoreList()) {
    store->SetFusionMetadataStorePath(
        FusionMetadataPath(uri, FusionKVStorePath(config.FusionNamespace, store->GetVBID())));
  }
  return Status();
}

bool Larch::Impl::isFusionConfigured() const {
  return !config.FusionNamespace.empty() && !GetFusionMetadataStoreURI().empty() &&
         !GetFusionLogStoreURI().empty();
}

std::pair<nlohmann::json, Status> Larch::Impl::GetFusionStorageSnapshot(
    const std::string& fusionNamespace, uint16_t vbid, const std::string& snapshotId,
    FusionTimePoint validTill) {
  const std::string storePath = FusionKVStorePath(fusionNamespace, vbid);
  const std::string logStorePath = fusionLogStoreURI.With(
      [&](const std::string& uri) { return FusionLogStorePath(uri, storePath); });
  const std::string metadataPath = fusionMetadataStoreURI.With(
      [&](const std::string& uri) { return FusionMetadataPath(uri, storePath); });
  // The token stays locked for the whole remote request.
  return fusionAuthToken.With([&](const std::string& token) {
    return FusionStubs::GetStorageSnapshot(
        logStorePath, metadataPath, storePath, snapshotId,
        static_cast<uint64_t>(validTill.time_since_epoch().count()), token);
  });
}

Status Larch::Impl::ReleaseFusionStorageSnapshot(const std::string& fusionNamespace, uint16_t vbid,
                                                 const std::string& snapshotId) {
  const std::string storePath = FusionKVStorePath(fusionNamespace, vbid);
  const std::string metadataPath = fusionMetadataStoreURI.With(
      [&](const std::string& uri) { return FusionMetadataPath(uri, storePath); });
  return fusionAuthToken.With([&](const std::string& token) {
    return FusionStubs::ReleaseStorageSnapshot(metadataPath, snapshotId, token);
  });
}

int64_t Larch::GetFusionUploadInterval() const { return impl->GetFusionUploadInterval(); }

void Larch::SetFusionUploadInterval(int64_t seconds) { impl->SetFusionUploadInterval(seconds); }

int64_t Larch::GetFusionLogCheckpointInterval() const {
  return impl->GetFusionLogCheckpointInterval();
}

void Larch::SetFusionLogCheckpointInterval(int64_t seconds) {
  impl->SetFusionLogCheckpointInterval(seconds);
}

double Larch::GetFusionLogStoreFragmentationThreshold() const {
  return impl->GetFusionLogStoreFragmentationThreshold();
}

void Larch::SetFusionLogStoreFragmentationThreshold(double threshold) {
  impl->SetFusionLogStoreFragmentationThreshold(threshold);
}

std::string Larch::GetFusionLogStoreURI() const { return impl->GetFusionLogStoreURI(); }

Status Larch::SetFusionLogStoreURI(const std::string& uri) {
  return impl->SetFusionLogStoreURI(uri);
}

std::string Larch::GetFusionMetadataStoreURI() const { return impl->GetFusionMetadataStoreURI(); }

Status Larch::SetFusionMetadataStoreURI(const std::string& uri) {
  return impl->SetFusionMetadataStoreURI(uri);
}

std::string Larch::GetFusionMetadataStoreAuthToken() const {
  return impl->GetFusionMetadataStoreAuthToken();
}

void Larch::SetFusionMetadataStoreAuthToken(const std::string& token) {
  impl->SetFusionMetadataStoreAuthToken(token);
}

std::pair<nlohmann::json, Status> Larch::GetFusionStorageSnapshot(
    const std::string& fusionNamespace, uint16_t vbid, const std::string& snapshotId,
    FusionTimePoint validTill) {
  return impl->GetFusionStorageSnapshot(fusionNamespace, vbid, snapshotId, validTill);
}

Status Larch::ReleaseFusionStorageSnapshot(const std::string& fusionNamespace, uint16_t vbid,
                                           const std::string& snapshotId) {
  return impl->ReleaseFusionStorageSnapshot(fusionNamespace, vbid, snapshotId);
}

std::pair<nlohmann::json, Status> Larch::GetFusionNamespaces(const std::string& metadataStoreURI,
                                                             const std::string& authToken,
                                                             const std::string&, uint64_t limit) {
  return FusionStubs::GetNamespaces(metadataStoreURI, authToken, limit);
}

Status Larch::DeleteFusionNamespace(const std::string& logStoreURI,
                                    const std::string& metadataStoreURI, const std::string&,
                                    const std::string&) {
  return FusionStubs::DeleteNamespace(logStoreURI, metadataStoreURI);
}

void Larch::SetFusionMigrationRateLimit(uint64_t bytesPerSecond) {
  FusionStubs::SetMigrationRateLimit(bytesPerSecond);
}

uint64_t Larch::GetFusionMigrationRateLimit() const { return larch::GetFusionMigrationRateLimit(); }

void Larch::SetFusionSyncRateLimit(uint64_t bytesPerSecond) {
  FusionStubs::SetSyncRateLimit(bytesPerSecond);
}

uint64_t Larch::GetFusionSyncRateLimit() const { return larch::GetFusionSyncRateLimit(); }

void Larch::SetFusionMinUploadThreshold(uint64_t bytes, double ratio) {
  FusionStubs::SetMinUploadThreshold(bytes, ratio);
}

namespace {

// Looks the store up and asks it; the lookup's status with `none` when the
// store is missing.
template <typename T, typename F>
std::pair<T, Status> AskStore(Larch::Impl& impl, uint16_t vbid, T none, F&& ask) {
  auto [s, store] = impl.GetKVStore(vbid);
  if (store == nullptr) return {std::move(none), s};
  return ask(*store);
}

}  // namespace

Status Larch::StartFusionUploader(uint16_t vbid, uint64_t term) {
  const Impl::CallPass pass = impl->Admit("StartFusionUploader", true);
  if (!pass.ok()) return pass.status();
  return AskStore(*impl, vbid, 0,
                  [term](KVStore& store) {
                    return std::pair<int, Status>(0, store.StartFusionUploader(term));
                  })
      .second;
}

Status Larch::StopFusionUploader(uint16_t vbid) {
  const Impl::CallPass pass = impl->Admit("StopFusionUploader", true);
  if (!pass.ok()) return pass.status();
  return AskStore(*impl, vbid, 0,
                  [](KVStore& store) {
                    store.StopFusionUploader();
                    return std::pair<int, Status>(0, Status());
                  })
      .second;
}

std::pair<bool, Status> Larch::IsFusionUploader(uint16_t vbid) {
  return AskStore(*impl, vbid, false, [](KVStore& store) {
    return std::pair<bool, Status>(store.IsFusionUploader(), Status());
  });
}

std::pair<uint64_t, Status> Larch::GetFusionUploaderTerm(uint16_t vbid) {
  return AskStore(*impl, vbid, uint64_t{0}, [](KVStore& store) {
    return std::pair<uint64_t, Status>(store.GetFusionUploaderTerm(), Status());
  });
}

std::pair<uint64_t, Status> Larch::GetFusionPendingSyncBytes(uint16_t vbid) {
  return AskStore(*impl, vbid, uint64_t{0},
                  [](KVStore& store) { return store.GetFusionPendingSyncBytes(); });
}

std::pair<std::vector<std::string>, Status> Larch::GetActiveFusionGuestVolumes(uint16_t vbid) {
  return AskStore(*impl, vbid, std::vector<std::string>(), [](KVStore& store) {
    return std::pair<std::vector<std::string>, Status>(store.GetActiveFusionGuestVolumes(),
                                                       Status());
  });
}

std::pair<nlohmann::json, Status> Larch::GetFusionSyncInfo(uint16_t vbid) {
  return AskStore(*impl, vbid, nlohmann::json(),
                  [](KVStore& store) { return store.GetFusionSyncInfo(); });
}

}  // namespace larch
