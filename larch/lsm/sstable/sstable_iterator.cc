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
  if (stack.empty()) {
    // The handle only when something must be read: a point read whose
    // blocks are all cached takes none from the open-file cache.
    if (!table->CachedRootIndex(rootBlock)) {
      initFileHandle();
      if (!status_.ok()) return;
      status_ = table->GetRootIndex(handle, rootBlock, stats, blockMode());
      if (!status_.ok()) return;
    }
    stack.emplace_back(&rootBlock, &table->GetConfig()->indexComparator);
  } else {
    // The blocks stay: descend takes those the new path shares.
    while (stack.size() > 1) stack.pop_back();
  }
  stack.front().Seek(key);
}

void SSTableIterator::descend(const Slice& key) {
  descendPath(key);
  // Blocks of the last path below where this one ended are not kept.
  const size_t depth = stack.empty() ? 0 : stack.size() - 1;
  if (blocks.size() > depth) {
    blocks.resize(depth);
    blockOffsets.resize(depth);
  }
}

void SSTableIterator::descendPath(const Slice& key) {
  const SSTableConfig* config = table->GetConfig();
  while (status_.ok() && stack.back().Valid()) {
    const Slice value = stack.back().Value();
    if (value.size() < BlockPointer::kPackedSize) {
      status_ = Status(Status::Corruption,
                       "SSTable " + table->GetPath() + ": index entry too short for a pointer");
      return;
    }
    const BlockPointer pointer = BlockPointer::DecodeFrom(value.data());
    // blocks[depth] is the block this level reads next.
    const size_t depth = stack.size() - 1;
    const bool kept = depth < blocks.size() && blockOffsets[depth] == pointer.offset;
    // The blocks below a kept one may be kept too; the next level decides.
    if (!kept) {
      blocks.resize(depth);
      blockOffsets.resize(depth);
      const bool grows = blocks.size() == blocks.capacity();
      blocks.emplace_back();
      // Growing moved the blocks: entry i + 1 of the stack walks block i.
      for (size_t i = 0; grows && i + 1 < blocks.size(); ++i) stack[i + 1].Rebind(&blocks[i]);
      bool cached = false;
      if (!handleAcquired) {
        status_ = table->readCachedBlock(pointer, &blocks.back(), stats, blockMode(), cached);
        if (status_.ok() && !cached) initFileHandle();
      }
      // Read-ahead serves the walk on; a seek's blocks are read alone.
      if (status_.ok() && !cached) {
        status_ = table->readBlock(handle, pointer, &blocks.back(), stats, blockMode(),
                                   walkingOn ? reader.get() : nullptr);
      }
      if (!status_.ok()) {
        blocks.pop_back();
        return;
      }
      blockOffsets.push_back(pointer.offset);
    }
    const Block& block = blocks[depth];
    const bool isData = block.GetType() != BlockType::Index;
    if (isData) {
      stack.emplace_back(&block, &config->dataComparator);
      if (!kept) stats.NDataBlockReads += 1;
      if (!IsDataBlockType(pointer.type) || !IsDataBlockType(block.GetType())) {
        status_ = Status(Status::Corruption,
                         "SSTable " + table->GetPath() + ": Expected data block, got " +
                             std::to_string(static_cast<unsigned>(pointer.type)));
        return;
      }
    } else {
      stack.emplace_back(&block, &config->indexComparator);
      if (!kept) stats.NIndexBlockReads += 1;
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
  singleBlock = false;
  walkingOn = false;
  resetToRoot(Slice());
  descend(Slice());
}

void SSTableIterator::Seek(const Slice& key) {
  // A kept iterator's last positioning may have been a point seek.
  singleBlock = false;
  seekTo(key);
}

void SSTableIterator::seekTo(const Slice& key) {
  walkingOn = false;
  resetToRoot(key);
  descend(key);
  const KeyComparator& cmp = table->GetConfig()->dataComparator;
  while (Valid() && cmp(Key(), key) < 0) Next();
}

void SSTableIterator::PointSeek(const Slice& key) {
  singleBlock = true;
  seekTo(key);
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
    blockOffsets.pop_back();
    stack.back().Next();
    popped = true;
  }
  if (!popped) return;
  walkingOn = true;
  if (ownHandle && !ownFileTried) useOwnFile();
  descend(Slice());
}

}  // namespace larch
