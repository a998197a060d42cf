#pragma once

// Byte formats of a KV store: the value record of its index entries, the
// seqno key of its sequence index, and the state record that every
// checkpoint of the store carries as its meta.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "db/larch.h"
#include "util/iobuf.h"
#include "util/slice.h"
#include "util/status.h"

namespace larch {

// Flags byte, then the pieces whose flags are set: u16 key length and key,
// u8 meta length and meta, u32 size, and the value up to the end. Integers
// are little-endian.
class ValueFormat {
 public:
  enum Flag : uint8_t { Key = 0x01, Value = 0x02, Meta = 0x04, Size = 0x08, Marker = 0x10 };
  // The longest key and metadata the length fields hold.
  static constexpr size_t kMaxKeySize = 0xffff;
  static constexpr size_t kMaxMetaSize = 0xff;

  // Setters keep slices of the caller's bytes, which must outlive Encode.
  void SetKey(const Slice& key);
  void SetMeta(const Slice& meta);
  void SetValue(const Slice& value);
  void SetSize(uint32_t size);
  void SetMarker() { flags_ |= Marker; }
  void Reset();
  // Gives the encoding buffer's memory back.
  void ReleaseBuffer() { std::string().swap(buffer_); }

  uint64_t EncodedSize() const;
  // The record, in this view's own buffer.
  Slice Encode();
  // Decodes a record in place; the slices point into `record`. A record
  // whose lengths run past its end is Corruption and leaves the view empty.
  Status DecodeFromString(const Slice& record);
  // Appends the record to `chain` without copying its pieces: each is a
  // view of the caller's bytes or of this view's flags and staging bytes, so
  // both must outlive the chain and this view must not be encoded again
  // meanwhile. An empty, unchained `chain` is replaced by the first piece.
  void EncodeToBuffer(IOBuf& chain);
  // Decodes a record that may span a buffer chain and returns its size
  // field when flag Size is set. A single buffer decodes as by
  // DecodeFromString; from a chain the flags, key, metadata and size are
  // gathered into this view's own buffer and the value is left out. A chain
  // shorter than its lengths is Corruption and leaves the view empty.
  std::pair<std::optional<uint32_t>, Status> Decode(const IOBuf& record);
  static bool HasMarkerFlag(const Slice& record) {
    return !record.empty() && (static_cast<uint8_t>(record[0]) & Marker) != 0;
  }

  uint8_t flags() const { return flags_; }
  bool Has(Flag f) const { return (flags_ & f) != 0; }
  const Slice& key() const { return key_; }
  const Slice& meta() const { return meta_; }
  const Slice& value() const { return value_; }
  std::optional<uint32_t> size() const {
    return Has(Size) ? std::optional<uint32_t>(size_) : std::nullopt;
  }

 private:
  uint8_t flags_ = 0;
  Slice key_;
  Slice meta_;
  Slice value_;
  uint32_t size_ = 0;
  std::string buffer_;
  // The key length, metadata length and size field as EncodeToBuffer
  // hands them out.
  char staging_[7] = {};
};

// The seqno as 8 big-endian bytes, so that byte order is seqno order.
std::string EncodeSeqnoKey(uint64_t seqno);
// REQUIRES: key.size() >= 8.
uint64_t DecodeSeqnoKey(const Slice& key);

// The first piece of a store's WAL transaction: u16 vbid (little-endian)
// and the batch's history mode. Rollback transactions carry only the vbid.
class KVStoreTxnHeader {
 public:
  void SetKVStoreID(uint16_t vbid) { vbid_ = vbid; }
  uint16_t GetKVStoreID() const { return vbid_; }
  void SetHistoryMode(HistoryMode mode) { historyMode_ = mode; }
  HistoryMode GetHistoryMode() const { return historyMode_; }
  void Reset() {
    vbid_ = 0;
    historyMode_ = HistoryMode::Disabled;
  }
  // 3 bytes, valid while this header lives and is not encoded again.
  Slice Encode();
  void ReleaseBuffer() { std::string().swap(buffer_); }

 private:
  uint16_t vbid_ = 0;
  HistoryMode historyMode_ = HistoryMode::Disabled;
  std::string buffer_;
};

// Reads 2 or more bytes; a 2-byte piece has history mode Disabled, a
// shorter one gives an all-zero header.
KVStoreTxnHeader DecodeKVStoreTxnHeader(const Slice& piece);

// {"highSeqno":N,"historyEnabledSeqno":M}, or a plain decimal high seqno (a
// new tree's initial meta "0").
class KVStoreState {
 public:
  uint64_t GetHighSeqno() const { return highSeqno_; }
  void SetHighSeqno(uint64_t v) { highSeqno_ = v; }
  uint64_t GetHistoryEnabledSeqno() const { return historyEnabledSeqno_; }
  void SetHistoryEnabledSeqno(uint64_t v) { historyEnabledSeqno_ = v; }

  // Valid while this record lives and is not encoded again.
  Slice Encode();
  // Corruption for text that is neither form; the record is then {0, 0}.
  Status Decode(const Slice& meta);

 private:
  uint64_t highSeqno_ = 0;
  uint64_t historyEnabledSeqno_ = 0;
  std::string buffer_;
};

}  // namespace larch
