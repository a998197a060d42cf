#pragma once

#include <sys/types.h>

#include <string>

namespace hd_testing {

// A memcached (binary protocol) on a free loopback port, started as a child
// process and stopped by its pid.
class MemcachedServer {
 public:
  MemcachedServer() = default;
  ~MemcachedServer() { Stop(); }
  MemcachedServer(const MemcachedServer&) = delete;
  MemcachedServer& operator=(const MemcachedServer&) = delete;

  // The installed binary, or nullptr.
  static const char* Find();

  // Starts it with `threads` worker threads and waits (bounded) until it
  // accepts connections; false when it is not installed or did not start.
  bool Start(int threads = 4);
  void Stop();

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace hd_testing
