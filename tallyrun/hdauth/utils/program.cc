#include "hdauth/utils/program.h"

#include "base/path.h"

namespace hdauth::utils {

const std::string& ProgramBaseName() {
  static const std::string* name = new std::string(base::BaseName(base::ProgramPath()));
  return *name;
}

}  // namespace hdauth::utils
