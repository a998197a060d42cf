#include "kvstore/format.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/precondition.h"

namespace larch {

void ValueFormat::SetKey(const Slice& key) {
  flags_ |= Key;
  key_ = key;
}
void ValueFormat::SetMeta(const Slice& meta) {
  flags_ |= Meta;
  meta_ = meta;
}
void ValueFormat::SetValue(const Slice& value) {
  flags_ |= Value;
  value_ = value;
}
void ValueFormat::SetSize(uint32_t size) {
  flags_ |= Size;
  size_ = size;
}

void ValueFormat::Reset() {
  flags_ = 0;
  key_ = meta_ = value_ = Slice();
  size_ = 0;
}

uint64_t ValueFormat::EncodedSize() const {
  return 1 + (Has(Key) ? 2 + key_.size() : 0) + (Has(Meta) ? 1 + meta_.size() : 0) +
         (Has(Size) ? 4 : 0) + (Has(Value) ? value_.size() : 0);
}

Slice ValueFormat::Encode() {
  buffer_.clear();
  buffer_.push_back(static_cast<char>(flags_));
  if (Has(Key)) {
    const uint16_t n = static_cast<uint16_t>(key_.size());
    buffer_.push_back(static_cast<char>(n & 0xff));
    buffer_.push_back(static_cast<char>(n >> 8));
    buffer_.append(key_.data(), key_.size());
  }
  if (Has(Meta)) {
    buffer_.push_back(static_cast<char>(static_cast<uint8_t>(meta_.size())));
    buffer_.append(meta_.data(), meta_.size());
  }
  if (Has(Size)) {
    for (int i = 0; i < 4; ++i) buffer_.push_back(static_cast<char>((size_ >> (8 * i)) & 0xff));
  }
  if (Has(Value)) buffer_.append(value_.data(), value_.size());
  if (buffer_.size() != EncodedSize()) {
    throw std::runtime_error(fmt::format("ValueFormat encoded size : {} != buffer size {}",
                                         EncodedSize(), buffer_.size()));
  }
  return Slice(buffer_);
}

Status ValueFormat::DecodeFromString(const Slice& record) {
  Reset();
  if (record.empty()) return Status();
  const auto* p = reinterpret_cast<const uint8_t*>(record.data());
  const size_t n = record.size();
  const uint8_t flags = p[0];
  size_t pos = 1;
  auto need = [&](size_t k) { return n - pos >= k; };
  auto corrupt = [&] {
    Reset();
    return Status(Status::Corruption, "ValueFormat record of " + std::to_string(n) +
                                          " bytes is shorter than its lengths");
  };
  Slice key, meta;
  uint32_t size = 0;
  if (flags & Key) {
    if (!need(2)) return corrupt();
    const size_t k = p[pos] | (static_cast<size_t>(p[pos + 1]) << 8);
    pos += 2;
    if (!need(k)) return corrupt();
    key = Slice(record.data() + pos, k);
    pos += k;
  }
  if (flags & Meta) {
    if (!need(1)) return corrupt();
    const size_t m = p[pos++];
    if (!need(m)) return corrupt();
    meta = Slice(record.data() + pos, m);
    pos += m;
  }
  if (flags & Size) {
    if (!need(4)) return corrupt();
    for (int i = 0; i < 4; ++i) size |= static_cast<uint32_t>(p[pos + i]) << (8 * i);
    pos += 4;
  }
  flags_ = flags;
  key_ = key;
  meta_ = meta;
  size_ = size;
  if (flags & Value) value_ = Slice(record.data() + pos, n - pos);
  return Status();
}

void ValueFormat::EncodeToBuffer(IOBuf& chain) {
  auto add = [&chain](const void* data, size_t n) {
    if (n == 0) return;
    IOBuf piece = IOBuf::WrapBufferAsValue(data, n);
    if (chain.empty() && !chain.isChained()) {
      chain = std::move(piece);
    } else {
      chain.appendToChain(std::make_unique<IOBuf>(std::move(piece)));
    }
  };
  add(&flags_, 1);
  if (Has(Key)) {
    const uint16_t n = static_cast<uint16_t>(key_.size());
    staging_[0] = static_cast<char>(n & 0xff);
    staging_[1] = static_cast<char>(n >> 8);
    add(staging_, 2);
    add(key_.data(), key_.size());
  }
  if (Has(Meta)) {
    staging_[2] = static_cast<char>(static_cast<uint8_t>(meta_.size()));
    add(staging_ + 2, 1);
    add(meta_.data(), meta_.size());
  }
  if (Has(Size)) {
    for (int i = 0; i < 4; ++i) staging_[3 + i] = static_cast<char>((size_ >> (8 * i)) & 0xff);
    add(staging_ + 3, 4);
  }
  if (Has(Value)) add(value_.data(), value_.size());
}

std::pair<std::optional<uint32_t>, Status> ValueFormat::Decode(const IOBuf& record) {
  if (!record.isChained()) {
    Status s =
        DecodeFromString(Slice(reinterpret_cast<const char*>(record.data()), record.length()));
    return {s.ok() ? size() : std::nullopt, std::move(s)};
  }
  Reset();
  buffer_.clear();
  const IOBuf* at = &record;
  size_t pos = 0;
  // Copies the next n bytes of the chain into buffer_; false when the chain
  // ends first.
  auto gather = [&](size_t n) {
    while (n > 0) {
      if (at == nullptr) return false;
      const size_t k = std::min(n, at->length() - pos);
      buffer_.append(reinterpret_cast<const char*>(at->data()) + pos, k);
      pos += k;
      n -= k;
      if (pos == at->length()) {
        at = at->next();
        pos = 0;
      }
    }
    return true;
  };
  auto corrupt = [&] {
    Reset();
    return std::pair<std::optional<uint32_t>, Status>{
        std::nullopt,
        Status(Status::Corruption, "ValueFormat record of " +
                                       std::to_string(record.computeChainDataLength()) +
                                       " bytes is shorter than its lengths")};
  };
  if (record.computeChainDataLength() == 0) return {std::nullopt, Status()};
  if (!gather(1)) return corrupt();
  const uint8_t flags = static_cast<uint8_t>(buffer_[0]);
  size_t keyAt = 0, keySize = 0, metaAt = 0, metaSize = 0;
  uint32_t size = 0;
  if (flags & Key) {
    if (!gather(2)) return corrupt();
    keySize = static_cast<uint8_t>(buffer_[buffer_.size() - 2]) |
              (static_cast<size_t>(static_cast<uint8_t>(buffer_.back())) << 8);
    keyAt = buffer_.size();
    if (!gather(keySize)) return corrupt();
  }
  if (flags & Meta) {
    if (!gather(1)) return corrupt();
    metaSize = static_cast<uint8_t>(buffer_.back());
    metaAt = buffer_.size();
    if (!gather(metaSize)) return corrupt();
  }
  if (flags & Size) {
    if (!gather(4)) return corrupt();
    const size_t at4 = buffer_.size() - 4;
    for (int i = 0; i < 4; ++i) {
      size |= static_cast<uint32_t>(static_cast<uint8_t>(buffer_[at4 + i])) << (8 * i);
    }
  }
  flags_ = flags;
  if (flags & Key) key_ = Slice(buffer_.data() + keyAt, keySize);
  if (flags & Meta) meta_ = Slice(buffer_.data() + metaAt, metaSize);
  size_ = size;
  return {this->size(), Status()};
}

std::string EncodeSeqnoKey(uint64_t seqno) {
  std::string key(8, '\0');
  for (int i = 0; i < 8; ++i) key[i] = static_cast<char>((seqno >> (8 * (7 - i))) & 0xff);
  return key;
}

uint64_t DecodeSeqnoKey(const Slice& key) {
  HD_EXPECTS(key.size() >= 8);
  uint64_t seqno = 0;
  for (int i = 0; i < 8; ++i) seqno = (seqno << 8) | static_cast<uint8_t>(key[i]);
  return seqno;
}

Slice KVStoreState::Encode() {
  buffer_ = fmt::format(R"({{"highSeqno":{},"historyEnabledSeqno":{}}})", highSeqno_,
                        historyEnabledSeqno_);
  return Slice(buffer_);
}

Status KVStoreState::Decode(const Slice& meta) {
  highSeqno_ = historyEnabledSeqno_ = 0;
  const std::string text = meta.ToString();
  auto corrupt = [&](const std::string& why) {
    highSeqno_ = historyEnabledSeqno_ = 0;
    return Status(Status::Corruption, "Invalid KVStore state " + text + ": " + why);
  };
  if (!text.empty() && text.front() == '{') {
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return corrupt("not a JSON object");
    for (const char* k : {"highSeqno", "historyEnabledSeqno"}) {
      auto it = j.find(k);
      if (it == j.end() || !it->is_number_unsigned()) {
        return corrupt(std::string("no unsigned ") + k);
      }
    }
    highSeqno_ = j["highSeqno"].get<uint64_t>();
    historyEnabledSeqno_ = j["historyEnabledSeqno"].get<uint64_t>();
    return Status();
  }
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return corrupt("not a decimal seqno");
  }
  highSeqno_ = v;
  return Status();
}

Slice KVStoreTxnHeader::Encode() {
  buffer_.assign({static_cast<char>(vbid_ & 0xff), static_cast<char>(vbid_ >> 8),
                  static_cast<char>(historyMode_)});
  return Slice(buffer_);
}

KVStoreTxnHeader DecodeKVStoreTxnHeader(const Slice& piece) {
  KVStoreTxnHeader header;
  const auto* p = reinterpret_cast<const uint8_t*>(piece.data());
  if (piece.size() >= 2) header.SetKVStoreID(static_cast<uint16_t>(p[0] | (p[1] << 8)));
  if (piece.size() > 2) header.SetHistoryMode(static_cast<HistoryMode>(p[2]));
  return header;
}

}  // namespace larch
