#include "lsm/tree_recovery.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include <fmt/format.h>

#include "lsm/table_loader.h"
#include "platform/dirutils.h"
#include "platform/precondition.h"
#include "util/checksummed_file.h"
#include "util/file_system.h"
#include "util/logger.h"

namespace larch {

namespace {

constexpr std::string_view kStatePrefix = "state.";
constexpr std::string_view kTablePrefix = "sstable.";
constexpr std::string_view kTempSuffix = ".tmp";

struct NumberedName {
  uint64_t number;
  std::string rest;
};

// {n, rest} of a file named "<prefix><n><rest>"; none for other names.
std::optional<NumberedName> ParseNumberedName(const std::string& path, std::string_view prefix) {
  const std::string name = hd::io::basename(path);
  if (name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  const char* begin = name.data() + prefix.size();
  const char* end = name.data() + name.size();
  uint64_t n = 0;
  auto [stop, ec] = std::from_chars(begin, end, n);
  if (ec != std::errc() || stop == begin) return std::nullopt;
  return NumberedName{n, std::string(stop, end)};
}

template <typename... Args>
void LogInfo(const CheckpointTree& tree, fmt::format_string<Args...> format, Args&&... args) {
  if (tree.logger != nullptr) tree.logger->Log(kLogInfo, format, std::forward<Args>(args)...);
}

// A tree directory not created yet holds nothing.
std::pair<std::vector<std::string>, Status> ListTreeFiles(const CheckpointTree& tree,
                                                          std::string_view prefix) {
  auto [paths, s] = FindFilesWithPrefix(*tree.dir, std::string(prefix));
  if (s.code() == Status::NotFound && FileExists(*tree.dir).code() == Status::NotFound) {
    return {{}, Status()};
  }
  return {std::move(paths), s};
}

Status ReadFailure(const TreeSnapshot& snap, const Status& s) {
  const Status::Code code =
      (s.code() == Status::Cancelled || s.code() == Status::EncryptionKeyNotFound)
          ? s.code()
          : Status::Corruption;
  return Status(code, "Failed to read state file " + snap.GetStateFilePath() + ": " + s.Message());
}

}  // namespace

std::pair<std::vector<StateFileEntry>, Status> ListStateFiles(const CheckpointTree& tree) {
  HD_EXPECTS(tree.dir != nullptr && tree.fs != nullptr);
  auto [paths, s] = ListTreeFiles(tree, kStatePrefix);
  if (!s.ok()) return {{}, s};

  std::vector<StateFileEntry> entries;
  std::vector<std::string> damaged;
  std::vector<std::string> leftovers;
  for (const auto& path : paths) {
    auto parsed = ParseNumberedName(path, kStatePrefix);
    if (!parsed) continue;  // not a name the engine writes
    if (parsed->rest == kTempSuffix) {
      leftovers.push_back(path);
      continue;
    }
    if (!parsed->rest.empty()) continue;
    auto [valid, vs] = VerifyChecksummedFile(tree.fs->fileConstructor, path);
    if (!vs.ok()) return {entries, vs};
    if (valid) {
      entries.push_back(StateFileEntry{parsed->number, path});
    } else {
      damaged.push_back(path);
    }
  }

  if (entries.empty() && !damaged.empty()) {
    std::string names;
    for (const auto& d : damaged) names += (names.empty() ? "" : ", ") + hd::io::basename(d);
    const std::string text = fmt::format(
        "No valid state file in {}: damaged state files ({}) and every table file are kept",
        *tree.dir, names);
    if (tree.logger != nullptr) tree.logger->Log(kLogCritical, "{}", text);
    return {{}, Status(Status::Corruption, text)};
  }

  if (!tree.readOnly) {
    for (const auto& path : damaged) {
      LogInfo(tree, "Removing partial state file : {}", path);
      Status rs = tree.fs->RemoveAll(path, true);
      if (!rs.ok()) return {entries, rs};
    }
    for (const auto& path : leftovers) {
      LogInfo(tree, "Removing interrupted state file write : {}", path);
      Status rs = tree.fs->RemoveAll(path, true);
      if (!rs.ok()) return {entries, rs};
    }
  }

  std::sort(entries.begin(), entries.end(), [](const StateFileEntry& a, const StateFileEntry& b) {
    return a.generation < b.generation;
  });
  return {entries, Status()};
}

Status RecoverTreeState(CheckpointTree& tree, const std::vector<StateFileEntry>& wanted,
                        std::vector<Checkpoint>& out) {
  HD_EXPECTS(tree.name != nullptr && tree.lockFilePath != nullptr &&
             tree.sstableConfig != nullptr && tree.nextTableNumber != nullptr &&
             tree.stats != nullptr);
  auto [listed, s] = ListStateFiles(tree);
  if (!s.ok()) return s;

  if (wanted.empty() && !listed.empty() && !tree.readOnly) {
    // Removing every state and then every table file would lose the tree.
    return Status(Status::Corruption,
                  fmt::format("None of the {} state files of LSMTree {} is wanted; keeping its "
                              "state and table files",
                              listed.size(), *tree.name));
  }

  const FileSystem fs = *tree.fs;
  for (const auto& entry : listed) {
    if (std::find(wanted.begin(), wanted.end(), entry) != wanted.end()) continue;
    if (tree.readOnly) {
      LogInfo(tree, "State file misaligned on recovery. Skipping state.{} in LSMTree {}",
              entry.generation, *tree.name);
      continue;
    }
    LogInfo(tree, "State file misaligned on recovery. Removing state.{} from LSMTree {}",
            entry.generation, *tree.name);
    Status rs = fs.RemoveAll(entry.path, true);
    if (!rs.ok()) return rs;
  }

  SSTableLoader loader(tree.sstableConfig, tree.env, tree.pool, tree.taskGroup);
  for (const auto& entry : wanted) {
    RequireNoCheckpointCompression(tree.cfg);
    std::shared_ptr<TreeSnapshot> snap = tree.NewTreeSnapshot(true);
    Status rs = ReadStateFile(*snap, entry.generation, loader, tree.cfg.userStatsFactory);
    if (!rs.ok()) return ReadFailure(*snap, rs);
    out.emplace_back(snap);
  }

  if (!tree.readOnly) {
    auto [tables, ts] = ListTreeFiles(tree, kTablePrefix);
    if (!ts.ok()) return ts;
    for (const auto& path : tables) {
      auto parsed = ParseNumberedName(path, kTablePrefix);
      if (!parsed || loader.HasTable(parsed->number)) continue;
      LogInfo(tree, "Removing table file no state names : {}", path);
      (void)fs.RemoveAll(path, true);
    }
  }

  {
    const ReaderStats loaded = loader.GetStats();
    std::unique_lock<std::shared_mutex> w(tree.stats->readerLock);
    tree.stats->Reader += loaded;
  }
  tree.nextTableNumber->store(loader.GetMaxTableNumber() + 1);

  for (auto& [number, entry] : loader.Entries()) {
    Status ls = LoadSSTable(entry);
    if (!ls.ok()) return ls;
  }
  return Status();
}

}  // namespace larch
