#include "util/iobuf.h"

#include <cstring>

namespace larch {

std::unique_ptr<IOBuf> IOBuf::Create(size_t capacity) {
  auto buf = std::make_unique<IOBuf>();
  buf->owned_ = std::make_unique_for_overwrite<uint8_t[]>(capacity);
  buf->capacity_ = capacity;
  buf->data_ = buf->owned_.get();
  return buf;
}

std::unique_ptr<IOBuf> IOBuf::CopyBuffer(const void* data, size_t size) {
  auto buf = Create(size);
  if (size > 0) std::memcpy(buf->owned_.get(), data, size);
  buf->length_ = size;
  return buf;
}

IOBuf IOBuf::WrapBufferAsValue(const void* data, size_t size) {
  IOBuf buf;
  buf.data_ = static_cast<const uint8_t*>(data);
  buf.length_ = size;
  return buf;
}

IOBuf::~IOBuf() {
  // Unlink iteratively so that a long chain cannot exhaust the stack.
  std::unique_ptr<IOBuf> next = std::move(next_);
  while (next) next = std::move(next->next_);
}

void IOBuf::appendToChain(std::unique_ptr<IOBuf> other) {
  IOBuf* tail = this;
  while (tail->next_) tail = tail->next_.get();
  tail->next_ = std::move(other);
}

size_t IOBuf::computeChainDataLength() const {
  size_t total = 0;
  for (const IOBuf* b = this; b != nullptr; b = b->next_.get()) total += b->length_;
  return total;
}

}  // namespace larch
