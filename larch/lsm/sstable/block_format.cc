#include "lsm/sstable/block_format.h"

#include "platform/crc32c.h"

namespace larch {

std::string to_string(BlockType type) {
  switch (static_cast<uint8_t>(type)) {
    case 0:
      return "Index";
    case 1:
      return "Data";
    case 2:
      return "Meta";
    case 3:
      return "Padding";
    case 4:
      return "Footer";
    case 5:
      return "Value";
    case 6:
      return "SSTableHeader";
    default:
      return "Unknown";
  }
}

BlockHeader BlockHeader::Decode(const char* in) {
  BlockHeader h;
  h.marker = in[0];
  h.checksum = GetFixed32(in + 1);
  h.length = GetFixed32(in + 5);
  h.flags = static_cast<uint8_t>(in[9]);
  return h;
}

void BlockHeader::Encode(char* out) const {
  out[0] = marker;
  PutFixed32(out + 1, checksum);
  PutFixed32(out + 5, length);
  out[9] = static_cast<char>(flags);
}

namespace {
uint32_t HeaderCrc(const BlockHeader& header) {
  char tail[5];
  PutFixed32(tail, header.length);
  tail[4] = static_cast<char>(header.flags);
  return hd::crc32c(tail, sizeof(tail), 0);
}
}  // namespace

uint32_t BlockChecksum(const BlockHeader& header, const IOBuf& payload) {
  uint32_t crc = HeaderCrc(header);
  for (const IOBuf* b = &payload; b != nullptr; b = b->next()) {
    crc = hd::crc32c(b->data(), b->length(), crc);
  }
  return crc;
}

uint32_t BlockChecksum(const BlockHeader& header, Slice payload) {
  return hd::crc32c(payload.data(), payload.size(), HeaderCrc(header));
}

uint32_t ValueBlockChecksum(const IOBuf& payload) {
  uint32_t crc = 0;
  for (const IOBuf* b = &payload; b != nullptr; b = b->next()) {
    crc = hd::crc32c(b->data(), b->length(), crc);
  }
  return crc;
}

void BlockPointer::EncodeTo(char* out) const {
  PutFixed64(out, (offset & kOffsetMask) | (uint64_t{static_cast<uint8_t>(type)} << 61));
  PutFixed32(out + 8, size);
}

BlockPointer BlockPointer::DecodeFrom(const char* in) {
  const uint64_t word = GetFixed64(in);
  BlockPointer p;
  p.offset = word & kOffsetMask;
  p.type = static_cast<BlockType>(word >> 61);
  p.size = GetFixed32(in + 8);
  return p;
}

std::string BlockPointer::Encode() const {
  std::string s(kPackedSize, '\0');
  EncodeTo(s.data());
  return s;
}

}  // namespace larch
