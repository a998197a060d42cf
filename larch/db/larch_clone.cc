// Clones of the whole engine or of one KV store: every file is a hard link
// to the engine's own, listed with its size in the clone's manifest.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <ostream>

#include "db/dir_util.h"
#include "db/larch_impl.h"
#include "platform/dirutils.h"
#include "util/checksummed_file.h"
#include "util/file_system.h"
#include "util/json_utils.h"
#include "util/scope_utils.h"
#include "wal/wal.h"

namespace larch {
namespace {

constexpr char kConfigFile[] = "config.json";

// Links `from` to `to` and syncs the source, whose size it answers.
std::pair<Status, uint64_t> LinkAndSync(const FileSystem& fs, const std::string& from,
                                        const std::string& to) {
  Status s = fs.link(from, to);
  if (!s.ok()) return {s, 0};
  std::unique_ptr<File> file = fs.fileConstructor(from);
  s = file->Open(OpenMode::ReadWrite);
  if (!s.ok()) return {s, 0};
  s = file->Sync();
  uint64_t size = 0;
  if (s.ok()) s = file->GetSize(size);
  (void)file->Close();
  return {s, size};
}

Status OpenAndSync(const FileSystem& fs, const std::string& path, bool sync) {
  std::unique_ptr<Directory> dir = fs.directoryConstructor(path);
  Status s = dir->Open(DirectoryMode::Create);
  if (s.ok() && sync) s = dir->Sync();
  return s;
}

// The mark is made under its own name, never renamed into place: from its
// first byte on disk the directory is refused as a clone that did not
// complete, through whichever file system the host gave.
Status PlaceCloningMark(const FileSystem& fs, const std::string& dir) {
  Status s = WriteChecksummedFile(fs, PathJoin({dir, kCloningFile}), Slice(), false, false).second;
  if (s.ok()) s = OpenAndSync(fs, dir, true);
  return s;
}

Status RemoveCloningMark(const FileSystem& fs, const std::string& dir) {
  Status s = fs.RemoveAll(PathJoin({dir, kCloningFile}), true);
  if (s.code() == Status::NotFound) s = Status();
  if (s.ok()) s = OpenAndSync(fs, dir, true);
  return s;
}

void Merge(CloneManifest& into, const CloneManifest& from) {
  for (const auto& [path, size] : from.files) into.AddFile(path, size);
  for (const std::string& id : from.encryptionKeyIds) into.AddEncryptionKeyID(id);
}

}  // namespace

std::pair<Status, CloneManifest> Larch::Impl::Clone(const std::string& destination) {
  const OwnWritesScope ownWrites(*this);
  const FileSystem& fs = config.FileSystem;
  std::string path = config.Path;
  if (!path.empty() && path.back() == '/') path.pop_back();
  const std::string dest = destination + "/" + hd::io::basename(path);
  const std::string tmp = dest + ".tmp";
  CloneManifest manifest;
  Status s = PathExists(fs, dest);
  if (s.ok()) {
    return {Status(Status::Invalid, "Cannot clone as clone " + dest + " already exists"), manifest};
  }
  if (s.code() != Status::NotFound) return {s, manifest};
  s = fs.RemoveAll(tmp, true);
  if (!s.ok() && s.code() != Status::NotFound) return {s, manifest};
  s = OpenAndSync(fs, tmp, false);
  if (!s.ok()) return {s, manifest};
  // Armed from here: a failed clone leaves no working directory.
  defer cleanup([&] {
    if (s.code() <= Status::OkDocNotFound) return;
    const Status removed = fs.RemoveAll(tmp, true);
    if (!removed.ok()) {
      logger->Log(kLogWarn, "Cloning of {} failed {}. Cleanup also failed because {}", dest,
                  s.String(), removed.String());
    }
  });
  // The working directory's name is the host's with ".tmp" appended, which
  // a host's own directory may end in too: the mark, durable before the
  // first link and gone once the copy is whole, is what tells a clone that
  // did not complete.
  s = PlaceCloningMark(fs, tmp);
  if (!s.ok()) return {s, manifest};
  uint64_t size = 0;
  std::tie(s, size) = LinkAndSync(fs, PathJoin({path, kConfigFile}), PathJoin({tmp, kConfigFile}));
  if (!s.ok()) return {s, manifest};
  manifest.AddFile(kConfigFile, size);
  const std::vector<std::shared_ptr<KVStore>> stores = kvstoreSet->GetKVStoreList();
  WALOffset reached = wal != nullptr ? wal->GetSyncOffset() : WALOffset{};
  for (const auto& store : stores) {
    auto [cs, storeManifest] = store->Clone(tmp);
    Merge(manifest, storeManifest);
    s = cs;
    if (!s.ok()) return {s, manifest};
    // Taken after the clone: no cloned state lies beyond the store's newest.
    const WALOffset persisted = store->GetReplayOffset();
    if (persisted.SegID != kNoWALOffset.SegID) reached = std::max(reached, persisted);
  }
  if (!stores.empty()) {
    // The clone's stores record positions of this engine's log, which the
    // clone does not carry: the marker tells its first open to start a log
    // of its own beyond all of them, where a directory that lost its log is
    // refused.
    const std::string text = fmt::format("{} {}\n", kLogRestartClone, reached.SegID + 1);
    std::tie(size, s) =
        WriteChecksummedFile(fs, PathJoin({tmp, kLogRestartFile}), Slice(text), true, false);
    if (!s.ok()) return {s, manifest};
    manifest.AddFile(kLogRestartFile, size);
  }
  s = RemoveCloningMark(fs, tmp);
  if (s.ok()) s = fs.rename(tmp, dest);
  if (!s.ok()) return {s, manifest};
  s = OpenAndSync(fs, dest, true);
  return {s, manifest};
}

std::pair<Status, CloneManifest> Larch::Impl::Clone(const std::string& destination, uint16_t vbid) {
  const OwnWritesScope ownWrites(*this);
  const FileSystem& fs = config.FileSystem;
  auto [s, store] = GetKVStore(vbid);
  if (store == nullptr) return {s, CloneManifest()};
  s = OpenAndSync(fs, destination, false);
  if (!s.ok()) return {s, CloneManifest()};
  const std::string config = PathJoin({destination, kConfigFile});
  s = PathExists(fs, config);
  if (s.code() == Status::NotFound) {
    // A destination holding the configuration and no store yet would open
    // as an engine without the store: it is marked until a store clone
    // into it completes.
    s = PlaceCloningMark(fs, destination);
    if (s.ok()) s = LinkAndSync(fs, PathJoin({GetConfig().Path, kConfigFile}), config).first;
    if (!s.ok()) return {s, CloneManifest()};
  } else if (!s.ok()) {
    return {s, CloneManifest()};
  }
  auto [cs, manifest] = store->Clone(destination);
  if (!cs.ok()) return {cs, manifest};
  return {RemoveCloningMark(fs, destination), manifest};
}

nlohmann::json CloneManifestToJSON(const CloneManifest& manifest) {
  // The object's keys are ordered byte-wise, as the form asks.
  nlohmann::json j;
  j["EncryptionKeyIDs"] = nlohmann::json::array();
  for (const std::string& id : manifest.encryptionKeyIds) j["EncryptionKeyIDs"].push_back(id);
  j["Files"] = nullptr;
  for (const auto& [path, size] : manifest.files) {
    nlohmann::json file;
    file["FilePath"] = path;
    file["Size"] = size;
    j["Files"].push_back(std::move(file));
  }
  return j;
}

std::ostream& operator<<(std::ostream& out, const CloneManifest& manifest) {
  return WriteJSON(out, CloneManifestToJSON(manifest));
}

}  // namespace larch
