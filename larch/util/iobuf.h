#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/export.h"

namespace larch {

// A byte buffer that either owns its storage or wraps memory it does not own,
// optionally linked to further buffers as a chain. Table blocks travel in
// these so that a block can be handed around without copying.
class LARCH_EXPORT IOBuf {
 public:
  // An owning, empty buffer with room for `capacity` bytes.
  static std::unique_ptr<IOBuf> Create(size_t capacity);
  // An owning buffer holding a copy of [data, data + size).
  static std::unique_ptr<IOBuf> CopyBuffer(const void* data, size_t size);
  // A view of [data, data + size) that frees nothing when destroyed.
  static IOBuf WrapBufferAsValue(const void* data, size_t size);

  IOBuf() = default;
  IOBuf(IOBuf&&) noexcept = default;
  IOBuf& operator=(IOBuf&&) noexcept = default;
  IOBuf(const IOBuf&) = delete;
  IOBuf& operator=(const IOBuf&) = delete;
  ~IOBuf();

  const uint8_t* data() const { return data_; }
  size_t length() const { return length_; }
  bool empty() const { return length_ == 0; }

  // Owning buffers only: room after the data and growing the data into it.
  uint8_t* writableTail() { return owned_.get() + length_; }
  size_t tailroom() const { return owned_ ? capacity_ - length_ : 0; }
  // REQUIRES: n <= tailroom().
  void append(size_t n) { length_ += n; }

  bool isChained() const { return next_ != nullptr; }
  // Appends `other` (and its chain) at the end of this buffer's chain.
  void appendToChain(std::unique_ptr<IOBuf> other);
  const IOBuf* next() const { return next_.get(); }
  size_t computeChainDataLength() const;

 private:
  const uint8_t* data_ = nullptr;
  size_t length_ = 0;
  size_t capacity_ = 0;
  std::unique_ptr<uint8_t[]> owned_;
  std::unique_ptr<IOBuf> next_;
};

}  // namespace larch
