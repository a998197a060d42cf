#include "backup/internal/version/version.h"

#include "base/path.h"

namespace backup::version {

const std::string_view ID = HD_BUILD_VERSION;
const std::string_view Hash = HD_BUILD_HASH;

const std::string& ProgramName() {
  static const std::string* name = new std::string(base::BaseName(base::ProgramPath()));
  return *name;
}

}  // namespace backup::version
