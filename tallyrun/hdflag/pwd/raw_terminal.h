#pragma once

#include <memory>

#include "base/result.h"

namespace hdflag::pwd {

// Holds a terminal in raw mode and restores its previous mode when
// destroyed. Meanwhile the terminating signals that the process does not
// ignore restore the mode, and discard the input not yet read, before they
// take effect. One at a time.
class RawTerminal {
 public:
  // REQUIRES: fd refers to a terminal and no other RawTerminal is alive.
  static base::Result<std::unique_ptr<RawTerminal>> Enter(int fd);
  ~RawTerminal();

  // Restores the previous mode now; with `discard`, the input typed or
  // pasted but not read is dropped first, together with what still arrives
  // of it within a tenth of a second, so that the next program on the
  // terminal does not read it as its own input. Later calls do nothing.
  void Restore(bool discard);

  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

 private:
  RawTerminal() = default;

  bool restored_ = false;
};

}  // namespace hdflag::pwd
