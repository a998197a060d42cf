// The KV store's clone: the files of its retained checkpoints hard-linked
// into a store directory under another root, built under a temporary name
// and renamed into place only when complete.

#include <fmt/format.h>

#include "db/dir_util.h"
#include "kvstore/kvstore.h"
#include "util/scope_utils.h"
#include "util/utils.h"

namespace larch {
namespace {

Status CreateDirectory(const FileSystem& fs, const std::string& path) {
  std::unique_ptr<Directory> dir = fs.directoryConstructor(path);
  return dir->Open(DirectoryMode::Create);
}

Status SyncDirectory(const FileSystem& fs, const std::string& path) {
  std::unique_ptr<Directory> dir = fs.directoryConstructor(path);
  Status s = dir->Open(DirectoryMode::Create);
  if (s.ok()) s = dir->Sync();
  return s;
}

// Links one file of the store into the clone once and records it.
class CloneLinker {
 public:
  CloneLinker(const FileSystem& fs, std::string storeDir, std::string tmp, std::string rev,
              CloneManifest& manifest)
      : fs(fs),
        storeDir(std::move(storeDir)),
        tmp(std::move(tmp)),
        rev(std::move(rev)),
        manifest(manifest) {}

  // `movedTo`, when given, is the name the source file may have taken
  // meanwhile; it is linked under its own name.
  void Link(const std::string& indexDir, const std::string& file, uint64_t size,
            const std::string& keyId, const char* movedTo = nullptr) {
    if (!status.ok()) return;
    const std::string dst = PathJoin({tmp, indexDir, file});
    const Status exists = PathExists(fs, dst);
    if (exists.code() == Status::NotFound) {
      status = fs.link(PathJoin({storeDir, indexDir, file}), dst);
      if (status.code() == Status::NotFound && movedTo != nullptr) {
        status = fs.link(PathJoin({storeDir, indexDir, movedTo}), dst);
      }
      if (status.ok()) {
        std::unique_ptr<File> f = fs.fileConstructor(dst);
        status = f->Open(OpenMode::ReadWrite);
        if (status.ok()) status = f->Sync();
      }
    } else if (!exists.ok()) {
      status = exists;
    }
    if (!status.ok()) return;
    manifest.AddFile(PathJoin({rev, indexDir, file}), size);
    manifest.AddEncryptionKeyID(keyId);
  }

  Status status;

 private:
  const FileSystem& fs;
  const std::string storeDir;
  const std::string tmp;
  const std::string rev;
  CloneManifest& manifest;
};

}  // namespace

std::pair<Status, CloneManifest> KVStore::Clone(const std::string& target) {
  CloneManifest manifest;
  if (!GetActiveFusionGuestVolumes().empty()) {
    return {Status(Status::Invalid, "Cannot clone if Fusion guest volumes are active"),
            std::move(manifest)};
  }
  const std::string rev = KVStoreRevisionDirName(vbid, revision);
  const std::string dest = PathJoin({target, rev});
  Status s = PathExists(config.fileSystem, dest);
  if (s.ok()) {
    return {Status(Status::Invalid, "Cannot clone as " + dest + " already exists"),
            std::move(manifest)};
  }
  if (s.code() != Status::NotFound) return {s, std::move(manifest)};

  const FileSystem& fs = config.fileSystem;
  const std::string tmp = dest + ".tmp";
  s = fs.RemoveAll(tmp, true);
  if (!s.ok() && s.code() != Status::NotFound) return {s, std::move(manifest)};
  s = CreateDirectory(fs, tmp);
  if (!s.ok()) return {s, std::move(manifest)};
  defer cleanup([&] {
    if (s.ok()) return;
    const Status rs = fs.RemoveAll(tmp, true);
    if (!rs.ok()) {
      logger->Log(kLogWarn, "Cloning of {} failed {}. Cleanup also failed because {}", rev,
                  s.String(), rs.String());
    }
  });

  const std::pair<LSMTree*, Larch::StoreType> trees[] = {
      {keyTree.get(), Larch::StoreType::KeyIndex},
      {seqTree.get(), Larch::StoreType::SeqIndex},
      {localTree.get(), Larch::StoreType::LocalIndex}};
  for (const auto& [tree, type] : trees) {
    s = CreateDirectory(fs, PathJoin({tmp, StoreTypeDirName(type)}));
    if (!s.ok()) return {s, std::move(manifest)};
  }
  // A read-only open of the clone needs its own lock file; it is not one of
  // the linked files and stays out of the manifest.
  std::unique_ptr<File> lock = fs.fileConstructor(PathJoin({tmp, "file.lock"}));
  s = lock->Open(OpenMode::Create | OpenMode::WriteOnly);
  if (s.ok()) s = lock->Close();
  lock.reset();
  if (!s.ok()) return {s, std::move(manifest)};

  CloneLinker linker(fs, config.kvstorePath, tmp, rev, manifest);
  {
    // No flush adds or retires a checkpoint, and no rollback completes,
    // while the files are linked.
    std::lock_guard<std::mutex> g(checkpointMutex);
    std::vector<CheckpointEntry> queue;
    s = getCheckpointQueue(queue);
    if (!s.ok()) return {s, std::move(manifest)};
    for (const auto& [tree, type] : trees) {
      // A drop of the store renames the key tree's "config.json" at once,
      // also while this clone holds the store; the file stays until the
      // store's last holder lets it go, and the clone holds the store whole.
      linker.Link(StoreTypeDirName(type), "config.json", tree->GetConfigFileSize(), "",
                  type == Larch::StoreType::KeyIndex ? kDestroyedKeyConfigFile : nullptr);
    }
    for (auto e = queue.rbegin(); e != queue.rend(); ++e) {
      const Checkpoint* checkpoints[] = {&e->key, &e->seq, &e->local};
      for (int i = 0; i < 3; ++i) {
        const std::string dir = StoreTypeDirName(trees[i].second);
        const std::shared_ptr<Snapshot> snapshot = checkpoints[i]->GetSnapshot();
        if (snapshot == nullptr) continue;
        LSMTree::GetSnapshotFiles(
            *snapshot, [&](const std::string& file, uint64_t size, const std::string& keyId) {
              linker.Link(dir, file, size, keyId);
            });
      }
    }
    s = linker.status;
    for (const auto& [tree, type] : trees) {
      if (!s.ok()) break;
      s = SyncDirectory(fs, PathJoin({tmp, StoreTypeDirName(type)}));
    }
    if (s.ok()) s = fs.rename(tmp, dest);
    if (s.ok()) s = SyncDirectory(fs, dest);
  }
  return {s, std::move(manifest)};
}

std::set<std::string> KVStore::GetEncryptionKeyIDs(const KVStoreSnapshot& snapshot) {
  std::set<std::string> ids;
  for (const auto& tree : {snapshot.keySnapshot, snapshot.seqSnapshot, snapshot.localSnapshot}) {
    if (tree == nullptr) continue;
    ids.merge(LSMTree::GetEncryptionKeyIDs(*tree));
  }
  return ids;
}

}  // namespace larch
