#pragma once

// Byte strings written as lists of byte values, for the record tests.

#include <initializer_list>
#include <string>

namespace larch::kvmeta {

inline std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

}  // namespace larch::kvmeta
