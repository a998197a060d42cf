#include "kvstore/key_iterator.h"

#include <algorithm>

#include <fmt/format.h>

#include "lsm/snapshot_iterator.h"
#include "platform/precondition.h"
#include "util/coroutine.h"
#include "util/logger.h"

namespace larch {

namespace {

// The scan's value reads are its own, not document reads.
constexpr LSMTree::ReadPurpose kIteration = LSMTree::ReadPurpose::Iteration;

// A window whose seqnos span at most this many times its entries is read
// with one seq-index walk: stepping over the seqnos in between is cheaper
// than a point read per value.
constexpr uint64_t kDenseSpan = 4;

// Values read one by one after a sparse window before the next window looks
// at the seqnos again: a long walk may come to a region where they are dense.
constexpr size_t kMaxPointReadsBetweenWindows = 16;

// A sparse window without overlapped reads is fetched ahead, in seqno
// order, when it holds at least this many values and the walk asked for the
// value of at least as many entries in a row before it. In seqno order the
// reads meet the seq-index tables and index blocks one after the other, each
// reusing what the last one read; other windows are served by point reads as
// they are asked, so that a short walk (a seek and a few steps) and one that
// skips values read nothing they do not ask for.
constexpr size_t kMinInOrderWindow = 32;

}  // namespace

KeyOrderScan::KeyOrderScan(KVStore& store, const KVStoreSnapshot& snapshot)
    : store_(store), snapshot_(snapshot) {}

KeyOrderScan::~KeyOrderScan() = default;

void KeyOrderScan::Seek(const Slice& key) {
  error_ = Status();
  window_.clear();
  pos_ = 0;
  nextWindow_ = 1;
  pointReadsLeft_ = 0;
  askedInARow_ = 0;
  valueAsked_ = false;
  if (inner_ == nullptr) inner_ = store_.keyTree->NewIterator(snapshot_.keySnapshot, false);
  if (key.empty()) {
    inner_->SeekToFirst();
  } else {
    inner_->Seek(key);
  }
  loadInner();
}

bool KeyOrderScan::Valid() const {
  if (!error_.ok() || inner_ == nullptr) return false;
  if (pos_ < window_.size()) return true;
  return inner_->Valid() && inner_->status().code() <= Status::OkDocNotFound;
}

Status KeyOrderScan::status() const {
  if (!error_.ok()) return error_;
  // The inner walk may have met an error beyond the window: it is the
  // scan's once the window is served.
  if (pos_ < window_.size() || inner_ == nullptr) return Status();
  return inner_->status();
}

void KeyOrderScan::Next() {
  if (!Valid()) return;
  if (valueAsked_) {
    valueAsked_ = false;
  } else if (!record_.Has(ValueFormat::Value)) {
    askedInARow_ = 0;
  }
  if (pos_ < window_.size()) {
    if (++pos_ < window_.size()) {
      loadEntry();
      return;
    }
    // The inner walk already stands on the entry after the window.
    window_.clear();
    pos_ = 0;
    loadInner();
    return;
  }
  inner_->Next();
  loadInner();
}

void KeyOrderScan::loadInner() {
  if (!inner_->Valid()) return;
  key_ = inner_->Key();
  const Slice stored = inner_->Value();
  HD_EXPECTS(stored.size() > 0);
  error_ = record_.DecodeFromString(stored);
  if (!error_.ok()) return;
  if (!record_.Has(ValueFormat::Value)) {
    // Reading ahead moves the inner walk on: the key and metadata handed
    // out must outlive that.
    current_.assign(key_.data(), key_.size());
    current_.append(stored.data(), stored.size());
    key_ = Slice(current_.data(), key_.size());
    currentRecord_ = Slice(current_.data() + key_.size(), stored.size());
    (void)record_.DecodeFromString(currentRecord_);
  }
  seqno_ = store_.seqnoFromMeta(record_.meta());
}

void KeyOrderScan::loadEntry() {
  const Entry& e = window_[pos_];
  key_ = Slice(entryBytes_.data() + e.keyOffset, e.keySize);
  // Decoded when the window was filled.
  (void)record_.DecodeFromString(Slice(entryBytes_.data() + e.recordOffset, e.recordSize));
  seqno_ = e.seqno;
}

Status KeyOrderScan::Value(Slice& value) {
  HD_EXPECTS(Valid());
  if (record_.Has(ValueFormat::Value)) {
    value = record_.value();
    return Status();
  }
  if (!valueAsked_) {
    valueAsked_ = true;
    ++askedInARow_;
  }
  if (pos_ >= window_.size()) {
    if (nextWindow_ <= 1) {
      nextWindow_ = 2;
      return pointRead(value);
    }
    if (pointReadsLeft_ > 0) {
      --pointReadsLeft_;
      return pointRead(value);
    }
    fillWindow();
    if (!error_.ok()) return error_;
  }
  const Entry& e = window_[pos_];
  if (e.onDemand) return pointRead(value);
  if (e.status.code() > Status::OkDocNotFound) {
    error_ = e.status;
    return error_;
  }
  if (!e.status.ok()) return e.status;
  value = Slice(valueBytes_.data() + e.valueOffset, e.valueSize);
  return Status();
}

Status KeyOrderScan::pointRead(Slice& value) {
  seqnoKey_ = EncodeSeqnoKey(seqno_);
  Slice raw;
  Status s = store_.seqTree->Get(seqnoKey_, snapshot_.seqSnapshot, seqTables_, buffers_.At(1), raw,
                                 true, KVStore::kSeqValueCaching, kIteration);
  if (s.code() == Status::OkDocNotFound) return s;
  if (s.ok()) s = seqRecord_.DecodeFromString(raw);
  if (!s.ok()) {
    error_ = s;
    return s;
  }
  value = seqRecord_.value();
  return Status();
}

void KeyOrderScan::fillWindow() {
  window_.clear();
  pos_ = 0;
  entryBytes_.clear();
  valueBytes_.clear();
  // The current entry first, then the ones after it up to the window's size
  // or its bytes.
  // The current entry stays where loadInner copied it.
  Slice key = key_;
  Slice stored = currentRecord_;
  while (true) {
    Entry e;
    e.keyOffset = static_cast<uint32_t>(entryBytes_.size());
    e.keySize = static_cast<uint32_t>(key.size());
    entryBytes_.append(key.data(), key.size());
    e.recordOffset = static_cast<uint32_t>(entryBytes_.size());
    e.recordSize = static_cast<uint32_t>(stored.size());
    entryBytes_.append(stored.data(), stored.size());
    if (window_.empty()) {
      e.seqno = seqno_;
    } else {
      HD_EXPECTS(stored.size() > 0);
      ValueFormat r;
      Status s = r.DecodeFromString(stored);
      if (!s.ok()) {
        // Served up to here; the bad record fails the scan when reached.
        entryBytes_.resize(e.keyOffset);
        break;
      }
      e.seqno = store_.seqnoFromMeta(r.meta());
    }
    window_.push_back(std::move(e));
    inner_->Next();
    if (window_.size() >= nextWindow_ || entryBytes_.size() >= kMaxWindowBytes) break;
    if (!inner_->Valid() || inner_->status().code() > Status::OkDocNotFound) break;
    key = inner_->Key();
    if (pastEnd_ && pastEnd_(key)) break;
    stored = inner_->Value();
  }
  // Only values the key index does not hold, in seqno order.
  std::vector<uint32_t> order;
  order.reserve(window_.size());
  ValueFormat r;
  for (uint32_t i = 0; i < window_.size(); ++i) {
    Entry& e = window_[i];
    (void)r.DecodeFromString(Slice(entryBytes_.data() + e.recordOffset, e.recordSize));
    if (!r.Has(ValueFormat::Value)) order.push_back(i);
  }
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return window_[a].seqno < window_[b].seqno; });
  bool fetched = true;
  if (!order.empty()) {
    const uint64_t span = window_[order.back()].seqno - window_[order.front()].seqno + 1;
    if (span <= kDenseSpan * order.size()) {
      fetchDense(order);
    } else {
      fetched = fetchSparse(order);
    }
  }
  trimWindow();
  // The next window doubles, within the bytes this one's entries suggest.
  const uint64_t bytes = entryBytes_.size() + valueBytes_.size();
  const uint64_t perEntry = std::max<uint64_t>(1, bytes / std::max<size_t>(1, window_.size()));
  nextWindow_ =
      std::max<uint64_t>(2, std::min<uint64_t>(2 * window_.size(), kMaxWindowBytes / perEntry));
  if (!fetched) pointReadsLeft_ = std::min<size_t>(nextWindow_, kMaxPointReadsBetweenWindows);
}

