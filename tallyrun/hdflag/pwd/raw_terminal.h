#pragma once

#include <memory>

#include "base/result.h"

namespace hdflag::pwd {

// Holds a terminal in raw mode and restores its previous mode when
// destroyed. Meanwhile the terminating signals that the process does not
// ignore restore the mode before they take effect. One at a time.
class RawTerminal {
 public:
  // REQUIRES: fd refers to a terminal and no other RawTerminal is alive.
  static base::Result<std::unique_ptr<RawTerminal>> Enter(int fd);
  ~RawTerminal();

  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

 private:
  RawTerminal() = default;
};

}  // namespace hdflag::pwd
