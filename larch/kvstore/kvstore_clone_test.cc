// Clones of a KV store on real directories: hard links of the retained
// checkpoints, the manifest, the read-only open of the copy, and failures.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kvstore/kvstore_test_util.h"

namespace larch {
namespace {

namespace fs = std::filesystem;
using Op = Larch::WriteOperation;
using Mode = KVStore::FlushMode;

ino_t Inode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

class KVStoreCloneTest : public KVStoreReadFixture {
 protected:
  std::string Target() const { return dir_ / "clone"; }
  std::string Dest() const { return Target() + "/kvstore-5/rev-000000001"; }
  std::string Source() const { return config_.Path + "/kvstore-5/rev-000000001"; }
  void WriteAndCheckpoint(uint64_t from, uint64_t to) {
    Batch b;
    for (uint64_t s = from; s <= to; ++s) {
      b.Add(Op::Upsert, (s % 2 == 0 ? "s" : "k") + std::to_string(s), s, "v" + std::to_string(s));
    }
    MustWrite(b);
    ASSERT_TRUE(store_->Flush(wal_.get(), Mode::Persistent, BlockingMode::Blocking).ok());
  }
  std::vector<std::string> Paths(const CloneManifest& m) const {
    std::vector<std::string> out;
    for (const auto& [path, size] : m.files) out.push_back(path);
    return out;
  }
};

TEST(CloneManifestTest, ByteOrderAndTheFirstSizeKept) {
  CloneManifest m;
  m.AddFile("kvstore-5/rev-000000001/keyIndex/config.json", 10);
  m.AddFile("kvstore-5/rev-000000001/seqIndex/config.json", 20);
  m.AddFile("kvstore-5/rev-000000001/keyIndex/config.json.x", 30);
  m.AddFile("kvstore-5/rev-000000001/keyIndex/config.json", 99);
  std::vector<std::pair<std::string, uint64_t>> files(m.files.begin(), m.files.end());
  EXPECT_EQ(files, (std::vector<std::pair<std::string, uint64_t>>{
                       {"kvstore-5/rev-000000001/keyIndex/config.json", 10},
                       {"kvstore-5/rev-000000001/keyIndex/config.json.x", 30},
                       {"kvstore-5/rev-000000001/seqIndex/config.json", 20}}));
  for (const char* id : {"", "unencrypted", "k2", "k1", "k2"}) m.AddEncryptionKeyID(id);
  EXPECT_EQ(m.encryptionKeyIds, (std::set<std::string>{"k1", "k2"}));
}

TEST_F(KVStoreCloneTest, AStoreWithoutCheckpointsClonesItsTreeConfigsOnly) {
  Open();
  auto [s, m] = store_->Clone(Target());
  ASSERT_TRUE(s.ok()) << s.String();
  EXPECT_EQ(Paths(m), (std::vector<std::string>{"kvstore-5/rev-000000001/keyIndex/config.json",
                                                "kvstore-5/rev-000000001/localIndex/config.json",
                                                "kvstore-5/rev-000000001/seqIndex/config.json"}));
  EXPECT_TRUE(m.encryptionKeyIds.empty());
  std::vector<std::string> onDisk;
  for (const auto& e : fs::recursive_directory_iterator(Dest())) {
    if (e.is_regular_file()) onDisk.push_back(fs::relative(e.path(), Dest()).string());
  }
  std::sort(onDisk.begin(), onDisk.end());
  EXPECT_EQ(onDisk, (std::vector<std::string>{"file.lock", "keyIndex/config.json",
                                              "localIndex/config.json", "seqIndex/config.json"}));
  EXPECT_FALSE(fs::exists(Dest() + ".tmp"));
}

TEST_F(KVStoreCloneTest, TheCloneLinksEveryCheckpointFileOnceAndOpensReadOnly) {
  Open();
  WriteAndCheckpoint(1, 4);
  WriteAndCheckpoint(5, 8);
  // Unflushed writes are not part of the copy.
  Batch late;
  late.Add(Op::Upsert, "k9", 9, "v9");
  MustWrite(late);

  auto [s, m] = store_->Clone(Target());
  ASSERT_TRUE(s.ok()) << s.String();
  EXPECT_TRUE(m.encryptionKeyIds.empty());
  const std::string prefix = "kvstore-5/rev-000000001/";
  std::vector<std::string> dirs;
  size_t tables = 0;
  for (const auto& [path, size] : m.files) {
    ASSERT_EQ(path.rfind(prefix, 0), 0u) << path;
    const std::string rel = path.substr(prefix.size());
    const std::string dir = rel.substr(0, rel.find('/'));
    if (dirs.empty() || dirs.back() != dir) dirs.push_back(dir);
    const std::string copy = Dest() + "/" + rel;
    ASSERT_TRUE(fs::exists(copy)) << path;
    EXPECT_EQ(Inode(copy), Inode(Source() + "/" + rel)) << path;
    if (rel.ends_with(".data")) {
      ++tables;
      EXPECT_EQ(size, fs::file_size(copy)) << path;
    }
  }
  EXPECT_EQ(dirs, (std::vector<std::string>{"keyIndex", "localIndex", "seqIndex"}));
  EXPECT_GE(tables, 3u);
  // Both checkpoints' state files, in every tree.
  for (const char* tree : {"keyIndex", "seqIndex", "localIndex"}) {
    for (const char* state : {"state.1", "state.2"}) {
      EXPECT_EQ(m.files.count(prefix + tree + "/" + state), 1u) << tree << "/" << state;
    }
  }

  Larch::Config copyConfig = config_;
  copyConfig.Path = Target();
  copyConfig.ReadOnly = true;
  KVStoreConfig::EngineServices services;
  services.kvstoreShutdownWg = &shutdownWg_;
  auto copy =
      std::make_shared<KVStore>(KVStoreConfig(copyConfig, kVBID, 1, std::move(services)), kVBID, 1);
  ASSERT_TRUE(copy->Open(nullptr, std::nullopt).ok());
  EXPECT_EQ(copy->GetHighSeqno(), 8u);
  for (const char* key : {"k1", "s4", "s8", "k9"}) {
    LookupBufferPair buffers;
    Slice meta, value;
    const Status gs = copy->Get(Slice(key), copy->GetSnapshot(), buffers, meta, value);
    if (std::string(key) == "k9") {
      EXPECT_EQ(gs.code(), Status::OkDocNotFound) << key;
    } else {
      ASSERT_TRUE(gs.ok()) << key << ": " << gs.String();
      EXPECT_EQ(value.ToString(), "v" + std::string(key).substr(1));
    }
  }
  copy->Shutdown(false, nullptr);
}

TEST_F(KVStoreCloneTest, ASecondCloneIntoTheSameTargetIsRefused) {
  Open();
  WriteAndCheckpoint(1, 2);
  ASSERT_TRUE(store_->Clone(Target()).first.ok());
  const ino_t keyConfig = Inode(Dest() + "/keyIndex/config.json");
  WriteAndCheckpoint(3, 4);
  auto [s, m] = store_->Clone(Target());
  EXPECT_EQ(s.code(), Status::Invalid);
  EXPECT_EQ(s.Message(), "Cannot clone as " + Dest() + " already exists");
  EXPECT_TRUE(m.files.empty());
  EXPECT_EQ(Inode(Dest() + "/keyIndex/config.json"), keyConfig);
  EXPECT_FALSE(fs::exists(Dest() + "/keyIndex/state.2"));
  EXPECT_FALSE(fs::exists(Dest() + ".tmp"));
}

TEST_F(KVStoreCloneTest, ALeftoverOfAnInterruptedCloneIsRemoved) {
  Open();
  WriteAndCheckpoint(1, 2);
  fs::create_directories(Dest() + ".tmp/keyIndex");
  WriteFile(Dest() + ".tmp/keyIndex/stale.data", "half a clone");
  auto [s, m] = store_->Clone(Target());
  ASSERT_TRUE(s.ok()) << s.String();
  EXPECT_FALSE(fs::exists(Dest() + ".tmp"));
  EXPECT_FALSE(fs::exists(Dest() + "/keyIndex/stale.data"));
  EXPECT_TRUE(fs::exists(Dest() + "/keyIndex/state.1"));
}

TEST_F(KVStoreCloneTest, AFailedLinkLeavesNothingAndAFailedCleanupIsLogged) {
  struct Case {
    const char* name;
    bool cleanupFails;
  };
  for (const Case& c : {Case{"cleanup works", false}, Case{"cleanup fails", true}}) {
    SCOPED_TRACE(c.name);
    FileSystem failing = DefaultFileSystem();
    int links = 0;
    failing.link = [&links, real = failing.link](const std::string& from, const std::string& to) {
      // The third file is refused.
      if (++links == 3) return Status(Status::IOError, "link refused: " + to);
      return real(from, to);
    };
    if (c.cleanupFails) {
      failing.removeAll = [real = failing.removeAll](const std::string& path, bool blocking,
                                                     std::function<void(Status)> done) {
        if (fs::exists(path)) return Status(Status::IOError, "cannot remove " + path);
        return real(path, blocking, std::move(done));
      };
    }
    config_.FileSystem = failing;
    Open();
    WriteAndCheckpoint(1, 2);
    const size_t logBefore = log_.str().size();
    links = 0;
    auto [s, m] = store_->Clone(Target());
    EXPECT_EQ(s.code(), Status::IOError);
    EXPECT_NE(s.Message().find("link refused"), std::string::npos) << s.String();
    EXPECT_FALSE(fs::exists(Dest()));
    const std::string log = log_.str().substr(logBefore);
    const bool warned =
        log.find("Cloning of kvstore-5/rev-000000001 failed") != std::string::npos &&
        log.find("Cleanup also failed because") != std::string::npos;
    EXPECT_EQ(warned, c.cleanupFails) << log;
    EXPECT_EQ(fs::exists(Dest() + ".tmp"), c.cleanupFails);
    store_->Shutdown(false, nullptr);
    store_.reset();
    fs::remove_all(dir_ / "engine");
    fs::remove_all(Target());
  }
}

}  // namespace
}  // namespace larch
