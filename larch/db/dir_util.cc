#include "db/dir_util.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "platform/precondition.h"
#include "util/utils.h"

namespace larch {
namespace {

// The decimal number that starts `text` at `pos`: digits only, no sign, no
// blanks; at most `max`.
std::pair<uint64_t, bool> ParseId(const std::string& text, size_t pos, uint64_t max) {
  uint64_t value = 0;
  size_t end = pos;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
    value = value * 10 + static_cast<uint64_t>(text[end] - '0');
    if (value > max) return {0, false};
    ++end;
  }
  return {value, end > pos};
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The vbucket id of a store directory named exactly as KVStoreDirName makes it.
std::pair<uint16_t, bool> StoreDirId(const std::string& name) {
  const size_t n = sizeof(kKVStoreDirPrefix) - 1;
  if (name.compare(0, n, kKVStoreDirPrefix) != 0) return {0, false};
  auto [id, ok] = ParseId(name, n, std::numeric_limits<uint16_t>::max());
  if (!ok || KVStoreDirName(static_cast<uint16_t>(id)) != name) return {0, false};
  return {static_cast<uint16_t>(id), true};
}

bool Exists(const std::string& path) { return FileExists(path).ok(); }

}  // namespace

std::string KVStoreDirPrefix() { return kKVStoreDirPrefix; }
std::string RevisionDirPrefix() { return kRevisionDirPrefix; }

std::string StoreTypeDirName(Larch::StoreType storeType) {
  HD_EXPECTS(storeType != Larch::StoreType::All);
  switch (storeType) {
    case Larch::StoreType::KeyIndex:
      return "keyIndex";
    case Larch::StoreType::SeqIndex:
      return "seqIndex";
    case Larch::StoreType::LocalIndex:
      return "localIndex";
    default:
      return "";
  }
}

std::string KVStoreDirName(uint16_t vbid) { return fmt::format("{}{}", kKVStoreDirPrefix, vbid); }

std::string KVStoreRevisionDirName(uint16_t vbid, uint32_t revision) {
  return PathJoin({KVStoreDirName(vbid), fmt::format("{}{:09}", kRevisionDirPrefix, revision)});
}

std::string KVStoreRevisionDirPath(const std::string& path, uint16_t vbid, uint32_t revision) {
  return PathJoin({path, KVStoreRevisionDirName(vbid, revision)});
}

std::pair<KVStoreDirId, Status> ParseKVStoreDirName(const std::string& name) {
  const size_t store = name.rfind(kKVStoreDirPrefix);
  const size_t rev = name.rfind(kRevisionDirPrefix);
  if (store == std::string::npos || rev == std::string::npos || rev < store) {
    return {{}, Status(Status::Invalid, "Not a KVStore revision directory: " + name)};
  }
  auto [vbid, vbidOk] =
      ParseId(name, store + sizeof(kKVStoreDirPrefix) - 1, std::numeric_limits<uint16_t>::max());
  if (!vbidOk) return {{}, Status(Status::Invalid, "Invalid KVStore id in " + name)};
  auto [revision, revOk] = ParseRevisionDirName(name.substr(rev));
  if (!revOk.ok()) return {{}, revOk};
  return {{static_cast<uint16_t>(vbid), revision}, Status()};
}

std::pair<uint32_t, Status> ParseRevisionDirName(const std::string& name) {
  const size_t rev = name.rfind(kRevisionDirPrefix);
  if (rev == std::string::npos) return {0, Status(Status::Invalid, "Not a revision: " + name)};
  auto [revision, ok] =
      ParseId(name, rev + sizeof(kRevisionDirPrefix) - 1, std::numeric_limits<uint32_t>::max());
  if (!ok) return {0, Status(Status::Invalid, "Invalid revision in " + name)};
  return {static_cast<uint32_t>(revision), Status()};
}

void SortRevisionDirsNewestFirst(std::vector<std::string>& revisionDirs) {
  // Zero padding gives byte order up to nine digits only; rev-1000000000
  // must still come before rev-999999999.
  auto key = [](const std::string& path) {
    auto [revision, s] = ParseRevisionDirName(BaseName(path));
    return std::make_pair(s.ok(), revision);
  };
  std::stable_sort(revisionDirs.begin(), revisionDirs.end(),
                   [&](const std::string& a, const std::string& b) {
                     auto ka = key(a), kb = key(b);
                     if (ka != kb) return ka > kb;
                     return a > b;
                   });
}

namespace {

// The files by which IsKVStoreDir tells a store revision.
std::vector<std::string> StoreMarkFiles(const std::string& path) {
  return {PathJoin({path, "keyIndex", "config.json"}), PathJoin({path, "seqIndex", "config.json"}),
          PathJoin({path, "localIndex", "config.json"}), PathJoin({path, "mounting.json"})};
}

}  // namespace

bool IsKVStoreDir(const std::string& path) {
  const std::vector<std::string> files = StoreMarkFiles(path);
  for (size_t i = 0; i + 1 < files.size(); ++i) {
    if (!Exists(files[i])) return false;
  }
  return FileExists(files.back()).code() == Status::NotFound;
}

Status CheckSystemSeesStoreFiles(const FileSystem& fs, const std::string& revisionDir) {
  for (const std::string& file : StoreMarkFiles(revisionDir)) {
    const Status held = PathExists(fs, file);
    if (held.code() == Status::NotFound) continue;
    if (!held.ok()) return held;
    Status s = CheckSystemSeesPath(fs, file, "Store file");
    if (!s.ok()) return s;
  }
  return Status();
}

KVStoreDirListing ListKVStoreDirs(const std::string& path) {
  KVStoreDirListing out;
  auto [stores, s] = FindFilesContaining(path, kKVStoreDirPrefix);
  if (!s.ok()) {
    out.status = s;
    return out;
  }
  for (const std::string& entry : stores) {
    if (entry == path) continue;
    const std::string name = BaseName(entry);
    std::error_code ec;
    if (!StoreDirId(name).second || !std::filesystem::is_directory(entry, ec)) continue;
    auto [revisions, rs] = FindFilesContaining(PathJoin({path, name}), kRevisionDirPrefix);
    if (!rs.ok()) {
      out.status = rs;
      return out;
    }
    SortRevisionDirsNewestFirst(revisions);
    bool found = false;
    for (std::string& revision : revisions) {
      const bool usable = !found && ParseRevisionDirName(BaseName(revision)).second.ok() &&
                          !IsCloneWorkingRevision(revision) && IsKVStoreDir(revision);
      if (usable) {
        found = true;
        out.valid.push_back(std::move(revision));
      } else {
        out.stale.push_back(std::move(revision));
      }
    }
  }
  return out;
}

bool IsCloneWorkingRevision(const std::string& path) {
  std::string name = path;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  name = BaseName(name);
  constexpr std::string_view kSuffix = ".tmp";
  return name.size() > kSuffix.size() &&
         name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

std::pair<bool, Status> HoldsCloningMark(const FileSystem& fs, const std::string& path) {
  const std::string mark = PathJoin({path, kCloningFile});
  for (const Status& held : {PathExists(fs, mark), FileExists(mark)}) {
    if (held.ok()) return {true, Status()};
    if (held.code() != Status::NotFound) return {false, held};
  }
  return {false, Status()};
}

std::string FindCloneWorkingRevision(const std::string& storeDir) {
  auto [revisions, s] = FindFilesWithPrefix(storeDir, kRevisionDirPrefix);
  if (!s.ok()) return "";
  for (const std::string& revision : revisions) {
    if (IsCloneWorkingRevision(revision)) return revision;
  }
  return "";
}

std::pair<std::string, Status> UnfinishedCloneReason(const FileSystem& fs,
                                                     const std::string& path) {
  auto [marked, ms] = HoldsCloningMark(fs, path);
  if (!ms.ok()) return {"", ms};
  if (marked) return {fmt::format("it holds \"{}\"", kCloningFile), Status()};
  auto [stores, s] = FindFilesWithPrefix(path, kKVStoreDirPrefix);
  if (s.code() == Status::NotFound) return {"", Status()};
  if (!s.ok()) return {"", s};
  for (const std::string& store : stores) {
    if (!StoreDirId(BaseName(store)).second) continue;
    const std::string revision = FindCloneWorkingRevision(store);
    if (!revision.empty()) return {revision + " ends in \".tmp\"", Status()};
  }
  return {"", Status()};
}

Status RemoveEmptyDirectory(const FileSystem& fs, const std::string& path) {
  auto [entries, s] = FindFilesWithPrefix(path, "");
  if (s.code() == Status::NotFound) return Status();
  if (!s.ok()) return s;
  if (!entries.empty()) return Status();
  s = fs.RemoveAll(path, true);
  return s.code() == Status::NotFound ? Status() : s;
}

std::pair<std::string, Status> FindLatestTreeRevisionDir(const std::string& path, uint16_t vbid,
                                                         Larch::StoreType storeType) {
  const std::string tree = StoreTypeDirName(storeType);
  auto [revisions, s] =
      FindFilesContaining(PathJoin({path, KVStoreDirName(vbid)}), kRevisionDirPrefix);
  if (!s.ok()) return {"", s};
  SortRevisionDirsNewestFirst(revisions);
  for (const std::string& revision : revisions) {
    if (Exists(PathJoin({revision, tree}))) return {revision, Status()};
  }
  return {"", Status()};
}

std::pair<std::string, Status> FindLatestTreeDir(const std::string& path, uint16_t vbid,
                                                 Larch::StoreType storeType) {
  auto [dir, s] = FindLatestTreeRevisionDir(path, vbid, storeType);
  if (!s.ok() || dir.empty()) return {dir, s};
  return {PathJoin({dir, StoreTypeDirName(storeType)}), Status()};
}

std::pair<std::string, Status> FindLatestSeqIndexRevisionDir(const std::string& path,
                                                             uint16_t vbid) {
  return FindLatestTreeRevisionDir(path, vbid, Larch::StoreType::SeqIndex);
}

Status CloneDirectory(const FileSystem& fs, const std::string& src, const std::string& dst) {
  std::unique_ptr<Directory> dir = fs.directoryConstructor(dst);
  Status s = dir->Open(DirectoryMode::Create);
  if (!s.ok()) return s;
  std::error_code ec;
  std::filesystem::directory_iterator it(src, ec);
  if (ec) return ErrorCodeToStatus(src, "CloneDirectory iterator failed", ec);
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto& entry = *it;
    const std::string from = entry.path().string();
    const std::string to = PathJoin({dst, entry.path().filename().string()});
    if (std::filesystem::is_directory(entry.path(), ec)) {
      s = CloneDirectory(fs, from, to);
    } else {
      s = fs.link(from, to);
      if (s.ok()) {
        std::unique_ptr<File> file = fs.fileConstructor(to);
        s = file->Open(OpenMode::ReadWrite);
        if (s.ok()) s = file->Sync();
      }
    }
    if (!s.ok()) return s;
  }
  if (ec) return ErrorCodeToStatus(src, "CloneDirectory iterator failed", ec);
  return dir->Sync();
}

}  // namespace larch
