#pragma once

#include <sys/types.h>

#include <string>

#include "testing/child_process.h"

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
  void Stop() { server_.Stop(); }

  pid_t pid() const { return server_.pid(); }
  int port() const { return server_.port(); }
  std::string address() const { return server_.address(); }

 private:
  LoopbackServer server_;
};

}  // namespace hd_testing
