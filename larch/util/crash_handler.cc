#include "util/crash_handler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>

namespace larch {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kNumSignals = sizeof(kSignals) / sizeof(kSignals[0]);
constexpr size_t kMaxDir = 4096;

// Everything the signal handler reads is prepared here, outside the signal,
// so that the handler needs no allocation, no lock and no stream.
struct Handler {
  char dir[kMaxDir] = {};
  struct sigaction previous[kNumSignals] = {};
};

// Guards handler and suppress_signals' writer side.
std::mutex mutex;
Handler* handler = nullptr;
std::atomic<bool> suppress_signals{false};
std::atomic<Handler*> active{nullptr};
// The stack the handler runs on (for the enabling thread), so that a stack
// overflow can still be reported. Static: a signal may be using it while the
// handler is disabled.
alignas(16) char alt_stack[64 * 1024];

// Async-signal-safe formatting helpers.
void Append(char* buf, size_t cap, size_t& len, const char* text) {
  while (*text != '\0' && len + 1 < cap) buf[len++] = *text++;
  buf[len] = '\0';
}

void AppendNumber(char* buf, size_t cap, size_t& len, unsigned long long v, int base) {
  char digits[32];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[v % base];
    v /= base;
  } while (v != 0 && n < 32);
  while (n > 0 && len + 1 < cap) buf[len++] = digits[--n];
  buf[len] = '\0';
}

void WriteAll(int fd, const char* text, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, text, len);
    if (n <= 0) return;
    text += n;
    len -= size_t(n);
  }
}

void WriteLine(int fd, const char* a, const char* b) {
  WriteAll(fd, a, std::strlen(a));
  WriteAll(fd, b, std::strlen(b));
  WriteAll(fd, "\n", 1);
}

int SignalIndex(int sig) {
  for (size_t i = 0; i < kNumSignals; ++i) {
    if (kSignals[i] == sig) return int(i);
  }
  return -1;
}

// Writes the text report, then prints its line: on stdout for success, on
// stderr for failure.
bool WriteDump(const Handler& h, int sig, siginfo_t* info) {
  char path[kMaxDir + 64];
  size_t len = 0;
  Append(path, sizeof(path), len, h.dir);
  Append(path, sizeof(path), len, "/larch-");
  AppendNumber(path, sizeof(path), len, (unsigned long long)getpid(), 10);
  Append(path, sizeof(path), len, "-");
  AppendNumber(path, sizeof(path), len, (unsigned long long)sig, 10);
  Append(path, sizeof(path), len, ".dmp");

  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    WriteLine(STDERR_FILENO, "Breakpad caught a signal. Failed to write minidump to ", path);
    return false;
  }
  char line[128];
  size_t n = 0;
  Append(line, sizeof(line), n, "signal ");
  AppendNumber(line, sizeof(line), n, (unsigned long long)sig, 10);
  Append(line, sizeof(line), n, " address 0x");
  AppendNumber(line, sizeof(line), n, (unsigned long long)(uintptr_t)info->si_addr, 16);
  Append(line, sizeof(line), n, "\n");
  WriteAll(fd, line, n);
  // backtrace() is made signal-safe by the warm-up call at enable time,
  // which loads libgcc before any signal.
  void* frames[64];
  int count = backtrace(frames, 64);
  backtrace_symbols_fd(frames, count, fd);
  ::close(fd);
  WriteLine(STDOUT_FILENO, "Breakpad caught a signal. Written minidump to ", path);
  return true;
}

void OnSignal(int sig, siginfo_t* info, void* context) {
  Handler* h = active.load(std::memory_order_acquire);
  int index = SignalIndex(sig);
  if (h == nullptr || index < 0) return;
  WriteDump(*h, sig, info);
  if (suppress_signals.load(std::memory_order_relaxed)) return;
  // Pass the signal on to what was there before.
  const struct sigaction& prev = h->previous[index];
  if (prev.sa_flags & SA_SIGINFO) {
    if (prev.sa_sigaction != nullptr) prev.sa_sigaction(sig, info, context);
    return;
  }
  if (prev.sa_handler == SIG_IGN) return;
  if (prev.sa_handler == SIG_DFL || prev.sa_handler == nullptr) {
    signal(sig, SIG_DFL);
    raise(sig);
    return;
  }
  prev.sa_handler(sig);
}

}  // namespace

void EnableBreakpadHandler(const std::string& directory, bool suppressSignals) {
  std::lock_guard guard(mutex);
  if (handler != nullptr) return;
  if (directory.empty()) {
    std::cout << "Breakpad not initialized as minidumpDir empty" << std::endl;
    return;
  }
  suppress_signals = suppressSignals;
  auto* h = new Handler();
  std::strncpy(h->dir, directory.c_str(), kMaxDir - 1);
  void* warm[1];
  backtrace(warm, 1);
  stack_t ss = {};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof(alt_stack);
  sigaltstack(&ss, nullptr);
  active.store(h, std::memory_order_release);
  struct sigaction sa = {};
  sa.sa_sigaction = OnSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < kNumSignals; ++i) sigaction(kSignals[i], &sa, &h->previous[i]);
  handler = h;
  std::cout << "Breakpad enabled: supressing signals:" << (suppressSignals ? 1 : 0)
            << " Writing minidumps to path:" << directory << std::endl;
}

bool IsBreakpadHandlerEnabled() {
  std::lock_guard guard(mutex);
  return handler != nullptr;
}

void DisableBreakpadHandler() {
  std::lock_guard guard(mutex);
  if (handler != nullptr) {
    for (size_t i = 0; i < kNumSignals; ++i) sigaction(kSignals[i], &handler->previous[i], nullptr);
    active.store(nullptr, std::memory_order_release);
    delete handler;
    handler = nullptr;
  }
  std::cout << "Breakpad disabled" << std::endl;
}

bool GetBreakpadSuppressSignals() { return suppress_signals.load(); }

}  // namespace larch
