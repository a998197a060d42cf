#include "testing/pty_child.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace hd_testing {
namespace {

constexpr auto kReadTimeout = std::chrono::seconds(10);
constexpr auto kExitTimeout = std::chrono::seconds(60);

}  // namespace

PtyChild::PtyChild(std::vector<std::string> argv, std::vector<std::string> env) {
  if (argv.empty() || openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
  tcgetattr(slave_, &before_);
  std::vector<char*> args, envp;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    setsid();
    ioctl(slave_, TIOCSCTTY, 0);
    dup2(slave_, 0);
    dup2(slave_, 1);
    dup2(slave_, 2);
    close(master_);
    close(slave_);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
}

PtyChild::~PtyChild() {
  if (pid_ > 0 && !waited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
  if (slave_ >= 0) close(slave_);
}

termios PtyChild::Mode() const {
  termios t{};
  tcgetattr(slave_ >= 0 ? slave_ : master_, &t);
  return t;
}

int PtyChild::ReadSome(int millis) {
  pollfd p{master_, POLLIN, 0};
  const int ready = poll(&p, 1, millis);
  if (ready == 0) return 0;
  if (ready < 0) return -1;
  char buf[4096];
  const ssize_t got = read(master_, buf, sizeof(buf));
  if (got <= 0) return -1;
  output_.append(buf, static_cast<size_t>(got));
  return 1;
}

bool PtyChild::ReadUntil(const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + kReadTimeout;
  while (output_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline || ReadSome(100) < 0) return false;
  }
  return true;
}

bool PtyChild::WaitForRawMode() {
  for (int i = 0; i < 5000; ++i) {
    if ((Mode().c_lflag & ICANON) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void PtyChild::Type(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void PtyChild::Signal(int sig) { kill(pid_, sig); }

std::string PtyChild::TakeInput() {
  if (slave_ < 0) return "";
  // Non-canonical and without waiting, so that a part of a line is read too.
  termios t = Mode();
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(slave_, TCSANOW, &t) != 0) return "";
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(slave_, buf, sizeof(buf));
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

PtyChild::Outcome PtyChild::Wait(termios* after) {
  Outcome o;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + kExitTimeout;
  for (;;) {
    ReadSome(20);
    if (waitpid(pid_, &status, WNOHANG) == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
  }
  waited_ = true;
  if (WIFEXITED(status)) o.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) o.signal = WTERMSIG(status);
  *after = Mode();
  o.unread_input = TakeInput();
  close(slave_);
  slave_ = -1;
  while (ReadSome(100) > 0) {
  }
  o.out = output_;
  return o;
}

}  // namespace hd_testing
