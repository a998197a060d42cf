#include "lsm/kv_reader.h"

#include "platform/precondition.h"

namespace larch {

KVReader::KVReader(KeyComparator keyCompare, StopPredicate stop)
    : keyCompare(std::move(keyCompare)), stop(std::move(stop)) {}

KVReader::KVReader(Iterator* source, KeyComparator keyCompare, StopPredicate stop,
                   Buffer::MemTrackingCallback memoryCallback)
    : keyCompare(std::move(keyCompare)),
      source(source),
      itemBuffer(0, 1, std::move(memoryCallback)),
      stop(std::move(stop)) {}

void KVReader::Pin(const Slice& key) {
  currentKey = key;
  pinned = true;
}

void KVReader::Reset() {
  versions.clear();
  lengths.clear();
  itemBuffer.Reset();
  currentKey = Slice();
}

void KVReader::Append(const Slice& key, const Slice& value) {
  lengths.push_back(key.size());
  lengths.push_back(value.size());
  itemBuffer.Append(key);
  itemBuffer.Append(value);
}

void KVReader::Collect() {
  if (!pinned) Reset();
  bool stopped = false;
  while (source->Valid()) {
    const Slice key = source->Key();
    if (!currentKey.empty() && !sameUserKey(key)) return;
    const Slice value = source->Value();
    const uint64_t at = itemBuffer.Used();
    Append(key, value);
    // The buffer may have moved: take the key from where it now lies.
    currentKey = Slice(itemBuffer.Data() + at, key.size());
    if (stop && stop(currentKey)) {
      stopped = true;
      break;
    }
    source->Next();
  }
  if (stopped && !pinned) source->Next();
}

std::vector<KVReader::Version>& KVReader::Versions() {
  versions.clear();
  versions.reserve(lengths.size() / 2);
  const char* p = itemBuffer.Data();
  for (size_t i = 0; i + 1 < lengths.size(); i += 2) {
    const Slice key(p, lengths[i]);
    p += lengths[i];
    versions.emplace_back(key, std::move(*IOBuf::CopyBuffer(p, lengths[i + 1])));
    p += lengths[i + 1];
  }
  return versions;
}

KVReaderCursor::KVReaderCursor(KVReader& reader) : reader(&reader) {
  if (!reader.pinned) reader.currentKey = Slice();
  position();
}

KVReaderCursor::KVReaderCursor(KVReaderCursor&& other) noexcept
    : reader(other.reader), valid(other.valid), last(other.last) {
  other.reader = nullptr;
  other.valid = false;
  other.last = false;
}

KVReaderCursor& KVReaderCursor::operator=(KVReaderCursor&& other) noexcept {
  if (this != &other) {
    reader = other.reader;
    valid = other.valid;
    last = other.last;
    other.reader = nullptr;
    other.valid = false;
    other.last = false;
  }
  return *this;
}

void KVReaderCursor::computeLast() {
  last = valid && reader->stop && reader->stop(reader->source->Key());
}

void KVReaderCursor::position() {
  Iterator& source = *reader->source;
  if (!source.Valid()) {
    valid = false;
    last = false;
    return;
  }
  valid = reader->currentKey.empty() || reader->sameUserKey(source.Key());
  computeLast();
}

void KVReaderCursor::Recheck() {
  HD_EXPECTS(reader);
  if (valid) {
    position();
  } else {
    last = false;
  }
}

void KVReaderCursor::RecheckLast() {
  HD_EXPECTS(reader);
  computeLast();
}

Slice KVReaderCursor::Key() const {
  HD_EXPECTS(reader);
  return reader->source->Key();
}

Slice KVReaderCursor::CurrentKey() const {
  HD_EXPECTS(reader);
  return reader->currentKey;
}

Slice KVReaderCursor::Value() const {
  HD_EXPECTS(reader);
  return reader->source->Value();
}

IOBuf KVReaderCursor::ValueBuf() const {
  HD_EXPECTS(reader);
  return reader->source->ValueBuf();
}

Status KVReaderCursor::status() const {
  HD_EXPECTS(reader);
  return reader->source->status();
}

void KVReaderCursor::Next() {
  HD_EXPECTS(reader);
  HD_EXPECTS(valid);
  Iterator& source = *reader->source;
  if (last) {
    valid = false;
    if (reader->pinned) {
      reader->currentKey = source.Key();
      return;
    }
  }
  reader->keyBuffer.Reset();
  reader->keyBuffer.Append(source.Key());
  reader->currentKey = Slice(reader->keyBuffer.Data(), reader->keyBuffer.Used());
  source.Next();
  valid = valid && source.Valid() && reader->sameUserKey(source.Key());
  computeLast();
}

uint64_t KVReaderCursor::SkipRest() {
  HD_EXPECTS(reader);
  uint64_t reached = 0;
  while (valid) {
    Next();
    if (valid) reached++;
  }
  return reached;
}

std::vector<KVReader::Version>& KVReaderCursor::CollectRest() {
  HD_EXPECTS(reader);
  reader->versions.clear();
  reader->lengths.clear();
  reader->itemBuffer.Reset();
  while (valid) {
    reader->Append(Key(), Value());
    Next();
  }
  return reader->Versions();
}

}  // namespace larch
