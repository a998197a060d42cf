#include "base/path.h"

#include <errno.h>

namespace base {

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string ProgramPath() {
  // glibc keeps argv[0] here; it stays null for an empty argument list.
  const char* name = program_invocation_name;
  return name ? std::string(name) : std::string();
}

}  // namespace base