void KeyOrderScan::keepValue(Entry& e, const Slice& raw) {
  ValueFormat r;
  e.status = r.DecodeFromString(raw);
  if (!e.status.ok()) return;
  e.valueOffset = valueBytes_.size();
  e.valueSize = r.value().size();
  valueBytes_.append(r.value().data(), r.value().size());
}

void KeyOrderScan::fetchDense(const std::vector<uint32_t>& order) {
  if (seqWalk_ == nullptr) seqWalk_ = store_.seqTree->NewIterator(snapshot_.seqSnapshot, false);
  const uint64_t first = window_[order.front()].seqno;
  // The last window's walk goes on when it stands a little before this one.
  bool onTheWay = false;
  if (seqWalk_->Valid()) {
    const uint64_t at = DecodeSeqnoKey(seqWalk_->Key());
    onTheWay = at <= first && first - at <= kDenseSpan * order.size();
  }
  if (!onTheWay) {
    seqnoKey_ = EncodeSeqnoKey(first);
    seqWalk_->Seek(seqnoKey_);
  }
  for (const uint32_t i : order) {
    Entry& e = window_[i];
    while (seqWalk_->Valid() && DecodeSeqnoKey(seqWalk_->Key()) < e.seqno) seqWalk_->Next();
    const Status s = seqWalk_->status();
    if (s.code() > Status::OkDocNotFound) {
      e.status = s;
    } else if (!seqWalk_->Valid() || DecodeSeqnoKey(seqWalk_->Key()) != e.seqno) {
      e.status = Status(Status::OkDocNotFound, "");
    } else {
      keepValue(e, seqWalk_->Value());
    }
  }
}

