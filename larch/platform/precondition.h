#pragma once

#include <stdexcept>
#include <string>

namespace hd {

// Thrown when an internal invariant of the library is broken. The text is
// "GSL: Precondition failure: '<expr>' at <path>:<line>", with the path
// relative to the engine's source root.
class PreconditionError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] void FailPrecondition(const char* expression, const char* file, int line);

// Path of `file` below the engine's source root ("util/slice.cc").
constexpr const char* SourceRelativePath(const char* file) {
  const char* rel = file;
  for (const char* p = file; *p != '\0'; ++p) {
    if (p[0] == 'l' && p[1] == 'a' && p[2] == 'r' && p[3] == 'c' && p[4] == 'h' && p[5] == '/' &&
        (p == file || p[-1] == '/')) {
      rel = p + 6;
    }
  }
  return rel;
}

}  // namespace hd

#define HD_EXPECTS(cond)                                                           \
  do {                                                                             \
    if (!(cond)) [[unlikely]]                                                      \
      ::hd::FailPrecondition(#cond, ::hd::SourceRelativePath(__FILE__), __LINE__); \
  } while (0)
