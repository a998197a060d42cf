#include "db/dir_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "util/default_file_system.h"
#include "util/file_test_util.h"

namespace larch {
namespace {

namespace fs = std::filesystem;

TEST(DirUtilTest, BuildsNames) {
  struct Case {
    uint16_t vbid;
    uint32_t revision;
    const char* want;
  } cases[] = {
      {0, 0, "kvstore-0/rev-000000000"},
      {1023, 7, "kvstore-1023/rev-000000007"},
      {12, 3, "kvstore-12/rev-000000003"},
      {65535, 4294967295u, "kvstore-65535/rev-4294967295"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KVStoreRevisionDirName(c.vbid, c.revision), c.want);
    EXPECT_EQ(KVStoreRevisionDirPath("/data", c.vbid, c.revision), std::string("/data/") + c.want);
  }
  EXPECT_EQ(KVStoreDirPrefix(), "kvstore-");
  EXPECT_EQ(RevisionDirPrefix(), "rev-");
  EXPECT_EQ(StoreTypeDirName(Larch::StoreType::KeyIndex), "keyIndex");
  EXPECT_EQ(StoreTypeDirName(Larch::StoreType::SeqIndex), "seqIndex");
  EXPECT_EQ(StoreTypeDirName(Larch::StoreType::LocalIndex), "localIndex");
  EXPECT_EQ(StoreTypeDirName(static_cast<Larch::StoreType>(9)), "");
  EXPECT_THROW(StoreTypeDirName(Larch::StoreType::All), std::logic_error);
}

TEST(DirUtilTest, ParsesNames) {
  struct Case {
    const char* name;
    bool ok;
    uint16_t vbid;
    uint32_t revision;
  } cases[] = {
      {"kvstore-12/rev-000000003", true, 12, 3},
      {"/data/kvstore-12/rev-000000003", true, 12, 3},
      {"/data/kvstore-1/old/kvstore-7/rev-4294967295", true, 7, 4294967295u},
      {"kvstore-65535/rev-1", true, 65535, 1},
      {"kvstore-x/rev-1", false, 0, 0},
      {"kvstore-65536/rev-1", false, 0, 0},  // never narrowed to 0
      {"kvstore-1/rev-4294967296", false, 0, 0},
      {"kvstore-1/rev-", false, 0, 0},
      {"kvstore--1/rev-1", false, 0, 0},
      {"kvstore-1", false, 0, 0},
      {"rev-1/kvstore-1", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    auto [id, s] = ParseKVStoreDirName(c.name);
    EXPECT_EQ(s.ok(), c.ok) << c.name << ": " << s.String();
    if (!c.ok) {
      EXPECT_EQ(s.code(), Status::Invalid) << c.name;
      continue;
    }
    EXPECT_EQ(id.vbid, c.vbid) << c.name;
    EXPECT_EQ(id.revision, c.revision) << c.name;
  }
}

void MakeStore(const std::string& rev, bool complete = true) {
  for (const char* tree : {"keyIndex", "seqIndex", "localIndex"}) {
    fs::create_directories(rev + "/" + tree);
    if (complete || std::string(tree) != "localIndex")
      WriteFile(rev + "/" + tree + "/config.json", "{}");
  }
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(DirUtilTest, ListingSortsValidFromStale) {
  TempDir dir;
  MakeStore(dir / "kvstore-3/rev-000000001");
  MakeStore(dir / "kvstore-3/rev-000000002");
  MakeStore(dir / "kvstore-3/rev-000000003", false);
  // Ten digits sort after nine.
  MakeStore(dir / "kvstore-4/rev-999999999");
  MakeStore(dir / "kvstore-4/rev-1000000000");
  // A mount in progress is not usable.
  MakeStore(dir / "kvstore-5/rev-000000001");
  MakeStore(dir / "kvstore-5/rev-000000002");
  WriteFile(dir / "kvstore-5/rev-000000002/mounting.json", "");
  // A clone's working directory is never a revision, complete or not.
  MakeStore(dir / "kvstore-8/rev-000000001");
  MakeStore(dir / "kvstore-8/rev-000000002.tmp");
  fs::create_directories(dir / "kvstore-6");                // no revision: nothing
  fs::create_directories(dir / "kvstore-x/rev-000000001");  // not a store's
  WriteFile(dir / "kvstore-7", "a file");

  KVStoreDirListing l = ListKVStoreDirs(dir.path());
  ASSERT_TRUE(l.status.ok()) << l.status.String();
  EXPECT_EQ(Sorted(l.valid),
            Sorted({dir / "kvstore-3/rev-000000002", dir / "kvstore-4/rev-1000000000",
                    dir / "kvstore-5/rev-000000001", dir / "kvstore-8/rev-000000001"}));
  EXPECT_EQ(Sorted(l.stale),
            Sorted({dir / "kvstore-3/rev-000000001", dir / "kvstore-3/rev-000000003",
                    dir / "kvstore-4/rev-999999999", dir / "kvstore-5/rev-000000002",
                    dir / "kvstore-8/rev-000000002.tmp"}));
}

TEST(DirUtilTest, FindsWhatMakesADirectoryAnUnfinishedClone) {
  TempDir dir;
  EXPECT_TRUE(IsCloneWorkingRevision("/a/kvstore-1/rev-000000001.tmp"));
  EXPECT_TRUE(IsCloneWorkingRevision("rev-000000001.tmp/"));
  EXPECT_FALSE(IsCloneWorkingRevision("/a/kvstore-1/rev-000000001"));
  EXPECT_FALSE(IsCloneWorkingRevision("/a/.tmp"));
  EXPECT_FALSE(IsCloneWorkingRevision("/a.tmp/rev-000000001"));

  const auto find = [](const std::string& path) {
    auto [found, s] = UnfinishedCloneReason(DefaultFileSystem(), path);
    EXPECT_TRUE(s.ok()) << s.String();
    return found;
  };
  EXPECT_EQ(find(dir / "missing"), "");
  // A host's own name never makes one: only the engine's mark does.
  EXPECT_EQ(find(dir / "missing.tmp"), "");
  MakeStore(dir / "host.tmp/kvstore-1/rev-000000001");
  EXPECT_EQ(find(dir / "host.tmp"), "");
  WriteFile(dir / ("host.tmp/" + std::string(kCloningFile)), "");
  EXPECT_TRUE(HoldsCloningMark(DefaultFileSystem(), dir / "host.tmp").first);
  EXPECT_EQ(find(dir / "host.tmp"), "it holds \"cloning\"");
  EXPECT_FALSE(HoldsCloningMark(DefaultFileSystem(), dir / "engine").first);

  MakeStore(dir / "engine/kvstore-1/rev-000000001");
  WriteFile(dir / "engine/kvstore-2", "a file");
  fs::create_directories(dir / "engine/kvstore-x/rev-000000001.tmp");  // not a store's
  EXPECT_EQ(find(dir / "engine"), "");
  EXPECT_EQ(FindCloneWorkingRevision(dir / "engine/kvstore-1"), "");
  MakeStore(dir / "engine/kvstore-3/rev-000000004.tmp", false);
  EXPECT_EQ(FindCloneWorkingRevision(dir / "engine/kvstore-3"),
            dir / "engine/kvstore-3/rev-000000004.tmp");
  EXPECT_EQ(find(dir / "engine"), dir / "engine/kvstore-3/rev-000000004.tmp ends in \".tmp\"");
}

TEST(DirUtilTest, ListingAMissingDirectoryFails) {
  TempDir dir;
  KVStoreDirListing l = ListKVStoreDirs(dir / "missing");
  EXPECT_EQ(l.status.code(), Status::NotFound);
  EXPECT_NE(l.status.Message().find("hd::io::findFilesContaining failed"), std::string::npos)
      << l.status.Message();
  EXPECT_TRUE(l.valid.empty());
  EXPECT_TRUE(l.stale.empty());
}

TEST(DirUtilTest, RemovesADirectoryOnlyWhenItIsEmpty) {
  TempDir dir;
  const FileSystem fs = DefaultFileSystem();
  EXPECT_TRUE(RemoveEmptyDirectory(fs, dir / "missing").ok());
  MakeStore(dir / "kvstore-1/rev-000000001");
  EXPECT_TRUE(RemoveEmptyDirectory(fs, dir / "kvstore-1").ok());
  EXPECT_TRUE(fs::exists(dir / "kvstore-1/rev-000000001/keyIndex/config.json"));
  fs::create_directories(dir / "kvstore-2");
  EXPECT_TRUE(RemoveEmptyDirectory(fs, dir / "kvstore-2").ok());
  EXPECT_FALSE(fs::exists(dir / "kvstore-2"));
}

TEST(DirUtilTest, FindsTheNewestRevisionHoldingATree) {
  TempDir dir;
  MakeStore(dir / "kvstore-2/rev-000000001");
  fs::create_directories(dir / "kvstore-2/rev-1000000000/keyIndex");
  auto [seq, s] = FindLatestSeqIndexRevisionDir(dir.path(), 2);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(seq, dir / "kvstore-2/rev-000000001");
  auto [key, ks] = FindLatestTreeDir(dir.path(), 2, Larch::StoreType::KeyIndex);
  ASSERT_TRUE(ks.ok());
  EXPECT_EQ(key, dir / "kvstore-2/rev-1000000000/keyIndex");
  auto [none, ns] = FindLatestTreeDir(dir.path(), 9, Larch::StoreType::KeyIndex);
  EXPECT_EQ(ns.code(), Status::NotFound);
  EXPECT_EQ(none, "");
}

TEST(DirUtilTest, CloneLinksEveryFile) {
  TempDir dir;
  const std::string src = dir / "src";
  fs::create_directories(src + "/a/b");
  fs::create_directories(dir / "elsewhere");
  WriteFile(src + "/top", "1");
  WriteFile(src + "/a/b/deep", "2");
  WriteFile(dir / "elsewhere/inside", "3");
  fs::create_directory_symlink(dir / "elsewhere", src + "/link");

  ASSERT_TRUE(CloneDirectory(DefaultFileSystem(), src, dir / "dst").ok());
  for (const char* f : {"top", "a/b/deep", "link/inside"}) {
    struct stat a {
    }, b{};
    ASSERT_EQ(stat((src + "/" + f).c_str(), &a), 0) << f;
    ASSERT_EQ(stat((dir / "dst/" + f).c_str(), &b), 0) << f;
    EXPECT_EQ(a.st_ino, b.st_ino) << f << " is a second name of the same file";
  }
  EXPECT_FALSE(fs::is_symlink(dir / "dst/link")) << "a linked directory is cloned as one";
  EXPECT_FALSE(CloneDirectory(DefaultFileSystem(), dir / "missing", dir / "dst2").ok());
}

}  // namespace
}  // namespace larch
