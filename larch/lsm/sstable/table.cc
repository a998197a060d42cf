#include "lsm/sstable/table.h"

namespace larch {

FileGuard::FileGuard(const SSTableConfig* c, uint64_t id)
    : path(c->TablePath(id)),
      removeAll(c->fs.removeAll),
      link(c->fs.link),
      counters(c->counters),
      tableId(id) {
  if (counters != nullptr) counters->numFileGuards.fetch_add(1);
}

FileGuard::~FileGuard() {
  if (RemoveOnDestroy()) destroy(false);
  if (counters != nullptr) counters->numFileGuards.fetch_sub(1);
}

Status FileGuard::Link(const std::string& targetDir) {
  return link(path, targetDir + "/" + TableFileName(tableId));
}

void FileGuard::MarkForRemoval() {
  std::lock_guard<std::mutex> l(lock);
  removeOnDestroy = true;
}

void FileGuard::ClearRemoval() {
  std::lock_guard<std::mutex> l(lock);
  removeOnDestroy = false;
}

bool FileGuard::RemoveOnDestroy() const {
  std::lock_guard<std::mutex> l(lock);
  return removeOnDestroy;
}

void FileGuard::destroy(bool blocking) {
  // Without a recorded size the counter cannot be corrected; the file still
  // goes, since keeping a file nobody owns only leaks disk.
  const int64_t size = fileSize.load();
  auto done = [size, counters = counters](Status s) {
    if (counters == nullptr || size <= 0) return;
    if (s.ok() || s.code() == Status::NotFound) AddSaturating(counters->fileBytes, -size);
  };
  if (removeAll) (void)removeAll(path, blocking, done);
}

void FileGuard::AddTable() {
  std::lock_guard<std::mutex> l(lock);
  ++liveKeepers;
  removeOnDestroy = deleteRequested && liveKeepers == 0;
}

void FileGuard::ChangeState(std::atomic<uint32_t>& state, TableState next) {
  std::lock_guard<std::mutex> l(lock);
  const auto previous = static_cast<TableState>(state.exchange(static_cast<uint32_t>(next)));
  const bool wasDeleted = previous == TableState::Deleted;
  const bool isDeleted = next == TableState::Deleted;
  if (!wasDeleted && isDeleted) {
    --liveKeepers;
    deleteRequested = true;
  } else if (wasDeleted && !isDeleted) {
    ++liveKeepers;
  }
  if (next == TableState::Available || next == TableState::History) deleteRequested = false;
  removeOnDestroy = deleteRequested && liveKeepers == 0;
}

void FileGuard::RemoveTable(TableState last) {
  std::lock_guard<std::mutex> l(lock);
  if (last != TableState::Deleted) {
    --liveKeepers;
    // A table released while still in use keeps the file.
    deleteRequested = false;
  }
  removeOnDestroy = deleteRequested && liveKeepers == 0;
}

Status Table::PointRead(const Slice& key, Iterator::CachingMode mode, const PointReadFn& use) {
  std::unique_ptr<Iterator> it = NewIterator();
  if (mode != Iterator::CacheDefault) it->SetCachingMode(mode);
  it->SeekForPointRead(key);
  return use(*it);
}

}  // namespace larch
