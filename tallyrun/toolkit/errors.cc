#include "toolkit/errors.h"

namespace toolkit {

bool Contains(const base::Error& err, std::string_view text) {
  return err && err.Message().find(text) != std::string::npos;
}

base::Error Unwrap(const base::Error& err) {
  base::Error current = err;
  while (current) {
    std::vector<base::Error> causes = current.info()->Causes();
    if (causes.size() != 1 || !causes[0]) break;
    current = causes[0];
  }
  return current;
}

}  // namespace toolkit
