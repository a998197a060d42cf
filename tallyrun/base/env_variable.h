#pragma once

namespace base {

// An environment variable the program reads, with what it sets, for the
// manual page, which lists them from the code that reads them.
struct EnvVariable {
  const char* name;
  const char* meaning;
};

}  // namespace base
