#include "lsm/sstable/sstable_iterator.h"

#include "lsm/sstable/sstable.h"

namespace larch {

SSTableIterator::SSTableIterator(SSTable* t) : table(t) {
  if (table->GetCounters() != nullptr) {
    table->GetCounters()->iteratorBytes.fetch_add(sizeof(*this));
  }
}

SSTableIterator::~SSTableIterator() {
  if (handleAcquired) ManagedFile::ReleaseHandle(handle);
  if (table->GetCounters() != nullptr) {
    table->GetCounters()->iteratorBytes.fetch_sub(sizeof(*this));
  }
  stack.clear();
  blocks.clear();
}

void SSTableIterator::initFileHandle() {
  if (handleAcquired) return;
  ManagedFile* mf = table->GetManagedFile();
  if (mf == nullptr) {
    status_ = Status(Status::Invalid, "SSTable:" + table->GetPath() + " not open");
    return;
  }
  auto [s, h] = mf->Acquire();
  status_ = s;
  handle = std::move(h);
  handleAcquired = s.ok();
}

// A scan gets its own descriptor, with the sequential hint and read-ahead,
// once it leaves the block it was positioned in: a seek followed by a few
// steps, as most seeks are, costs no open and close of the file.
void SSTableIterator::useOwnFile() {
  ownFileTried = true;
  const SSTableConfig* config = table->GetConfig();
  const std::string path = table->GetPath();
  auto mf = std::make_unique<ManagedFile>(
      config->fs.fileConstructor, [path] { return path; }, nullptr);
  if (!mf->Open(OpenMode::ReadOnly).ok()) return;
  mf->SetAccessHint(AccessHint::Sequential);
  auto [s, h] = mf->Acquire();
  // Without a descriptor of its own the scan goes on through the table's.
  if (!s.ok()) return;
  if (handleAcquired) ManagedFile::ReleaseHandle(handle);
  handle = std::move(h);
  handleAcquired = true;
  ownFile = std::move(mf);
  if (config->readAheadSize != 0) {
    reader = std::make_unique<BufferedFileReader>(config->readAheadSize, true,
                                                  config->readAheadMemoryCallback);
  }
}

void SSTableIterator::resetToRoot(const Slice& key) {
  status_ = Status();
  initFileHandle();
  if (!status_.ok()) return;
  if (stack.empty()) {
    status_ = table->GetRootIndex(handle, rootBlock, stats, blockMode());
    if (!status_.ok()) return;
    stack.emplace_back(&rootBlock, &table->GetConfig()->indexComparator);
  } else {
    while (stack.size() > 1) stack.pop_back();
    blocks.clear();
  }
  stack.front().Seek(key);
}

void SSTableIterator::descend(const Slice& key) {
  const SSTableConfig* config = table->GetConfig();
  while (status_.ok() && stack.back().Valid()) {
    const Slice value = stack.back().Value();
    if (value.size() < BlockPointer::kPackedSize) {
      status_ = Status(Status::Corruption,
                       "SSTable " + table->GetPath() + ": index entry too short for a pointer");
      return;
    }
    const BlockPointer pointer = BlockPointer::DecodeFrom(value.data());
    const bool grows = blocks.size() == blocks.capacity();
    blocks.emplace_back();
    // Growing moved the blocks: entry i + 1 of the stack walks block i.
    for (size_t i = 0; grows && i + 1 < blocks.size(); ++i) stack[i + 1].Rebind(&blocks[i]);
    // Read-ahead serves the walk on; a seek's blocks are read alone.
    status_ = table->readBlock(handle, pointer, &blocks.back(), stats, blockMode(),
                               walkingOn ? reader.get() : nullptr);
    if (!status_.ok()) {
      blocks.pop_back();
      return;
    }
    const Block& block = blocks.back();
    const bool isData = block.GetType() != BlockType::Index;
    if (isData) {
      stack.emplace_back(&block, &config->dataComparator);
      stats.NDataBlockReads += 1;
      if (!IsDataBlockType(pointer.type) || !IsDataBlockType(block.GetType())) {
        status_ = Status(Status::Corruption,
                         "SSTable " + table->GetPath() + ": Expected data block, got " +
                             std::to_string(static_cast<unsigned>(pointer.type)));
        return;
      }
    } else {
      stack.emplace_back(&block, &config->indexComparator);
      stats.NIndexBlockReads += 1;
      if (pointer.type != BlockType::Index) {
        status_ = Status(Status::Corruption,
                         "SSTable " + table->GetPath() + ": Expected index block, got " +
                             std::to_string(static_cast<unsigned>(pointer.type)));
        return;
      }
      // Bounds the walk on a damaged index that points back up the tree.
      if (stack.size() > 64) {
        status_ = Status(Status::Corruption, "SSTable " + table->GetPath() + ": index too deep");
        return;
      }
    }
    stack.back().Seek(key);
    if (isData) return;
  }
}

Iterator::CachingMode SSTableIterator::blockMode() const {
  if (cachingMode != CachePositioning) return cachingMode;
  return walkingOn ? LookupOnly : CacheDefault;
}

void SSTableIterator::SeekToFirst() {
  walkingOn = false;
  resetToRoot(Slice());
  descend(Slice());
}

void SSTableIterator::Seek(const Slice& key) {
  walkingOn = false;
  resetToRoot(key);
  descend(key);
  const KeyComparator& cmp = table->GetConfig()->dataComparator;
  while (Valid() && cmp(Key(), key) < 0) Next();
}

void SSTableIterator::PointSeek(const Slice& key) {
  singleBlock = true;
  Seek(key);
}

bool SSTableIterator::Valid() const {
  if (!status_.ok() || stack.empty()) return false;
  return stack.back().Valid();
}

void SSTableIterator::Next() {
  if (singleBlock) {
    if (!stack.empty()) stack.back().Next();
    return;
  }
  if (stack.empty() || !status_.ok()) return;
  stack.back().Next();
  bool popped = false;
  while (!stack.back().Valid() && stack.size() > 1) {
    stack.pop_back();
    blocks.pop_back();
    stack.back().Next();
    popped = true;
  }
  if (!popped) return;
  walkingOn = true;
  if (ownHandle && !ownFileTried) useOwnFile();
  descend(Slice());
}

}  // namespace larch
