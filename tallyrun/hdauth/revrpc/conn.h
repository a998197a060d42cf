#pragma once

// A TCP connection for the reverse-RPC service: dialled with a time limit,
// read by one task while another may shut it down, and read through a buffer
// that keeps whatever it took from the socket for the next reader.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/stream.h"

namespace revrpc {

// A shut down or closed connection: "use of closed network connection".
extern const base::Error kErrClosedConn;

class Conn : public base::Stream {
 public:
  // "dial tcp <addr>: <reason>" records (toolkit::OpError) on failure.
  static base::Result<std::shared_ptr<Conn>> Dial(const std::string& host, const std::string& port,
                                                  std::chrono::milliseconds timeout);
  // For tests: takes over a connected socket.
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  base::Result<size_t> Read(void* buf, size_t n) override;
  base::Result<size_t> Write(const void* buf, size_t n) override;
  // Ends reads and writes in progress; kErrClosedConn when already done.
  base::Error Shutdown();
  // 0 means no limit; a read that waits longer fails with "i/o timeout".
  base::Error SetReadTimeout(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;  // guards shut_ against concurrent Shutdown calls
  bool shut_ = false;
  const int fd_;
};

// Buffered reads of a stream; writes are refused.
class BufferedReader : public base::Stream {
 public:
  explicit BufferedReader(base::Stream& in, size_t size = 4096) : in_(in), buf_(size) {}
  base::Result<size_t> Read(void* buf, size_t n) override;
  base::Result<size_t> Write(const void* buf, size_t n) override;
  // One line without its CR LF; longer than `max` is an error.
  base::Result<std::string> ReadLine(size_t max);

 private:
  base::Error fill();

  base::Stream& in_;
  std::vector<char> buf_;
  size_t begin_ = 0, end_ = 0;  // the unread bytes are buf_[begin_, end_)
};

}  // namespace revrpc
