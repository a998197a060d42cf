#include "util/fusion_stubs.h"

#include <gtest/gtest.h>

#include <functional>

#include "util/default_file_system.h"

namespace larch {
namespace {

// Stand-ins for the KV store's fusion component and statistics record.
struct Component {
  std::function<void()> a, b, c, d, e;
  std::string uri, metadataUri, volume, term;
  uint64_t pending = 0;
};
struct Stats {
  uint64_t reads = 0;
  uint64_t syncs = 0;
};

TEST(FusionStubsTest, EveryOperationAnswersItsFixedResult) {
  const std::string unsupported = "FusionFileSystem is unsupported";
  FusionStubs::SetMigrationRateLimit(100);
  FusionStubs::SetSyncRateLimit(100);
  FusionStubs::SetMinUploadThreshold(1, 0.5);
  EXPECT_EQ(GetFusionMigrationRateLimit(), 0u);
  EXPECT_EQ(GetFusionSyncRateLimit(), 0u);

  auto [ns, nss] = FusionStubs::GetNamespaces("a", "b", 1);
  EXPECT_TRUE(ns.is_null());
  EXPECT_EQ(nss.code(), Status::Invalid);
  EXPECT_EQ(nss.Message(), unsupported);
  EXPECT_EQ(FusionStubs::DeleteNamespace("a", "b").Message(), unsupported);
  auto [snap, ss] = FusionStubs::GetStorageSnapshot("log", "meta", "store", "s", 0, "token");
  EXPECT_TRUE(snap.is_null());
  EXPECT_EQ(ss.code(), Status::Invalid);
  EXPECT_EQ(FusionStubs::ReleaseStorageSnapshot("meta", "s", "token").code(), Status::Invalid);

  Component c;
  c.uri = "x";
  c.pending = 7;
  FusionStubs::InitStats(c);
  EXPECT_FALSE(c.a);
  EXPECT_TRUE(c.uri.empty());
  EXPECT_EQ(c.pending, 0u);

  EXPECT_EQ(FusionStubs::MountKVStore(c, DefaultFileSystem()).Message(), unsupported);
  EXPECT_EQ(FusionStubs::OpenForKVStore(c).code(), Status::Invalid);
  EXPECT_EQ(FusionStubs::OpenForKVStore(c).Message(), ": " + unsupported);
  EXPECT_EQ(FusionStubs::OpenForMount(c).Message(), ": " + unsupported);
  auto [needed, hs] = FusionStubs::IsHydrationNeeded(c);
  EXPECT_FALSE(needed);
  EXPECT_TRUE(hs.ok());
  EXPECT_FALSE(FusionStubs::IsUploader(c));
  EXPECT_EQ(FusionStubs::GetUploaderTerm(c), 0u);
  EXPECT_EQ(FusionStubs::StartUploader(c, 3).Message(), unsupported);
  EXPECT_EQ(FusionStubs::CreateCheckpoint(c, 1).Message(), unsupported);
  auto [info, is] = FusionStubs::GetSyncInfo(c);
  EXPECT_TRUE(info.is_null());
  EXPECT_TRUE(is.ok());
  auto [bytes, bs] = FusionStubs::GetPendingSyncBytes(c, 1);
  EXPECT_EQ(bytes, 0u);
  EXPECT_TRUE(bs.ok());
  EXPECT_TRUE(FusionStubs::GetActiveGuestVolumes(c).empty());
  Stats st = FusionStubs::GetFileSystemStats<Stats>(c);
  EXPECT_EQ(st.reads + st.syncs, 0u);
}

}  // namespace
}  // namespace larch
