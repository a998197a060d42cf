#pragma once

#include <sys/uio.h>

#include <cstddef>

#include "base/result.h"

namespace base {

// A bidirectional byte stream: a socket, a TLS session or an in-memory pipe
// in tests.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at most `n` bytes; 0 means the peer closed the stream.
  virtual Result<size_t> Read(void* buf, size_t n) = 0;
  // Writes up to `n` bytes; fewer only together with an error or on a stream
  // that allows short writes.
  virtual Result<size_t> Write(const void* buf, size_t n) = 0;
  // Writes the `count` buffers in order, as one Write of their concatenation
  // would. This default copies them into one buffer first.
  virtual Result<size_t> WriteV(const iovec* iov, int count);
  // Writes the buffers without waiting for the peer: what the stream does
  // not take now is kept and goes out, in order, before anything written
  // later. Streams that cannot keep such a backlog refuse with
  // ErrWouldWait() and write nothing (this default).
  virtual Result<size_t> TryWriteV(const iovec* iov, int count);
};

// A TryWriteV the stream cannot do without waiting.
const Error& ErrWouldWait();

// The end of the stream before the first byte of a read.
const Error& ErrEOF();
// The end of the stream in the middle of a read.
const Error& ErrUnexpectedEOF();
// A write that took fewer bytes than it was given.
const Error& ErrShortWrite();

// Reads exactly `n` bytes.
Error ReadFull(Stream& stream, void* buf, size_t n);

// A stream over a connected socket; does not own the descriptor.
class FdStream : public Stream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  Result<size_t> Read(void* buf, size_t n) override;
  Result<size_t> Write(const void* buf, size_t n) override;

 private:
  int fd_;
};

}  // namespace base
