#include "lsm/tree_snapshot.h"

#include <algorithm>
#include <ctime>
#include <stdexcept>

#include <fmt/format.h>

#include "lsm/mvcc/key_utils.h"
#include "platform/precondition.h"
#include "util/file_lock.h"
#include "util/logger.h"
#include "util/utils.h"

namespace larch {

namespace {

const std::string kHyphens(54, '-');

}  // namespace

TreeSnapshot::ActiveTable::ActiveTable(std::shared_ptr<Table> t) : table(std::move(t)) {
  if (dynamic_cast<ActiveTable*>(table.get()) != nullptr) {
    throw std::runtime_error("Cannot create ActiveTable with another ActiveTable with id:" +
                             std::to_string(table->GetID()));
  }
}

TreeSnapshot::ActiveTable::~ActiveTable() { table->Evict(); }

std::string TablesToString(const TreeSnapshot::TableList& tables) {
  std::string out;
  for (const auto& t : tables) out += " | " + t->ToString() + " | ";
  return out;
}

TreeSnapshot::TreeSnapshot(const std::string& treeName, const std::string& treeDir,
                           const std::string& lockFilePath, const FileSystem& fs,
                           KeyComparator comparator, int numLevels, bool passive,
                           std::shared_ptr<Compressor>& compressor, Logger* logger,
                           int64_t lockWaitTime, EncryptionManager* encryptionManager)
    : treeName(treeName),
      treeDir(treeDir),
      lockFilePath(lockFilePath),
      fs(fs),
      comparator(std::move(comparator)),
      compressor(std::move(compressor)),
      logger(logger),
      lockWaitTime(lockWaitTime),
      encryptionManager(encryptionManager),
      numLevels(numLevels),
      passive(passive) {
  levels.reserve(numLevels);
  for (int i = 0; i < numLevels; i++) levels.push_back(std::make_unique<Level>());
}

TreeSnapshot::~TreeSnapshot() = default;

std::shared_ptr<TreeSnapshot> TreeSnapshot::Clone(const TreeSnapshot& src, bool passive) {
  std::shared_ptr<Compressor> comp = src.compressor;
  auto copy = std::make_shared<TreeSnapshot>(src.treeName, src.treeDir, src.lockFilePath, src.fs,
                                             src.comparator, src.numLevels, passive, comp,
                                             src.logger, src.lockWaitTime, src.encryptionManager);
  for (size_t i = 0; i < src.levels.size(); i++) {
    auto level = std::make_unique<Level>(*src.levels[i]);
    if (src.passive && !passive) {
      for (auto& t : level->tables) t = std::make_shared<ActiveTable>(t);
    } else if (!src.passive && passive) {
      for (auto& t : level->tables) {
        if (auto* w = dynamic_cast<ActiveTable*>(t.get())) t = w->GetTable();
      }
    }
    copy->levels[i] = std::move(level);
  }
  copy->type = src.type;
  copy->meta = src.meta;
  copy->maxSn = src.maxSn;
  copy->walOffset = src.walOffset;
  copy->generation = src.generation;
  if (src.userStats) copy->userStats = src.userStats->Clone();
  copy->historyStartKey = src.historyStartKey;
  copy->historyStartTimestamp = src.historyStartTimestamp;
  copy->tableBytesRemoved = src.tableBytesRemoved;
  copy->tableBytesAdded = src.tableBytesAdded;
  copy->indexBlocksSize.store(src.indexBlocksSize.load());
  copy->indexBlocksUncompressedSize.store(src.indexBlocksUncompressedSize.load());
  copy->dataBlocksCompressedSize.store(src.dataBlocksCompressedSize.load());
  copy->dataBlocksSize.store(src.dataBlocksSize.load());
  copy->bloomFilterSize.store(src.bloomFilterSize.load());
  copy->totalSize.store(std::max<int64_t>(src.totalSize.load(), 0));
  copy->itemCount.store(src.itemCount.load());
  return copy;
}

void TreeSnapshot::refusePassive(const char* what) const {
  if (passive) throw std::runtime_error(std::string(what) + treeName);
}

void TreeSnapshot::insertTable(std::shared_ptr<Table> table, int level, Position& pos) {
  Level& l = *levels[level];
  const int64_t fileSize = static_cast<int64_t>(table->GetFileSize());
  l.size += fileSize;
  l.logicalSize += static_cast<int64_t>(table->GetLogicalSize());
  l.recordedLogicalSize += static_cast<int64_t>(table->GetRecordedLogicalSize());
  l.extraFileBytes += static_cast<int64_t>(table->GetExtraFileBytes());
  l.tableCount++;
  l.dataBlocksSize += static_cast<int64_t>(table->GetDataBlocksSize());
  l.dataBlocksCompressedSize += static_cast<int64_t>(table->GetDataBlocksCompressedSize());
  l.itemCount += static_cast<int64_t>(table->GetItemCount());

  itemCount += static_cast<int64_t>(table->GetItemCount());
  indexBlocksSize += static_cast<int64_t>(table->GetIndexBlocksSize());
  indexBlocksUncompressedSize += static_cast<int64_t>(table->GetIndexBlocksUncompressedSize());
  dataBlocksSize += static_cast<int64_t>(table->GetDataBlocksSize());
  dataBlocksCompressedSize += static_cast<int64_t>(table->GetDataBlocksCompressedSize());
  bloomFilterSize += static_cast<int64_t>(table->GetBloomFilterSize());
  AddSaturating(totalSize, fileSize);
  tableBytesAdded += fileSize;

  if (!passive && dynamic_cast<ActiveTable*>(table.get()) == nullptr) {
    table = std::make_shared<ActiveTable>(std::move(table));
  }
  pos = l.tables.insert(pos, std::move(table)) + 1;
}

void TreeSnapshot::removeTable(int level, Position& pos, bool cancelsAddition) {
  Level& l = *levels[level];
  std::shared_ptr<Table> table = *pos;
  const int64_t fileSize = static_cast<int64_t>(table->GetFileSize());
  l.size -= fileSize;
  l.logicalSize -= static_cast<int64_t>(table->GetLogicalSize());
  l.recordedLogicalSize -= static_cast<int64_t>(table->GetRecordedLogicalSize());
  l.extraFileBytes -= static_cast<int64_t>(table->GetExtraFileBytes());
  l.tableCount--;
  l.dataBlocksSize -= static_cast<int64_t>(table->GetDataBlocksSize());
  l.dataBlocksCompressedSize -= static_cast<int64_t>(table->GetDataBlocksCompressedSize());
  l.itemCount -= static_cast<int64_t>(table->GetItemCount());

  itemCount -= static_cast<int64_t>(table->GetItemCount());
  indexBlocksSize -= static_cast<int64_t>(table->GetIndexBlocksSize());
  indexBlocksUncompressedSize -= static_cast<int64_t>(table->GetIndexBlocksUncompressedSize());
  dataBlocksSize -= static_cast<int64_t>(table->GetDataBlocksSize());
  dataBlocksCompressedSize -= static_cast<int64_t>(table->GetDataBlocksCompressedSize());
  bloomFilterSize -= static_cast<int64_t>(table->GetBloomFilterSize());
  AddSaturating(totalSize, -fileSize);
  if (cancelsAddition) {
    tableBytesAdded -= fileSize;
  } else {
    tableBytesRemoved += fileSize;
  }
  pos = l.tables.erase(pos);
}

int32_t TreeSnapshot::FindTableIndex(int level, const Slice& key, const KeyComparator& cmp) const {
  return FindTableForKey(levels[level]->tables, key, cmp ? cmp : comparator);
}

int32_t TreeSnapshot::FindTableIndex(int level, Table& table) const {
  return FindTableIndex(level, table.GetMaxKey(), comparator);
}

void TreeSnapshot::AddTable(std::shared_ptr<Table> table) {
  refusePassive("Cannot AddTable to Passive TreeSnapshot with id:");
  Position pos = LevelEnd(0);
  insertTable(std::move(table), 0, pos);
}

uint64_t TreeSnapshot::AppendTable(std::shared_ptr<Table> table) {
  refusePassive("Cannot AppendTable to Passive TreeSnapshot with id:");
  const uint64_t newSize = table->GetFileSize();
  const int last = numLevels - 1;
  uint64_t bytesAppended = newSize;
  TableList& tables = levels[last]->tables;
  if (!tables.empty()) {
    Table& b = *tables.back();
    if (b.GetID() == table->GetID()) {
      const uint64_t oldSize = b.GetFileSize();
      HD_EXPECTS(bytesAppended >= oldSize);
      bytesAppended = newSize - oldSize;
      Position pos = tables.end() - 1;
      removeTable(last, pos, true);
    } else if (b.GetState() == TableState::Writing) {
      throw std::runtime_error("Invalid append table state (writing) : " + treeName);
    }
  }
  Position pos = LevelEnd(last);
  insertTable(std::move(table), last, pos);
  return bytesAppended;
}

void TreeSnapshot::ReplaceTables(int level, const TableList& inputs, const TableList& outputs) {
  refusePassive("Cannot ReplaceTables from Passive TreeSnapshot with id:");
  TableList& tables = levels[level]->tables;
  Position pos = tables.end();
  if (!inputs.empty()) pos = std::find(tables.begin(), tables.end(), inputs.front());
  // A run that does not sit in the level is outside the contract; stop at its
  // end instead of erasing past it.
  for (size_t i = 0; i < inputs.size() && pos != tables.end(); i++) removeTable(level, pos, false);
  for (const auto& t : outputs) insertTable(t, level, pos);
}

void TreeSnapshot::RemoveTables(int level, const TableList& remove) {
  refusePassive("Cannot RemoveTables from Passive TreeSnapshot with id:");
  if (remove.empty()) return;
  TableList& tables = levels[level]->tables;
  Position pos = tables.begin();
  if (level > 0) pos += FindTableIndex(level, *remove.front());
  size_t removed = 0;
  while (pos != tables.end() && removed < remove.size()) {
    if (std::find(remove.begin(), remove.end(), *pos) != remove.end()) {
      removeTable(level, pos, false);
      removed++;
    } else {
      ++pos;
    }
  }
  if (removed < remove.size()) {
    throw std::runtime_error(fmt::format(
        "Tree Snapshot:\n{}Table List :{}\n\nUnable to remove tables: {} vs {} level: {}",
        ToString(), TablesToString(remove), removed, remove.size(), level));
  }
}

void TreeSnapshot::InsertTables(int level, const TableList& insert) {
  refusePassive("Cannot InsertTables to Passive TreeSnapshot with id:");
  if (insert.empty()) return;
  TableList& tables = levels[level]->tables;
  if (level == 0) {
    Position pos = tables.begin();
    for (const auto& t : insert) insertTable(t, 0, pos);
    return;
  }
  Position pos = tables.begin() + FindTableIndex(level, *insert.front());
  for (const auto& t : insert) {
    if (pos != tables.end() && comparator(t->GetMinKey(), (*pos)->GetMinKey()) > 0) {
      throw std::runtime_error(
          fmt::format("InsertTables: Tree Snapshot:\n{}Level:{} Table List :{}\n\n", ToString(),
                      level, TablesToString(insert)));
    }
    insertTable(t, level, pos);
  }
}

int32_t TreeSnapshot::GetMaxLevel() const {
  for (int i = NumLevels() - 1; i >= 0; i--) {
    if (levels[i]->size != 0) return i;
  }
  return 0;
}

uint64_t TreeSnapshot::GetMemoryUsage() const {
  uint64_t total = sizeof(TreeSnapshot) + levels.capacity() * sizeof(Level);
  for (const auto& l : levels) total += l->tables.capacity() * sizeof(std::shared_ptr<Table>);
  return total;
}

bool TreeSnapshot::IsEncrypted() const {
  return derivedKey && derivedKey->getCipher() != hd::crypto::Cipher::None;
}

std::string_view TreeSnapshot::GetEncryptionKeyID() const {
  return IsEncrypted() ? derivedKey->getSourceKeyId() : std::string_view();
}

std::string TreeSnapshot::GetStateFileName() const { return "state." + std::to_string(generation); }

std::string TreeSnapshot::GetStateFilePath() const {
  return PathJoin({treeDir, GetStateFileName()});
}

void TreeSnapshot::SetTablesState(TableState state) {
  if (state == TableState::History) {
    if (historyStartKey.empty()) return;
    const int last = numLevels - 1;
    const TableList tables = levels[last]->tables;
    const int32_t i = FindTableIndex(last, Slice(historyStartKey), comparator);
    if (i < static_cast<int32_t>(tables.size())) {
      historyStartTimestamp = static_cast<uint64_t>(tables[i]->GetHistoryLowTimestamp());
    }
    for (size_t j = i; j < tables.size(); j++) tables[j]->SetState(TableState::History);
    return;
  }
  for (const auto& l : levels) {
    const TableList tables = l->tables;
    for (const auto& t : tables) t->SetState(state);
  }
}

std::string TreeSnapshot::ToString() const {
  std::string out =
      fmt::format("TreeSnapshot : {}\n{}\nBloomFilterSize:{}, IndexBlocksSize:{}\n{}\n", treeName,
                  kHyphens, bloomFilterSize.load(), indexBlocksSize.load(), kHyphens);
  for (int i = 0; i < NumLevels(); i++) out += LevelToString(i) + kHyphens + "\n";
  return out;
}

std::string TreeSnapshot::LevelToString(int level) const {
  uint64_t size = 0;
  uint64_t logical = 0;
  std::string tablesText;
  for (const auto& t : levels[level]->tables) {
    size += t->GetFileSize();
    logical += t->GetLogicalSize();
    tablesText += t->ToString() + "\n";
  }
  return fmt::format("# Level:{}, Size:{}, LogicalSize:{} #\n", level, size, logical) + tablesText;
}

std::pair<bool, Status> TreeSnapshot::RemoveFile(Directory& treeDirectory) {
  HD_EXPECTS(type == TreeSnapshot::Type::Rollback || type == TreeSnapshot::Type::Sync);
  HD_EXPECTS(generation > 0);
  const std::string path = GetStateFilePath();
  Status s = PathExists(fs, path);
  if (s.code() == Status::NotFound) return {false, Status()};
  if (!s.ok()) return {false, s};

  FileLock lock(fs, lockFilePath);
  auto [ls, locked] = lock.TryLock();
  if (!ls.ok()) return {false, ls};
  if (!locked) {
    // An flock dies with its holder, so a held lock always has a live holder
    // (a disk snapshot of the store) however old the lock file is: removing
    // the file now could take a state it still copies.
    const int64_t m = lock.GetModificationTime();
    const int64_t t = static_cast<int64_t>(std::time(nullptr));
    const int64_t wait = std::max<int64_t>(m + lockWaitTime - t, 0);
    if (wait == 0 && logger != nullptr) {
      logger->Log(kLogWarn,
                  "TreeSnapshot::RemoveFile Unable to acquire {} file lock. Lock file older than "
                  "waitTime {} (curTime {}, lastModTime {}); its holder is alive, not removing",
                  path, lockWaitTime, t, m);
    }
    return {false, Status(Status::RetryLater,
                          fmt::format("Unable to acquire {} file lock, retry after {} seconds.",
                                      path, wait == 0 ? lockWaitTime : wait))};
  }
  s = fs.RemoveAll(path, true);
  if (s.ok()) {
    Status ds = treeDirectory.Sync();
    if (!ds.ok()) {
      s = Status(ds.code(), "Failed to sync directory after removing state file " + path + " : " +
                                ds.String());
    } else {
      stateFileSize = 0;
    }
  }
  lock.Unlock();
  return {false, s};
}

}  // namespace larch
