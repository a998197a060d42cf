#include "platform/precondition.h"

namespace hd {

void FailPrecondition(const char* expression, const char* file, int line) {
  throw PreconditionError(std::string("GSL: Precondition failure: '") + expression + "' at " +
                          file + ":" + std::to_string(line));
}

}  // namespace hd
