#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Read() of a source that has nothing more: "EOF".
extern const Error kEOF;
// A source that ended before the data it announced: "unexpected EOF".
extern const Error kUnexpectedEOF;

// A destination of bytes. Implementations say whether they are safe for
// concurrent use.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data` or fails.
  virtual Error Write(std::string_view data) = 0;
};

// Writes to a file descriptor it does not own, one write(2) per call unless
// the kernel takes less, retrying on EINTR. Safe for concurrent use.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error Write(std::string_view data) override;

 private:
  const int fd_;
};

// Keeps everything written; safe for concurrent use.
class BufferWriter : public Writer {
 public:
  Error Write(std::string_view data) override;
  std::string str() const;
  void Clear();

 private:
  mutable std::mutex mu_;  // guards buf_
  std::string buf_;
};

// Standard error, and a sink that drops everything.
std::shared_ptr<Writer> Stderr();
std::shared_ptr<Writer> Discard();

}  // namespace base
