#pragma once

#include <cstdint>

namespace hd_testing {

// A bound loopback socket that listens and never accepts: a connection
// attempt shows as a pending connection, and nothing is ever answered.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  uint16_t port() const { return port_; }
  // Whether a connection is pending now.
  bool contacted() const;
  // Waits (at most `timeout_ms`) until a connection is pending.
  bool WaitContacted(int timeout_ms) const;

 private:
  int fd_;
  uint16_t port_ = 0;
};

}  // namespace hd_testing
