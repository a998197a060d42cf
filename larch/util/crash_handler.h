#pragma once

#include <string>

namespace larch {

// A process-wide handler that writes a short text report into a directory
// when the process receives a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT). It writes no minidump, though its printed lines keep the word.
// With `suppressSignals` the handler returns after the report; otherwise the
// signal goes on to the handler that was installed before (and so, by
// default, ends the process).
//
// Report file "<directory>/larch-<pid>-<signal number>.dmp": one line
// "signal <number> address 0x<fault address in hex>", then the faulting
// thread's stack frames as backtrace_symbols_fd prints them.
void EnableBreakpadHandler(const std::string& directory, bool suppressSignals);
bool IsBreakpadHandlerEnabled();
void DisableBreakpadHandler();
bool GetBreakpadSuppressSignals();

}  // namespace larch
