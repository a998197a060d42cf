#include "base/stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace base {

const Error& ErrEOF() {
  static const Error e = New("EOF");
  return e;
}

const Error& ErrUnexpectedEOF() {
  static const Error e = New("unexpected EOF");
  return e;
}

const Error& ErrShortWrite() {
  static const Error e = New("short write");
  return e;
}

const Error& ErrWouldWait() {
  static const Error e = New("the stream cannot write without waiting");
  return e;
}

Error ReadFull(Stream& stream, void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t got = 0;
  while (got < n) {
    auto r = stream.Read(p + got, n - got);
    if (!r.ok()) return r.error();
    if (*r == 0) return got == 0 ? ErrEOF() : ErrUnexpectedEOF();
    got += *r;
  }
  return Error();
}

Result<size_t> Stream::WriteV(const iovec* iov, int count) {
  std::vector<uint8_t> flat;
  for (int i = 0; i < count; ++i) {
    const auto* p = static_cast<const uint8_t*>(iov[i].iov_base);
    flat.insert(flat.end(), p, p + iov[i].iov_len);
  }
  if (flat.empty()) return size_t{0};
  return Write(flat.data(), flat.size());
}

Result<size_t> Stream::TryWriteV(const iovec*, int) { return ErrWouldWait(); }

Result<size_t> FdStream::Read(void* buf, size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return Errorf("read: {}", std::strerror(errno));
  }
}

Result<size_t> FdStream::Write(const void* buf, size_t n) {
  const auto* p = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  while (done < n) {
    const ssize_t r = ::send(fd_, p + done, n - done, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Errorf("write: {}", std::strerror(errno));
    }
    done += static_cast<size_t>(r);
  }
  return done;
}

}  // namespace base