// Speeds up key-order scans of values spread over the seq index.
// Every value's data block is asked for before the first is read: the
// device then reads them together, while the reads, in seqno order or as
// they are asked for, each wait only for their own.
void KeyOrderScan::readAhead(const std::vector<uint32_t>& order) {
  // Speeds up scans of tables written through the page cache: their blocks
  // are mostly still there, and a hint would only cost its system call.
  if (!store_.config.config->EnableDirectIOWrite) return;
  for (const uint32_t i : order) {
    seqnoKey_ = EncodeSeqnoKey(window_[i].seqno);
    store_.seqTree->ReadAheadFor(seqnoKey_, snapshot_.seqSnapshot, buffers_.At(1));
  }
}

bool KeyOrderScan::fetchSparse(const std::vector<uint32_t>& order) {
  // `kept`: the scan's own table iterators, for reads one after the other;
  // routines read at once and so without them.
  auto readOne = [&](Entry& e, LookupBuffer& buffer, TableIterators* kept) {
    const std::string key = EncodeSeqnoKey(e.seqno);
    Slice raw;
    constexpr auto mode = KVStore::kSeqValueCaching;
    e.status = kept != nullptr ? store_.seqTree->Get(key, snapshot_.seqSnapshot, *kept, buffer, raw,
                                                     true, mode, kIteration)
                               : store_.seqTree->Get(key, snapshot_.seqSnapshot, buffer, raw, true,
                                                     nullptr, mode, kIteration);
    if (e.status.ok()) keepValue(e, raw);
  };
  const uint64_t depth = std::min<uint64_t>(store_.config.config->IOQueueDepth, order.size());
  CoroutineRuntime* runtime = depth > 1 ? store_.config.GetCoroutineRuntime() : nullptr;
  if (runtime == nullptr) {
    if (order.size() < kMinInOrderWindow || askedInARow_ < kMinInOrderWindow) {
      for (const uint32_t i : order) window_[i].onDemand = true;
      return false;
    }
    // Only for values read at once, which speeds up short walks: read as
    // asked, their values would have blocks read that they never ask for.
    readAhead(order);
    for (const uint32_t i : order) readOne(window_[i], buffers_.At(1), &seqTables_);
    return true;
  }
  readAhead(order);
  const Status routed = ForEachOnRoutines<LookupBuffer>(
      *runtime, depth, order.size(),
      [&](size_t k, LookupBuffer& buffer) { readOne(window_[order[k]], buffer, nullptr); },
      [] { return false; });
  // Without stacks for the routines the values are read one after the other.
  if (!routed.ok()) {
    for (const uint32_t i : order) readOne(window_[i], buffers_.At(1), &seqTables_);
  }
  return true;
}

