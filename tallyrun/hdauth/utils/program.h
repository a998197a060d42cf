#pragma once

#include <string>

namespace hdauth::utils {

// The base name of the path by which the program was started, computed once;
// the user agents of the authentication client are formed from it.
const std::string& ProgramBaseName();

}  // namespace hdauth::utils
