#pragma once

// Tests' use of a stack of a known depth.

#include <cstddef>

namespace larch {

// Uses about `bytes` of the calling stack, in frames of 4 KiB.
__attribute__((noinline)) inline int UseStack(size_t bytes) {
  volatile char frame[4096];
  frame[0] = 1;
  frame[sizeof(frame) - 1] = 1;
  if (bytes <= sizeof(frame)) return frame[0];
  return UseStack(bytes - sizeof(frame)) + frame[sizeof(frame) - 1];
}

}  // namespace larch
