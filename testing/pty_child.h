#pragma once

#include <sys/types.h>
#include <termios.h>

#include <string>
#include <vector>

namespace hd_testing {

// A program run with a pseudo-terminal as its controlling terminal and its
// standard input, output and error, for tests of terminal handling. Every
// wait is bounded, so a hung child fails the test instead of blocking it.
class PtyChild {
 public:
  struct Outcome {
    int exit_code = -1;  // -1 when ended by a signal
    int signal = 0;
    std::string out;  // everything the child wrote to the terminal
    // What the child left queued on the terminal's input: what the next
    // program on it, a shell, would read.
    std::string unread_input;
  };

  // Starts `argv[0]` (a path) with `argv` and exactly `env`.
  PtyChild(std::vector<std::string> argv, std::vector<std::string> env);
  // Kills the child if it was not waited for.
  ~PtyChild();
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;

  // False when no pseudo-terminal or process could be had.
  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The terminal mode before the child ran, and now.
  const termios& before() const { return before_; }
  termios Mode() const;

  // Reads until `text` has appeared; false if it does not come in time.
  bool ReadUntil(const std::string& text);
  // Waits until the terminal has left canonical mode; false if it does not.
  bool WaitForRawMode();
  // Writes `bytes` as if typed.
  void Type(const std::string& bytes);
  void Signal(int sig);

  // Waits for the exit while draining the output, so that a child blocked on
  // a full terminal buffer cannot stall; `after` receives the terminal mode
  // the child left behind.
  Outcome Wait(termios* after);

 private:
  // 1 when something was read, 0 when nothing came within `millis`, -1 at
  // the end (EIO once the child's side is gone).
  int ReadSome(int millis);
  // Reads what is queued on the terminal's input, without waiting.
  std::string TakeInput();

  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  bool waited_ = false;
  termios before_{};
  std::string output_;
};

}  // namespace hd_testing