// Values bigger than the last window's leave it above its bytes: the
// window keeps the entries, in key order, that fit (at least one) and the
// walk goes back to the first one dropped.
void KeyOrderScan::trimWindow() {
  uint64_t bytes = 0;
  size_t keep = 0;
  for (; keep < window_.size(); ++keep) {
    const Entry& e = window_[keep];
    bytes += e.keySize + e.recordSize + e.valueSize;
    if (bytes > kMaxWindowBytes && keep > 0) break;
  }
  if (keep == window_.size()) return;
  inner_->Seek(Slice(entryBytes_.data() + window_[keep].keyOffset, window_[keep].keySize));
  window_.resize(keep);
  std::string kept;
  for (Entry& e : window_) {
    const uint64_t offset = kept.size();
    kept.append(valueBytes_, e.valueOffset, e.valueSize);
    e.valueOffset = offset;
  }
  valueBytes_.swap(kept);
}

ByKeyIterator::ByKeyIterator(std::shared_ptr<KVStore> store,
                             std::shared_ptr<KVStoreSnapshot> snapshot)
    : store_(std::move(store)),
      snapshot_(std::move(snapshot)),
      scan_(*store_, *snapshot_),
      logger_(store_->logger.get()) {
  store_->iteratorMemUsed.fetch_add(sizeof(ByKeyIterator));
  store_->liveIterators.fetch_add(1);
}

ByKeyIterator::~ByKeyIterator() {
  store_->iteratorMemUsed.fetch_sub(sizeof(ByKeyIterator));
  store_->liveIterators.fetch_sub(1);
  logger_->Log(kLogDebug, "{:p} Ending key iterator. restarted:{}", static_cast<const void*>(this),
               restarts_);
}

Status ByKeyIterator::GetStatus() {
  if (!scan_.Positioned()) return Status(Status::Invalid, "Invalid key iterator");
  if (!valueStatus_.ok()) return valueStatus_;
  return scan_.status();
}

bool ByKeyIterator::Valid() {
  if (GetStatus().code() > Status::OkDocNotFound) return false;
  return scan_.Valid();
}

void ByKeyIterator::Seek(const Slice& startKey) {
  ++restarts_;
  const void* self = this;
  if (Valid() && startKey == scan_.Key()) {
    if (!startKey.empty()) logger_->Log(kLogDebug, "{:p} Resuming key iterator.", self);
    return;
  }
  valueStatus_ = Status();
  scan_.Seek(startKey);
  if (restarts_ < 1) {
    logger_->Log(kLogDebug, "{:p} Starting key iterator.", self);
  } else {
    logger_->Log(kLogDebug, "{:p} Restarting key iterator. restarts:{}", self, restarts_);
  }
}

void ByKeyIterator::Next() {
  if (!Valid()) return;
  scan_.Next();
}

Slice ByKeyIterator::GetKey() {
  HD_EXPECTS(Valid());
  return scan_.Key();
}

Slice ByKeyIterator::GetMeta() {
  HD_EXPECTS(Valid());
  return scan_.Meta();
}

Status ByKeyIterator::GetValue(Slice& value) {
  HD_EXPECTS(Valid());
  const Status s = scan_.Value(value);
  if (s.code() != Status::OkDocNotFound) return s;
  // A value the seq index cannot return fails the iterator, so that a walk
  // that goes on to Next and checks the status at its end never skips it.
  valueStatus_ =
      Status(Status::Corruption,
             fmt::format("ByKeyIterator::GetValue seqno:{} not found in seqIndex", scan_.Seqno()));
  return valueStatus_;
}

}  // namespace larch
