#include "hdflag/pwd/raw_terminal.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"

namespace hdflag::pwd {
namespace {

// The signals that end a process by default and that a user or a session
// sends while a prompt waits.
constexpr int kSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
constexpr int kNumSignals = sizeof(kSignals) / sizeof(kSignals[0]);

// Written by Enter before any handler is installed; afterwards only read,
// by the handlers and the destructor.
struct State {
  int fd = -1;
  termios saved{};
  termios raw{};
  struct sigaction previous[kNumSignals] {};
  bool installed[kNumSignals]{};
};
State g_state;

int SignalIndex(int sig) {
  for (int i = 0; i < kNumSignals; ++i) {
    if (kSignals[i] == sig) return i;
  }
  return -1;
}

// Async-signal-safe: only tcflush, tcsetattr, write, sigaction and raise.
void RestoreOnSignal(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  // What was typed but not read would otherwise go to the next program on
  // the terminal, a shell that runs it as a command line.
  tcflush(g_state.fd, TCIFLUSH);
  tcsetattr(g_state.fd, TCSANOW, &g_state.saved);
  const int i = SignalIndex(sig);
  if (i < 0) return;
  const struct sigaction& prev = g_state.previous[i];
  if ((prev.sa_flags & SA_SIGINFO) != 0) {
    // The program's own handler may end the process with the terminal in
    // its normal mode; if it returns, the prompt goes on in raw mode.
    prev.sa_sigaction(sig, info, context);
    tcsetattr(g_state.fd, TCSANOW, &g_state.raw);
  } else if (prev.sa_handler == SIG_DFL) {
    const ssize_t ignored = write(STDOUT_FILENO, "\n", 1);
    (void)ignored;
    sigaction(sig, &prev, nullptr);
    // Blocked while this handler runs; the default action follows its return.
    raise(sig);
  } else {
    prev.sa_handler(sig);
    tcsetattr(g_state.fd, TCSANOW, &g_state.raw);
  }
  errno = saved_errno;
}

void InstallHandlers() {
  struct sigaction action {};
  action.sa_sigaction = RestoreOnSignal;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int sig : kSignals) sigaddset(&action.sa_mask, sig);
  for (int i = 0; i < kNumSignals; ++i) {
    g_state.installed[i] = false;
    if (sigaction(kSignals[i], nullptr, &g_state.previous[i]) != 0) continue;
    const struct sigaction& prev = g_state.previous[i];
    // An ignored signal cannot interrupt the prompt.
    if ((prev.sa_flags & SA_SIGINFO) == 0 && prev.sa_handler == SIG_IGN) continue;
    g_state.installed[i] = sigaction(kSignals[i], &action, nullptr) == 0;
  }
}

void UninstallHandlers() {
  for (int i = 0; i < kNumSignals; ++i) {
    if (g_state.installed[i]) sigaction(kSignals[i], &g_state.previous[i], nullptr);
    g_state.installed[i] = false;
  }
}

}  // namespace

base::Result<std::unique_ptr<RawTerminal>> RawTerminal::Enter(int fd) {
  termios saved{};
  if (tcgetattr(fd, &saved) != 0) return base::New(std::strerror(errno));
  termios raw = saved;
  raw.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_oflag &= ~OPOST;
  raw.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;

  g_state.fd = fd;
  g_state.saved = saved;
  g_state.raw = raw;
  // Handlers first: a signal between the two steps finds the saved mode.
  InstallHandlers();
  if (tcsetattr(fd, TCSANOW, &raw) != 0) {
    const int err = errno;
    UninstallHandlers();
    return base::New(std::strerror(err));
  }
  return std::unique_ptr<RawTerminal>(new RawTerminal());
}

RawTerminal::~RawTerminal() { Restore(false); }

void RawTerminal::Restore(bool discard) {
  if (restored_) return;
  restored_ = true;
  if (discard) {
    // A pasted line may still be arriving after the bytes the prompt read:
    // drop what comes until the terminal is quiet for a tenth of a second.
    // In raw mode a read after poll's word returns at once.
    char sink[256];
    for (size_t total = 0; total < (1u << 20);) {
      pollfd p{g_state.fd, POLLIN, 0};
      const int ready = poll(&p, 1, 100);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || (p.revents & POLLIN) == 0) break;
      const ssize_t n = read(g_state.fd, sink, sizeof(sink));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
    tcflush(g_state.fd, TCIFLUSH);
  }
  tcsetattr(g_state.fd, TCSANOW, &g_state.saved);
  UninstallHandlers();
}

}  // namespace hdflag::pwd
