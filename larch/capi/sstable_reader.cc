// One table file of a sequence index, read without an engine.

#include <cstdlib>
#include <cstring>

#include "capi/capi_internal.h"
#include "kvstore/format.h"
#include "lsm/sstable/iterator.h"
#include "lsm/sstable/sstable.h"
#include "lsm/sstable/sstable_config.h"
#include "util/default_file_system.h"

struct LarchSSTableReader {
  larch::SSTableConfig config;
  std::unique_ptr<larch::SSTable> table;
  std::unique_ptr<larch::Iterator> it;
  uint64_t seqno = 0;
  std::string seqKey;
  larch::ValueFormat record;
  larch::Status status;
};

using namespace larch::capi;
using larch::Slice;
using larch::Status;

namespace {

// Positioning and reading need an iterator; a reader without one (failed
// open) answers as an empty table.
bool Ready(const LarchSSTableReader* r) { return r != nullptr && r->it != nullptr; }

void Empty(SizedBuf* out) {
  if (out != nullptr) *out = SizedBuf{nullptr, 0};
}

SizedBuf View(const Slice& s) { return SizedBuf{const_cast<char*>(s.data()), s.size()}; }

}  // namespace

extern "C" {

LarchSSTableReader* NewLarchSSTableReader(const char* dir, uint64_t tableNumber) {
  if (dir == nullptr) return nullptr;
  return QuietCall("NewLarchSSTableReader", static_cast<LarchSSTableReader*>(nullptr), [&] {
    auto r = std::make_unique<LarchSSTableReader>();
    r->config.dirPath = dir;
    r->config.fs = larch::DefaultFileSystem();
    r->config.readOnly = true;
    r->table = std::make_unique<larch::SSTable>(&r->config, tableNumber);
    larch::ReaderStats stats;
    try {
      r->status = r->table->Open(stats);
    } catch (const std::exception& e) {
      r->status = Status(Status::InternalError, e.what());
    }
    if (r->status.ok()) r->it = r->table->NewIterator();
    return r.release();
  });
}

void DestroyLarchSSTableReader(LarchSSTableReader* reader) {
  QuietCall("DestroyLarchSSTableReader", [&] { delete reader; });
}

void TSR_SeekFirst(LarchSSTableReader* reader) {
  if (!Ready(reader)) return;
  QuietCall("TSR_SeekFirst", [&] {
    reader->it->SeekToFirst();
    reader->status = reader->it->status();
  });
}

void TSR_SeekTo(LarchSSTableReader* reader, uint64_t seqno) {
  if (!Ready(reader)) return;
  QuietCall("TSR_SeekTo", [&] {
    reader->seqno = seqno;
    reader->seqKey = larch::EncodeSeqnoKey(seqno);
    reader->it->Seek(Slice(reader->seqKey));
    reader->status = reader->it->status();
  });
}

bool TSR_Valid(LarchSSTableReader* reader) {
  if (!Ready(reader)) return false;
  return QuietCall("TSR_Valid", false, [&] { return reader->it->Valid(); });
}

void TSR_Next(LarchSSTableReader* reader) {
  if (!Ready(reader)) return;
  QuietCall("TSR_Next", [&] {
    if (!reader->it->Valid()) return;
    reader->it->Next();
    reader->status = reader->it->status();
  });
}

void TSR_GetRecord(LarchSSTableReader* reader, SizedBuf* key, SizedBuf* meta, SizedBuf* value,
                   uint64_t* seqno) {
  Empty(key);
  Empty(meta);
  Empty(value);
  if (!Ready(reader)) return;
  QuietCall("TSR_GetRecord", [&] {
    if (!reader->it->Valid()) return;
    const Slice k = reader->it->Key();
    if (k.size() < 8) {
      reader->status = Status(Status::Corruption, "table key shorter than a seqno");
      return;
    }
    reader->seqno = larch::DecodeSeqnoKey(k);
    if (seqno != nullptr) *seqno = reader->seqno;
    reader->record.Reset();
    Status s = reader->record.DecodeFromString(reader->it->Value());
    if (!s.ok()) {
      reader->status = s;
      return;
    }
    if (key != nullptr) *key = View(reader->record.key());
    if (meta != nullptr) *meta = View(reader->record.meta());
    if (value != nullptr) *value = View(reader->record.value());
  });
}

bool TSR_HasError(LarchSSTableReader* reader) {
  return reader != nullptr && reader->status.code() > Status::OkDocNotFound;
}

char* TSR_GetError(LarchSSTableReader* reader) {
  if (reader == nullptr) return nullptr;
  return QuietCall("TSR_GetError", static_cast<char*>(nullptr), [&]() -> char* {
    if (reader->status.ok()) return nullptr;
    const std::string text = reader->status.String();
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
  });
}

}  // extern "C"
