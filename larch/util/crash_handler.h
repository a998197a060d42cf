#pragma once

#include <string>

namespace larch {

// A process-wide handler that writes a dump file into a directory when the
// process receives a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT).
// With `suppressSignals` the signal counts as handled by the dump; otherwise
// it goes on to the handler that was installed before (and so, by default,
// ends the process).
//
// Dump file "<dir>/larch-<pid>-<signal>.dmp", text: the signal number and
// name, the fault address and the raw stack frames of the thread.
void EnableBreakpadHandler(const std::string& minidumpDir, bool suppressSignals);
bool IsBreakpadHandlerEnabled();
void DisableBreakpadHandler();
bool GetBreakpadSuppressSignals();

}  // namespace larch
