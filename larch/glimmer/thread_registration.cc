// Registers every thread that hd::create_thread starts with the process-wide
// trace log, for the thread's whole life. Installed when the library loads.

#include <cstdio>
#include <exception>
#include <string>

#include "glimmer/trace_log.h"
#include "platform/thread.h"

namespace glimmer {
namespace {

// A log that cannot be built (a bad GLIMMER_TRACING_START) must not end the
// process through the new thread: the thread runs untraced.
void RegisterThread(const std::string& name) {
  if (TraceLog::processLogDestroyed()) return;
  try {
    TraceLog::getInstance().registerThread(name);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "glimmer: thread \"%s\" is not traced: %s\n", name.c_str(), e.what());
  }
}

// Nothing for a thread whose registration failed.
void DeregisterThread() {
  TraceLog* const log = TraceLog::registeredLogOfThisThread();
  if (log == nullptr) return;
  try {
    log->deregisterThread();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "glimmer: deregistering a thread failed: %s\n", e.what());
  }
}

struct HookInstaller {
  HookInstaller() { hd::SetThreadTraceHooks({RegisterThread, DeregisterThread}); }
} hookInstaller;

}  // namespace
}  // namespace glimmer
