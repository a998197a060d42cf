#pragma once

#include <string>
#include <string_view>

namespace backup::version {

// The build's version and commit, fixed when the program is built.
extern const std::string_view ID;
extern const std::string_view Hash;

// The base name of the path by which the program was started, computed once;
// "." when the process was started without arguments.
const std::string& ProgramName();

}  // namespace backup::version
