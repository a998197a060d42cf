#include "lsm/sstable/block_builder.h"

#include <algorithm>
#include <stdexcept>

namespace larch {

namespace {

uint64_t CommonPrefixLength(Slice a, Slice b) {
  const uint64_t n = std::min(a.size(), b.size());
  uint64_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

}  // namespace

GenericBlockBuilder::GenericBlockBuilder(uint64_t initialCapacity, BlockType type, Buffer* output)
    : entryBuffer(initialCapacity, 1, output->GetMemTrackingCallback()),
      outputBuffer(output),
      blockType(type) {
  outputBuffer->Reserve(initialCapacity, 0, true, 1.0);
}

GenericBlockBuilder::GenericBlockBuilder(Buffer* output)
    : entryBuffer(0, 1, output->GetMemTrackingCallback()),
      outputBuffer(output),
      blockType(BlockType::Data) {}

void GenericBlockBuilder::Add(Slice key, Slice value) {
  offsets.push_back(static_cast<uint32_t>(entryBytes));
  char len[2];
  PutFixed16(len, static_cast<uint16_t>(key.size()));
  entryBuffer.Append(len, 2, true);
  entryBuffer.Append(key.data(), key.size(), true);
  entryBuffer.Append(value.data(), value.size(), true);
  entryBytes += 2 + key.size() + value.size();
}

void GenericBlockBuilder::Add(Slice key, const IOBuf& value) {
  offsets.push_back(static_cast<uint32_t>(entryBytes));
  char len[2];
  PutFixed16(len, static_cast<uint16_t>(key.size()));
  entryBuffer.Append(len, 2, true);
  entryBuffer.Append(key.data(), key.size(), true);
  uint64_t valueBytes = 0;
  for (const IOBuf* b = &value; b != nullptr; b = b->next()) {
    entryBuffer.Append(b->data(), b->length(), true);
    valueBytes += b->length();
  }
  entryBytes += 2 + key.size() + valueBytes;
}

void GenericBlockBuilder::RemoveLast() {
  if (offsets.empty()) return;
  entryBytes = offsets.back();
  entryBuffer.SetUsed(entryBytes);
  offsets.pop_back();
}

std::pair<Slice, Slice> GenericBlockBuilder::GetEntry(uint64_t index) const {
  if (index >= offsets.size()) {
    throw std::invalid_argument("invalid index " + std::to_string(index) +
                                " >= " + std::to_string(offsets.size()));
  }
  const char* base = entryBuffer.Data();
  const uint64_t start = offsets[index];
  const uint64_t end = index + 1 < offsets.size() ? offsets[index + 1] : entryBytes;
  const uint16_t keyLength = GetFixed16(base + start);
  const uint64_t valueStart = start + 2 + keyLength;
  return {Slice(base + start + 2, keyLength), Slice(base + valueStart, end - valueStart)};
}

uint64_t GenericBlockBuilder::EstimatedSize() const {
  const uint64_t size = entryBytes + 4 * offsets.size();
  return size == 0 ? 0 : size + 5;
}

uint64_t GenericBlockBuilder::commonPrefix() const {
  return CommonPrefixLength(GetEntry(0).first, GetEntry(offsets.size() - 1).first);
}

uint64_t GenericBlockBuilder::EstimatedSizeWithPrefix() const {
  const uint64_t p = commonPrefix();
  const uint64_t size = entryBytes + 4 * offsets.size() - p * offsets.size();
  return size == 0 ? 0 : size + 5;
}

bool GenericBlockBuilder::HasRoom(Slice key, Slice value, uint64_t limit) {
  if (entryBytes + 4 * offsets.size() == 0) return true;
  Add(key, value);
  const bool room = EstimatedSize() <= limit || EstimatedSizeWithPrefix() <= limit;
  RemoveLast();
  return room;
}

std::unique_ptr<IOBuf> GenericBlockBuilder::Finish() {
  const uint64_t n = offsets.size();
  const uint64_t p = n > 4 ? commonPrefix() : 0;
  outputBuffer->Reset();
  std::vector<uint32_t> bodyOffsets;
  bodyOffsets.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    auto [key, value] = GetEntry(i);
    bodyOffsets.push_back(static_cast<uint32_t>(outputBuffer->Used()));
    char len[2];
    PutFixed16(len, static_cast<uint16_t>(key.size() - p));
    outputBuffer->Append(len, 2, true);
    outputBuffer->Append(key.data() + p, key.size() - p, true);
    outputBuffer->Append(value.data(), value.size(), true);
  }
  char word[4];
  for (uint32_t o : bodyOffsets) {
    PutFixed32(word, o);
    outputBuffer->Append(word, 4, true);
  }
  PutFixed32(word, static_cast<uint32_t>(n));
  outputBuffer->Append(word, 4, true);
  outputBuffer->Reserve(outputBuffer->Used() + p + 3, outputBuffer->Used(), true, 1.0);
  if (p > 0) outputBuffer->Append(GetEntry(0).first.data(), p, true);
  char trailer[3];
  PutFixed16(trailer, static_cast<uint16_t>(p));
  trailer[2] = static_cast<char>(blockType);
  outputBuffer->Append(trailer, 3, true);
  return std::make_unique<IOBuf>(
      IOBuf::WrapBufferAsValue(outputBuffer->Data(), outputBuffer->Used()));
}

std::string GenericBlockBuilder::FirstKey() const { return GetEntry(0).first.ToString(); }

void GenericBlockBuilder::Reset() {
  entryBuffer.Reset();
  entryBytes = 0;
  offsets.clear();
}

ValueBlockBuilder::ValueBlockBuilder(Slice k, const IOBuf& v)
    : key(k), keyLength(static_cast<uint32_t>(k.size())), valueLength(0) {
  for (const IOBuf* b = &v; b != nullptr; b = b->next()) {
    value.emplace_back(b->data(), b->length());
    valueLength += static_cast<uint32_t>(b->length());
  }
}

std::unique_ptr<IOBuf> ValueBlockBuilder::Finish() {
  static const char kTypeByte = static_cast<char>(BlockType::Value);
  PutFixed16(lengths, static_cast<uint16_t>(keyLength));
  PutFixed32(lengths + 2, valueLength);
  auto chain = std::make_unique<IOBuf>(IOBuf::WrapBufferAsValue(lengths, 2));
  auto append = [&](const void* data, size_t size) {
    chain->appendToChain(std::make_unique<IOBuf>(IOBuf::WrapBufferAsValue(data, size)));
  };
  append(key.data(), key.size());
  append(lengths + 2, 4);
  for (const Slice& s : value) append(s.data(), s.size());
  append(&kTypeByte, 1);
  return chain;
}

}  // namespace larch
