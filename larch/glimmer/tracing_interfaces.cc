#include "glimmer/tracing_interfaces.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace glimmer {

namespace {
constinit thread_local uint32_t cachedThreadId = 0;  // 0: not fetched yet
}  // namespace

uint32_t currentThreadId() {
  if (cachedThreadId == 0) cachedThreadId = static_cast<uint32_t>(syscall(SYS_gettid));
  return cachedThreadId;
}

pid_t currentProcessId() { return getpid(); }

}  // namespace glimmer
