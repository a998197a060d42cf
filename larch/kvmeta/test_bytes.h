#pragma once

// Byte strings written as lists of byte values, and the text of an
// invalid-argument error, for the record tests.

#include <initializer_list>
#include <stdexcept>
#include <string>

namespace larch::kvmeta {

inline std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

template <typename Fn>
std::string InvalidArgumentOf(Fn fn) {
  try {
    fn();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "no failure";
}

}  // namespace larch::kvmeta
