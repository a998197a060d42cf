#include "lsm/lookup_buffer.h"

#include <cstring>
#include <stdexcept>

#include "lsm/mvcc/mvcc_key.h"
#include "lsm/sstable/table.h"

namespace larch {

namespace {

constexpr uint64_t kArenaBlockSize = 1024;

uint8_t OpOf(const Slice& key) {
  return key.empty() ? static_cast<uint8_t>(Operation::Update)
                     : static_cast<uint8_t>(key[key.size() - 1]);
}

}  // namespace

void LookupBuffer::Init(const KeyComparator& compare, const MergeOperator& merge, bool resolve) {
  if (!initialized) {
    keyCompare = compare;
    mergeOperator = merge;
    initialized = true;
  }
  resolveDeltas = resolve;
  versions.clear();
  items.Reset();
}

void LookupBuffer::reset() {
  deltaHead = false;
  firstVersion = true;
  done = false;
  baseFound = false;
  deltas.clear();
  versions.clear();
  items.Reset();
  mergeError.clear();
  readStats = ReaderStats();
  if (arena) arena->Reset();
}

void LookupBuffer::SetLookupKey(const Slice& key, int64_t bound) {
  reset();
  keyBuffer.Reserve(key.size() + kMVCCSuffixSize);
  lookupKey = EncodeMVCCKey(keyBuffer, key, bound, Operation::Seek);
}

Slice LookupBuffer::GetEncodedKey(const Slice& key, int64_t bound) {
  if (!arena) arena = std::make_unique<Arena>(nullptr, [] { return kArenaBlockSize; });
  reset();
  keyBuffer.Reserve(key.size() + kMVCCSuffixSize);
  lookupKey = EncodeMVCCKey(keyBuffer, key, bound, Operation::Seek);
  return lookupKey;
}

void LookupBuffer::Clear() { reset(); }

bool LookupBuffer::stopAt(const Slice& key) {
  const uint8_t op = OpOf(key);
  if (firstVersion) {
    firstVersion = false;
    deltaHead = op == static_cast<uint8_t>(Operation::Delta);
    if (!resolveDeltas) {
      done = true;
      return true;
    }
  }
  if (op == static_cast<uint8_t>(Operation::Delta)) return false;
  if (deltaHead && op == static_cast<uint8_t>(Operation::Update)) baseFound = true;
  done = true;
  return true;
}

Status LookupBuffer::Collect(Iterator& it, bool& found, ReaderStats& stats,
                             const ReaderStats* since) {
  while (!done && it.Valid()) {
    const Slice key = it.Key();
    if (keyCompare(key, lookupKey) != 0) break;
    const Slice value = it.Value();
    const uint64_t at = items.Used();
    items.Append(key);
    items.Append(value);
    versions.push_back({at, key.size(), value.size()});
    if (stopAt(key)) break;
    it.Next();
  }
  found = done;
  stats = it.GetReaderStats();
  if (since != nullptr) stats = stats - *since;
  readStats = stats;
  return it.status();
}

bool LookupBuffer::GetValue(Slice& value) {
  if (versions.empty()) return false;
  const Version& newest = versions.front();
  const Slice newestKey = keyOf(newest);
  if (newestKey.empty()) {
    value = valueOf(newest);
    return true;
  }
  const uint8_t op = OpOf(newestKey);
  if (op == static_cast<uint8_t>(Operation::Delete)) return false;
  if (op == static_cast<uint8_t>(Operation::Update) || !resolveDeltas) {
    value = valueOf(newest);
    return true;
  }
  if (!deltaHead) return false;
  deltas.clear();
  const size_t n = baseFound ? versions.size() - 1 : versions.size();
  for (size_t i = 0; i < n; i++) deltas.push_back(valueOf(versions[i]));
  IOBuf base;
  if (baseFound) {
    const Slice b = valueOf(versions.back());
    base = IOBuf::WrapBufferAsValue(b.data(), b.size());
  }
  if (!mergeOperator) throw std::runtime_error("merge operator undefined");
  IOBuf out;
  bool isDelta = false;
  if (mergeOperator(deltas, baseFound ? &base : nullptr, mergeError, &out, &isDelta)) return false;
  mergeOutput.Reset();
  for (const IOBuf* b = &out; b != nullptr; b = b->next()) {
    mergeOutput.Append(b->data(), b->length(), true);
  }
  value = Slice(mergeOutput.Data(), mergeOutput.Used());
  return true;
}

Slice LookupBuffer::CopyToArena(const Slice& bytes) {
  if (!arena) arena = std::make_unique<Arena>(nullptr, [] { return kArenaBlockSize; });
  if (bytes.empty()) return Slice();
  char* p = arena->Allocate(bytes.size());
  std::memcpy(p, bytes.data(), bytes.size());
  return Slice(p, bytes.size());
}

Iterator& TableIterators::For(Table& table) {
  const auto found = byTable.find(&table);
  if (found != byTable.end()) return *slots[found->second].it;
  size_t slot = slots.size();
  if (slot < capacity) {
    slots.emplace_back();
  } else {
    slot = nextVictim;
    nextVictim = (nextVictim + 1) % capacity;
    byTable.erase(slots[slot].table);
  }
  slots[slot].table = &table;
  slots[slot].it = table.NewIterator();
  byTable.emplace(&table, slot);
  return *slots[slot].it;
}

void TableIterators::Clear() {
  byTable.clear();
  slots.clear();
  nextVictim = 0;
}

}  // namespace larch
