#pragma once

#include <cstddef>

#include "base/result.h"

namespace hdcore::memd {

// A bidirectional byte stream under a codec: a socket, a TLS session or an
// in-memory pipe in tests.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at most `n` bytes; 0 means the peer closed the stream.
  virtual base::Result<size_t> Read(void* buf, size_t n) = 0;
  // Writes up to `n` bytes; fewer only together with an error or on a stream
  // that allows short writes.
  virtual base::Result<size_t> Write(const void* buf, size_t n) = 0;
};

// The end of the stream before the first byte of a read.
const base::Error& ErrEOF();
// The end of the stream in the middle of a read.
const base::Error& ErrUnexpectedEOF();
// A write that took fewer bytes than it was given.
const base::Error& ErrShortWrite();

// Reads exactly `n` bytes.
base::Error ReadFull(Stream& stream, void* buf, size_t n);

// A stream over a connected socket; does not own the descriptor.
class FdStream : public Stream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  base::Result<size_t> Read(void* buf, size_t n) override;
  base::Result<size_t> Write(const void* buf, size_t n) override;

 private:
  int fd_;
};

}  // namespace hdcore::memd
