#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

// A relay on a free loopback port to one upstream port on 127.0.0.1: each
// connection it accepts is forwarded byte for byte over a connection of its
// own to the upstream. On cue it drops every connection it relays at once,
// the client's side with a TCP reset, as a network failure would, while the
// upstream has whatever it got; connections made later are relayed again.
namespace hd_testing {

class ResetProxy {
 public:
  explicit ResetProxy(int upstream_port);
  // Stops the relay thread and closes every connection.
  ~ResetProxy();
  ResetProxy(const ResetProxy&) = delete;
  ResetProxy& operator=(const ResetProxy&) = delete;

  bool ok() const { return port_ != 0; }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Resets every connection relayed now and returns once they are gone (at
  // most a few seconds). From any thread but the relay's own.
  void ResetAll();
  // Connections accepted so far.
  int Accepted() const;

 private:
  void Run();

  const int upstream_port_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // a pipe: a byte asks the relay thread to look
  int port_ = 0;
  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  uint64_t resets_asked_ = 0;
  uint64_t resets_done_ = 0;
  bool stopping_ = false;
  int accepted_ = 0;
  std::thread relay_;
};

}  // namespace hd_testing
