#pragma once

#include <string>
#include <string_view>

namespace base {

// The last element of a slash-separated path: trailing slashes are dropped
// first; "" gives "." and a path of slashes only gives "/".
std::string BaseName(std::string_view path);

// The path by which the program was started (its first argument), or "" when
// the process was started without arguments.
std::string ProgramPath();

}  // namespace base
